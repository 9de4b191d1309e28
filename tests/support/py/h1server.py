"""HTTP/1.1 test server on 127.0.0.1 (standard library only).

Serves the files of --dir, "/hello", and echoes POST/PUT
bodies. With --cert/--key it speaks TLS and offers the --alpn protocols
("-" offers none). Writes the bound port to --port-file.
"""
import argparse
import functools
import http.server
import os
import sys

# The script's own folder, also when python runs with -P / PYTHONSAFEPATH.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serverbits  # noqa: E402


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        if self.path == "/hello":
            body = b"hello"
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        super().do_GET()

    def _echo(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n) if n else b""
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_POST = _echo
    do_PUT = _echo


def main():
    ap = argparse.ArgumentParser()
    serverbits.add_http_args(ap)
    ap.add_argument("--dir", default=".")
    a = ap.parse_args()
    handler = functools.partial(Handler, directory=a.dir)
    serverbits.serve_http(http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler), a)


if __name__ == "__main__":
    sys.exit(main())
