#!/usr/bin/env bash
# Downloads one large file with bench_download and with curl from the same
# local servers, in the same run, and prints both results side by side:
#   plain HTTP/1.1 and HTTPS HTTP/1.1 (nginx; with DL_SERVER=python, python's
#   http.server and nghttpx in front of it), and HTTPS HTTP/2 (nghttpd).
# nginx by default: over loopback the sender pays for much of the receive
# path, so every server here is busy for the whole transfer, and python's
# (with nghttpx for HTTPS) is the slower one: its pace set the figure more
# than the client's did.
# The two take turns ROUNDS times per mode; the summary gives each one's
# median and the client's median as a share of curl's (single runs on a
# shared machine vary by a fifth either way).
#
# Then, against nginx (installed here when missing), 2,000 sequential 1 KiB
# GETs on one connection (median and 99th percentile of an exchange), and
# uploads of UPLOAD_MiB through a discarding sink (plain, and behind nghttpx
# for HTTPS HTTP/1.1 and HTTP/2, the latter also with 4 MiB server windows),
# each against curl, taking turns. Every line gives the wall time, the
# client's CPU seconds and the server's.
#
#   bench/compare.sh [BENCH_BINARY] [SIZE_MiB] [ROUNDS] [UPLOAD_MiB]
#   WHAT="download requests upload" selects the parts (all by default).
#   DL_SERVER=nginx|python picks the HTTP/1.1 download server (nginx by default).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/release/bench/bench_download}
size_mib=${2:-1024}
rounds=${3:-5}
upload_mib=${4:-1024}
what=${WHAT:-download requests upload}
dl_server=${DL_SERVER:-nginx}
reqbin=$(dirname "$bin")/bench_requests
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
    for _ in $(seq 1 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.1
    done
    echo "server on port $1 did not start" >&2
    return 1
}

mkdir -p "$work/www"
# nginx's worker runs as another user: it must reach the files it serves.
chmod 711 "$work"
chmod 755 "$work/www"
if [[ $what == *download* ]]; then
    head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/www/big.bin"
fi
head -c 1024 /dev/urandom >"$work/www/small.bin"

# Test CA and a server certificate for 127.0.0.1 / localhost.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=bench CA" \
    -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$work/srv.key" -out "$work/srv.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$work/ext.cnf"
openssl x509 -req -in "$work/srv.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -days 2 -extfile "$work/ext.cnf" -out "$work/srv.pem" 2>/dev/null

p_plain=$(free_port)
(cd "$work/www" && exec python3 -m http.server "$p_plain" --bind 127.0.0.1 >/dev/null 2>&1) &
pids+=($!)
pid_plain=$!
# TLS in front of a plain server: front PORT BACKEND_PORT [nghttpx options];
# its pid is in $! afterwards.
front() {
    local port=$1 backend=$2
    shift 2
    nghttpx --conf=/dev/null --frontend="127.0.0.1,$port" --backend="127.0.0.1,$backend" --workers=1 \
        --no-ocsp --single-process --errorlog-file=/dev/null --accesslog-file=/dev/null \
        "$@" "$work/srv.key" "$work/srv.pem" &
    pids+=($!)
}
p_h1tls=$(free_port)
front "$p_h1tls" "$p_plain"
pid_h1tls=$!
p_h2=$(free_port)
nghttpd -a 127.0.0.1 --htdocs="$work/www" "$p_h2" \
    "$work/srv.key" "$work/srv.pem" >/dev/null 2>&1 &
pids+=($!)
pid_h2=$!
wait_port "$p_plain"
wait_port "$p_h1tls"
wait_port "$p_h2"

# CPU seconds (user + system) a process has used so far.
cpu_of() { awk -v t="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$1/stat"; }
# Runs a command; prints its output, then "wall_s=W cpu_s=C" of the command itself.
timed() {
    local out
    out=$( { /usr/bin/time -f 'wall_s=%e cpu_s=%U+%S' "$@" 2>&1 1>&3 | tail -1; } 3>&1)
    printf '%s\n' "$out" | awk '/^wall_s=/ { split($2, c, "[=+]"); printf "%s cpu_s=%.2f\n", $1, c[2] + c[3]; next } { print }'
}
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }

