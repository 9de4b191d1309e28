import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

from standin import CLOUD, REPO, Server, StandinCase, sha1  # noqa: F401

sys.path.insert(0, os.path.join(REPO, "tools"))
from cloudsvc import netbits, records  # noqa: E402

SALT = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"


def cloud(*args, env=None):
    r = subprocess.run([sys.executable, CLOUD] + list(args), capture_output=True, text=True, env=env)
    return r.returncode, r.stdout.splitlines(), r.stderr


def datas_of(link):
    q = urllib.parse.parse_qs(urllib.parse.urlsplit(link).query)
    return json.loads(q["datas"][0])


class Commands(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="standin-cmd-")

    def tearDown(self):
        shutil.rmtree(self.tmp, True)

    def test_signin_record_takes_the_salt_from_the_build(self):
        build = os.path.join(self.tmp, "build")
        os.makedirs(build)
        with open(os.path.join(build, "CMakeCache.txt"), "w") as f:
            f.write("VASK_TOKEN_SIGN_SALT:STRING=%s\n" % SALT)
        env = dict(os.environ)
        env.pop("VASK_TOKEN_SIGN_SALT", None)
        rc, out, _ = cloud("signin", "--build", build, "--uid", "12345678901", "--token", "tok", env=env)
        self.assertEqual(rc, 0)
        rec = json.loads(out[0])
        self.assertEqual(rec["sign"], records.md5("12345678901" + "tok" + rec["times"] + SALT))
        self.assertGreater(len(rec["times"]), 10)
        self.assertTrue(out[1].startswith("tovaro://open?datas="))
        self.assertEqual(datas_of(out[1]), {"type": "login", "data": rec})

        self.assertEqual(cloud("signin", "--salt", SALT, "--uid", "1234567890")[0], 2)  # uid of 10 bytes
        env["VASK_TOKEN_SIGN_SALT"] = ""
        self.assertEqual(cloud("signin", "--build", os.path.join(self.tmp, "none"), env=env)[0], 2)

    def test_ticket_and_upload_request_are_accepted_by_the_server(self):
        root = os.path.join(self.tmp, "root")
        os.makedirs(os.path.join(root, "files"))
        data = os.urandom(3000)
        with open(os.path.join(root, "files", "t.txt"), "wb") as f:
            f.write(data)
        srv = Server(root)
        try:
            base = "http://127.0.0.1:%d" % srv.port
            rc, out, _ = cloud("ticket", "--root", root, "--downhost", base, "t.txt")
            self.assertEqual(rc, 0)
            t = json.loads(out[0])
            self.assertEqual(datas_of(out[1]), {"type": "down", "data": t})
            st, h, body = srv.request("GET", srv.download_target(t, 0))
            self.assertEqual((st, body), (200, data))

            rc, out, _ = cloud("upreq", "--root", root, "--uphosts", base, os.path.join(root, "files", "t.txt"))
            info = json.loads(out[0])
            self.assertEqual((info["size"], info["uphosts"], info["name"]), (3000, base, "t.txt"))
            st, env = srv.post_json("/app/upload/pre-check", {"sha1s": sha1(data), "slv_name": None, "info": info})
            self.assertEqual((st, env["code"]), (200, 0))
        finally:
            srv.stop()
        self.assertNotEqual(cloud("ticket", "--root", root, "--downhost", "x", "../etc")[0], 0)


class Transports(StandinCase):
    """TLS with the tests' kind of CA, and HTTP/2 through nghttpx in front."""

    @classmethod
    def setUpClass(cls):
        cls.pki = tempfile.mkdtemp(prefix="standin-pki-")
        p = lambda n: os.path.join(cls.pki, n)  # noqa: E731
        run = lambda *a: subprocess.run(a, check=True, capture_output=True)  # noqa: E731
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=standin CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", p("srv.key"), "-out", p("srv.csr"), "-subj", "/CN=cloud.test")
        with open(p("ext"), "w") as f:
            f.write("subjectAltName=DNS:cloud.test,IP:127.0.0.1\n")
        run("openssl", "x509", "-req", "-in", p("srv.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
            "-CAcreateserial", "-out", p("srv.pem"), "-days", "2", "-extfile", p("ext"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.pki, True)

    def curl(self, port, target, *extra):
        url = "https://cloud.test:%d%s" % (port, target)
        r = subprocess.run(["curl", "-sf", "--cacert", os.path.join(self.pki, "ca.pem"), "--resolve",
                            "cloud.test:%d:127.0.0.1" % port, "-w", "\n%{http_version} %{http_code}"]
                           + list(extra) + [url], capture_output=True, check=True)
        body, _, tail = r.stdout.rpartition(b"\n")
        return body, tail.decode()

    def test_tls_and_http2(self):
        k, c = os.path.join(self.pki, "srv.key"), os.path.join(self.pki, "srv.pem")
        tls = Server(self.root, "--tls", c, k, "--plain-port-file", os.path.join(self.pki, "plain"))
        front = None
        try:
            t = self.srv.ticket("a.bin")
            body, tail = self.curl(tls.port, self.srv.download_target(t, 10), "--http1.1")
            self.assertEqual((body, tail), (self.data[10:], "1.1 206"))

            fport = netbits.free_port()
            front = subprocess.Popen(["nghttpx", "--conf=/dev/null", "--frontend=127.0.0.1,%d" % fport,
                                      "--backend=127.0.0.1,%d" % self.srv.port, "--workers=1", "--no-ocsp",
                                      "--single-process", "--accesslog-file=/dev/null",
                                      "--errorlog-file=/dev/null", k, c],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            netbits.wait_port(fport)
            body, tail = self.curl(fport, self.srv.download_target(t, 0), "--http2")
            self.assertEqual((body, tail), (self.data, "2 200"))
            # Package URLs handed out through the front name the front.
            os.makedirs(os.path.join(self.root, "packages"), exist_ok=True)
            open(os.path.join(self.root, "packages", "p.zip"), "wb").close()
            self.srv.ctl("POST", "version", {"app": {"file": "p.zip"}})
            body, tail = self.curl(fport, "/api/app/dev/check_version?", "--http2", "-d", '{"types":1}')
            self.assertEqual(json.loads(body)["data"]["app_file"]["download_url"],
                             "https://cloud.test:%d/pkg/p.zip" % fport)
        finally:
            if front:
                front.terminate()
                front.wait(10)
            tls.stop()
