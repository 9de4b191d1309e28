"""HTTP/1.1 test server on 127.0.0.1: the cloud stand-in plus the files of
--dir (GET), "/hello", and an echo of POST/PUT bodies. With --cert/--key it
speaks TLS and offers the --alpn protocols ("-" offers none). Writes the
bound port to --port-file.
"""
import argparse
import mimetypes
import os
import sys

# The script's own folder, also when python runs with -P / PYTHONSAFEPATH.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serverbits  # noqa: E402


def routes(folder):
    folder = os.path.abspath(folder)

    def hello(h):
        h.drain()
        h.reply(200, b"hello", [("Content-Type", "text/plain")])

    def static(h):
        h.drain()
        full = os.path.normpath(os.path.join(folder, h.url_path.lstrip("/")))
        if os.path.commonpath([folder, full]) != folder or not os.path.isfile(full):
            return h.reply(404, b"File not found", [("Content-Type", "text/plain")])
        with open(full, "rb") as f:
            n = os.fstat(f.fileno()).st_size
            ctype = mimetypes.guess_type(full)[0] or "application/octet-stream"
            h.send_head_only(200, [("Content-Type", ctype), ("Content-Length", str(n))])
            h.write_body(f=f, offset=0, length=n)

    def echo(h):
        body = h.read_small_body()
        h.reply(200, body)

    def extra(svc):
        svc.route("GET", "/hello", hello)
        svc.fallback("GET", "/", static)
        svc.fallback("POST", "/", echo)
        svc.fallback("PUT", "/", echo)

    return extra


def main():
    ap = argparse.ArgumentParser()
    serverbits.add_http_args(ap)
    ap.add_argument("--dir", default=".")
    a = ap.parse_args()
    serverbits.serve_http(a, routes(a.dir))


if __name__ == "__main__":
    sys.exit(main())
