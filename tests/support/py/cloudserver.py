"""A scripted cloud service on 127.0.0.1 (standard library only).

Every request is appended to --record as one JSON line (method, target,
host, headers with lower-case names) before it is answered, so a test can
check what reached the server. Routes:

  /env/ok /env/biz /env/nodata   JSON envelopes (status 200)
  /status/404                    404 with a JSON body
  /badjson                       200 with a body that is no JSON
  /big?n=N                       200 with N bytes
  /stallhead                     no answer for a while
  /stallbody                     head and 10 of 1000 bytes, then nothing
  /file?n=N                      N pattern bytes; "Range: bytes=O-" gives 206
  /redir?to=URL[&code=C]         redirect to URL (default 302)
  /redir-none?code=C             redirect status without Location

With --cert/--key it speaks TLS offering the --alpn protocols.
Writes the bound port to --port-file.
"""
import argparse
import http.server
import json
import os
import sys
import threading
import time
import urllib.parse

# The script's own folder, also when python runs with -P / PYTHONSAFEPATH.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serverbits  # noqa: E402

RECORD_LOCK = threading.Lock()
STALL_SECONDS = 20


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    record_file = None

    def log_message(self, fmt, *args):
        pass

    def record(self):
        entry = {
            "method": self.command,
            "target": self.path,
            "host": self.headers.get("Host", ""),
            "headers": {k.lower(): v for k, v in self.headers.items()},
        }
        with RECORD_LOCK:
            with open(self.record_file, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def reply(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("x-request-id", "srv-" + str(threading.get_ident()))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        n = int(self.headers.get("Content-Length", "0") or "0")
        if n:
            self.rfile.read(n)
        self.record()
        url = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(url.query)
        path = url.path
        if path == "/env/ok":
            self.reply(200, b'{"code":0,"msg":null,"data":{"name":"a.bin","size":5},"request_id":"r1"}')
        elif path == "/env/biz":
            self.reply(200, b'{"code":7,"msg":"busy","data":{"name":"a.bin","size":5}}')
        elif path == "/env/nodata":
            self.reply(200, b'{"code":0}')
        elif path == "/status/404":
            self.reply(404, b'{"code":0,"msg":"gone"}')
        elif path == "/badjson":
            self.reply(200, b"not json \xff")
        elif path == "/big":
            self.reply(200, b"x" * int(q["n"][0]))
        elif path == "/stallhead":
            time.sleep(STALL_SECONDS)
            self.reply(200, b"late")
        elif path == "/stallbody":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            time.sleep(STALL_SECONDS)
            self.close_connection = True
        elif path == "/file":
            self.serve_file(int(q["n"][0]))
        elif path == "/redir":
            code = int(q.get("code", ["302"])[0])
            self.reply(code, b"moved", [("Location", q["to"][0])])
        elif path == "/redir-none":
            self.reply(int(q.get("code", ["301"])[0]), b"")
        else:
            self.reply(404, b"no route")

    def serve_file(self, total):
        start = 0
        rng = self.headers.get("Range")
        if rng and rng.startswith("bytes=") and rng.endswith("-"):
            start = int(rng[6:-1])
        if start >= total and rng:
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % total)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(206 if rng else 200)
        if rng:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, total - 1, total))
        self.send_header("Content-Length", str(total - start))
        self.end_headers()
        pos = start
        while pos < total:
            n = min(65536, total - pos)
            self.wfile.write(serverbits.pattern(pos, n))
            pos += n

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any


def main():
    ap = argparse.ArgumentParser()
    serverbits.add_http_args(ap)
    ap.add_argument("--record", required=True)
    a = ap.parse_args()
    Handler.record_file = a.record
    serverbits.serve_http(http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler), a)


if __name__ == "__main__":
    sys.exit(main())
