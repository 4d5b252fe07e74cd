#!/usr/bin/env bash
# Benchmark of the web interface under slow clients: the latency (p50, p95)
# and success rate of ordinary requests (/api/status, ten a second, from
# 127.0.0.1) with no other client and while 200 connections from 127.0.0.2
# send their requests a byte every 2 s; and the connections one open page
# holds in headless Chromium (all it opened while loading and over 15 s, and
# those open at once afterwards, counted in /proc/net/tcp).
#   ./bench/web.sh [seconds]     default 20 a measurement
# The program runs with its defaults and a 640x480 clip as its camera. Talks
# to 127.0.0.1 and 127.0.0.2 only. Asserts nothing.
set -euo pipefail
LUMIVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$LUMIVEX_ROOT/bench/common.sh"

seconds=${1:-20}
lumivex_setup ffmpeg chromium
lumivex_bench_build lumivex bench_web
web=$build/bench/bench_web

scratch=$(mktemp -d "$build/web.XXXXXX")
server=""
browser=""
cleanup() {
    lumivex_bench_stop "$browser"
    lumivex_bench_stop "$server"
    rm -rf "$scratch"
}
trap cleanup EXIT

ffmpeg -loglevel error -f lavfi -i testsrc2=size=640x480:rate=30 -t 10 -c:v mjpeg -q:v 3 "$scratch/clip.avi"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'http.port = %s\n' "$port" >"$scratch/bench.properties"
mkfifo "$scratch/input"
exec 3<>"$scratch/input"
(cd "$scratch" && LUMIVEX_CAMERA="$scratch/clip.avi" exec "$build/lumivex" -f bench.properties \
    <"$scratch/input" >/dev/null 2>"$scratch/lumivex.log") &
server=$!
for _ in $(seq 100); do grep -q "Web interface on" "$scratch/lumivex.log" 2>/dev/null && break; sleep 0.1; done

printf '%-28s %9s %10s %15s %15s\n' "ordinary requests" requests "answered %" "latency p50 ms" "latency p95 ms"
for slow in 0 200; do
    read -r requests answered p50 p95 <<<"$("$web" "$port" "$slow" "$seconds")"
    printf '%-28s %9s %10s %15s %15s\n' "with $slow slow connections" "$requests" "$answered" "$p50" "$p95"
done

# The server's established connections, by the client's address and port.
connections() {
    local hex
    hex=$(printf ':%04X' "$port")
    awk -v p="$hex" 'NR > 1 && $4 == "01" && substr($2, length($2) - 4) == p { print $3 }' /proc/net/tcp
}
if command -v chromium >/dev/null; then
    chromium --headless=new --no-sandbox --disable-gpu --disable-dev-shm-usage --no-first-run \
        --user-data-dir="$scratch/profile" "http://127.0.0.1:$port/" >/dev/null 2>&1 &
    browser=$!
    : >"$scratch/all"
    most=0
    for i in $(seq 220); do
        connections >>"$scratch/all"
        if [ "$i" -gt 70 ]; then
            now=$(connections | wc -l)
            [ "$now" -gt "$most" ] && most=$now
        fi
        sleep 0.1
    done
    printf 'one open page: %s connections opened in 22 s, at most %s open at once after its first 7 s\n' \
        "$(sort -u "$scratch/all" | wc -l)" "$most"
fi
lumivex_bench_stop "$server"; server=""
exec 3>&-
