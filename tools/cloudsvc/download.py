"""GET /app/down/download?tid=&tms=&sign=&offset= : one file of root/files by
its ticket. 200 from offset 0 (an empty file too), 206 with a Content-Range for
0 < offset < size, 416 "bytes */size" for offset >= size > 0 (and for any
offset above 0 of an empty file)."""
import os
import secrets

from . import records, texts

PATH = "/app/down/download"


def handle(h):
    svc = h.service
    q = h.query
    h.drain()
    tid, tms, sign = q.get("tid", ""), q.get("tms", ""), q.get("sign", "")
    key = records.service_key(svc.root)
    if not tid or not secrets.compare_digest(records.ticket_sign(key, tid, tms), sign):
        return h.reply_env(403, 403, msg=texts.BAD_SIGN)
    off_text = q.get("offset", "0") or "0"
    if not off_text.isdigit():
        return h.reply_env(400, 400, msg=texts.BAD_PARAM)
    offset = int(off_text)
    path = records.find_file(svc.root, tid)
    if path is None:
        return h.reply_env(404, 404, msg=texts.NO_FILE)
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        cid = records.file_sha1(svc.root, path)
        if offset > 0 and offset >= size:
            return h.reply(416, b"", [("Content-Range", "bytes */%d" % size),
                                      ("x-file-size", str(size)), ("x-file-cid", cid)])
        n = size - offset
        headers = [("Content-Type", "application/octet-stream"), ("Content-Length", str(n)),
                   ("x-offset", str(offset)), ("x-file-size", str(size)), ("x-file-cid", cid)]
        status = 200
        if offset > 0:
            status = 206
            headers.append(("Content-Range", "bytes %d-%d/%d" % (offset, size - 1, size)))
        h.send_head_only(status, headers)
        h.write_body(f=f, offset=offset, length=n)


def register(svc):
    svc.route("GET", PATH, handle)
