#!/usr/bin/env bash
# Benchmark of the renders on 1,000 pictures at 1280x720, in two parts.
#  1. The render alone: bench_render (the program's renderer in a process of
#     its own) against `ffmpeg -framerate 30 -i ... -c:v libx264 -preset
#     veryfast -crf 23 -pix_fmt yuv420p` run by hand, both on one thread
#     count of their choosing: wall and CPU time, peak memory, and the film's
#     size against the Motion-JPEG AVI of the same pictures (the program's own
#     timelapse assembly).
#  2. The camera's work while a render runs: the real program with a live
#     GStreamer test pattern at 1280x720, 30 fps, a timelapse of a picture a
#     second and one viewer of /stream.mjpg, measured while POST /api/renders
#     renders the same pictures and then for as long again without a render
#     (the render first, so that both spans are the same length): the share
#     of the timelapse's periods that gave a picture (target >= 99 %) and the
#     longest interval between its pictures, the live view's frames a second
#     and longest gap, the program's CPU, and the render's wall time.
#   ./bench/render.sh [pictures]     default 1000
# Builds in build-bench/ (Release). Talks to 127.0.0.1 only. Asserts nothing.
set -euo pipefail
LUMIVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$LUMIVEX_ROOT/bench/common.sh"

count=${1:-1000}
fps=30
preset=veryfast
quality=23
lumivex_setup ffmpeg curl gstreamer1.0-plugins-base
lumivex_bench_build lumivex lumivex_bench bench_render bench_measure
bench=$build/bench/lumivex_bench

scratch=$(mktemp -d "$build/render.XXXXXX")
server=""
reader=""
cleanup() {
    exec 3>&- 2>/dev/null || true
    lumivex_bench_stop "$reader"
    lumivex_bench_stop "$server"
    rm -rf "$scratch"
}
trap cleanup EXIT

folder=20160102T030405Z-planted
pictures=$scratch/timelapses/$folder/.pictures
echo "Making $count pictures at 1280x720..."
"$bench" pictures "$pictures" "$count" 1280 720
cat "$pictures"/* >/dev/null # every contender reads from the page cache
echo "load before: $(uptime)"

# 1. The render alone, each contender once in its own process.
mkdir "$scratch/out"
"$build/bench/bench_measure" "$scratch/measured" "$build/bench/bench_render" "$pictures" \
    "$scratch/out/lumivex.mp4" "$fps" "$preset" "$quality" libx264 >"$scratch/render.out" 2>/dev/null
read -r ours_wall ours_kb <"$scratch/measured"
ours_cpu=$(sed -n 's/.*cpu \([0-9.]*\) s.*/\1/p' "$scratch/render.out")
"$build/bench/bench_measure" "$scratch/measured" ffmpeg -hide_banner -nostats -benchmark -y \
    -framerate "$fps" -pattern_type glob -i "$pictures/IMG_*.jpg" -c:v libx264 -preset "$preset" \
    -crf "$quality" -pix_fmt yuv420p -movflags +faststart "$scratch/out/ffmpeg.mp4" >"$scratch/ffmpeg.out" 2>&1
read -r ffmpeg_wall ffmpeg_kb <"$scratch/measured"
ffmpeg_cpu=$(awk 'match($0, /utime=[0-9.]+s stime=[0-9.]+s/) {
                      split(substr($0, RSTART, RLENGTH), f, /[=s ]+/); print f[2] + f[4] }' "$scratch/ffmpeg.out")
"$bench" assemble "$pictures" "$scratch/out/" "$fps" >/dev/null
avi=$(find "$scratch/out" -name '*.avi' | head -n 1)

echo
echo "1. $count pictures at 1280x720 ($(du -sh "$pictures" | cut -f1)) into one H.264 MP4 at $fps fps," \
    "libx264 preset $preset, CRF $quality, once each"
printf '%-34s %8s %8s %8s %9s %10s\n' "" "wall s" "CPU s" "vs ffmpeg" "peak MB" "size MB"
row() {
    awk -v label="$1" -v wall="$2" -v cpu="$3" -v base="$ffmpeg_cpu" -v kb="$4" -v bytes="$5" \
        'BEGIN { printf "%-34s %8.2f %8.2f %8.2fx %9.1f %10.2f\n", label, wall / 1000, cpu, cpu / base,
                 kb / 1024, bytes / 1048576 }'
}
row "lumivex (bench_render)" "$ours_wall" "$ours_cpu" "$ours_kb" "$(stat -c %s "$scratch/out/lumivex.mp4")"
row "ffmpeg -c:v libx264 by hand" "$ffmpeg_wall" "$ffmpeg_cpu" "$ffmpeg_kb" "$(stat -c %s "$scratch/out/ffmpeg.mp4")"
printf '%-34s %8s %8s %9s %9s %10.2f\n' "Motion-JPEG AVI of the pictures" - - - - \
    "$(awk -v b="$(stat -c %s "$avi")" 'BEGIN { print b / 1048576 }')"
