"""The stand-in's HTTP/1.1 server: routes, the request log, faults and the
control endpoint ("/_ctl/...", never logged, never faulted).

A fault is a JSON object set through POST /_ctl/faults and cleared with
DELETE /_ctl/faults:

  {"kind": K, "path": "/prefix" (default: every path), "method": "GET" (default: any),
   "skip": 0 (matching requests let through first), "count": 1 (requests it
   applies to; -1 for every one), ...parameters of K}

  close     {"after": N, "reset": false}  move N body bytes, then FIN (or RST)
  stall     {"after": N, "seconds": S}    move N body bytes (-1: before the head), wait S s, then FIN
  delay     {"seconds": S}                wait S s before answering
  status    {"status": C, "body": text}   answer C (body default: an envelope with code C)
  header    {"name": H, "value": V}       set header H to V; a null value drops it
  corrupt   {"at": N, "len": 1}           flip the bits of body bytes N..N+len-1
  throttle  {"rate": B}                   move the body at B bytes per second
  redirect  {"to": URL, "status": 302, "keep_target": true}
                                          Location = URL + the request target
  refuse    {"count": N}                  reset the next N connections as they are accepted

The body is the answer's for most requests and the request's for an upload
PUT (close/stall/throttle/corrupt then act on the bytes the server takes in).
"""
import http.server
import json
import os
import socket
import socketserver
import ssl
import struct
import threading
import time
import urllib.parse

from . import netbits, texts

KINDS = {"close", "stall", "delay", "status", "header", "corrupt", "throttle", "redirect", "refuse"}
CTL = "/_ctl/"


class Tuning:
    """Periods and limits; tests shrink them."""

    def __init__(self):
        self.idle_seconds = 120.0      # a connection without a request or body bytes for this long is closed
        self.max_stall_seconds = 600.0  # a stall or delay fault never waits longer
        self.log_limit = 100000         # request log entries kept in memory
        self.piece = 256 * 1024         # body pieces where sendfile cannot serve
        self.lock_wait_seconds = 5.0    # an upload waits this long for its slot
        self.linger_seconds = 1.0       # unread request bytes taken in after a close


class RequestLog:
    def __init__(self, limit, path=None):
        self.lock = threading.Lock()
        self.entries = []
        self.limit = limit
        self.path = path
        self.seq = 0

    def add(self, entry):
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            self.entries.append(entry)
            del self.entries[: max(0, len(self.entries) - self.limit)]
            if self.path:
                with open(self.path, "a") as f:
                    f.write(json.dumps(entry) + "\n")

    def list(self):
        with self.lock:
            return list(self.entries)

    def clear(self):
        with self.lock:
            self.entries = []


class Fault:
    def __init__(self, spec, fid):
        if not isinstance(spec, dict) or spec.get("kind") not in KINDS:
            raise ValueError("unknown kind")
        self.id = fid
        self.spec = spec
        self.kind = spec["kind"]
        self.path = spec.get("path", "")
        self.method = spec.get("method")
        self.skip = int(spec.get("skip", 0))
        self.count = int(spec.get("count", 1))
        if self.kind == "status":
            int(spec["status"])
        if self.kind == "header" and not isinstance(spec.get("name"), str):
            raise ValueError("header needs a name")
        if self.kind == "redirect" and not isinstance(spec.get("to"), str):
            raise ValueError("redirect needs to")
        if self.kind == "throttle" and float(spec["rate"]) <= 0:
            raise ValueError("rate must be above 0")

    def matches(self, method, path):
        return (self.method is None or self.method == method) and path.startswith(self.path)

    def view(self):
        return dict(self.spec, id=self.id, count=self.count, skip=self.skip)


