#!/usr/bin/env bash
# Benchmark of what the page's live view costs on mobile data: the bytes a
# second of the stream the page asks for on a phone's screen (scaled to the
# view's width in device pixels up to 576, 5 pictures a second) against the full
# stream it asks for on a desktop or with "Full quality".
#   ./bench/phone.sh [seconds]     default 15 a measurement
# The camera is a 1280x720 clip of ffmpeg's testsrc2 (moving, detailed),
# played in a loop; the program runs with its defaults. Talks to 127.0.0.1
# only. Asserts nothing.
set -euo pipefail
LUMIVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$LUMIVEX_ROOT/bench/common.sh"

seconds=${1:-15}
lumivex_setup ffmpeg curl
lumivex_bench_build lumivex

scratch=$(mktemp -d "$build/phone.XXXXXX")
server=""
cleanup() {
    exec 3>&- 2>/dev/null || true
    lumivex_bench_stop "$server"
    rm -rf "$scratch"
}
trap cleanup EXIT

ffmpeg -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=30 -t 10 -c:v mjpeg -q:v 3 "$scratch/clip.avi"
lumivex_bench_program "$scratch" "$scratch/clip.avi"

printf '%-44s %12s\n' "the page's live view" "KB/s"
measure() {
    local label=$1 path=$2 bytes
    bytes=$(curl -s --max-time "$seconds" "http://127.0.0.1:$port$path" | wc -c || true)
    printf '%-44s %12s\n' "$label" "$(python3 -c "print(round($bytes / 1024 / $seconds, 1))")"
}
measure "desktop, or Full quality: /stream.mjpg" /stream.mjpg
measure "phone, 2 or 3 device pixels a px (576 wide)" "/stream.mjpg?width=576&fps=5"
measure "phone, 1 device pixel a px (374 wide)" "/stream.mjpg?width=374&fps=5"
measure "uncapped at 3 device pixels a px (1122 wide)" "/stream.mjpg?width=1122&fps=5"
