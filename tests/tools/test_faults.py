import http.client
import socket
import time

from standin import StandinCase, texts

DL = "/app/down/download"


class Faults(StandinCase):
    def setUp(self):
        super().setUp()
        self.target = self.srv.download_target(self.srv.ticket("a.bin"), 0)

    def fault(self, **spec):
        spec.setdefault("path", DL)
        self.srv.ctl("POST", "faults", spec)

    def raw_get(self, timeout=20):
        """Head and body bytes as they arrive, until EOF, a reset or the timeout:
        (bytes, how it ended)."""
        s = socket.create_connection(("127.0.0.1", self.srv.port), timeout=timeout)
        s.sendall(("GET %s HTTP/1.1\r\nHost: t\r\n\r\n" % self.target).encode())
        got = b""
        try:
            while True:
                d = s.recv(65536)
                if not d:
                    return got, "eof"
                got += d
                head, sep, body = got.partition(b"\r\n\r\n")
                if sep and b"Content-Length: 100000" in head and len(body) == 100000:
                    return got, "whole"
        except ConnectionResetError:
            return got, "reset"
        except socket.timeout:
            return got, "timeout"
        finally:
            s.close()

    def body(self, got):
        return got.partition(b"\r\n\r\n")[2]

    def test_cuts(self):
        for reset, ending in ((False, "eof"), (True, "reset")):
            with self.subTest(reset=reset):
                self.fault(kind="close", after=1234, reset=reset)
                got, how = self.raw_get()
                self.assertEqual(how, ending)
                if not reset:
                    self.assertEqual(self.body(got), self.data[:1234])

    def test_stalls_and_delay(self):
        # A stall is seen as its length: the bytes before it, then the FIN after it.
        for after, before in ((500, self.data[:500]), (-1, None)):
            with self.subTest(after=after):
                self.fault(kind="stall", after=after, seconds=1)
                t0 = time.monotonic()
                got, how = self.raw_get()
                self.assertEqual(how, "eof")
                self.assertGreaterEqual(time.monotonic() - t0, 1.0)
                self.assertEqual(self.body(got) if before else got, before or b"")
        self.fault(kind="delay", seconds=0.5)
        t0 = time.monotonic()
        self.assertEqual(self.srv.request("GET", self.target)[0], 200)
        self.assertGreaterEqual(time.monotonic() - t0, 0.5)

    def test_status_headers_corruption_and_redirect(self):
        self.fault(kind="status", status=503)
        st, _, body = self.srv.request("GET", self.target)
        self.assertEqual((st, body.count(b'"code":503')), (503, 1))

        self.fault(kind="header", name="x-file-cid", value="ABC")
        self.fault(kind="header", name="x-offset", value=None)
        self.fault(kind="corrupt", at=10, len=2)
        st, h, body = self.srv.request("GET", self.target)
        self.assertEqual((h["x-file-cid"], "x-offset" in h), ("ABC", False))
        self.assertEqual(body[10:12], bytes(b ^ 0xFF for b in self.data[10:12]))
        self.assertEqual(body[:10] + body[12:], self.data[:10] + self.data[12:])

        self.fault(kind="redirect", to="https://cdn.test:1", status=307)
        st, h, _ = self.srv.request("GET", self.target)
        self.assertEqual((st, h["location"]), (307, "https://cdn.test:1" + self.target))
        self.assertEqual(self.srv.request("GET", self.target)[0], 200)  # used up

    def test_throttle(self):
        self.fault(kind="throttle", rate=200000)
        t0 = time.monotonic()
        st, _, body = self.srv.request("GET", self.target)
        self.assertEqual((st, body), (200, self.data))
        self.assertGreaterEqual(time.monotonic() - t0, 0.4)

    def test_refuse_then_serve(self):
        self.srv.ctl("POST", "faults", {"kind": "refuse", "count": 2})
        for _ in range(2):
            with self.assertRaises((ConnectionError, http.client.HTTPException)):
                self.srv.request("GET", self.target)
        self.assertEqual(self.srv.request("GET", self.target)[0], 200)

    def test_skip_count_method_and_clear(self):
        self.fault(kind="status", status=500, skip=1, count=2, method="GET")
        statuses = [self.srv.request("GET", self.target)[0] for _ in range(4)]
        self.assertEqual(statuses, [200, 500, 500, 200])
        self.fault(kind="status", status=500, count=-1)
        self.assertEqual(self.srv.request("GET", self.target)[0], 500)
        self.srv.ctl("DELETE", "faults")
        self.assertEqual(self.srv.request("GET", self.target)[0], 200)
        st, _, body = self.srv.request("POST", "/_ctl/faults", '{"kind":"nonsense"}')
        self.assertEqual(st, 400)
        self.assertIn(texts.BAD_PARAM.encode(), body)

    def test_request_log(self):
        self.srv.ctl("DELETE", "log")
        self.srv.request("GET", self.target, headers={"Authorization": "Bearer t"})
        self.srv.request("POST", "/app/upload/pre-check?", "{}", {"Host": "up.test"})
        log = self.srv.ctl("GET", "log")
        self.assertEqual([(e["method"], e["target"]) for e in log],
                         [("GET", self.target), ("POST", "/app/upload/pre-check?")])
        self.assertEqual(log[0]["headers"]["authorization"], "Bearer t")
        self.assertEqual(log[1]["host"], "up.test")
        self.assertNotIn("authorization", log[1]["headers"])