echo "(peak: the process's largest resident size, its libraries included; target: at most 1.10x ffmpeg's CPU)"
rm -rf "$scratch/out"

# 2. The camera's work while the program renders the same pictures.
camera='videotestsrc is-live=true pattern=ball ! video/x-raw,width=1280,height=720,framerate=30/1 ! videoconvert ! video/x-raw,format=BGR ! appsink'
lumivex_bench_program "$scratch" "$camera" "timelapse.path = timelapses/" \
    "timelapse.schedule = 0,1000,86400000,10" "render.encoder = libx264"
python3 "$LUMIVEX_ROOT/bench/stream-times.py" "$port" /stream.mjpg "$scratch/frames" &
reader=$!
# Under way: the live view flows and the timelapse has taken its first pictures.
for _ in $(seq 300); do
    [ "$(find "$scratch/timelapses/.pictures" -name 'IMG_*.jpg' 2>/dev/null | wc -l)" -ge 3 ] &&
        [ -s "$scratch/frames" ] && break
    sleep 0.1
done

now() { date +%s.%N; }
cpu_of() { awk -v tick="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); split($0, f, " "); print (f[12] + f[13]) / tick }' \
    "/proc/$1/stat"; }
api=http://127.0.0.1:$port/api/renders
render_start=$(now)
render_cpu_start=$(cpu_of "$server")
id=$(curl -sf -H 'Content-Type: application/json' -H "Origin: http://127.0.0.1:$port" \
    -d "{\"folder\": \"$folder\", \"fps\": $fps}" "$api" | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')
state=""
for _ in $(seq 36000); do # polls for up to an hour
    record=$(curl -sf "$api/$id")
    state=$(python3 -c 'import json, sys; print(json.load(sys.stdin)["state"])' <<<"$record")
    case $state in done | failed | cancelled) break ;; esac
    sleep 0.1
done
render_end=$(now)
render_cpu_end=$(cpu_of "$server")
echo "load during the render: $(uptime)"
length=$(awk -v a="$render_start" -v b="$render_end" 'BEGIN { print b - a }')
idle_start=$(now)
idle_cpu_start=$(cpu_of "$server")
sleep "$length"
idle_end=$(now)
idle_cpu_end=$(cpu_of "$server")
echo "load after: $(uptime)"
film=$(python3 -c 'import json, sys; print(json.load(sys.stdin)["name"])' <<<"$record")
film_facts=$(ffprobe -v error -select_streams v -count_packets \
    -show_entries stream=codec_name,pix_fmt,width,height,nb_read_packets -of compact=p=0 \
    "$scratch/timelapses/$folder/$film" 2>/dev/null || echo "no film")
sleep 2 # the last pictures of the span are written after their second
lumivex_bench_stop "$reader"; reader=""
exec 3>&-
lumivex_bench_stop "$server"; server=""

echo
echo "2. The camera (1280x720, 30 fps) while the program renders the same pictures (POST /api/renders," \
    "$fps fps, libx264), and for as long again without a render; a timelapse picture a second, one live viewer"
python3 - "$scratch/timelapses/.pictures" "$scratch/frames" <<PY
import calendar, math, os, sys, time
folder, frames_file = sys.argv[1], sys.argv[2]
windows = {"without a render": ($idle_start, $idle_end, $idle_cpu_end - $idle_cpu_start),
           "while rendering": ($render_start, $render_end, $render_cpu_end - $render_cpu_start)}
names = sorted(f for f in os.listdir(folder) if f.startswith("IMG_") and f.endswith(".jpg"))
shots = [(calendar.timegm(time.strptime(f[4:19], "%Y%m%dT%H%M%S")), os.stat(os.path.join(folder, f)).st_mtime)
         for f in names]
frames = [float(line) for line in open(frames_file)]
print(f"{'':18} {'seconds':>8} {'pictures':>9} {'periods':>8} {'covered':>8} {'max interval':>13} "
      f"{'live fps':>9} {'max gap':>8} {'CPU %':>7}")
for label in ("without a render", "while rendering"):
    start, end, cpu = windows[label]
    # Whole seconds inside the span: a picture a period, named by its second.
    first, last = math.ceil(start), math.floor(end)
    inside = [s for s in shots if first <= s[0] < last]
    periods = last - first
    written = sorted(s[1] for s in inside)
    interval = max((b - a for a, b in zip(written, written[1:])), default=float("nan"))
    seen = [t for t in frames if start <= t < end]
    gap = max((b - a for a, b in zip(seen, seen[1:])), default=float("nan"))
    print(f"{label:18} {end - start:8.1f} {len(inside):9} {periods:8} {100 * len(inside) / max(periods, 1):7.2f}% "
          f"{1000 * interval:10.0f} ms {len(seen) / max(end - start, 1e-9):9.2f} {1000 * gap:5.0f} ms {100 * cpu / (end - start):6.0f}%")
PY
echo "render $id: $state in $length s; the film: $film_facts"
grep -E "Error|error|skipped|missed" "$scratch/lumivex.log" | head -5 || true
