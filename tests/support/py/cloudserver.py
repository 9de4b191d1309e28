"""The cloud stand-in with the scripted routes of the cloud-call tests.

Every request is appended to --record as one JSON line (method, target,
host, headers with lower-case names) before it is answered, so a test can
check what reached the server. Routes besides the stand-in's own:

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
import os
import sys

# The script's own folder, also when python runs with -P / PYTHONSAFEPATH.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serverbits  # noqa: E402

STALL_SECONDS = 20


def serve_file(h, total):
    start = 0
    rng = h.headers.get("Range")
    if rng and rng.startswith("bytes=") and rng.endswith("-"):
        start = int(rng[6:-1])
    if start >= total and rng:
        return h.reply(416, b"", [("Content-Range", "bytes */%d" % total)])
    headers = [("Content-Length", str(total - start))]
    if rng:
        headers.append(("Content-Range", "bytes %d-%d/%d" % (start, total - 1, total)))
    h.send_head_only(206 if rng else 200, headers)
    pos = start
    while pos < total:
        n = min(65536, total - pos)
        h.write_body(body=serverbits.pattern(pos, n))
        pos += n


def scripted(h):
    h.drain(limit=64 << 20)
    q = h.query
    path = h.url_path
    if path == "/env/ok":
        h.reply(200, b'{"code":0,"msg":null,"data":{"name":"a.bin","size":5},"request_id":"r1"}')
    elif path == "/env/biz":
        h.reply(200, b'{"code":7,"msg":"busy","data":{"name":"a.bin","size":5}}')
    elif path == "/env/nodata":
        h.reply(200, b'{"code":0}')
    elif path == "/status/404":
        h.reply(404, b'{"code":0,"msg":"gone"}')
    elif path == "/badjson":
        h.reply(200, b"not json \xff")
    elif path == "/big":
        h.reply(200, b"x" * int(q["n"]))
    elif path == "/stallhead":
        h.service.wait(STALL_SECONDS)
        h.reply(200, b"late")
    elif path == "/stallbody":
        h.send_head_only(200, [("Content-Length", "1000")])
        h.write_body(body=b"0123456789")
        h.service.wait(STALL_SECONDS)
        h.close_connection = True
    elif path == "/file":
        serve_file(h, int(q["n"]))
    elif path == "/redir":
        h.reply(int(q.get("code", "302")), b"moved", [("Location", q["to"])])
    elif path == "/redir-none":
        h.reply(int(q.get("code", "301")), b"")
    else:
        h.reply(404, b"no route")


def main():
    ap = argparse.ArgumentParser()
    serverbits.add_http_args(ap)
    ap.add_argument("--record", required=True)
    a = ap.parse_args()
    serverbits.serve_http(a, lambda svc: svc.fallback(None, "/", scripted), record=a.record)


if __name__ == "__main__":
    sys.exit(main())
