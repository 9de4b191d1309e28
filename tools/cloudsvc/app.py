"""Assembles the service from its modules and runs it (tools/cloud serve)."""
import os
import sys

from . import control, download, netbits, packages, server, uploads


def add_serve_args(ap, root_required=True):
    ap.add_argument("--root", required=root_required)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file")
    ap.add_argument("--plain-port-file")
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--alpn", default="http/1.1")
    ap.add_argument("--log")
    ap.add_argument("--public-url")
    ap.add_argument("--app-pkg")
    ap.add_argument("--ui-pkg")
    ap.add_argument("--mustup", action="store_true")
    ap.add_argument("--zipexes")
    ap.add_argument("--lifetime", type=float)
    ap.add_argument("--idle", type=float)


def build(a, salt=None, extra=None):
    """The service for parsed serve arguments; extra(svc) adds routes of its own."""
    root = os.path.abspath(a.root)
    for d in ("files", "packages", "uploads", "store"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    tuning = server.Tuning()
    if a.idle:
        tuning.idle_seconds = a.idle
    svc = server.Service(root, tuning, log_file=a.log, public_url=a.public_url, tls=bool(a.tls))
    download.register(svc)
    uploads.register(svc)
    packages.register(svc)
    control.register(svc, salt)
    if a.app_pkg or a.ui_pkg:
        app_entry = {"file": a.app_pkg} if a.app_pkg else None
        if app_entry and a.zipexes:
            app_entry["zipexes"] = a.zipexes
        svc.offer.set(root, {"app": app_entry, "ui": {"file": a.ui_pkg} if a.ui_pkg else None,
                             "mustup": a.mustup})
    if extra:
        extra(svc)
    return svc


def run(a, salt=None, extra=None, quiet=False):
    svc = build(a, salt, extra)
    ctx = netbits.tls_context(a.tls[0], a.tls[1], netbits.alpn_list(a.alpn)) if a.tls else None

    def ready(port):
        if quiet:
            return
        print(port, flush=True)
        print("tools/cloud: serving %s on 127.0.0.1:%d (root %s)" % ("https" if ctx else "http", port, svc.root),
              file=sys.stderr, flush=True)

    server.serve(svc, a.port, ctx, a.port_file, a.lifetime, on_ready=ready,
                 plain_port_file=getattr(a, "plain_port_file", None))
    return 0
