"""What the test servers here share. The HTTP ones are the cloud stand-in of
tools/cloudsvc with a few test routes of their own (one server); this module
starts it with the options tests/support/peers.cpp passes (--port-file,
--cert/--key, --alpn), and re-exports the stand-in's TLS, port-file and
pattern helpers for the raw socket peers.
"""
import argparse
import atexit
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))

from cloudsvc import app, netbits  # noqa: E402

alpn_list = netbits.alpn_list
tls_context = netbits.tls_context
pattern = netbits.pattern
write_port_file = netbits.write_port_file


def add_http_args(ap):
    """The options serve_http reads."""
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--alpn", default="http/1.1")


def serve_http(a, extra, record=None):
    """Runs the stand-in on a fresh root with the routes that extra(svc)
    adds, over TLS when --cert was given, until it is stopped."""
    root = tempfile.mkdtemp(prefix="cloudsvc-")
    atexit.register(shutil.rmtree, root, True)
    sa = argparse.Namespace(root=root, port=0, port_file=a.port_file, tls=[a.cert, a.key] if a.cert else None,
                            alpn=a.alpn, log=record, public_url=None, app_pkg=None, ui_pkg=None, mustup=False,
                            zipexes=None, lifetime=None, idle=None)
    app.run(sa, extra=extra, quiet=True)
