import os
import subprocess

from standin import StandinCase, sha1, texts  # noqa: F401


class Download(StandinCase):
    def test_offsets(self):
        t = self.srv.ticket("a.bin")
        size = len(self.data)
        self.assertEqual((t["flname"], t["flext"], t["flsz"]), ("a.bin", "bin", size))
        cases = [  # offset, status, content-range
            (0, 200, None),
            (1000, 206, "bytes 1000-99999/100000"),
            (size - 1, 206, "bytes 99999-99999/100000"),
            (size, 416, "bytes */100000"),
            (size + 5, 416, "bytes */100000"),
        ]
        for off, status, crange in cases:
            with self.subTest(offset=off):
                st, h, body = self.srv.request("GET", self.srv.download_target(t, off))
                self.assertEqual(st, status)
                self.assertEqual(h.get("content-range"), crange)
                self.assertTrue(h["x-request-id"])
                if status == 416:
                    self.assertEqual(body, b"")
                    continue
                self.assertEqual(body, self.data[off:])
                self.assertEqual(h["content-length"], str(size - off))
                self.assertEqual(h["x-offset"], str(off))
                self.assertEqual(h["x-file-size"], str(size))
                self.assertEqual(h["x-file-cid"], sha1(self.data))

    def test_empty_file(self):
        open(os.path.join(self.root, "files", "empty"), "wb").close()
        t = self.srv.ticket("empty")
        st, h, body = self.srv.request("GET", self.srv.download_target(t, 0))
        self.assertEqual((st, h["content-length"], h["x-file-size"], body), (200, "0", "0", b""))
        st, h, _ = self.srv.request("GET", self.srv.download_target(t, 1))
        self.assertEqual((st, h["content-range"]), (416, "bytes */0"))

    def test_refuses_a_forged_ticket(self):
        t = self.srv.ticket("a.bin")
        for bad in (dict(t, sign="0" * 32), dict(t, tms=t["tms"] + "1"), dict(t, tid="")):
            st, _, _ = self.srv.request("GET", self.srv.download_target(bad, 0))
            self.assertEqual(st, 403)
        self.assertRaises(AssertionError, self.srv.ticket, "../a.bin")

    def test_curl_reads_the_rest(self):
        t = self.srv.ticket("a.bin")
        url = "http://127.0.0.1:%d%s" % (self.srv.port, self.srv.download_target(t, 4321))
        out = subprocess.run(["curl", "-sf", url], capture_output=True, check=True).stdout
        self.assertEqual(out, self.data[4321:])