class Faults:
    def __init__(self):
        self.lock = threading.Lock()
        self.items = []
        self.refusals = 0
        self.next_id = 1

    def add(self, specs):
        made = []
        with self.lock:
            for spec in specs:
                f = Fault(spec, self.next_id)
                self.next_id += 1
                if f.kind == "refuse":
                    self.refusals += max(0, f.count)
                else:
                    made.append(f)
            self.items.extend(made)
            return [f.id for f in made]

    def clear(self):
        with self.lock:
            self.items = []
            self.refusals = 0

    def take_refusal(self):
        with self.lock:
            if self.refusals > 0:
                self.refusals -= 1
                return True
            return False

    def take(self, method, path):
        """The faults for one request; each one used counts down."""
        got = []
        with self.lock:
            for f in self.items:
                if f.count == 0 or not f.matches(method, path):
                    continue
                if f.skip > 0:
                    f.skip -= 1
                    continue
                if f.count > 0:
                    f.count -= 1
                got.append(f.spec)
            self.items = [f for f in self.items if f.count != 0]
        return Plan(got)

    def view(self):
        with self.lock:
            return {"faults": [f.view() for f in self.items], "refusals": self.refusals}


class Plan:
    """What the faults of one request do to it."""

    def __init__(self, specs):
        self.delay = 0.0
        self.status = None
        self.redirect = None
        self.headers = []       # (name, value or None)
        self.cut = None         # (after, reset)
        self.stall = None       # (after, seconds)
        self.corrupt = []       # (at, len)
        self.rate = None
        for s in specs:
            k = s["kind"]
            if k == "delay":
                self.delay += float(s.get("seconds", 1))
            elif k == "status":
                self.status = s
            elif k == "redirect":
                self.redirect = s
            elif k == "header":
                self.headers.append((s["name"], s.get("value")))
            elif k == "close":
                self.cut = (int(s.get("after", 0)), bool(s.get("reset", False)))
            elif k == "stall":
                self.stall = (int(s.get("after", 0)), float(s.get("seconds", 30)))
            elif k == "corrupt":
                self.corrupt.append((int(s.get("at", 0)), int(s.get("len", 1))))
            elif k == "throttle":
                self.rate = float(s["rate"])

    def body_faults(self):
        return self.cut is not None or self.stall is not None or self.corrupt or self.rate is not None

    def limit(self):
        """Body bytes to move before a cut or a stall, or None."""
        if self.cut is not None:
            return self.cut[0] if self.stall is None else min(self.cut[0], max(self.stall[0], 0))
        if self.stall is not None:
            return max(self.stall[0], 0)
        return None

    def step(self, done, total, piece):
        """How many body bytes to move next; 0 where a cut or a stall begins."""
        want = min(piece, total - done)
        limit = self.limit()
        if limit is not None:
            want = min(want, limit - done)
        if self.rate is not None:
            want = min(want, max(1, int(self.rate / 10)))
        return max(want, 0)

    def flip(self, data, pos):
        """data (starting at body offset pos) with the corrupted bytes flipped."""
        if not self.corrupt:
            return data
        buf = None
        for at, n in self.corrupt:
            lo, hi = max(at, pos), min(at + n, pos + len(data))
            if lo < hi:
                buf = buf or bytearray(data)
                for i in range(lo - pos, hi - pos):
                    buf[i] ^= 0xFF
        return bytes(buf) if buf is not None else data


class Cut(Exception):
    """The connection was ended on purpose (a fault) or by the peer."""


class Service:
    """State shared by every connection: root folder, routes, faults, log."""

    def __init__(self, root, tuning=None, log_file=None, public_url=None, tls=False):
        self.root = os.path.abspath(root)
        self.tuning = tuning or Tuning()
        self.faults = Faults()
        self.log = RequestLog(self.tuning.log_limit, log_file)
        self.public_url = public_url.rstrip("/") if public_url else None
        self.tls = tls
        self.routes = {}      # (method, path) -> fn(handler)
        self.fallbacks = []   # (method or None, path prefix, fn)
        self.controls = {}    # (method, name) -> fn(handler, query) -> JSON value
        self.stop = threading.Event()
        self.rid_lock = threading.Lock()
        self.rid = 0
        self.port = 0

    def route(self, method, path, fn):
        self.routes[(method, path)] = fn

    def fallback(self, method, prefix, fn):
        self.fallbacks.append((method, prefix, fn))

    def control(self, method, name, fn):
        self.controls[(method, name)] = fn

    def next_request_id(self):
        with self.rid_lock:
            self.rid += 1
            return "srv-%d-%d" % (os.getpid(), self.rid)

    def wait(self, seconds):
        """A bounded wait that ends early when the server stops."""
        self.stop.wait(min(max(seconds, 0.0), self.tuning.max_stall_seconds))

    def base_url(self, handler):
        """The URL clients reach this server under (for download URLs we hand out)."""
        if self.public_url:
            return self.public_url
        proto = handler.headers.get("X-Forwarded-Proto") or ("https" if self.tls else "http")
        host = handler.headers.get("Host") or "127.0.0.1:%d" % self.port
        return "%s://%s" % (proto, host)


