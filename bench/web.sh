#!/usr/bin/env bash
# Benchmark of the web interface under slow clients: the latency (p50, p95)
# and success rate of ordinary requests (/api/status, ten a second, from
# 127.0.0.1) with no other client and while 200 connections from 127.0.0.2
# send their requests a byte every 2 s; and the connections one open page
# holds in headless Chromium (all it opened while loading and over 15 s, and
# those open at once afterwards, counted in /proc/net/tcp).
# Then the hostile column: with a password set, the owner's requests (the
# right password, ten a second from 127.0.0.1) while 16, 200 and 2,000
# connections that send nothing are held open from 1, 2 and 50 addresses
# (127.0.0.10 on), with the server's resident memory before and with them;
# and the program's peak memory (VmHWM) while its camera sends JPEG bombs
# (progressive JPEGs of about a kilobyte claiming 16000x16000, 30000x30000
# and 65000x65000 pixels, one after every three good 640x480 frames) to a
# timelapse taking a picture a second, and after the same bomb, planted among
# the pictures, is asked for as a thumbnail three times.
#   ./bench/web.sh [seconds]     default 20 a measurement
# The program runs with its defaults and a 640x480 clip as its camera. Talks
# to 127.0.0.x only. Asserts nothing.
set -euo pipefail
LUMIVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$LUMIVEX_ROOT/bench/common.sh"

seconds=${1:-20}
lumivex_setup ffmpeg chromium curl
lumivex_bench_build lumivex bench_web bench_bomb
web=$build/bench/bench_web

scratch=$(mktemp -d "$build/web.XXXXXX")
server=""
browser=""
camera=""
cleanup() {
    lumivex_bench_stop "$browser"
    lumivex_bench_stop "$server"
    lumivex_bench_stop "$camera"
    rm -rf "$scratch"
}
trap cleanup EXIT

ffmpeg -loglevel error -f lavfi -i testsrc2=size=640x480:rate=30 -t 10 -c:v mjpeg -q:v 3 "$scratch/clip.avi"
lumivex_bench_program "$scratch" "$scratch/clip.avi"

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

# The hostile column. The client holds up to 2,000 descriptors.
ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"
# start <directory> <camera> <settings...>: the program in its own
# directory; sets server and port.
start() {
    local dir=$1 source=$2
    shift 2
    port=$(lumivex_free_port)
    mkdir -p "$dir"
    printf 'http.port = %s\n' "$port" >"$dir/bench.properties"
    printf '%s\n' "$@" >>"$dir/bench.properties"
    (cd "$dir" && LUMIVEX_CAMERA="$source" exec "$build/lumivex" -f bench.properties -t 0,1000,3600000,5 \
        </dev/null >/dev/null 2>"$dir/lumivex.log") &
    server=$!
    for _ in $(seq 100); do grep -q "Web interface on" "$dir/lumivex.log" 2>/dev/null && break; sleep 0.1; done
}
authorization="Basic $(printf 'lumivex:bench-password' | base64)"
start "$scratch/hostile" "$scratch/clip.avi" "http.password = bench-password"
printf '\n%-40s %9s %10s %8s %8s %6s %14s\n' "owner's requests" requests "answered %" "p50 ms" "p95 ms" open \
    "server RSS MB"
for load in "16 1" "200 2" "2000 50"; do
    read -r idle addresses <<<"$load"
    read -r requests answered p50 p95 open before with <<<"$("$web" "$port" idle "$idle" "$addresses" \
        "$seconds" "$server" "$authorization")"
    printf '%-40s %9s %10s %8s %8s %6s %14s\n' "with $idle idle connections from $addresses" "$requests" \
        "$answered" "$p50" "$p95" "$open" "$(awk -v a="$before" -v b="$with" \
        'BEGIN { printf "%.1f -> %.1f", a / 1024, b / 1024 }')"
done
lumivex_bench_stop "$server"; server=""

# Peak memory under each bomb.
for i in 1 2 3; do
    ffmpeg -loglevel error -f lavfi -i "testsrc2=size=640x480:rate=1" -frames:v 1 -ss "$i" -q:v 3 \
        "$scratch/good$i.jpg"
done
peak() { awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
printf '\n%-28s %22s %26s\n' "JPEG bombs" "peak MB, camera (15 s)" "peak MB, +3 thumbnails"
for claim in 0 16000 30000 65000; do
    frames="$scratch/frames-$claim"
    mkdir -p "$frames"
    cp "$scratch"/good?.jpg "$frames/"
    [ "$claim" = 0 ] || "$build/bench/bench_bomb" "$frames/zbomb.jpg" "$claim" "$claim"
    camera_port=$(lumivex_free_port)
    python3 "$LUMIVEX_ROOT/bench/mjpeg-source.py" "$camera_port" 4 "$frames" &
    camera=$!
    start "$scratch/bombs-$claim" "http://127.0.0.1:$camera_port/stream.mjpg"
    sleep 15
    camera_peak=$(peak "$server")
    name=IMG_20990101T000000Z.jpg
    mkdir -p "$scratch/bombs-$claim/.pictures"
    if [ "$claim" = 0 ]; then
        cp "$scratch/good1.jpg" "$scratch/bombs-$claim/.pictures/$name"
    else
        cp "$frames/zbomb.jpg" "$scratch/bombs-$claim/.pictures/$name"
    fi
    for _ in 1 2 3; do
        curl -s -o /dev/null --max-time 60 "http://127.0.0.1:$port/pictures/$name?width=160" || true
    done
    label="no bomb (good frames only)"
    [ "$claim" = 0 ] || label="${claim}x${claim}"
    printf '%-28s %22s %26s\n' "$label" "$camera_peak" "$(peak "$server")"
    lumivex_bench_stop "$server"; server=""
    lumivex_bench_stop "$camera"; camera=""
done
