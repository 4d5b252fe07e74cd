#!/usr/bin/env bash
# Benchmark of a timelapse's rate: a picture every second for a while, videos
# of everything every minute meanwhile, next to ffmpeg's fps=1 filter taking
# one picture a second from a live source of the same kind, in the same run.
#   ./bench/timelapse.sh [seconds]     default 600
#   LUMIVEX_BINARY=build/app/lumivex   uses that binary instead of a Release build
# Builds lumivex in build-bench/ (Release). The camera is a live GStreamer
# test pattern at 640x480, 30 frames a second; ffmpeg reads lavfi's testsrc at
# the same size and rate in real time (-re). For each, it reports the seconds
# of the run that hold a picture (by the UTC stamp of the names), pictures
# that share a second, and the intervals between pictures by the times their
# files were written. Asserts nothing.
set -euo pipefail
LUMIVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$LUMIVEX_ROOT/bench/common.sh"
seconds=${1:-600}

lumivex_setup ffmpeg gstreamer1.0-plugins-base
if [ -n "${LUMIVEX_BINARY:-}" ]; then
    lumivex=$LUMIVEX_BINARY # a build at hand, to try the script
else
    lumivex_bench_build lumivex
    lumivex=$(find "$build" -type f -name lumivex -perm -u+x | head -n 1)
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/lumivex" "$scratch/ffmpeg"
camera='videotestsrc is-live=true pattern=ball ! video/x-raw,width=640,height=480,framerate=30/1 ! videoconvert ! video/x-raw,format=BGR ! appsink'

echo "Running both for $seconds s..."
(cd "$scratch/lumivex" && LUMIVEX_CAMERA=$camera exec "$lumivex" -c -t 0,1000,${LUMIVEX_VIDEO_PERIOD:-60000},10 </dev/null >"$scratch/lumivex.log" 2>&1) &
lumivex_pid=$!
TZ=UTC ffmpeg -loglevel error -re -f lavfi -i testsrc=size=640x480:rate=30 -vf fps=1 -q:v 3 \
    -f image2 -strftime 1 "$scratch/ffmpeg/IMG_%Y%m%dT%H%M%SZ.jpg" </dev/null &
ffmpeg_pid=$!
sleep "$seconds"
kill -TERM "$lumivex_pid" "$ffmpeg_pid"
wait "$lumivex_pid" "$ffmpeg_pid" || true

# report <name> <dir>: the seconds covered between the first and the last
# picture, and the intervals between the files' modification times.
report() {
    python3 - "$1" "$2" <<'PY'
import calendar, os, statistics, sys, time
name, folder = sys.argv[1], sys.argv[2]
files = sorted(f for f in os.listdir(folder) if f.startswith("IMG_") and f.endswith(".jpg")) if os.path.isdir(folder) else []
if len(files) < 2:
    print(f"{name:8} {len(files)} pictures"); sys.exit()
seconds = [calendar.timegm(time.strptime(f[4:19], "%Y%m%dT%H%M%S")) for f in files]
times = sorted(os.stat(os.path.join(folder, f)).st_mtime_ns / 1e6 for f in files)
gaps = sorted(b - a for a, b in zip(times, times[1:]))
span = seconds[-1] - seconds[0] + 1
covered = len(set(seconds))
pick = lambda q: gaps[min(len(gaps) - 1, int(q * len(gaps)))]
print(f"{name:8} {len(files):5} pictures, {covered:5} of {span:5} seconds covered ({100 * covered / span:.2f}%), "
      f"{len(files) - covered} pictures sharing a second; interval ms: median {statistics.median(gaps):.1f}, "
      f"p5 {pick(0.05):.1f}, p95 {pick(0.95):.1f}, max {gaps[-1]:.1f}")
PY
}
report lumivex "$scratch/lumivex/.pictures"
report ffmpeg "$scratch/ffmpeg"
videos=$(find "$scratch/lumivex" -maxdepth 1 -name '*.avi' | wc -l)
echo "lumivex made $videos videos meanwhile; lines of its log: $(wc -l <"$scratch/lumivex.log")"
grep -E "Error|error|skipped|missed" "$scratch/lumivex.log" | head -5 || true
