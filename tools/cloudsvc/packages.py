"""The version check and the package downloads.

POST /api/app/dev/check_version answers the app and web UI package
descriptors the server is configured with (serve --app-pkg/--ui-pkg, or
POST /_ctl/version). Packages are the files of root/packages, served at
GET /pkg/{name}; they resume through "Range: bytes=N-" (206, 416) and carry
"x-file-sha1"."""
import os
import threading
import urllib.parse

from . import records, texts

CHECK_VERSION = "/api/app/dev/check_version"
PKG = "/pkg/"


def pkgdir(root):
    return os.path.join(root, "packages")


class Offer:
    """What the version check offers: {"app": entry|None, "ui": entry|None,
    "mustup": bool}; an entry is {"file": name in root/packages} plus optional
    overrides of the descriptor ("extion", "sha1s", "size", "download_url",
    "zipexes")."""

    def __init__(self):
        self.lock = threading.Lock()
        self.value = {"app": None, "ui": None, "mustup": False}

    def set(self, root, value):
        for k in ("app", "ui"):
            e = value.get(k)
            if e is not None:
                if not isinstance(e, dict) or not records.safe_name(e.get("file", "")):
                    raise ValueError("%s: needs a file name" % k)
                if not os.path.isfile(os.path.join(pkgdir(root), e["file"])):
                    raise ValueError("%s: no such package %s" % (k, e["file"]))
        with self.lock:
            self.value = {"app": value.get("app"), "ui": value.get("ui"), "mustup": bool(value.get("mustup", False))}

    def get(self):
        with self.lock:
            return dict(self.value)


def descriptor(root, base, entry):
    if entry is None:
        return None
    name = entry["file"]
    path = os.path.join(pkgdir(root), name)
    _stem, dot, ext = name.rpartition(".")
    d = {
        "extion": ext if dot else "",
        "sha1s": records.file_sha1(root, path),
        "size": os.path.getsize(path),
        "download_url": base + PKG + urllib.parse.quote(name),
    }
    for k in ("extion", "sha1s", "size", "download_url", "zipexes"):
        if k in entry:
            d[k] = entry[k]
    return d


def check_version(h):
    body = h.read_json()
    if not isinstance(body, dict):
        return h.reply_env(400, 400, msg=texts.BAD_JSON)
    offer = h.service.offer.get()
    base = h.service.base_url(h)
    root = h.service.root
    h.reply_env(200, 0, {
        "app_mustup": offer["mustup"],
        "app_file": descriptor(root, base, offer["app"]),
        "ui_file": descriptor(root, base, offer["ui"]),
    })


def parse_range(text):
    """The start of "bytes=N-", or None for anything else."""
    if not text or not text.startswith("bytes=") or not text.endswith("-"):
        return None
    n = text[6:-1].strip()
    return int(n) if n.isdigit() else None


def get_package(h):
    h.drain()
    name = urllib.parse.unquote(h.url_path[len(PKG):])
    root = h.service.root
    if not records.safe_name(name):
        return h.reply_env(404, 404, msg=texts.NO_PACKAGE)
    path = os.path.join(pkgdir(root), name)
    try:
        f = open(path, "rb")
    except OSError:
        return h.reply_env(404, 404, msg=texts.NO_PACKAGE)
    with f:
        size = os.fstat(f.fileno()).st_size
        sha1 = records.file_sha1(root, path)
        start = parse_range(h.headers.get("Range"))
        if start is not None and start >= size:
            return h.reply(416, b"", [("Content-Range", "bytes */%d" % size)])
        headers = [("Content-Type", "application/octet-stream"), ("x-file-sha1", sha1)]
        status, off = 200, 0
        if start is not None:
            status, off = 206, start
            headers.append(("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size)))
        headers.append(("Content-Length", str(size - off)))
        h.send_head_only(status, headers)
        if h.command != "HEAD":
            h.write_body(f=f, offset=off, length=size - off)


def register(svc):
    svc.offer = Offer()
    svc.route("POST", CHECK_VERSION, check_version)
    svc.fallback("GET", PKG, get_package)
    svc.fallback("HEAD", PKG, get_package)
