#!/usr/bin/env python3
"""The whole product, end to end, on an X server of its own against the cloud
stand-in: the splash frame, then the main window with its page; the upgrade
dialog for the offered updater (modal, so seen and closed first); a sign-in
record, a download ticket and an upload request handed over by second
launches; the download arrives byte for byte; the upload's file is dragged
onto the main window from another one and reaches the stand-in's store;
closing the main window ends the program with 0. Screenshots of the splash,
the main page, the upgrade dialog, the drop picture and the finished
download stay in OUT.

usage: e2e_run.py --exe TOVARO --src SOURCE_DIR --build BUILD_DIR --out OUT [--skip STEPS]
"""
import argparse
import hashlib
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e_x11  # noqa: E402

SPLASH = (800, 500)
MAIN = (1200, 700)
UPGRADE = (450, 300)


class Failed(Exception):
    pass


def wait_for(what, pred, timeout=60.0, step=0.05):
    until = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > until:
            raise Failed("timed out waiting for " + what)
        time.sleep(step)


def sha1_of(path):
    h = hashlib.sha1()
    with open(path, "rb") as f:
        for b in iter(lambda: f.read(1 << 20), b""):
            h.update(b)
    return h.hexdigest()


class Run:
    def __init__(self, a):
        self.a = a
        self.tmp = tempfile.mkdtemp(prefix="tovaro-e2e-")
        self.procs = []
        self.out = a.out
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.out)

    def log(self, msg):
        print("e2e: " + msg, flush=True)

    # ---- the peers ----

    def start_x(self):
        r, w = os.pipe()
        x = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                             pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=open(self.path("xvfb.log"), "w"))
        self.procs.append(x)
        os.close(w)
        num = b""
        until = time.monotonic() + 30
        while b"\n" not in num and time.monotonic() < until:
            if select.select([r], [], [], 0.2)[0]:
                chunk = os.read(r, 16)
                if not chunk:
                    break
                num += chunk
        os.close(r)
        if b"\n" not in num:
            raise Failed("Xvfb did not report its display")
        self.display = ":" + num.split(b"\n")[0].decode()
        self.screen = e2e_x11.Screen(self.display)

    def path(self, *p):
        return os.path.join(self.tmp, *p)

    def cloud(self, *args):
        return subprocess.run([os.path.join(self.a.src, "tools", "cloud"), *args], check=True,
                              capture_output=True, text=True).stdout

    def start_standin(self):
        self.root = self.path("root")
        os.makedirs(os.path.join(self.root, "files"))
        os.makedirs(os.path.join(self.root, "packages"))
        self.down_src = os.path.join(self.root, "files", "e2e-6MiB.bin")
        with open(self.down_src, "wb") as f:
            f.write(os.urandom(6 << 20))
        # Any bytes do for an updater that is only announced.
        with open(os.path.join(self.root, "packages", "tovaro-next.zip"), "wb") as f:
            f.write(os.urandom(64 << 10))
        port_file = self.path("port")
        s = subprocess.Popen([os.path.join(self.a.src, "tools", "cloud"), "serve", "--root", self.root,
                              "--port-file", port_file, "--log", self.path("standin.log"),
                              "--app-pkg", "tovaro-next.zip"],
                             stdout=subprocess.DEVNULL, stderr=open(self.path("standin.err"), "w"))
        self.procs.append(s)
        wait_for("the stand-in's port", lambda: os.path.exists(port_file) and open(port_file).read().strip(), 30)
        self.base = "http://127.0.0.1:" + open(port_file).read().strip()

    # ---- the program ----

    def env(self):
        e = dict(os.environ)
        e.update({
            "DISPLAY": self.display,
            "APPDATA": self.path("appdata"),
            "HOME": self.path("home"),
            "XDG_CONFIG_HOME": self.path("home", ".config"),
            "XDG_CACHE_HOME": self.path("home", ".cache"),
            "VORLIX_MGRS_HTTP_BASE": self.base,
            "VORLIX_ALLOW_HTTP_FOR_DEV_ONLY": "1",
            "QENT_VORLIX_APP_DEBUG": "1",
            "GTK_USE_PORTAL": "0",
            "NO_AT_BRIDGE": "1",
            "ASAN_OPTIONS": "detect_leaks=0",
        })
        e.pop("WAYLAND_DISPLAY", None)
        e.pop("USERPROFILE", None)
        return e

    def start_client(self):
        os.makedirs(self.path("home"), exist_ok=True)
        self.first_out = self.path("first.out")
        self.first = subprocess.Popen([self.a.exe], env=self.env(), stdout=open(self.first_out, "w"),
                                      stderr=subprocess.STDOUT)
        self.procs.append(self.first)

    def output(self):
        with open(self.first_out, errors="replace") as f:
            return f.read()

    def alive(self):
        if self.first.poll() is not None:
            raise Failed("the client ended early with %s" % self.first.returncode)
        return True

    def second_launch(self, link, what):
        r = subprocess.run([self.a.exe, link], env=self.env(), capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise Failed("the second launch with the %s ended with %d: %s" % (what, r.returncode, r.stdout[-2000:]))
        self.log("handed over the " + what)

    # ---- the screen ----

    def window(self, size):
        self.alive()
        for w in self.screen.windows():
            if (w[2], w[3]) == size:
                return w
        return None

    def shot(self, name):
        p = os.path.join(self.out, name)
        subprocess.run(["import", "-display", self.display, "-window", "root", p], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.log("screenshot " + p)
        return p

    # ---- the steps ----

    def lit(self, shot, w):
        """The mean brightness (0..1) of the window's area in a screenshot."""
        r = subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (w[2], w[3], w[4], w[5]), "-format",
                            "%[fx:mean]", "info:"], capture_output=True, text=True)
        try:
            return float(r.stdout.strip())
        except ValueError:
            return 0.0

    def splash_then_main(self):
        # Shot until the frame's picture is on the screen while the frame is
        # still up (it is mapped a moment before it is painted).
        w = wait_for("the splash frame", lambda: self.window(SPLASH), 60, 0.01)
        while True:
            p = self.shot("1-splash.png")
            if not self.window(SPLASH):
                self.log("the splash frame went before a screenshot showed it")
                break
            if self.lit(p, w) > 0.2:
                break
        wait_for("the main window", lambda: self.window(MAIN), 60)
        wait_for("the page's loaded message", lambda: "vue:onload" in self.output(), 60)
        wait_for("the splash frame to go", lambda: not self.window(SPLASH), 30)
        time.sleep(1.5)  # the page draws its first lists
        self.shot("2-main.png")

    def sign_in(self):
        rec = self.cloud("signin", "--build", self.a.build).strip().splitlines()
        self.second_launch(rec[-1], "sign-in record")
        wait_for("the sign-in to be saved", lambda: self.output().count("match_routes ok path=/login") >= 2, 30)

    def download(self):
        link = self.cloud("ticket", "--root", self.root, "--downhost", self.base, "e2e-6MiB.bin").strip().splitlines()[-1]
        self.second_launch(link, "download ticket")
        want = sha1_of(self.down_src)

        def arrived():
            self.alive()
            for d, _, files in os.walk(self.path("home")):
                if "e2e-6MiB.bin" in files:
                    return os.path.join(d, "e2e-6MiB.bin")
            return None
        got = wait_for("the downloaded file", arrived, 120, 0.2)
        if sha1_of(got) != want:
            raise Failed("the downloaded file differs from the stand-in's: " + got)
        self.log("download complete and byte-identical: " + got)
        time.sleep(2.5)  # the list refreshes every second
        self.shot("3-download-finished.png")

    def upload(self, complete=True):
        """An upload request that names no file waits for one; the file comes
        by a drag from another window onto the main window: the page asks
        for the drop picture, the drop lands on the window and its path
        reaches the page as file information."""
        os.makedirs(self.path("up"))
        src = self.path("up", "e2e-upload.bin")
        with open(src, "wb") as f:
            f.write(os.urandom(3 << 20))
        want = sha1_of(src)
        rec = json.loads(self.cloud("upreq", "--root", self.root, "--uphosts", self.base, src).splitlines()[0])
        del rec["path"]
        datas = json.dumps({"type": "upload", "data": rec}, separators=(",", ":"))
        self.second_launch("tovaro://open?datas=" + urllib.parse.quote(datas, safe=""), "upload request")

        main = wait_for("the main window", lambda: self.window(MAIN), 10)
        src_win = subprocess.Popen([self.a.gi_python, os.path.join(HERE, "e2e_dragsrc.py"), "1420", "40", src],
                                   env=self.env(), stdout=subprocess.PIPE, stderr=open(self.path("dragsrc.err"), "w"),
                                   text=True)
        self.procs.append(src_win)
        if src_win.stdout.readline().strip() != "ready":
            raise Failed("the drag source did not come up (see dragsrc.err)")
        time.sleep(0.3)
        start = (1500, 120)
        to = (main[4] + main[2] // 2, main[5] + main[3] // 2)
        self.screen.move(*start)
        time.sleep(0.2)
        self.screen.button(True)
        time.sleep(0.2)
        for i in range(1, 31):
            self.screen.move(start[0] + (to[0] - start[0]) * i // 30, start[1] + (to[1] - start[1]) * i // 30)
            time.sleep(0.03)
        # Over the page: it asks for the drop picture; the pointer goes on moving.
        wait_for("the page's drop-over", lambda: "wnd:dropover" in self.output(), 20)
        for i in range(20):
            self.screen.move(to[0] + (i % 5) * 4, to[1] + (i % 3) * 4)
            time.sleep(0.05)
        self.shot("3b-drop-picture.png")
        self.screen.button(False)
        wait_for("the dropped path", lambda: ("DragQueryFile[0]:" + src) in self.output(), 20)
        self.log("dropped on the main window: " + src)
        src_win.terminate()
        if not complete:
            return

        stored = os.path.join(self.root, "store", want)
        wait_for("the upload in the stand-in's store", lambda: self.alive() and os.path.exists(stored), 120, 0.2)
        if sha1_of(stored) != want:
            raise Failed("the stored upload differs from its file")
        self.log("upload complete: " + stored)

    def upgrade_dialog(self):
        """The dialog is modal to the main window: it is seen and closed first."""
        wait_for("the upgrade dialog", lambda: self.window(UPGRADE), 90, 0.2)
        time.sleep(1.5)
        self.shot("4-upgrade-dialog.png")
        self.screen.request_close(self.window(UPGRADE)[0])
        wait_for("the dialog to close", lambda: not self.window(UPGRADE), 30)

    def close(self):
        main = wait_for("the main window", lambda: self.window(MAIN), 10)
        self.screen.request_close(main[0])
        try:
            rc = self.first.wait(timeout=60)
        except subprocess.TimeoutExpired:
            raise Failed("the client did not end after its main window was closed")
        if rc != 0:
            raise Failed("the client ended with %d" % rc)
        self.log("the client ended with 0")

    def cleanup(self, ok):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for name in ("first.out", "standin.log", "standin.err"):
            if os.path.exists(self.path(name)):
                shutil.copy(self.path(name), self.out)
        if ok:
            shutil.rmtree(self.tmp, ignore_errors=True)
        else:
            self.log("kept " + self.tmp)


_PRIVATE = "TOVARO_PRIVATE_SHM"


def isolate():
    """Runs the rest in a mount namespace with a /dev/shm of its own: the
    single-instance mailbox is one per user, and another tovaro of this user
    (a developer's, another test's) would take the launches."""
    if os.environ.get(_PRIVATE):
        return
    env = dict(os.environ, **{_PRIVATE: "1"})
    inner = ["sh", "-c", 'mount -t tmpfs tmpfs /dev/shm && exec "$@"', "sh", sys.executable, *sys.argv]
    for prefix in (["unshare", "-m"], ["unshare", "-rm"]):
        try:
            probe = subprocess.run([*prefix, "sh", "-c", "mount -t tmpfs tmpfs /dev/shm"], capture_output=True)
        except FileNotFoundError:
            break
        if probe.returncode == 0:
            os.execvpe(prefix[0], [*prefix, *inner], env)
    print("e2e: no private /dev/shm here; another running tovaro of this user would spoil the run", flush=True)


def main():
    isolate()
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--src", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--gi-python", default="/usr/bin/python3", help="a python with PyGObject (GTK 3)")
    ap.add_argument("--skip", default="", help="steps left out, comma-separated: download, upload (its completion), drop (the "
                    "whole upload), upgrade")
    a = ap.parse_args()
    skip = set(filter(None, a.skip.split(",")))
    run = Run(a)
    ok = False
    try:
        run.start_x()
        run.start_standin()
        run.start_client()
        run.splash_then_main()
        if "upgrade" not in skip:
            run.upgrade_dialog()
        run.sign_in()
        if "download" not in skip:
            run.download()
        if "drop" not in skip:
            run.upload(complete="upload" not in skip)
        run.close()
        ok = True
    except Failed as e:
        print("e2e FAILED: %s" % e, flush=True)
        try:
            run.shot("failed.png")
        except Exception:
            pass
    finally:
        run.cleanup(ok)
        print("e2e: output in " + run.out, flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
