#!/usr/bin/env bash
# Benchmark of the live view: the frames a second delivered to 1, 8 and 32
# stream clients at once, the server's CPU time per delivered frame, and the
# time from capture to a client's receipt; beside it ffmpeg serving the same
# source as a Motion-JPEG stream over HTTP (one client: its HTTP server takes
# one at a time).
#   ./bench/stream.sh [seconds]     default 10 a measurement
# Both serve a 640x480 clip played in a loop at its own 30 frames a second,
# decoded and encoded as JPEG at 10 frames a second. Talks to 127.0.0.1 only.
# Asserts nothing.
set -euo pipefail
LUMIVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$LUMIVEX_ROOT/bench/common.sh"

seconds=${1:-10}
lumivex_setup ffmpeg
lumivex_bench_build lumivex bench_stream
stream=$build/bench/bench_stream

scratch=$(mktemp -d "$build/stream.XXXXXX")
server=""
cleanup() {
    lumivex_bench_stop "$server"
    rm -rf "$scratch"
}
trap cleanup EXIT

ffmpeg -loglevel error -f lavfi -i testsrc2=size=640x480:rate=30 -t 10 -c:v mjpeg -q:v 3 "$scratch/clip.avi"

printf '%-10s %7s %10s %10s %9s %11s %15s %15s\n' server clients "fps/client" "lowest" "fps all" "CPU ms/frame" "latency p50 ms" "latency p95 ms"
report() {
    local name=$1 line=$2
    read -r clients mean lowest all cpu p50 p95 <<<"$line"
    [ "$p50" = "-1.0" ] && p50=n/a && p95=n/a
    printf '%-10s %7s %10s %10s %9s %11s %15s %15s\n' "$name" "$clients" "$mean" "$lowest" "$all" "$cpu" "$p50" "$p95"
}

# This program, with its web interface on a free port.
lumivex_bench_program "$scratch" "$scratch/clip.avi" "http.stream-fps = 10" "http.max-clients = 40" \
    "http.max-clients-per-address = 100"
for clients in 1 8 32; do
    report lumivex "$("$stream" "$port" /stream.mjpg "$clients" "$seconds" "$server")"
done
lumivex_bench_stop "$server"; server=""
exec 3>&-

# ffmpeg: the same clip, the same rate and size, as an MJPEG stream over HTTP.
port=$(lumivex_free_port)
ffmpeg -loglevel error -re -stream_loop -1 -i "$scratch/clip.avi" -vf fps=10 -c:v mjpeg -q:v 5 \
    -f mpjpeg -listen 1 "http://127.0.0.1:$port/stream.mjpg" </dev/null 2>/dev/null &
server=$!
sleep 1
report ffmpeg "$("$stream" "$port" /stream.mjpg 1 "$seconds" "$server")"
