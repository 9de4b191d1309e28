"""Process bits the transfer benchmarks share: the port a peer wrote to a
file, CPU seconds of running servers, a throwaway certificate."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from cloudsvc.netbits import free_port, wait_port  # noqa: E402,F401

TICK = os.sysconf("SC_CLK_TCK")


def wait_file(path):
    for _ in range(400):
        if os.path.exists(path) and open(path).read().strip():
            return int(open(path).read().strip())
        time.sleep(0.05)
    raise RuntimeError("no port in %s" % path)


def cpu_of(pids):
    """User plus system CPU seconds of the processes, their threads included."""
    total = 0.0
    for pid in pids:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += (int(fields[11]) + int(fields[12])) / TICK
    return total


def make_cert(work):
    key, crt = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt,
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return key, crt


# A server window wide enough that the loopback's round trip does not pace
# an upload (see start_modes).
WIDE_WINDOW = ["--frontend-http2-window-size=4M", "--frontend-http2-connection-window-size=4M"]


def start_modes(work, root, procs, nghttpx_extra=(), wide_h2=False):
    """The stand-in serving root in three modes (four with wide_h2): plain
    HTTP/1.1, HTTPS (HTTP/1.1) and HTTP/2 through nghttpx in front of the
    plain one. Each mode is (base URL, control port, server pids, curl
    options); started processes go into procs for the caller to end. Also the
    certificate clients trust.

    wide_h2 adds "h2-wide": HTTP/2 through a second nghttpx whose windows are
    4 MiB instead of its default 64 KiB. Over loopback, a sender held to 64 KiB
    in flight waits for a window update about every 32 KiB, and its pace is
    how fast each side wakes up: curl never sleeps there (it polls for
    POLLOUT, which the socket always has), a client that sleeps until the
    update comes pays a wake-up each time. A server far away paces any client
    by its window and the round trip instead; the wide window shows the
    client's own throughput."""
    cloud = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "cloud")
    key, crt = make_cert(work)

    def serve(extra):
        pf = os.path.join(work, "port-%d" % len(procs))
        p = subprocess.Popen([sys.executable, cloud, "serve", "--root", root, "--port-file", pf] + extra,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(p)
        return p, wait_file(pf)

    def front(backend, extra):
        port = free_port()
        ng = subprocess.Popen(["nghttpx", "--conf=/dev/null", "--frontend=127.0.0.1,%d" % port,
                               "--backend=127.0.0.1,%d" % backend, "--workers=1", "--no-ocsp", "--single-process",
                               "--accesslog-file=/dev/null", "--errorlog-file=/dev/null"] + list(nghttpx_extra)
                              + list(extra) + [key, crt], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(ng)
        wait_port(port)
        return ng, port

    modes = {}
    plain, p_plain = serve([])
    modes["h1"] = ("http://127.0.0.1:%d" % p_plain, p_plain, [plain.pid], [])
    tls, p_tls = serve(["--tls", crt, key, "--plain-port-file", os.path.join(work, "plain-of-tls")])
    modes["https"] = ("https://127.0.0.1:%d" % p_tls, p_plain, [tls.pid], ["--http1.1", "--cacert", crt])
    ng, p_ng = front(p_plain, [])
    modes["h2"] = ("https://127.0.0.1:%d" % p_ng, p_plain, [plain.pid, ng.pid], ["--http2", "--cacert", crt])
    if wide_h2:
        wide, p_wide = front(p_plain, WIDE_WINDOW)
        modes["h2-wide"] = ("https://127.0.0.1:%d" % p_wide, p_plain, [plain.pid, wide.pid],
                            ["--http2", "--cacert", crt])
    return modes, crt
