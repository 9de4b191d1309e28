#!/usr/bin/env python3
"""Downloads through the transfer manager (bench_downmgr: task file, download
pool, download worker with its final SHA-1 and rename) against `curl -o` of
the same files from the same cloud stand-in, in turns, ROUNDS times per mode:
plain HTTP/1.1, HTTPS (HTTP/1.1) and HTTP/2 (nghttpx in front of the
stand-in). COUNT files download at once (curl: --parallel). Prints every run
and the medians: wall seconds, the reader's CPU seconds, the server's CPU
seconds (stand-in, plus nghttpx for HTTP/2), the manager's peak RSS, and the
ratios to curl. "inner" is the manager's own time from the first push to the
last finished task, without the process' start and end (curl: its wall).
Each round also times `openssl sha1` of the same files, the CPU the SHA-1
alone takes here.

  bench/downmgr.py --bench build/release/bench/bench_downmgr [--size-mib 1024] [--count 1] [--rounds 7] [--modes h1,https,h2]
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
sys.path.insert(0, HERE)
from benchbits import cpu_of, start_modes  # noqa: E402


def run_reader(argv, server_pids, env):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    s0 = cpu_of(server_pids)
    t0 = time.monotonic()
    out = subprocess.run(argv, check=True, stdout=subprocess.PIPE, env=env).stdout.decode()
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    rss, inner = 0.0, wall
    for part in out.split():
        if part.startswith("peak_rss_MiB="):
            rss = float(part.split("=", 1)[1])
        elif part.startswith("seconds="):
            inner = float(part.split("=", 1)[1])
    return {"wall": wall, "inner": inner,
            "cpu": (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime),
            "server_cpu": cpu_of(server_pids) - s0, "rss": rss}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True, help="bench_downmgr binary")
    ap.add_argument("--size-mib", type=int, default=1024, help="size of each file")
    ap.add_argument("--count", type=int, default=1, help="files downloaded at once")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--modes", default="h1,https,h2")
    a = ap.parse_args()

    work = tempfile.mkdtemp(prefix="downmgr-bench-")
    procs = []
    env = dict(os.environ, VORLIX_ALLOW_HTTP_FOR_DEV_ONLY="1")
    try:
        root = os.path.join(work, "root")
        dl = os.path.join(work, "dl")
        os.makedirs(os.path.join(root, "files"))
        os.makedirs(dl)
        names = ["big%d.bin" % i for i in range(a.count)]
        for name in names:
            with open(os.path.join(root, "files", name), "wb") as f:
                for _ in range(a.size_mib):
                    f.write(os.urandom(1 << 20))
        size = a.size_mib << 20
        modes, crt = start_modes(work, root, procs)

        results = {}
        for mode in a.modes.split(","):
            base, ctl, pids, curl_opts = modes[mode]
            tickets, urls = [], []
            for name in names:
                t = json.load(urllib.request.urlopen(
                    "http://127.0.0.1:%d/_ctl/ticket?%s" % (ctl, urllib.parse.urlencode({"file": name,
                                                                                          "downhost": base}))))
                ticket = os.path.join(work, mode, "mgr-%s.json" % name)
                os.makedirs(os.path.dirname(ticket), exist_ok=True)
                with open(ticket, "w") as f:
                    json.dump(t, f)
                tickets.append(ticket)
                urls.append(base + "/app/down/download?" + urllib.parse.urlencode(
                    {"tid": t["tid"], "tms": t["tms"], "sign": t["sign"], "offset": "0"}))
            curl_argv = ["curl", "-s"] + curl_opts
            if len(urls) > 1:
                curl_argv += ["--parallel", "--parallel-max", str(len(urls))]
            for name, url in zip(names, urls):
                curl_argv += ["-o", os.path.join(dl, "curl-" + name), url]
            # The goal allows the manager curl's CPU plus the SHA-1 of what it
            # fetched: openssl hashing the same files from the page cache
            # gives that yardstick in the same rounds.
            sha1_argv = ["openssl", "sha1"] + [os.path.join(root, "files", n) for n in names]
            readers = [("curl -o", curl_argv, [os.path.join(dl, "curl-" + n) for n in names]),
                       ("sha1", sha1_argv, []),
                       ("manager", [a.bench, dl] + tickets + (["--ca", crt] if base.startswith("https") else []),
                        [os.path.join(dl, "mgr-" + n) for n in names])]
            for r in range(a.rounds):
                for name, argv, targets in readers:
                    m = run_reader(argv, pids, env)
                    for target in targets:
                        if os.path.getsize(target) != size:
                            raise RuntimeError("%s wrote %d bytes" % (name, os.path.getsize(target)))
                        os.remove(target)
                    results.setdefault((mode, name), []).append(m)
                    print("%-5s round %d %-8s wall=%.3fs inner=%.3fs cpu=%.2fs server_cpu=%.2fs rss=%.1fMiB"
                          % (mode, r + 1, name, m["wall"], m["inner"], m["cpu"], m["server_cpu"], m["rss"]),
                          flush=True)
        print("medians of %d rounds, %d x %d MiB:" % (a.rounds, a.count, a.size_mib))
        for mode in a.modes.split(","):
            med = {}
            for name in ("curl -o", "sha1", "manager"):
                runs = results[(mode, name)]
                med[name] = {k: statistics.median(x[k] for x in runs)
                             for k in ("wall", "inner", "cpu", "server_cpu", "rss")}
                m = med[name]
                print("  %-5s %-8s wall=%.3fs inner=%.3fs cpu=%.2fs server_cpu=%.2fs rss=%.1fMiB"
                      % (mode, name, m["wall"], m["inner"], m["cpu"], m["server_cpu"], m["rss"]))
            c, w = med["curl -o"], med["manager"]
            print("  %-5s manager/curl: wall %.3f (inner %.3f), cpu %.3f, server cpu %.3f"
                  % (mode, w["wall"] / c["wall"], w["inner"] / c["wall"], w["cpu"] / max(c["cpu"], 1e-9),
                     w["server_cpu"] / max(c["server_cpu"], 1e-9)))
            print("  %-5s manager cpu - curl cpu: %+.2fs; the SHA-1 alone: %.2fs"
                  % (mode, w["cpu"] - c["cpu"], med["sha1"]["cpu"]))
    finally:
        for p in procs:
            p.terminate()
            p.wait(10)
        shutil.rmtree(work, True)


if __name__ == "__main__":
    sys.exit(main())
