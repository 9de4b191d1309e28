"""A misbehaving HTTP/2 server on 127.0.0.1 (standard library only).

It accepts the client preface and answers with its SETTINGS and the ACK of
the client's, then stalls: "silent" keeps reading but never answers anything
(no ping acknowledgement, no response); "noread" stops reading altogether.
Optional TLS with ALPN "h2". Writes the bound port to --port-file.
"""
import argparse
import os
import socket
import sys
import threading
import time

# The script's own folder, also when python runs with -P / PYTHONSAFEPATH.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serverbits  # noqa: E402

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
SETTINGS_ACK = b"\x00\x00\x00\x04\x01\x00\x00\x00\x00"


def serve(conn, mode, deadline):
    try:
        got = b""
        while len(got) < len(PREFACE):
            chunk = conn.recv(len(PREFACE) - len(got))
            if not chunk:
                return
            got += chunk
        conn.sendall(SETTINGS + SETTINGS_ACK)
        while time.monotonic() < deadline:
            if mode == "noread":
                time.sleep(0.2)
                continue
            if not conn.recv(65536):
                return
    except OSError:
        pass
    finally:
        conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--mode", choices=["silent", "noread"], default="silent")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--lifetime", type=float, default=120.0)
    a = ap.parse_args()
    deadline = time.monotonic() + a.lifetime
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.bind(("127.0.0.1", 0))
    ls.listen(16)
    ctx = None
    if a.cert:
        ctx = serverbits.tls_context(a.cert, a.key, ["h2"])
    serverbits.write_port_file(a.port_file, ls.getsockname()[1])
    ls.settimeout(0.5)
    while time.monotonic() < deadline:
        try:
            conn, _ = ls.accept()
        except socket.timeout:
            continue
        if a.mode == "noread":
            # Small buffers, so the client's writes back up quickly.
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        if ctx:
            try:
                conn = ctx.wrap_socket(conn, server_side=True)
            except OSError:
                conn.close()
                continue
        threading.Thread(target=serve, args=(conn, a.mode, deadline), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
