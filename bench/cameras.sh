#!/usr/bin/env bash
# Benchmark of several cameras on one board, in two parts.
#  1. 1, 2 and 4 cameras (`cameras = c1, ...`), each a Motion-JPEG camera at
#     1280x720 and 10 frames a second served over HTTP on 127.0.0.1
#     (bench/mjpeg-source.py, one per camera, its own CPU not counted) with a
#     moving scene, each with its motion watch on (motion.fps as its default,
#     5) and one live viewer of /cameras/<name>/stream.mjpg: the program's
#     CPU per camera frame (the frames its feeds counted, from
#     /api/cameras), the cost of n cameras against n times one camera's
#     (target: at most +5 %), its resident memory and the extra memory per
#     camera against one (target: under 20 MiB). Each count is measured
#     `rounds` times, interleaved; the table gives the median round.
#  2. Four cameras: c1 takes a timelapse picture a second, c2-c4 run their
#     motion watches on moving scenes (events all along), every camera with
#     a live viewer: the share of the seconds of the run whose second holds
#     a picture of c1 (target >= 99 %) and the longest interval between its
#     pictures' files.
#   ./bench/cameras.sh [seconds] [rounds] [timelapse seconds]   default 15 2 120
#   LUMIVEX_BINARY=build/lumivex   uses that binary instead of a Release build
# Builds lumivex in build-bench/ (Release). CPU from the scheduler
# (/proc/<pid>/task/*/schedstat). Talks to 127.0.0.1 only. Asserts nothing.
set -euo pipefail
LUMIVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$LUMIVEX_ROOT/bench/common.sh"

seconds=${1:-15}
rounds=${2:-2}
timelapse_seconds=${3:-120}
lumivex_setup ffmpeg curl python3
if [ -n "${LUMIVEX_BINARY:-}" ]; then
    lumivex=$(realpath "$LUMIVEX_BINARY") # a build at hand, to try the script
else
    lumivex_bench_build lumivex
    lumivex=$build/lumivex
fi
mkdir -p "$build"

lumivex_bench_scratch cameras

rss_kb() { awk '/^VmRSS:/ { print $2 }' /proc/"$1"/status; }
# frames <web port>: the frames all cameras' feeds have counted.
frames() {
    curl -sf "http://127.0.0.1:$1/api/cameras" |
        python3 -c 'import json, sys; print(sum(c["camera"]["frames"] for c in json.load(sys.stdin)["cameras"]))'
}

echo "Making the camera's frames (1280x720, a moving scene, 20 s at 10 fps)..."
mkdir -p "$scratch/moving"
ffmpeg -loglevel error -f lavfi -i "testsrc2=size=1280x720:rate=10" -t 20 -c:v mjpeg -q:v 3 "$scratch/moving/%04d.jpg"

# Four cameras, each a source of its own on a port of its own.
urls=()
for i in 1 2 3 4; do
    p=$(lumivex_free_port)
    python3 "$LUMIVEX_ROOT/bench/mjpeg-source.py" "$p" 10 "$scratch/moving" &
    pids+=($!)
    urls+=("http://127.0.0.1:$p/stream.mjpg")
    for _ in $(seq 50); do python3 -c "import socket; socket.create_connection(('127.0.0.1', $p))" 2>/dev/null && break; sleep 0.1; done
done

# board <n> <setting lines...>: the program with n cameras c1..cn and a live
# viewer of each; sets lumivex_pid, web_port, viewers (their pids) and run
# (its folder).
board() {
    local n=$1 i names=""
    shift
    run=$scratch/run-$n-$RANDOM
    mkdir -p "$run"
    web_port=$(lumivex_free_port)
    for i in $(seq "$n"); do names+="${names:+, }c$i"; done
    {
        printf '%s\n' "http.port = $web_port" "http.max-clients = 40" "http.max-clients-per-address = 100" \
            "http.stream-fps = 10" "storage.min-free = 1MB" "cameras = $names"
        for i in $(seq "$n"); do printf 'camera.c%s.source = %s\n' "$i" "${urls[$((i - 1))]}"; done
        [ "$#" -eq 0 ] || printf '%s\n' "$@"
    } >"$run/bench.properties"
    mkfifo "$run/input"
    exec 3<>"$run/input"
    (cd "$run" && exec "$lumivex" -f bench.properties <"$run/input" >/dev/null 2>"$run/lumivex.log") &
    lumivex_pid=$!
    pids+=($lumivex_pid)
    for _ in $(seq 100); do grep -q "Web interface on" "$run/lumivex.log" 2>/dev/null && break; sleep 0.1; done
    viewers=()
    for i in $(seq "$n"); do
        python3 "$LUMIVEX_ROOT/bench/stream-times.py" "$web_port" "/cameras/c$i/stream.mjpg" "$run/viewer-$i" &
        viewers+=($!)
        pids+=($!)
    done
}
board_stop() {
    local pid
    for pid in "${viewers[@]}"; do lumivex_bench_stop "$pid"; done
    lumivex_bench_stop "$lumivex_pid"
    exec 3>&-
}