median() { tr ' ' '\n' | grep . | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
summary=()
# CPU seconds the given server processes have used so far.
servers_cpu() {
    local t=0 p
    for p in "$@"; do t=$(echo "$t + $(cpu_of "$p")" | bc); done
    echo "$t"
}
# compare LABEL URL CURL_ARGS BENCH_ARGS SERVER_PIDS...
# The summary takes each transfer's own time (curl's time_total, the
# client's seconds) and CPU seconds (curl's whole process, which includes its
# short start; the client's transfer alone, without parsing its built-in
# roots at start).
compare() {
    local label=$1 url=$2 curl_args=$3 bench_args=$4 c=() b=() cc=() bc_=() cs=() bs=() line s0 s1
    shift 4
    for _ in $(seq "$rounds"); do
        s0=$(servers_cpu "$@")
        # shellcheck disable=SC2086
        line=$(timed curl -s -o /dev/null --cacert "$work/ca.pem" $curl_args -w '%{size_download} %{time_total}\n' "$url" |
            awk '/^wall_s=/ { print; next } { printf "bytes=%d seconds=%.3f MB/s=%.1f ", $1, $2, $1 / $2 / 1e6 }' | tr '\n' ' ')
        s1=$(servers_cpu "$@")
        printf '%-16s curl           %s server_cpu_s=%.2f\n' "$label" "$line" "$(echo "$s1 - $s0" | bc)"
        c+=("$(field seconds <<<"$line")")
        cc+=("$(field cpu_s <<<"$line")")
        cs+=("$(echo "$s1 - $s0" | bc)")
        s0=$(servers_cpu "$@")
        # shellcheck disable=SC2086
        line=$(timed "$bin" "$url" $bench_args | tr '\n' ' ')
        s1=$(servers_cpu "$@")
        printf '%-16s bench_download %s server_cpu_s=%.2f\n' "$label" "$line" "$(echo "$s1 - $s0" | bc)"
        b+=("$(field seconds <<<"$line")")
        bc_+=("$(field transfer_cpu_s <<<"$line")")
        bs+=("$(echo "$s1 - $s0" | bc)")
    done
    summary+=("$(awk -v l="$label" -v c="$(median <<<"${c[*]}")" -v b="$(median <<<"${b[*]}")" -v r="$rounds" \
        -v cc="$(median <<<"${cc[*]}")" -v bc="$(median <<<"${bc_[*]}")" \
        -v cs="$(median <<<"${cs[*]}")" -v bs="$(median <<<"${bs[*]}")" \
        'BEGIN { printf "%-16s download median of %d: wall curl %.2f s, bench_download %.2f s, %.2fx; cpu curl %.2f s, bench_download %.2f s, %.2fx; server cpu %.2f s, %.2f s, %.2fx", l, r, c, b, b / c, cc, bc, bc / cc, cs, bs, (cs > 0 ? bs / cs : 0) }')")
}

if [[ $what == *requests* || $what == *upload* || ( $what == *download* && $dl_server == nginx ) ]]; then
    if ! command -v nginx >/dev/null && ! [ -x /usr/sbin/nginx ]; then
        apt-get install -y -q nginx-light >/dev/null || apt-get install -y -q nginx >/dev/null
    fi
    nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
    n_plain=$(free_port) n_tls=$(free_port) n_h2=$(free_port)
    mkdir -p "$work/nginx/logs"
    cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 64; }
http {
    access_log off;
    sendfile on;
    keepalive_requests 1000000;
    keepalive_timeout 120s;
    ssl_certificate $work/srv.pem;
    ssl_certificate_key $work/srv.key;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server { listen 127.0.0.1:$n_plain; root $work/www; }
    server { listen 127.0.0.1:$n_tls ssl; root $work/www; }
    server { listen 127.0.0.1:$n_h2 ssl http2; root $work/www; }
}
CONF
    "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
    pids+=($!)
    wait_port "$n_plain"; wait_port "$n_tls"; wait_port "$n_h2"
    nginx_worker=$(pgrep -P "$(cat "$work/nginx/nginx.pid")" | head -1)
fi

if [[ $what == *download* ]]; then
if [[ $dl_server == nginx ]]; then
compare "http/1.1" "http://127.0.0.1:$n_plain/big.bin" "--http1.1" "" "$nginx_worker"
compare "https http/1.1" "https://localhost:$n_tls/big.bin" "--http1.1 --resolve localhost:$n_tls:127.0.0.1" \
    "--h1 --ca $work/ca.pem --connect-to 127.0.0.1" "$nginx_worker"
else
compare "http/1.1" "http://127.0.0.1:$p_plain/big.bin" "--http1.1" "" "$pid_plain"
compare "https http/1.1" "https://localhost:$p_h1tls/big.bin" "--http1.1 --resolve localhost:$p_h1tls:127.0.0.1" \
    "--h1 --ca $work/ca.pem --connect-to 127.0.0.1" "$pid_h1tls" "$pid_plain"
fi
compare "https http/2" "https://localhost:$p_h2/big.bin" "--http2 --resolve localhost:$p_h2:127.0.0.1" \
    "--ca $work/ca.pem --connect-to 127.0.0.1" "$pid_h2"
fi


if [[ $what == *requests* ]]; then
    n=2000
    small() {
        local label=$1 url=$2 curl_args=$3 bench_args=$4 c=() b=() cp=() bp=() line raw s0 s1
        for _ in $(seq "$rounds"); do
            s0=$(cpu_of "$nginx_worker")
            # shellcheck disable=SC2086
            raw=$(timed curl -s -o /dev/null --cacert "$work/ca.pem" $curl_args -w '%{time_total}\n' "$url?[1-$n]")
            line="$(grep -v '^wall_s=' <<<"$raw" | sort -g | awk '{ v[NR] = $1 * 1e6 } END {
                    printf "requests=%d median_us=%.1f p99_us=%.1f", NR, v[int((NR + 1) / 2)], v[int(NR * 0.99)] }') $(grep '^wall_s=' <<<"$raw")"
            s1=$(cpu_of "$nginx_worker")
            printf '%-16s curl           %s server_cpu_s=%.2f\n' "$label" "$line" "$(echo "$s1 - $s0" | bc)"
            c+=("$(field median_us <<<"$line")")
            cp+=("$(field p99_us <<<"$line")")
            s0=$(cpu_of "$nginx_worker")
            # shellcheck disable=SC2086
            line=$(timed "$reqbin" "$url" --get "$n" $bench_args | tr '\n' ' ')
            s1=$(cpu_of "$nginx_worker")
            printf '%-16s bench_requests %s server_cpu_s=%.2f\n' "$label" "$line" "$(echo "$s1 - $s0" | bc)"
            b+=("$(field median_us <<<"$line")")
            bp+=("$(field p99_us <<<"$line")")
        done
        summary+=("$(awk -v l="$label" -v c="$(median <<<"${c[*]}")" -v b="$(median <<<"${b[*]}")" -v r="$rounds" \
            -v cp="$(median <<<"${cp[*]}")" -v bp="$(median <<<"${bp[*]}")" \
            'BEGIN { printf "%-16s 1 KiB GET median of %d: curl %.1f us, bench_requests %.1f us, %.2fx; p99 curl %.0f us, bench_requests %.0f us, %.2fx", l, r, c, b, b / c, cp, bp, bp / cp }')")
    }
    small "http/1.1" "http://127.0.0.1:$n_plain/small.bin" "--http1.1" ""
    small "https http/1.1" "https://localhost:$n_tls/small.bin" "--http1.1 --resolve localhost:$n_tls:127.0.0.1" \
        "--h1 --ca $work/ca.pem --connect-to 127.0.0.1"
    small "https http/2" "https://localhost:$n_h2/small.bin" "--http2 --resolve localhost:$n_h2:127.0.0.1" \
        "--ca $work/ca.pem --connect-to 127.0.0.1"
fi

if [[ $what == *upload* ]]; then
    # A sink that reads request bodies (length or chunked) and drops them.
    cat >"$work/sink.py" <<'PY'
import socket, sys, threading
def handle(c):
    f = c.makefile("rb", buffering=1 << 20)
    while True:
        head = []
        while True:
            line = f.readline()
            if not line: return
            if line in (b"\r\n", b"\n"): break
            head.append(line.decode("latin-1").strip().lower())
        length = next((int(h.split(":", 1)[1]) for h in head if h.startswith("content-length:")), None)
        if length is not None:
            while length > 0:
                got = f.read1(min(length, 1 << 20))
                if not got: return
                length -= len(got)
        elif any(h.startswith("transfer-encoding:") and "chunked" in h for h in head):
            while True:
                size = int(f.readline().split(b";")[0], 16)
                left = size + 2
                while left > 0:
                    got = f.read1(min(left, 1 << 20))
                    if not got: return
                    left -= len(got)
                if size == 0: break
        c.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(16)
while True:
    c, _ = s.accept(); threading.Thread(target=handle, args=(c,), daemon=True).start()
PY
    p_sink=$(free_port)
    python3 "$work/sink.py" "$p_sink" &
    pids+=($!)
    sink_pid=$!
    p_uptls=$(free_port)
    front "$p_uptls" "$p_sink" --request-header-field-buffer=65536
    front_pid=$!
    # The same with 4 MiB windows (why: bench/benchbits.py, start_modes).
    p_upwide=$(free_port)
    front "$p_upwide" "$p_sink" --request-header-field-buffer=65536 --frontend-http2-window-size=4M \
        --frontend-http2-connection-window-size=4M
    wide_pid=$!
    wait_port "$p_sink"; wait_port "$p_uptls"; wait_port "$p_upwide"
    bytes=$((upload_mib * 1024 * 1024))
    # The sink's CPU seconds plus those of the front given, if any.
    server_cpu() { echo "$(cpu_of "$sink_pid")${1:+ + $(cpu_of "$1")}" | bc; }
    # up LABEL URL CURL_ARGS BENCH_ARGS [FRONT_PID]
    up() {
        local label=$1 url=$2 curl_args=$3 bench_args=$4 front=${5:-} c=() b=() line s0 s1
        for _ in $(seq "$rounds"); do
            s0=$(server_cpu "$front")
            # shellcheck disable=SC2086
            # No "Expect: 100-continue": the sink never answers it, and curl
            # would wait a second before sending the body.
            line=$(head -c "$bytes" /dev/zero | timed curl -s -o /dev/null --cacert "$work/ca.pem" $curl_args -H 'Expect:' -T - \
                -w 'status=%{http_code} bytes=%{size_upload}\n' "$url" | tr '\n' ' ')
            s1=$(server_cpu "$front")
            printf '%-16s curl           %s server_cpu_s=%.2f\n' "$label" "$line" "$(echo "$s1 - $s0" | bc)"
            c+=("$(field wall_s <<<"$line")")
            s0=$(server_cpu "$front")
            # shellcheck disable=SC2086
            line=$(timed "$reqbin" "$url" --upload "$bytes" $bench_args | tr '\n' ' ')
            s1=$(server_cpu "$front")
            printf '%-16s bench_requests %s server_cpu_s=%.2f\n' "$label" "$line" "$(echo "$s1 - $s0" | bc)"
            b+=("$(field wall_s <<<"$line")")
        done
        summary+=("$(awk -v l="$label" -v c="$(median <<<"${c[*]}")" -v b="$(median <<<"${b[*]}")" -v r="$rounds" \
            -v m="$upload_mib" 'BEGIN { printf "%-16s %d MiB upload median of %d: curl %.2f s, bench_requests %.2f s, %.2fx", l, m, r, c, b, b / c }')")
    }
    up "http/1.1" "http://127.0.0.1:$p_sink/up" "--http1.1" ""
    up "https http/1.1" "https://localhost:$p_uptls/up" "--http1.1 --resolve localhost:$p_uptls:127.0.0.1" \
        "--h1 --ca $work/ca.pem --connect-to 127.0.0.1" "$front_pid"
    up "https http/2" "https://localhost:$p_uptls/up" "--http2 --resolve localhost:$p_uptls:127.0.0.1" \
        "--ca $work/ca.pem --connect-to 127.0.0.1" "$front_pid"
    up "https h2, 4M win" "https://localhost:$p_upwide/up" "--http2 --resolve localhost:$p_upwide:127.0.0.1" \
        "--ca $work/ca.pem --connect-to 127.0.0.1" "$wide_pid"
fi
printf '%s\n' "${summary[@]}"
