#!/usr/bin/env python3
"""Scripted HTTP/1.1 server for the client tests (127.0.0.1 only).

Prints its port on the first line of stdout; exits when stdin closes or after
--lifetime seconds. Behaviour is chosen by the request path:
  /len/N          200 with Content-Length N (keep-alive)
  /close/N        like /len/N with "Connection: close"
  /chunked/N      N bytes in chunks of 1000, with a trailer "X-Trailer: done"
  /eof/N          N bytes, no framing, then close
  /cut/N/M        Content-Length N, sends M bytes, closes
  /echo           reads the request body, answers it back (Content-Length)
  /early          answers 200 "early" at once without reading the body, keep-alive
  /bye/N          like /len/N, then the server closes the idle connection
  /status/S       status S, no body (204/304) or Content-Length 0
  /hang           reads the head, never answers
  /slow/N/MS      N bytes in 1000-byte pieces, MS milliseconds apart (Content-Length)
Every answer carries X-Conn (connection number), X-Target and X-Host.
"""
import argparse
import os
import socket
import sys
import threading
import time

conn_counter = 0
counter_lock = threading.Lock()


def read_head(f):
    lines = []
    while True:
        line = f.readline(65536)
        if not line:
            return None
        if line in (b"\r\n", b"\n"):
            if not lines:
                continue
            return lines
        lines.append(line.decode("latin-1").rstrip("\r\n"))


def read_body(f, headers):
    te = headers.get("transfer-encoding", "")
    if "chunked" in te.lower():
        out = b""
        while True:
            size_line = f.readline(1024)
            if not size_line:
                return None
            size = int(size_line.split(b";")[0].strip(), 16)
            if size == 0:
                while True:
                    t = f.readline(1024)
                    if t in (b"\r\n", b"\n", b""):
                        break
                return out
            data = f.read(size)
            if data is None or len(data) < size:
                return None
            out += data
            f.readline(16)
    n = int(headers.get("content-length", "0"))
    data = f.read(n) if n else b""
    if data is None or len(data) < n:
        return None
    return data


def handle(sock, num):
    f = sock.makefile("rb")
    try:
        while True:
            head = read_head(f)
            if head is None:
                return
            method, target, _ = head[0].split(" ", 2)
            headers = {}
            for h in head[1:]:
                k, _, v = h.partition(":")
                k = k.strip().lower()
                headers[k] = (headers[k] + "," + v.strip()) if k in headers else v.strip()
            parts = target.split("?")[0].strip("/").split("/")
            kind = parts[0]
            common = "X-Conn: %d\r\nX-Target: %s\r\nX-Host: %s\r\n" % (num, target, headers.get("host", ""))
            if kind == "early":
                sock.sendall(("HTTP/1.1 200 OK\r\n%sContent-Length: 5\r\n\r\nearly" % common).encode())
                # the body that follows is read as the next "request" would be; drop the connection instead
                time.sleep(0.5)
                return
            body = read_body(f, headers)
            if body is None:
                return
            if kind == "hang":
                time.sleep(60)
                return
            if kind in ("len", "close", "bye"):
                n = int(parts[1])
                extra = "Connection: close\r\n" if kind == "close" else ""
                payload = b"" if method == "HEAD" else b"x" * n
                sock.sendall(("HTTP/1.1 200 OK\r\n%s%sContent-Length: %d\r\n\r\n" % (common, extra, n)).encode() + payload)
                if kind in ("close", "bye"):
                    if kind == "bye":
                        time.sleep(0.2)
                    return
            elif kind == "chunked":
                n = int(parts[1])
                sock.sendall(("HTTP/1.1 200 OK\r\n%sTransfer-Encoding: chunked\r\nTrailer: X-Trailer\r\n\r\n" % common).encode())
                left = n
                while left > 0:
                    k = min(1000, left)
                    sock.sendall(b"%x\r\n" % k + b"y" * k + b"\r\n")
                    left -= k
                sock.sendall(b"0\r\nX-Trailer: done\r\n\r\n")
            elif kind == "eof":
                n = int(parts[1])
                sock.sendall(("HTTP/1.1 200 OK\r\n%s\r\n" % common).encode() + b"z" * n)
                return
            elif kind == "cut":
                n, m = int(parts[1]), int(parts[2])
                sock.sendall(("HTTP/1.1 200 OK\r\n%sContent-Length: %d\r\n\r\n" % (common, n)).encode() + b"c" * m)
                time.sleep(0.1)
                return
            elif kind == "echo":
                sock.sendall(("HTTP/1.1 200 OK\r\n%sContent-Length: %d\r\n\r\n" % (common, len(body))).encode() + body)
            elif kind == "status":
                s = int(parts[1])
                cl = "" if s in (204, 304) else "Content-Length: 0\r\n"
                sock.sendall(("HTTP/1.1 %d X\r\n%s%s\r\n" % (s, common, cl)).encode())
            elif kind == "slow":
                n, ms = int(parts[1]), int(parts[2])
                sock.sendall(("HTTP/1.1 200 OK\r\n%sContent-Length: %d\r\n\r\n" % (common, n)).encode())
                left = n
                while left > 0:
                    k = min(1000, left)
                    sock.sendall(b"s" * k)
                    left -= k
                    time.sleep(ms / 1000.0)
            else:
                sock.sendall(("HTTP/1.1 404 Not Found\r\n%sContent-Length: 0\r\n\r\n" % common).encode())
    except (OSError, ValueError):
        return
    finally:
        try:
            f.close()
            sock.close()
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lifetime", type=float, default=240.0)
    args = ap.parse_args()
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(256)
    print(srv.getsockname()[1], flush=True)

    def watchdog():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watchdog, daemon=True).start()
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    global conn_counter
    while True:
        c, _ = srv.accept()
        with counter_lock:
            conn_counter += 1
            num = conn_counter
        threading.Thread(target=handle, args=(c, num), daemon=True).start()


if __name__ == "__main__":
    main()
