"""Starts tools/cloud serve for the stand-in's own tests and talks to it."""
import hashlib
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CLOUD = os.path.join(REPO, "tools", "cloud")
sys.path.insert(0, os.path.join(REPO, "tools"))

from cloudsvc import texts  # noqa: E402,F401


def sha1(data):
    return hashlib.sha1(data).hexdigest()


class Server:
    def __init__(self, root, *extra):
        self.root = root
        self.work = tempfile.mkdtemp(prefix="standin-run-")
        pf = os.path.join(self.work, "port")
        self.errlog = open(os.path.join(self.work, "log"), "w")
        self.proc = subprocess.Popen([sys.executable, CLOUD, "serve", "--root", root, "--port-file", pf,
                                      "--lifetime", "300", "--idle", "20"] + list(extra),
                                     stdout=subprocess.DEVNULL, stderr=self.errlog)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                with open(pf) as f:
                    text = f.read()
                if text.endswith("\n"):
                    self.port = int(text)
                    return
            except FileNotFoundError:
                pass
            time.sleep(0.02)
        raise RuntimeError("tools/cloud serve did not start")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.errlog.close()
        shutil.rmtree(self.work, True)

    def conn(self, timeout=20):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, target, body=None, headers=None, timeout=20):
        """(status, headers as a lower-case dict, body)."""
        c = self.conn(timeout)
        try:
            c.request(method, target, body=body, headers=headers or {})
            r = c.getresponse()
            data = r.read()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, data
        finally:
            c.close()

    def ctl(self, method, name, value=None):
        body = None if value is None else json.dumps(value)
        st, _, data = self.request(method, "/_ctl/" + name, body)
        if st != 200:
            raise AssertionError("control %s: %d %r" % (name, st, data))
        return json.loads(data)

    def post_json(self, path, value):
        st, h, data = self.request("POST", path + "?", json.dumps(value), {"Content-Type": "application/json"})
        return st, json.loads(data)

    def ticket(self, rel):
        return self.ctl("GET", "ticket?file=" + urllib.parse.quote(rel))

    def download_target(self, t, offset):
        return "/app/down/download?" + urllib.parse.urlencode(
            {"tid": t["tid"], "tms": t["tms"], "sign": t["sign"], "offset": str(offset)})


class StandinCase(unittest.TestCase):
    """A server over a fresh root, with a 100 KB random file files/a.bin."""

    extra_args = ()

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="standin-root-")
        os.makedirs(os.path.join(self.root, "files"))
        self.data = os.urandom(100000)
        with open(os.path.join(self.root, "files", "a.bin"), "wb") as f:
            f.write(self.data)
        self.srv = Server(self.root, *self.extra_args)

    def tearDown(self):
        self.srv.stop()
        shutil.rmtree(self.root, True)