def envelope(code, data=None, msg=None, rid=None):
    return json.dumps({"code": code, "msg": msg, "data": data, "request_id": rid},
                      separators=(",", ":")).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and the body go out in two writes: without this the body of a
    # small answer waits for the client's delayed ACK of the head (40 ms).
    disable_nagle_algorithm = True
    service = None  # set on the subclass made per server

    def log_message(self, fmt, *args):
        pass

    def setup(self):
        super().setup()
        self.connection.settimeout(self.service.tuning.idle_seconds)
        if isinstance(self.connection, ssl.SSLSocket):
            # The handshake runs here, in the connection's thread, not in accept().
            self.connection.do_handshake()

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass

    # --- dispatch -------------------------------------------------------

    def handle_any(self):
        self.rid = self.service.next_request_id()
        self.head_sent = False
        self.body_taken = False
        url = urllib.parse.urlsplit(self.path)
        self.url_path = url.path
        self.query = {k: v[-1] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()}
        try:
            if url.path.startswith(CTL):
                self.plan = Plan([])
                return self.handle_control(url.path[len(CTL):])
            self.service.log.add({
                "method": self.command,
                "target": self.path,
                "host": self.headers.get("Host", ""),
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "time": time.time(),
            })
            self.plan = self.service.faults.take(self.command, url.path)
            if self.plan.delay:
                self.service.wait(self.plan.delay)
            if self.plan.redirect:
                r = self.plan.redirect
                to = r["to"] + (self.path if r.get("keep_target", True) else "")
                return self.reply(int(r.get("status", 302)), b"moved", [("Location", to)], drain=True)
            if self.plan.status:
                s = self.plan.status
                body = s.get("body")
                body = body.encode() if isinstance(body, str) else envelope(int(s["status"]), msg=texts.FAULT_STATUS, rid=self.rid)
                return self.reply(int(s["status"]), body, [("Content-Type", "application/json")], drain=True)
            fn = self.service.routes.get((self.command, url.path))
            if fn is None:
                for method, prefix, f in self.service.fallbacks:
                    if (method is None or method == self.command) and url.path.startswith(prefix):
                        fn = f
                        break
            if fn is None:
                return self.reply_json(404, envelope(404, msg=texts.NO_ROUTE, rid=self.rid), drain=True)
            fn(self)
        except Cut:
            self.close_connection = True
        except (ConnectionError, socket.timeout, ssl.SSLError):
            self.close_connection = True
        except Exception as e:  # noqa: BLE001 - a bad request must still get an answer
            self.close_connection = True
            if not self.head_sent:
                self.reply_env(500, 500, msg="%s: %s" % (type(e).__name__, e))

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any
    do_DELETE = handle_any
    do_HEAD = handle_any
    do_PATCH = handle_any

    def handle_control(self, name):
        fn = self.service.controls.get((self.command, name))
        if fn is None:
            return self.reply_json(404, envelope(404, msg=texts.NO_ROUTE), drain=True)
        try:
            value = fn(self, self.query)
        except (ValueError, KeyError, TypeError) as e:
            return self.reply_json(400, envelope(400, msg="%s: %s" % (texts.BAD_PARAM, e)), drain=True)
        self.reply_json(200, json.dumps(value).encode())

    # --- request bodies -------------------------------------------------

    def content_length(self):
        """The request's Content-Length; None when absent; -1 when unusable
        (chunked, repeated or not a number)."""
        if self.headers.get("Transfer-Encoding") is not None:
            return -1
        values = self.headers.get_all("Content-Length") or []
        if not values:
            return None
        if len(set(values)) != 1 or not values[0].strip().isdigit():
            return -1
        return int(values[0])

    def chunked(self):
        """True for a chunked request body (what a proxy in front makes of an
        HTTP/2 request without content-length)."""
        te = self.headers.get("Transfer-Encoding")
        return te is not None and te.split(",")[-1].strip().lower() == "chunked" \
            and self.headers.get("Content-Length") is None

    def read_chunked(self, limit):
        out = bytearray()
        while True:
            line = self.rfile.readline(1024)
            if not line.endswith(b"\n"):
                raise Cut() if not line else ValueError("bad chunk size line")
            n = int(line.split(b";", 1)[0].strip(), 16)
            if n == 0:
                while True:  # trailers, up to the blank line
                    t = self.rfile.readline(8192)
                    if not t:
                        raise Cut()
                    if t in (b"\r\n", b"\n"):
                        return bytes(out)
            if len(out) + n > limit:
                raise ValueError("request body too large")
            data = self.rfile.read(n)
            if len(data) != n:
                raise Cut()
            out += data
            if self.rfile.readline(3) not in (b"\r\n", b"\n"):
                raise ValueError("bad chunk end")

    def read_small_body(self, limit=16 << 20):
        """The whole request body (Content-Length or chunked), at most limit bytes."""
        self.body_taken = True
        if self.chunked():
            return self.read_chunked(limit)
        n = self.content_length()
        if n is None:
            return b""
        if n < 0 or n > limit:
            raise ValueError("unusable request body")
        data = self.rfile.read(n)
        if len(data) != n:
            raise Cut()
        return data

    def read_json(self):
        try:
            return json.loads(self.read_small_body())
        except ValueError:
            return None

    def drain(self, limit=1 << 20):
        """Reads a small unread request body so the connection stays usable;
        a large or unusable one closes it instead."""
        if self.body_taken:
            return
        if self.chunked():
            try:
                self.read_small_body(limit)
            except ValueError:
                self.close_connection = True
            return
        n = self.content_length()
        if n is None or n == 0:
            return
        self.body_taken = True
        if n < 0 or n > limit:
            self.close_connection = True
            return
        if len(self.rfile.read(n)) != n:
            self.close_connection = True

    def receive_body(self, out, n):
        """Takes n request body bytes into the open file out, under the body
        faults; what arrived is flushed to disk before a cut is reported."""
        plan = self.plan
        got = 0
        started = time.monotonic()
        self.body_taken = True
        try:
            while got < n:
                want = plan.step(got, n, self.service.tuning.piece)
                if want == 0:
                    break
                data = self.rfile.read1(want)
                if not data:
                    raise Cut()
                out.write(plan.flip(data, got))
                got += len(data)
                self.pace(got, started)
        finally:
            out.flush()
        if got < n:
            self.end_by_fault()
        return got

    # --- answers --------------------------------------------------------

    def reply_json(self, status, body, headers=(), drain=False):
        self.reply(status, body, [("Content-Type", "application/json")] + list(headers), drain=drain)

    def reply_env(self, status, code, data=None, msg=None, headers=(), drain=False):
        self.reply_json(status, envelope(code, data, msg, self.rid), headers, drain)

    def reply(self, status, body=b"", headers=(), drain=False):
        if drain:
            self.drain()
        self.send_head_only(status, list(headers) + [("Content-Length", str(len(body)))])
        if self.command != "HEAD":
            self.write_body(body=body)

    def send_head_only(self, status, headers):
        plan = self.plan
        if plan.stall is not None and plan.stall[0] < 0:
            self.service.wait(plan.stall[1])
            self.end_by_fault(reset=False)
        headers = list(headers) + [("x-request-id", getattr(self, "rid", ""))]
        for name, value in plan.headers:
            headers = [(k, v) for k, v in headers if k.lower() != name.lower()]
            if value is not None:
                headers.append((name, str(value)))
        self.head_sent = True
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()

    def write_body(self, body=None, f=None, offset=0, length=0):
        """Sends bytes, or length bytes of the open file f from offset, under
        the body faults. The fast path is sendfile."""
        plan = self.plan
        sock = self.connection
        if body is not None:
            length = len(body)
        if not plan.body_faults():
            if body is not None:
                sock.sendall(body)
            elif not isinstance(sock, ssl.SSLSocket):
                sent = sock.sendfile(f, offset, length)
                if sent != length:
                    raise Cut()
            else:
                self.copy_file(f, offset, length)
            return
        sent = 0
        started = time.monotonic()
        while sent < length:
            want = plan.step(sent, length, self.service.tuning.piece)
            if want == 0:
                break
            if body is not None:
                data = body[sent:sent + want]
            else:
                data = os.pread(f.fileno(), want, offset + sent)
                if not data:
                    raise Cut()
            sock.sendall(plan.flip(data, sent))
            sent += len(data)
            self.pace(sent, started)
        if sent < length:
            self.end_by_fault()

    def pace(self, done, started):
        """Under a throttle, waits until done bytes are due."""
        if self.plan.rate is not None:
            self.service.wait(done / self.plan.rate - (time.monotonic() - started))

    def copy_file(self, f, offset, length):
        piece = self.service.tuning.piece
        end = offset + length
        while offset < end:
            data = os.pread(f.fileno(), min(piece, end - offset), offset)
            if not data:
                raise Cut()
            self.connection.sendall(data)
            offset += len(data)

    def end_by_fault(self, reset=None):
        """Ends the connection as the cut or stall fault says; never returns."""
        plan = self.plan
        if plan.stall is not None and (plan.cut is None or plan.stall[0] <= plan.cut[0]):
            self.service.wait(plan.stall[1])
            reset = False if reset is None else reset
        if reset is None:
            reset = plan.cut[1] if plan.cut else False
        sock = self.connection
        try:
            if reset:
                # Closed here: the server's own shutdown would send a FIN first.
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                sock.close()
            else:
                sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        raise Cut()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, service, port=0, tls_ctx=None):
        self.service = service
        self.tls_ctx = tls_ctx
        handler = type("BoundHandler", (Handler,), {"service": service})
        super().__init__(("127.0.0.1", port), handler)
        service.port = self.server_address[1]

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.service.faults.take_refusal():
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
            raise OSError("refused by fault")
        if self.tls_ctx is not None:
            sock = self.tls_ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        pass  # a peer that went away is no news for a test server

    def shutdown_request(self, request):
        # FIN first, then take in what the peer still sends for a moment: a
        # close with unread bytes would be a reset that can overtake the answer.
        try:
            request.shutdown(socket.SHUT_WR)
            request.settimeout(self.service.tuning.linger_seconds)
            end = time.monotonic() + self.service.tuning.linger_seconds
            while time.monotonic() < end and request.recv(65536):
                pass
        except OSError:
            pass
        request.close()


