#!/usr/bin/env bash
# Benchmark of the pages for every day: the time to answer
# /videos/<name>/frames/<n>.jpg for n at the start, middle and end of a video
# of 10,000 frames (one grown in place over OpenDML segments, one with an
# idx1 index), which must not grow with n; and the bytes that one gallery
# page of 24 camera pictures (640x480) takes with full pictures and with
# thumbnails, with the time to make and to serve the thumbnails. And a scrub
# step: random frames of each video, asked by its name and by its first stamp
# (the address that follows a growing video across its renames, which looks
# the video up in its directory at each request).
#   ./bench/days.sh [frames] [requests]     default 10000 frames, 200 requests a point
#   ./bench/days.sh 50000                   the scrub step on a video of 50,000 frames
# Builds in build-bench/ (Release). Talks to 127.0.0.1 only. Asserts nothing.
set -euo pipefail
LUMIVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$LUMIVEX_ROOT/bench/common.sh"

count=${1:-10000}
requests=${2:-200}
lumivex_setup
lumivex_bench_build lumivex lumivex_bench bench_days
days=$build/bench/bench_days

scratch=$(mktemp -d "$build/days.XXXXXX")
server=""
cleanup() {
    lumivex_bench_stop "$server"
    rm -rf "$scratch"
}
trap cleanup EXIT

echo "Making two videos of $count frames and 24 pictures..."
"$days" make "$scratch" "$count"
mkdir "$scratch/.pictures"
"$build/bench/lumivex_bench" pictures "$scratch/.pictures" 24 640 480 >/dev/null

lumivex_bench_program "$scratch" \
    "videotestsrc ! video/x-raw,width=320,height=240 ! videoconvert ! video/x-raw,format=BGR ! appsink"

printf '%-22s %8s %12s %12s %10s\n' video frame "p50 ms" "p95 ms" bytes
for video in "20160102T000000 - 20160102T020000.avi" "20160103T000000 - 20160103T020000.avi"; do
    kind=$([ "${video:7:1}" = 2 ] && echo "grown (OpenDML)" || echo "muxed (idx1)")
    for n in 0 $((count / 2)) $((count - 1)); do
        read -r p50 p95 bytes <<<"$("$days" frames "$port" "$video" "$n" "$requests")"
        printf '%-22s %8s %12s %12s %10s\n' "$kind" "$n" "$p50" "$p95" "$bytes"
    done
done

echo
printf '%-22s %-16s %12s %12s %10s\n' video "scrub step by" "p50 ms" "p95 ms" "timed"
for video in "20160102T000000 - 20160102T020000.avi" "20160103T000000 - 20160103T020000.avi"; do
    kind=$([ "${video:7:1}" = 2 ] && echo "grown (OpenDML)" || echo "muxed (idx1)")
    for address in "$video" "${video:0:15}"; do
        by=$([ "$address" = "$video" ] && echo name || echo "first stamp")
        read -r p50 p95 timed <<<"$("$days" scrub "$port" "$address" "$count" "$requests")"
        printf '%-22s %-16s %12s %12s %10s\n' "$kind" "$by" "$p50" "$p95" "$timed/$requests"
    done
done
echo

read -r pictures full thumbs made cached <<<"$("$days" gallery "$port")"
printf 'one gallery page of %s pictures: %s bytes as full pictures, %s bytes as 320-pixel thumbnails (%s%%)\n' \
    "$pictures" "$full" "$thumbs" "$(awk -v a="$thumbs" -v b="$full" 'BEGIN { printf "%.1f", 100 * a / b }')"
printf 'thumbnails of the page: %s ms to make, %s ms from the cache\n' "$made" "$cached"
lumivex_bench_stop "$server"; server=""
exec 3>&-
