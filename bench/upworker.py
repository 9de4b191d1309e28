#!/usr/bin/env python3
"""The upload worker (bench_upworker: local checks, SHA-1, pre-check, slot,
one streamed PUT, final check) against `curl -T` of the same file to the same
cloud stand-in, in turns, ROUNDS times per mode: plain HTTP/1.1, HTTPS
(HTTP/1.1), HTTP/2 (nghttpx in front of the stand-in) and HTTP/2 with 4 MiB
server windows (h2-wide; see benchbits.start_modes). curl makes the same
calls (pre-check, the PUT, the final check, whose SHA-1 the service computes)
in one process and gets its slot from tmp-info before it is timed; the
worker's time is also shown without its SHA-1 pass (timed alone over the same file, which is in the page cache).
Prints every run and the medians: wall seconds, the client's CPU seconds, the
server's CPU seconds (stand-in, plus nghttpx for HTTP/2), the peak RSS of
each client (curl's through /usr/bin/time when it is there), and the ratios
to curl.

  bench/upworker.py --bench build/release/bench/bench_upworker [--size-mib 1024] [--rounds 7] [--modes h1,https,h2,h2-wide]
"""
import argparse
import glob
import hashlib
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from benchbits import cpu_of, start_modes  # noqa: E402


def run_client(argv, server_pids, env, rss_file=None):
    """rss_file: argv runs under /usr/bin/time, which writes the peak memory
    there. A child started from this script inherits its peak (about 31 MiB)
    in getrusage's figures; one started by time does not."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    s0 = cpu_of(server_pids)
    t0 = time.monotonic()
    if rss_file:
        argv = ["/usr/bin/time", "-f", "%M", "-o", rss_file] + argv
    out = subprocess.run(argv, check=True, stdout=subprocess.PIPE, env=env).stdout.decode()
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    m = {"wall": wall, "cpu": (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime),
         "server_cpu": cpu_of(server_pids) - s0, "rss": 0.0, "sha1": 0.0, "after_sha1": wall}
    if rss_file:
        with open(rss_file) as f:
            m["rss"] = int(f.read().split()[-1]) / 1024.0
    got = dict(part.partition("=")[::2] for part in out.split())
    if "seconds" in got:
        # The worker's own figures: its run alone, without the process start
        # and the lone SHA-1 pass before it (the server's CPU still counts
        # only the upload, which that pass does not touch).
        m.update(wall=float(got["seconds"]), cpu=float(got["cpu"]), sha1=float(got["sha1_seconds"]),
                 after_sha1=float(got["after_sha1"]), rss=float(got["peak_rss_MiB"]))
    return m


def post(ctl, path, body):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (ctl, path), data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"}, method="POST")
    return json.load(urllib.request.urlopen(req))


def forget_uploads(root):
    """The next round is not an instant upload: the service forgets what it stored."""
    for p in glob.glob(os.path.join(root, "store", "*")) + glob.glob(os.path.join(root, "uploads", "*")):
        os.remove(p)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True, help="bench_upworker binary")
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--modes", default="h1,https,h2,h2-wide")
    a = ap.parse_args()

    work = tempfile.mkdtemp(prefix="upworker-bench-")
    procs = []
    env = dict(os.environ, VORLIX_ALLOW_HTTP_FOR_DEV_ONLY="1")
    try:
        root = os.path.join(work, "root")
        os.makedirs(root)
        src = os.path.join(work, "big.bin")
        with open(src, "wb") as f:
            for _ in range(a.size_mib):
                f.write(os.urandom(1 << 20))
        size = a.size_mib << 20
        digest = hashlib.sha1()
        with open(src, "rb") as f:
            for piece in iter(lambda: f.read(4 << 20), b""):
                digest.update(piece)
        sha1 = digest.hexdigest()
        modes, crt = start_modes(work, root, procs, nghttpx_extra=["--request-header-field-buffer=65536"], wide_h2=True)

        # curl's peak memory needs /usr/bin/time (Debian package "time").
        time_rss = os.path.join(work, "curl-rss") if os.access("/usr/bin/time", os.X_OK) else None
        results = {}
        for mode in a.modes.split(","):
            base, ctl, pids, curl_opts = modes[mode]
            for r in range(a.rounds):
                # curl: a slot first (not timed), then the same calls as the
                # worker's in one process: pre-check, the one PUT, final check.
                forget_uploads(root)
                info = post(ctl, "/_ctl/upreq", {"path": src, "uphosts": base})
                tmp = post(ctl, "/app/upload/tmp-info", {k: info[k] for k in ("uid", "tid", "path", "size", "times",
                                                                               "sign")} | {"slv_name": None})
                slv = tmp["data"]["slv_name"]
                pre, chk = os.path.join(work, "pre.json"), os.path.join(work, "chk.json")
                with open(pre, "w") as f:
                    json.dump({"sha1s": sha1, "slv_name": None, "info": info}, f)
                with open(chk, "w") as f:
                    json.dump({"sha1s": sha1, "slv_name": slv, "info": info}, f)
                url = base + "/app/upload/upload?" + urllib.parse.urlencode(
                    {"tid": info["tid"], "size": str(size), "slv_name": slv, "offset": "0"})
                common = ["-s", "-f", "-o", "/dev/null", "-H", "Authorization: Bearer bench"] + curl_opts
                js = ["-H", "Content-Type: application/json", "-X", "POST", "--data-binary"]
                curl = (["curl"] + common + js + ["@" + pre, base + "/app/upload/pre-check", "--next"] +
                        common + ["-T", src, "-H", "Content-Type: application/octet-stream", url, "--next"] +
                        common + js + ["@" + chk, base + "/app/upload/check"])
                m = run_client(curl, pids, env, time_rss)
                if not glob.glob(os.path.join(root, "store", "*")):
                    raise RuntimeError("curl's upload was not stored")
                results.setdefault((mode, "curl -T"), []).append(m)
                print("%-7s round %d %-8s wall=%.3fs cpu=%.2fs server_cpu=%.2fs rss=%.1fMiB"
                      % (mode, r + 1, "curl -T", m["wall"], m["cpu"], m["server_cpu"], m["rss"]), flush=True)

                forget_uploads(root)
                info = post(ctl, "/_ctl/upreq", {"path": src, "uphosts": base})
                req = os.path.join(work, "req-%s.json" % mode)
                with open(req, "w") as f:
                    json.dump(info, f)
                argv = [a.bench, req] + (["--ca", crt] if base.startswith("https") else [])
                m = run_client(argv, pids, env)
                if not glob.glob(os.path.join(root, "store", "*")):
                    raise RuntimeError("the worker stored nothing")
                results.setdefault((mode, "worker"), []).append(m)
                print("%-7s round %d %-8s wall=%.3fs after_sha1=%.3fs sha1=%.3fs cpu=%.2fs server_cpu=%.2fs "
                      "rss=%.1fMiB" % (mode, r + 1, "worker", m["wall"], m["after_sha1"], m["sha1"], m["cpu"],
                                       m["server_cpu"], m["rss"]), flush=True)
        print("medians of %d rounds, %d MiB:" % (a.rounds, a.size_mib))
        keys = ("wall", "after_sha1", "sha1", "cpu", "server_cpu", "rss")
        for mode in a.modes.split(","):
            med = {}
            for name in ("curl -T", "worker"):
                runs = results[(mode, name)]
                med[name] = {k: statistics.median(x[k] for x in runs) for k in keys}
                m = med[name]
                print("  %-7s %-8s wall=%.3fs after_sha1=%.3fs cpu=%.2fs server_cpu=%.2fs rss=%.1fMiB"
                      % (mode, name, m["wall"], m["after_sha1"], m["cpu"], m["server_cpu"], m["rss"]))
            c, w = med["curl -T"], med["worker"]
            print("  %-7s worker/curl: wall %.3f, wall after SHA-1 %.3f, cpu %.3f, server cpu %.3f, peak rss %.3f"
                  % (mode, w["wall"] / c["wall"], w["after_sha1"] / c["wall"], w["cpu"] / max(c["cpu"], 1e-9),
                     w["server_cpu"] / max(c["server_cpu"], 1e-9), w["rss"] / max(c["rss"], 1e-9)))
    finally:
        for p in procs:
            p.terminate()
            p.wait(10)
        shutil.rmtree(work, True)


if __name__ == "__main__":
    sys.exit(main())
