"""TLS on accepted sockets, handing the bound port to a parent, and the tests'
fixed byte pattern."""
import os
import ssl


def alpn_list(text):
    """Comma-separated protocols; "-" or "" offers none."""
    return [] if text in ("-", "", None) else text.split(",")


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
