import json
import os
import subprocess

from standin import StandinCase, sha1, texts

CHECK = "/api/app/dev/check_version"
REQ = {"types": 1, "major": 0, "minor": 4, "patch": 15, "uisha1": None}


class Packages(StandinCase):
    def setUp(self):
        super().setUp()
        os.makedirs(os.path.join(self.root, "packages"), exist_ok=True)
        self.app = os.urandom(5000)
        self.ui = os.urandom(3000)
        for name, data in (("up.zip", self.app), ("webui.pak", self.ui)):
            with open(os.path.join(self.root, "packages", name), "wb") as f:
                f.write(data)

    def test_version_check_answers_what_is_configured(self):
        st, env = self.srv.post_json(CHECK, REQ)
        self.assertEqual((st, env["code"], env["data"]),
                         (200, 0, {"app_mustup": False, "app_file": None, "ui_file": None}))
        self.srv.ctl("POST", "version", {"app": {"file": "up.zip", "zipexes": "run.sh"}, "ui": {"file": "webui.pak"},
                                         "mustup": True})
        st, env = self.srv.post_json(CHECK, REQ)
        d = env["data"]
        self.assertTrue(d["app_mustup"])
        base = "http://127.0.0.1:%d/pkg/" % self.srv.port
        self.assertEqual(d["app_file"], {"extion": "zip", "sha1s": sha1(self.app), "size": 5000,
                                         "download_url": base + "up.zip", "zipexes": "run.sh"})
        self.assertEqual(d["ui_file"], {"extion": "pak", "sha1s": sha1(self.ui), "size": 3000,
                                        "download_url": base + "webui.pak"})
        # Behind a TLS front the URL follows the name and scheme the client used.
        st, h, body = self.srv.request("POST", CHECK + "?", '{"types":1}',
                                       {"Host": "mgr.test:8443", "X-Forwarded-Proto": "https"})
        self.assertIn(b'"download_url":"https://mgr.test:8443/pkg/up.zip"', body)
        self.assertEqual(self.srv.request("POST", CHECK + "?", "no json")[0], 400)
        # A chunked body (a TLS front's form of an HTTP/2 request without a length) is read.
        st, _, body = self.srv.request("POST", CHECK + "?", iter([b'{"types"', b":1}"]))
        self.assertEqual((st, json.loads(body)["code"]), (200, 0))
        st, _, _ = self.srv.request("POST", "/_ctl/version", '{"app":{"file":"../x"}}')
        self.assertEqual(st, 400)

    def test_package_downloads_resume_by_range(self):
        size = len(self.app)
        cases = [  # Range header, status, content-range, body
            (None, 200, None, self.app),
            ("bytes=1000-", 206, "bytes 1000-4999/5000", self.app[1000:]),
            ("bytes=4999-", 206, "bytes 4999-4999/5000", self.app[4999:]),
            ("bytes=5000-", 416, "bytes */5000", b""),
        ]
        for rng, status, crange, body in cases:
            with self.subTest(range=rng):
                st, h, got = self.srv.request("GET", "/pkg/up.zip", headers={"Range": rng} if rng else {})
                self.assertEqual((st, h.get("content-range"), got), (status, crange, body))
                if status != 416:
                    self.assertEqual(h["x-file-sha1"], sha1(self.app))
                    self.assertEqual(h["content-length"], str(len(body)))
        self.assertEqual(size, 5000)
        self.assertEqual(self.srv.request("GET", "/pkg/nothing.zip")[0], 404)

    def test_curl_resumes_a_package(self):
        part = os.path.join(self.root, "part")
        with open(part, "wb") as f:
            f.write(self.app[:1234])
        url = "http://127.0.0.1:%d/pkg/up.zip" % self.srv.port
        subprocess.run(["curl", "-sf", "-C", "-", "-o", part, url], check=True)
        with open(part, "rb") as f:
            self.assertEqual(f.read(), self.app)
        log = self.srv.ctl("GET", "log")
        self.assertEqual(log[-1]["headers"]["range"], "bytes=1234-")
