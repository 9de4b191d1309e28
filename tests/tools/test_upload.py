import hashlib
import http.client
import json
import os
import socket
import urllib.parse

from standin import Server, StandinCase, sha1, texts

PRE, TMP, PUT, CHECK = "/app/upload/pre-check", "/app/upload/tmp-info", "/app/upload/upload", "/app/upload/check"


class Upload(StandinCase):
    def setUp(self):
        super().setUp()
        self.local = os.path.join(self.root, "local.bin")
        with open(self.local, "wb") as f:
            f.write(self.data)
        self.info = self.srv.ctl("POST", "upreq", {"path": self.local, "uphosts": "http://up.test"})

    def tmp_req(self, slv):
        i = self.info
        return {"uid": i["uid"], "tid": i["tid"], "path": i["path"], "size": i["size"], "times": i["times"],
                "sign": i["sign"], "slv_name": slv}

    def put(self, slv, offset, body, headers=None, size=None):
        q = urllib.parse.urlencode({"tid": self.info["tid"], "size": str(size or len(self.data)),
                                    "slv_name": slv or "", "offset": str(offset)})
        h = {"Content-Type": "application/octet-stream"}
        h.update(headers or {})
        return self.srv.request("PUT", PUT + "?" + q, body, h)

    def test_cut_upload_resumes_from_what_arrived_also_after_a_restart(self):
        digest = sha1(self.data)
        st, env = self.srv.post_json(PRE, {"sha1s": digest, "slv_name": None, "info": self.info})
        self.assertEqual((st, env["code"], env["data"]), (200, 0, None))
        st, env = self.srv.post_json(TMP, self.tmp_req(None))
        slv = env["data"]["slv_name"]
        self.assertEqual((env["code"], env["data"]["size"], env["data"]["name"], env["data"]["is_dir"]),
                         (0, 0, "local.bin", False))

        self.srv.ctl("POST", "faults", {"kind": "close", "after": 30000, "path": PUT})
        with self.assertRaises((ConnectionError, http.client.HTTPException, socket.timeout)):
            self.put(slv, 0, self.data)

        self.srv.stop()
        self.srv = Server(self.root)
        st, env = self.srv.post_json(TMP, self.tmp_req(slv))
        self.assertEqual((env["data"]["slv_name"], env["data"]["size"]), (slv, 30000))

        st, _, body = self.put(slv, 0, self.data)  # not where the slot stands
        self.assertEqual(st, 409)
        self.assertEqual(http_json(body)["data"]["current_offset"], 30000)

        st, _, body = self.put(slv, 30000, self.data[30000:])
        d = http_json(body)["data"]
        self.assertEqual((st, d["slv_name"], d["offset"], d["received"], d["size"]), (200, slv, 100000, 70000, 100000))

        st, env = self.srv.post_json(CHECK, {"sha1s": digest.upper(), "slv_name": slv, "info": self.info})
        self.assertEqual(env["code"], 0)
        ids = env["data"]
        with open(os.path.join(self.root, "store", digest), "rb") as f:
            self.assertEqual(f.read(), self.data)
        st, env = self.srv.post_json(PRE, {"sha1s": digest, "slv_name": None, "info": self.info})
        self.assertEqual((env["code"], env["data"]), (11, ids))

    def test_refuses_bad_framing_and_keeps_the_slot(self):
        _, env = self.srv.post_json(TMP, self.tmp_req(None))
        slv = env["data"]["slv_name"]
        for name, body, headers in [
            ("chunked", iter([self.data[:10]]), {"Transfer-Encoding": "chunked"}),
            ("short length", self.data[:10], {}),
        ]:
            with self.subTest(name):
                st, _, body = self.put(slv, 0, body, headers)
                self.assertEqual(st, 400)
                self.assertIn(http_json(body)["msg"], (texts.CHUNKED_REFUSED, texts.LENGTH_MISMATCH))
        st, _, _ = self.put("s" + "0" * 16, 0, self.data)
        self.assertEqual(st, 404)
        _, env = self.srv.post_json(TMP, self.tmp_req(slv))
        self.assertEqual(env["data"]["size"], 0)

    def test_check_refuses_a_wrong_file_and_the_slot_starts_afresh(self):
        _, env = self.srv.post_json(TMP, self.tmp_req(None))
        slv = env["data"]["slv_name"]
        self.srv.ctl("POST", "faults", {"kind": "corrupt", "at": 5, "path": PUT})
        self.assertEqual(self.put(slv, 0, self.data)[0], 200)
        _, env = self.srv.post_json(CHECK, {"sha1s": sha1(self.data), "slv_name": slv, "info": self.info})
        self.assertEqual((env["code"], env["msg"]), (101, texts.CHECK_MISMATCH))
        _, env = self.srv.post_json(TMP, self.tmp_req(slv))
        self.assertNotEqual(env["data"]["slv_name"], slv)
        self.assertEqual(env["data"]["size"], 0)

    def test_refuses_unsigned_requests(self):
        forged = dict(self.info, size=5)
        st, env = self.srv.post_json(PRE, {"sha1s": "0" * 40, "slv_name": None, "info": forged})
        self.assertEqual(st, 403)
        st, env = self.srv.post_json(TMP, dict(self.tmp_req(None), sign="x"))
        self.assertEqual((st, env["msg"]), (403, texts.BAD_SIGN))

    def test_empty_file_checks_without_a_pass(self):
        empty = os.path.join(self.root, "empty")
        open(empty, "wb").close()
        self.info = self.srv.ctl("POST", "upreq", {"path": empty, "uphosts": "http://up.test"})
        _, env = self.srv.post_json(TMP, self.tmp_req(None))
        self.assertEqual(env["data"]["size"], 0)
        _, env = self.srv.post_json(CHECK, {"sha1s": hashlib.sha1(b"").hexdigest(),
                                            "slv_name": env["data"]["slv_name"], "info": self.info})
        self.assertEqual(env["code"], 0)


def http_json(body):
    return json.loads(body)
