#!/usr/bin/env python3
"""Throughput of the cloud stand-in (tools/cloud serve) serving one large
download, against the server of bench/compare.sh (python http.server) and
against what the client takes in.

In turns, ROUNDS times: curl from http.server, curl from the stand-in's
/app/down/download, and (with --bench) bench_download from the stand-in.
Prints every run and the medians: wall seconds, MB/s, the reader's CPU
seconds and the server's CPU seconds (from /proc), and the ratios.

  bench/standin.py [--size-mib 1024] [--rounds 5] [--bench build/release/bench/bench_download]
"""
import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
CLOUD = os.path.join(HERE, "..", "tools", "cloud")
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from cloudsvc.netbits import free_port, wait_port  # noqa: E402
TICK = os.sysconf("SC_CLK_TCK")


def cpu_of(pid):
    """User plus system CPU seconds of a process and its threads."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def run_reader(argv, server_pid):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    s0 = cpu_of(server_pid)
    t0 = time.monotonic()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return {"wall": wall,
            "cpu": (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime),
            "server_cpu": cpu_of(server_pid) - s0}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--bench", help="bench_download binary (optional)")
    a = ap.parse_args()

    work = tempfile.mkdtemp(prefix="standin-bench-")
    procs = []
    try:
        root = os.path.join(work, "root")
        os.makedirs(os.path.join(root, "files"))
        big = os.path.join(root, "files", "big.bin")
        with open(big, "wb") as f:
            for _ in range(a.size_mib):
                f.write(os.urandom(1 << 20))
        size = a.size_mib << 20

        p_plain = free_port()
        procs.append(subprocess.Popen([sys.executable, "-m", "http.server", str(p_plain), "--bind", "127.0.0.1"],
                                      cwd=os.path.join(root, "files"), stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        p_cloud = free_port()
        procs.append(subprocess.Popen([sys.executable, CLOUD, "serve", "--root", root, "--port", str(p_cloud)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_port(p_plain)
        wait_port(p_cloud)
        base = "http://127.0.0.1:%d" % p_cloud
        t = json.load(urllib.request.urlopen(base + "/_ctl/ticket?file=big.bin"))
        url = base + "/app/down/download?" + urllib.parse.urlencode(
            {"tid": t["tid"], "tms": t["tms"], "sign": t["sign"], "offset": "0"})
        # The first answer hashes the file (x-file-cid); keep that out of the rounds.
        urllib.request.urlopen(url.replace("offset=0", "offset=%d" % (size - 1))).read()

        readers = [
            ("curl <- http.server", ["curl", "-s", "-o", "/dev/null", "http://127.0.0.1:%d/big.bin" % p_plain],
             procs[0].pid),
            ("curl <- stand-in", ["curl", "-s", "-o", "/dev/null", url], procs[1].pid),
        ]
        if a.bench:
            readers.append(("bench_download <- stand-in", [a.bench, url], procs[1].pid))
        results = {name: [] for name, _, _ in readers}
        for r in range(a.rounds):
            for name, argv, pid in readers:
                m = run_reader(argv, pid)
                results[name].append(m)
                print("round %d %-28s wall=%.3fs MB/s=%.1f cpu=%.2fs server_cpu=%.2fs"
                      % (r + 1, name, m["wall"], size / m["wall"] / 1e6, m["cpu"], m["server_cpu"]), flush=True)
        print("medians of %d rounds, %d MiB:" % (a.rounds, a.size_mib))
        med = {}
        for name, runs in results.items():
            med[name] = {k: statistics.median(x[k] for x in runs) for k in ("wall", "cpu", "server_cpu")}
            m = med[name]
            print("  %-28s wall=%.3fs MB/s=%.1f cpu=%.2fs server_cpu=%.2fs"
                  % (name, m["wall"], size / m["wall"] / 1e6, m["cpu"], m["server_cpu"]))
        ref = med["curl <- http.server"]
        for name, m in med.items():
            if name != "curl <- http.server":
                print("  %-28s throughput %.2fx, server CPU %.2fx of curl <- http.server"
                      % (name, ref["wall"] / m["wall"], m["server_cpu"] / max(ref["server_cpu"], 1e-9)))
    finally:
        for p in procs:
            p.terminate()
            p.wait(10)
        shutil.rmtree(work, True)


if __name__ == "__main__":
    sys.exit(main())
