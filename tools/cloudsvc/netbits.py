"""TLS on accepted sockets, handing the bound port to a parent, and the tests'
fixed byte pattern."""
import os
import socket
import ssl
import time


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


def free_port():
    """A port on 127.0.0.1 that was free a moment ago (for peers that cannot report theirs)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, seconds=20):
    """Waits until 127.0.0.1:port accepts a connection."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("port %d did not open" % port)
