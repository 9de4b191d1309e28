"""The four upload endpoints. A slot (slv_name) holds the bytes received so
far in root/uploads/{slv_name}.part beside its record {tid, uid, size, name},
so a cut upload resumes from what arrived, also across restarts. A checked
file moves to root/store/{sha1}; a later pre-check of the same SHA-1 is an
instant upload (code 11)."""
import hashlib
import json
import os
import secrets
import threading

from . import records, texts

PRE_CHECK = "/app/upload/pre-check"
TMP_INFO = "/app/upload/tmp-info"
UPLOAD = "/app/upload/upload"
CHECK = "/app/upload/check"

CODE_STORED = 11
CODE_MISMATCH = 101

_locks_guard = threading.Lock()
_locks = {}


def slot_lock(name):
    with _locks_guard:
        return _locks.setdefault(name, threading.Lock())


def updir(root):
    return os.path.join(root, "uploads")


def storedir(root):
    return os.path.join(root, "store")


def slot_paths(root, name):
    return os.path.join(updir(root), name + ".part"), os.path.join(updir(root), name + ".json")


def read_slot(root, name):
    if not isinstance(name, str) or not records.safe_name(name):
        return None
    part, meta = slot_paths(root, name)
    try:
        with open(meta) as f:
            rec = json.load(f)
        rec["held"] = os.path.getsize(part)
    except (OSError, ValueError):
        return None
    return rec


def new_slot(root, tid, uid, size, name):
    os.makedirs(updir(root), exist_ok=True)
    slv = "s" + secrets.token_hex(8)
    part, meta = slot_paths(root, slv)
    open(part, "wb").close()
    tmp = meta + ".tmp"
    with open(tmp, "w") as f:
        json.dump({"tid": tid, "uid": uid, "size": size, "name": name}, f)
    os.replace(tmp, meta)
    return slv


def drop_slot(root, name):
    for p in slot_paths(root, name):
        try:
            os.unlink(p)
        except FileNotFoundError:
            pass


def stored(root, sha1):
    """{id, xid} of a stored file, or None."""
    if not isinstance(sha1, str) or not records.SHA1_HEX.match(sha1):
        return None
    sha1 = sha1.lower()
    if not os.path.isfile(os.path.join(storedir(root), sha1)):
        return None
    return {"id": int(sha1[:12], 16), "xid": "x" + sha1[:20]}


def signed_info(h, body):
    """The body's "info" (UpcheckReqInfo) when its sign is ours, else None (answered)."""
    info = body.get("info") if isinstance(body, dict) else None
    if not isinstance(info, dict):
        h.reply_env(400, 400, msg=texts.BAD_JSON)
        return None
    if not records.upload_sign_ok(records.service_key(h.service.root), info):
        h.reply_env(403, 403, msg=texts.BAD_SIGN)
        return None
    return info


def pre_check(h):
    body = h.read_json()
    info = signed_info(h, body)
    if info is None:
        return
    got = stored(h.service.root, body.get("sha1s"))
    if got:
        return h.reply_env(200, CODE_STORED, got)
    h.reply_env(200, 0, None)


def tmp_info(h):
    root = h.service.root
    body = h.read_json()
    if not isinstance(body, dict):
        return h.reply_env(400, 400, msg=texts.BAD_JSON)
    if not records.upload_sign_ok(records.service_key(root), body):
        return h.reply_env(403, 403, msg=texts.BAD_SIGN)
    size = int(body["size"])
    name = os.path.basename(str(body.get("path", "")).replace("\\", "/"))
    slv = body.get("slv_name")
    slot = read_slot(root, slv) if slv else None
    if slot is None or slot.get("tid") != body["tid"] or slot.get("size") != size:
        slv = new_slot(root, body["tid"], body["uid"], size, name)
        slot = read_slot(root, slv)
    h.reply_env(200, 0, {"slv_name": slv, "tmpid": slv, "name": slot["name"],
                         "size": slot["held"], "is_dir": False})


def upload(h):
    root = h.service.root
    q = h.query
    n = h.content_length()
    if n is None:
        h.close_connection = True
        return h.reply_env(411, 411, msg=texts.LENGTH_REQUIRED)
    if n < 0:
        # Chunked or unreadable framing: refuse, and do not read on.
        h.close_connection = True
        return h.reply_env(400, 400, msg=texts.CHUNKED_REFUSED)
    slv = q.get("slv_name", "")
    slot = read_slot(root, slv)
    try:
        size, offset = int(q.get("size", "")), int(q.get("offset", ""))
    except ValueError:
        return h.reply_env(400, 400, msg=texts.BAD_PARAM, drain=True)
    if slot is None or slot.get("tid") != q.get("tid") or slot.get("size") != size:
        return h.reply_env(404, 404, msg=texts.NO_SLOT, drain=True)
    if n != max(0, size - offset):
        h.close_connection = True
        return h.reply_env(400, 400, msg=texts.LENGTH_MISMATCH)
    lock = slot_lock(slv)
    if not lock.acquire(timeout=h.service.tuning.lock_wait_seconds):
        return h.reply_env(409, 409, {"current_offset": slot["held"], "tmpid": slv}, texts.SLOT_BUSY, drain=True)
    try:
        part, _ = slot_paths(root, slv)
        held = os.path.getsize(part)
        if offset != held:
            return h.reply_env(409, 409, {"current_offset": held, "tmpid": slv}, drain=True)
        with open(part, "ab") as out:
            got = h.receive_body(out, n)
        held += got
    finally:
        lock.release()
    h.reply_env(200, 0, {"slv_name": slv, "tmpid": slv, "offset": held, "received": got, "size": size})


def check(h):
    root = h.service.root
    body = h.read_json()
    info = signed_info(h, body)
    if info is None:
        return
    slv = body.get("slv_name")
    slot = read_slot(root, slv)
    if slot is None or slot.get("tid") != info.get("tid"):
        return h.reply_env(200, 404, msg=texts.NO_SLOT)
    sha1s = body.get("sha1s")
    if not isinstance(sha1s, str) or not records.SHA1_HEX.match(sha1s):
        return h.reply_env(200, CODE_MISMATCH, msg=texts.CHECK_MISMATCH)
    with slot_lock(slv):
        part, _ = slot_paths(root, slv)
        if os.path.getsize(part) != slot["size"]:
            return h.reply_env(200, CODE_MISMATCH, msg=texts.CHECK_INCOMPLETE)
        digest = hashlib.sha1()
        with open(part, "rb") as f:
            for piece in iter(lambda: f.read(4 << 20), b""):
                digest.update(piece)
        if digest.hexdigest() != sha1s.lower():
            # A wrong file never resumes: the next run starts its slot afresh.
            drop_slot(root, slv)
            return h.reply_env(200, CODE_MISMATCH, msg=texts.CHECK_MISMATCH)
        os.makedirs(storedir(root), exist_ok=True)
        os.replace(part, os.path.join(storedir(root), sha1s.lower()))
        drop_slot(root, slv)
    h.reply_env(200, 0, stored(root, sha1s))


def register(svc):
    svc.route("POST", PRE_CHECK, pre_check)
    svc.route("POST", TMP_INFO, tmp_info)
    svc.route("PUT", UPLOAD, upload)
    svc.route("POST", CHECK, check)