echo "load before: $(uptime)"
echo
echo "1. n cameras at 1280x720, 10 fps, each with its motion watch and a live viewer ($seconds s a round, $rounds rounds)"
for round in $(seq "$rounds"); do
    for n in 1 2 4; do
        board "$n" "motion.enable = true" "motion.path = events"
        sleep 3 # the feeds open and the watches settle
        f0=$(frames "$web_port")
        c0=$(lumivex_cpu_ns "$lumivex_pid")
        t0=$(date +%s.%N)
        sleep "$seconds"
        c1=$(lumivex_cpu_ns "$lumivex_pid")
        f1=$(frames "$web_port")
        t1=$(date +%s.%N)
        rss=$(rss_kb "$lumivex_pid")
        # Frames the viewers received in the window.
        seen=$(cat "$run"/viewer-* | awk -v a="$t0" -v b="$t1" '$1 >= a && $1 < b { k++ } END { print k + 0 }')
        echo "$n $round $((c1 - c0)) $((f1 - f0)) $rss $seen $t0 $t1" >>"$scratch/rounds"
        board_stop
        rm -rf "$run"
    done
done
echo "load after: $(uptime)"
python3 - "$scratch/rounds" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    n, _, cpu, frames, rss, seen, t0, t1 = line.split()
    span = float(t1) - float(t0)
    rows.setdefault(int(n), []).append((int(cpu) / 1e6 / int(frames), int(frames) / span / int(n),
                                        int(rss) / 1024, int(seen) / span / int(n), int(cpu) / 1e9 / span))
def median(values):
    return statistics.median(values)
one = median(r[0] for r in rows[1])
one_rss = median(r[2] for r in rows[1])
print(f"{'cameras':>7} {'fps/camera':>10} {'viewer fps':>10} {'CPU %':>6} {'CPU ms/frame':>12} "
      f"{'vs n x one':>10} {'RSS MiB':>8} {'extra MiB/camera':>16}   rounds (ms/frame)")
for n in sorted(rows):
    r = rows[n]
    cost = median(x[0] for x in r)
    rss = median(x[2] for x in r)
    extra = "-" if n == 1 else f"{(rss - one_rss) / (n - 1):.1f}"
    print(f"{n:>7} {median(x[1] for x in r):>10.1f} {median(x[3] for x in r):>10.1f} "
          f"{100 * median(x[4] for x in r):>6.1f} {cost:>12.3f} {100 * (cost / one - 1):>+9.1f}% {rss:>8.1f} "
          f"{extra:>16}   {' '.join(f'{x[0]:.3f}' for x in r)}")
print("(vs n x one: the CPU of n cameras against n times one camera's, per frame; target at most +5 %."
      " Extra MiB/camera: resident memory above one camera's, per added camera; target under 20 MiB)")
PY

echo
echo "2. Four cameras for $timelapse_seconds s: c1 a timelapse picture a second, c2-c4 motion watches on moving" \
    "scenes, a live viewer each"
board 4 "timelapse.path = timelapses" "timelapse.c1.schedule = 0,1000,86400000,10" \
    "motion.enable = true" "motion.c1.enable = false" "motion.path = events"
for _ in $(seq 300); do
    [ "$(find "$run/timelapses/c1/.pictures" -name 'IMG_*.jpg' 2>/dev/null | wc -l)" -ge 2 ] && break
    sleep 0.1
done
t0=$(date +%s.%N)
c0=$(lumivex_cpu_ns "$lumivex_pid")
sleep "$timelapse_seconds"
t1=$(date +%s.%N)
c1=$(lumivex_cpu_ns "$lumivex_pid")
sleep 2 # the last second's picture is written after it
echo "load during: $(uptime)"
events=$(grep -c "Motion event started" "$run/lumivex.log" || true)
board_stop
python3 - "$run/timelapses/c1/.pictures" "$t0" "$t1" "$events" "$((c1 - c0))" <<'PY'
import calendar, math, os, sys, time
folder, start, end, events, cpu = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4], int(sys.argv[5])
names = sorted(f for f in os.listdir(folder) if f.startswith("IMG_") and f.endswith(".jpg"))
shots = [(calendar.timegm(time.strptime(f[4:19], "%Y%m%dT%H%M%S")), os.stat(os.path.join(folder, f)).st_mtime)
         for f in names]
first, last = math.ceil(start), math.floor(end)
seconds = set(s for s, _ in shots if first <= s < last)
written = sorted(w for s, w in shots if first <= s < last)
interval = max((b - a for a, b in zip(written, written[1:])), default=float("nan"))
print(f"{'seconds':>8} {'with a picture':>15} {'share':>7} {'max interval s':>15} {'events c2-c4':>13} {'CPU %':>6}")
print(f"{last - first:>8} {len(seconds):>15} {100 * len(seconds) / (last - first):>6.1f}% {interval:>15.2f} "
      f"{events:>13} {100 * cpu / 1e9 / (end - start):>6.1f}")
print("(target: at least 99 % of the seconds hold a picture)")
PY
