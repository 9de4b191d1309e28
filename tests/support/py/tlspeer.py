"""A raw TLS peer for the TLS stream's tests. For each connection: echo
--echo bytes back as they come, then send --send bytes of the test pattern
and end with a close_notify (--end notify) or by dropping the TCP connection
without one (--end cut)."""
import argparse
import socket
import threading

import serverbits


def serve(conn, a):
    try:
        left = a.echo
        while left > 0:
            got = conn.recv(min(left, 65536))
            if not got:
                return
            conn.sendall(got)
            left -= len(got)
        conn.sendall(serverbits.pattern(0, a.send))
        if a.end == "notify":
            conn.unwrap()
    except OSError:
        pass
    finally:
        conn.close()  # sends no close_notify of its own


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--echo", type=int, default=0)
    ap.add_argument("--send", type=int, default=0)
    ap.add_argument("--end", choices=["notify", "cut"], default="notify")
    a = ap.parse_args()
    ctx = serverbits.tls_context(a.cert, a.key, [])
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    serverbits.write_port_file(a.port_file, srv.getsockname()[1])
    while True:
        raw, _ = srv.accept()
        try:
            conn = ctx.wrap_socket(raw, server_side=True)
        except OSError:
            raw.close()
            continue
        threading.Thread(target=serve, args=(conn, a), daemon=True).start()


if __name__ == "__main__":
    main()
