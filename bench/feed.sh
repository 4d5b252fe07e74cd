#!/usr/bin/env bash
# Benchmark of the shared camera feed: a shot that opens the camera against
# one from the open feed, and the CPU per frame as consumers are added.
#   ./bench/feed.sh [seconds per consumer count]     default 5
# Builds in build-bench/ (Release); the camera is the test pattern and a
# GStreamer pipeline at 1280x720. Asserts nothing.
set -euo pipefail
LUMIVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$LUMIVEX_ROOT/bench/common.sh"
seconds=${1:-5}

lumivex_setup ffmpeg
lumivex_bench_build lumivex_feed_bench
bench=$build/bench/lumivex_feed_bench
hd='videotestsrc pattern=smpte ! video/x-raw,width=1280,height=720 ! videoconvert ! video/x-raw,format=BGR ! appsink'

echo "== Shots, test pattern 640x480"
"$bench" shots test 10
echo "== Shots, GStreamer pipeline 1280x720"
"$bench" shots "$hd" 10
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
ffmpeg -loglevel error -f lavfi -i testsrc=size=640x480:rate=30 -t 10 -c:v mjpeg -q:v 3 "$scratch/clip.avi"
echo "== Shots, Motion-JPEG AVI file 640x480 through FFmpeg"
"$bench" shots "$scratch/clip.avi" 10
echo "== Consumers, test pattern 640x480 (each takes every frame's JPEG)"
"$bench" consumers test "$seconds" 0 1 8 32
echo "== Consumers, GStreamer pipeline 1280x720"
"$bench" consumers "$hd" "$seconds" 0 1 8 32