def serve(service, port=0, tls_ctx=None, port_file=None, lifetime=None, parent_pid=None, on_ready=None,
          plain_port_file=None):
    """Serves until SIGTERM/SIGINT, the end of lifetime seconds, or the end of
    the parent process. With TLS, plain_port_file asks for a second, plain
    listener on the same service (tests reach the control endpoint there)."""
    import signal

    srv = Server(service, port, tls_ctx)
    main_port = service.port
    twins = []
    if tls_ctx is not None and plain_port_file:
        twin = Server(service, 0, None)
        service.plain_port = twin.server_address[1]
        service.port = main_port
        twins.append(twin)
        netbits.write_port_file(plain_port_file, service.plain_port)
        threading.Thread(target=twin.serve_forever, kwargs={"poll_interval": 0.5}, daemon=True).start()
    if port_file:
        netbits.write_port_file(port_file, main_port)
    if on_ready:
        on_ready(main_port)

    def stop(*_):
        service.stop.set()
        for s in [srv] + twins:
            threading.Thread(target=s.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    deadline = time.monotonic() + lifetime if lifetime else None
    ppid = parent_pid if parent_pid is not None else os.getppid()

    def watchdog():
        while not service.stop.wait(0.5):
            if (deadline and time.monotonic() > deadline) or os.getppid() != ppid:
                stop()
                return

    threading.Thread(target=watchdog, daemon=True).start()
    srv.serve_forever(poll_interval=0.5)
    for s in [srv] + twins:
        s.server_close()
