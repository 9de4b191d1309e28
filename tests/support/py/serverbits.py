"""What the test servers here share: TLS on a listening socket, and handing
the bound port to the C++ side (tests/support/peers.cpp reads --port-file).
"""
import os
import ssl


def add_http_args(ap):
    """The options serve_http reads."""
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--alpn", default="http/1.1")


def alpn_list(text):
    """Comma-separated protocols; "-" offers none."""
    return [] if text == "-" else text.split(",")


def tls_context(cert, key, alpn):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


def pattern(start, n):
    """n bytes of the tests' fixed pattern from offset start (tests/support/peers.hpp)."""
    return bytes((ord("a") + (i * 7 + i // 251) % 26) for i in range(start, start + n))


def write_port_file(path, port):
    # Renamed into place, so the reader never sees a half-written number.
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.rename(tmp, path)


def serve_http(srv, a):
    """Wraps srv in TLS when --cert was given, hands over its port and serves
    until interrupted."""
    srv.daemon_threads = True
    if a.cert:
        ctx = tls_context(a.cert, a.key, alpn_list(a.alpn))
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    write_port_file(a.port_file, srv.server_address[1])
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass
