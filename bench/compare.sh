#!/usr/bin/env bash
# Downloads one large file with bench_download and with curl from the same
# local servers, in the same run, and prints both results side by side:
#   plain HTTP/1.1 (python http.server), HTTPS HTTP/1.1 (nghttpx in front of
#   it) and HTTPS HTTP/2 (nghttpd).
# The two take turns ROUNDS times per mode; the summary gives each one's
# median and the client's median as a share of curl's (single runs on a
# shared machine vary by a fifth either way).
#
#   bench/compare.sh [BENCH_BINARY] [SIZE_MiB] [ROUNDS]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/release/bench/bench_download}
size_mib=${2:-1024}
rounds=${3:-5}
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
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/www/big.bin"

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
p_h1tls=$(free_port)
nghttpx --conf=/dev/null --frontend="127.0.0.1,$p_h1tls" --backend="127.0.0.1,$p_plain" --workers=1 \
    --no-ocsp --single-process --errorlog-file=/dev/null --accesslog-file=/dev/null \
    "$work/srv.key" "$work/srv.pem" &
pids+=($!)
p_h2=$(free_port)
nghttpd -a 127.0.0.1 --htdocs="$work/www" "$p_h2" \
    "$work/srv.key" "$work/srv.pem" >/dev/null 2>&1 &
pids+=($!)
wait_port "$p_plain"
wait_port "$p_h1tls"
wait_port "$p_h2"

mbps() { sed -n 's/.*MB\/s=\([0-9.]*\).*/\1/p'; }
median() { tr ' ' '\n' | grep . | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
summary=()
compare() {
    local label=$1 url=$2 curl_args=$3 bench_args=$4 c=() b=() line
    for _ in $(seq "$rounds"); do
        # shellcheck disable=SC2086
        line=$(curl -s -o /dev/null --cacert "$work/ca.pem" $curl_args -w '%{size_download} %{time_total}' "$url" |
            awk '{ printf "bytes=%d seconds=%.3f MB/s=%.1f", $1, $2, $1 / $2 / 1e6 }')
        printf '%-16s curl           %s\n' "$label" "$line"
        c+=("$(mbps <<<"$line")")
        # shellcheck disable=SC2086
        line=$("$bin" "$url" $bench_args)
        printf '%-16s bench_download %s\n' "$label" "$line"
        b+=("$(mbps <<<"$line")")
    done
    local mc mb
    mc=$(median <<<"${c[*]}")
    mb=$(median <<<"${b[*]}")
    summary+=("$(awk -v l="$label" -v c="$mc" -v b="$mb" -v r="$rounds" \
        'BEGIN { printf "%-16s median of %d: curl %.1f MB/s, bench_download %.1f MB/s, %.1f%%", l, r, c, b, 100 * b / c }')")
}

compare "http/1.1" "http://127.0.0.1:$p_plain/big.bin" "--http1.1" ""
compare "https http/1.1" "https://localhost:$p_h1tls/big.bin" "--http1.1 --resolve localhost:$p_h1tls:127.0.0.1" \
    "--h1 --ca $work/ca.pem --connect-to 127.0.0.1"
compare "https http/2" "https://localhost:$p_h2/big.bin" "--http2 --resolve localhost:$p_h2:127.0.0.1" \
    "--ca $work/ca.pem --connect-to 127.0.0.1"
printf '%s\n' "${summary[@]}"
