"""Signs and records of the stand-in.

Download tickets and upload requests carry signs of the stand-in's own, made
with a random key kept in the root folder (created on first use, mode 0600),
so no key lives in the source. Sign-in records are signed with the client's
token salt, which comes from the build's configuration.
"""
import hashlib
import json
import os
import re
import secrets
import threading
import time
import urllib.parse

KEY_FILE = ".service-key"
CACHE_FILE = ".sha1-cache.json"
SAFE_NAME = re.compile(r"^[A-Za-z0-9_.-]{1,128}$")
SHA1_HEX = re.compile(r"^[0-9a-fA-F]{40}$")


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def safe_name(name):
    """One path component of our own making or checking: no separators, no dot names."""
    return bool(name) and bool(SAFE_NAME.match(name)) and name not in (".", "..")


def service_key(root):
    path = os.path.join(root, KEY_FILE)
    try:
        with open(path) as f:
            key = f.read().strip()
        if key:
            return key
    except FileNotFoundError:
        pass
    os.makedirs(root, exist_ok=True)
    key = secrets.token_hex(16)
    fd = os.open(path + ".%d.tmp" % os.getpid(), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(key + "\n")
    try:
        # Two first uses at once: the one that links first wins, both read it.
        os.link(path + ".%d.tmp" % os.getpid(), path)
    except FileExistsError:
        pass
    os.unlink(path + ".%d.tmp" % os.getpid())
    return service_key(root)


def now_ms_text():
    return str(int(time.time() * 1000))


# --- file digests ---------------------------------------------------------

_sha1_lock = threading.Lock()


def _load_cache(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def file_sha1(root, path):
    """SHA-1 of a file, cached in the root folder by size and mtime (a 1 GiB
    file takes seconds to hash)."""
    st = os.stat(path)
    stamp = "%d:%d" % (st.st_size, st.st_mtime_ns)
    rel = os.path.relpath(path, root)
    cache_path = os.path.join(root, CACHE_FILE)
    with _sha1_lock:
        hit = _load_cache(cache_path).get(rel)
        if hit and hit.get("stamp") == stamp:
            return hit["sha1"]
    h = hashlib.sha1()
    with open(path, "rb") as f:
        while True:
            piece = f.read(4 << 20)
            if not piece:
                break
            h.update(piece)
    digest = h.hexdigest()
    with _sha1_lock:
        cache = _load_cache(cache_path)
        cache[rel] = {"stamp": stamp, "sha1": digest}
        tmp = cache_path + ".%d.tmp" % threading.get_ident()
        with open(tmp, "w") as f:
            json.dump(cache, f)
        os.replace(tmp, cache_path)
    return digest


# --- download tickets (DowntaskTns) ---------------------------------------

def files_dir(root):
    return os.path.join(root, "files")


def tid_of(rel):
    return "t" + md5("file:" + rel)[:23]


def find_file(root, tid):
    """The file under root/files whose ticket id is tid, or None."""
    base = files_dir(root)
    for dirpath, _dirs, names in os.walk(base):
        for n in names:
            full = os.path.join(dirpath, n)
            if tid_of(os.path.relpath(full, base)) == tid:
                return full
    return None


def ticket_sign(key, tid, tms):
    return md5(tid + tms + key)


def make_ticket(root, rel, downhost):
    """The download ticket of root/files/rel, as the page would get it."""
    base = files_dir(root)
    full = os.path.normpath(os.path.join(base, rel))
    if os.path.commonpath([base, full]) != base or not os.path.isfile(full):
        raise ValueError("not a file under %s: %s" % (base, rel))
    rel = os.path.relpath(full, base)
    file_sha1(root, full)  # hashed now, not while the first download waits for its head
    key = service_key(root)
    tid = tid_of(rel)
    tms = now_ms_text()
    name = os.path.basename(rel)
    stem, dot, ext = name.rpartition(".")
    return {
        "tid": tid,
        "tms": tms,
        "sign": ticket_sign(key, tid, tms),
        "downhost": downhost,
        "flname": name,
        "flext": ext if dot else "",
        "flsz": os.path.getsize(full),
    }


# --- upload requests (UpcheckReqInfo) --------------------------------------

def upload_sign(key, uid, tid, size, times):
    return md5("%s%s%d%s%s" % (uid, tid, size, times, key))


def make_upreq(root, path, uphosts, uid="10000000001", size=None, name=None):
    """An upload request for a local file, signed by the stand-in."""
    key = service_key(root)
    if size is None:
        size = os.path.getsize(path)
    tid = "u" + secrets.token_hex(10)
    times = now_ms_text()
    return {
        "uid": uid,
        "tid": tid,
        "fenlei": "0",
        "amts": "0",
        "boxid": None,
        "name": name or os.path.basename(path),
        "path": path,
        "size": size,
        "uphost": uphosts,
        "uphosts": uphosts,
        "times": times,
        "sign": upload_sign(key, uid, tid, size, times),
    }


def upload_sign_ok(key, rec):
    try:
        want = upload_sign(key, rec["uid"], rec["tid"], int(rec["size"]), rec["times"])
    except (KeyError, TypeError, ValueError):
        return False
    return isinstance(rec.get("sign"), str) and secrets.compare_digest(want, rec["sign"])


# --- sign-in records (LoginTokenInfo) ---------------------------------------

def make_signin(salt, uid="10000000001", token=None, times=None):
    """{token, uid, times, sign}: sign = md5(uid + token + times + salt); the
    client wants uid and times longer than 10 bytes."""
    token = token or secrets.token_hex(16)
    times = times or now_ms_text()
    return {"token": token, "uid": uid, "times": times, "sign": md5(uid + token + times + salt)}


def build_salt(build_dir):
    """The token salt of a configured build: its CMake cache, else its generated header."""
    cache = os.path.join(build_dir, "CMakeCache.txt")
    try:
        with open(cache) as f:
            for line in f:
                if line.startswith("VASK_TOKEN_SIGN_SALT:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    hdr = os.path.join(build_dir, "generated", "buildcfg.hpp")
    try:
        with open(hdr) as f:
            m = re.search(r'TOKEN_SIGN_SALT\s*=\s*"([^"]*)"', f.read())
            if m:
                return m.group(1)
    except OSError:
        pass
    return None


# --- links a second launch forwards to the page ----------------------------

def link(scheme, kind, record):
    """A launch link whose "datas" query value the page receives as
    {"code":"2","datas":...}: the JSON {"type": kind, "data": record}."""
    datas = json.dumps({"type": kind, "data": record}, separators=(",", ":"))
    return "%s://open?%s" % (scheme, urllib.parse.urlencode({"datas": datas}))
