#!/usr/bin/env bash
# Benchmark of the frame path from a Motion-JPEG camera, side by side in one
# run on the same source: a camera served over HTTP on 127.0.0.1 at 10 frames
# a second (bench/mjpeg-source.py, whose own CPU is not counted), at 768x576
# and 1280x720.
#   - live view: the server's CPU time per delivered frame with 1, 8 and 32
#     viewers, beside `ffmpeg -i <camera> -c copy -f mpjpeg` relaying it to
#     one viewer (its HTTP server takes one at a time);
#   - motion watch: CPU time per analysed frame (every frame, 10 a second)
#     on a still and on a moving scene, beside Debian's motion with the same
#     camera as its netcam_url (no pictures or movies written, no web
#     control or stream: the analysis alone);
#   - start-up: `lumivex --version` wall time (best of 20) and the libraries
#     it loads, beside `ffmpeg -version`.
#   ./bench/frames.sh [seconds] [old lumivex binary]    default 10 a measurement
# With an old binary (a build of an earlier commit), its live view and start-up
# are measured too, for before and after.
#   ./bench/frames.sh watch [seconds] [pairs] [lumivex binary]
# The motion watch alone against motion, in pairs run one after the other
# (default 4 pairs of 10 s a measurement at each size and scene), so that
# the load of the machine changes little within a pair: each pair's CPU ms a
# frame, its ratio and the events each run of the watch ended, then the
# watch's analysis in process of the moving scene's files (lumivex_bench
# frames: its motion frames and changed sum say whether a change of the
# analysis still sees what it saw). Asserts nothing.
set -euo pipefail
LUMIVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$LUMIVEX_ROOT/bench/common.sh"

mode=all
if [ "${1:-}" = watch ]; then
    mode=watch
    shift
fi
seconds=${1:-10}
old=${2:-}
pairs=${2:-4}
lumivex_setup ffmpeg motion python3
lumivex_bench_build lumivex bench_stream lumivex_bench
lumivex=$build/lumivex
[ "$mode" = watch ] && lumivex=${3:-$lumivex}
stream=$build/bench/bench_stream

lumivex_bench_scratch frames


# camera <dir> <size> <moving|still>: JPEG files as a camera would send them.
camera() {
    mkdir -p "$1"
    if [ "$3" = moving ]; then
        ffmpeg -loglevel error -f lavfi -i "testsrc2=size=$2:rate=10" -t 20 -c:v mjpeg -q:v 3 "$1/%04d.jpg"
    else
        ffmpeg -loglevel error -f lavfi -i "testsrc2=size=$2:rate=10" -frames:v 1 -c:v mjpeg -q:v 3 "$1/0001.jpg"
    fi
}

# serve <dir>: starts a camera; sets camera_url.
serve() {
    local port
    port=$(lumivex_free_port)
    python3 "$LUMIVEX_ROOT/bench/mjpeg-source.py" "$port" 10 "$1" &
    pids+=($!)
    camera_pid=$!
    camera_url="http://127.0.0.1:$port/stream.mjpg"
    for _ in $(seq 50); do python3 -c "import socket; socket.create_connection(('127.0.0.1', $port))" 2>/dev/null && break; sleep 0.1; done
}

# lumivex_start <binary> <camera> <properties...>: sets lumivex_pid, web_port.
lumivex_start() {
    local binary=$1 source=$2
    shift 2
    web_port=$(lumivex_free_port)
    printf '%s\n' "http.port = $web_port" "http.max-clients = 40" "http.max-clients-per-address = 100" "$@" \
        >"$scratch/bench.properties"
    rm -f "$scratch/input"
    mkfifo "$scratch/input"
    exec 3<>"$scratch/input"
    (cd "$scratch" && LUMIVEX_CAMERA="$source" exec "$binary" -f bench.properties \
        <"$scratch/input" >/dev/null 2>"$scratch/lumivex.log") &
    lumivex_pid=$!
    pids+=($lumivex_pid)
    for _ in $(seq 100); do grep -q "Web interface on\|Motion watch" "$scratch/lumivex.log" 2>/dev/null && break; sleep 0.1; done
}
lumivex_stop() { lumivex_bench_stop "$lumivex_pid"; exec 3>&-; }

# cpu_per_frame <pid> <seconds> <fps>: CPU ms per frame of a process that
# handles fps frames a second, measured after 2 s of settling.
cpu_per_frame() {
    sleep 2
    local before after
    before=$(lumivex_cpu_ns "$1")
    sleep "$2"
    after=$(lumivex_cpu_ns "$1")
    awk -v t=$((after - before)) -v s="$2" -v f="$3" 'BEGIN { printf "%.3f", t / 1e6 / (s * f) }'
}

# motion_start <size>: Debian's motion on camera_url, its analysis alone; sets motion_pid.
motion_start() {
    local w=${1%x*} h=${1#*x}
    mkdir -p "$scratch/motion"
    cat >"$scratch/motion/motion.conf" <<CONF
daemon off
setup_mode off
log_level 1
log_file $scratch/motion/motion.log
pid_file $scratch/motion/motion.pid
target_dir $scratch/motion
netcam_url $camera_url
width $w
height $h
framerate 10
picture_output off
movie_output off
webcontrol_port 0
stream_port 0
CONF
    motion -n -c "$scratch/motion/motion.conf" >/dev/null 2>&1 &
    motion_pid=$!
    pids+=($motion_pid)
}

# watch_start <binary>: the program's motion watch alone on camera_url,
# every frame analysed.
watch_start() {
    rm -rf "$scratch/events"
    mkdir -p "$scratch/events"
    lumivex_start "$1" "$camera_url" "http.enable = false" "motion.enable = true" "motion.fps = 10" \
        "motion.path = events" "storage.min-free = 1MB"
}

if [ "$mode" = watch ]; then
    echo "Motion watch against motion: CPU ms per analysed frame, every frame of a 10 fps camera, $pairs pairs"
    printf '%-10s %-8s %4s %10s %10s %7s %7s\n' size scene pair lumivex motion ratio events
    for size in 768x576 1280x720; do
        for scene in still moving; do
            camera "$scratch/$scene-$size" "$size" "$scene"
            serve "$scratch/$scene-$size"
            for pair in $(seq "$pairs"); do
                watch_start "$lumivex"
                ours=$(cpu_per_frame "$lumivex_pid" "$seconds" 10)
                lumivex_stop
                events=$(grep -c "Motion event ended" "$scratch/lumivex.log" || true)
                motion_start "$size"
                theirs=$(cpu_per_frame "$motion_pid" "$seconds" 10)
                lumivex_bench_stop "$motion_pid"
                printf '%-10s %-8s %4s %10s %10s %7s %7s\n' "$size" "$scene" "$pair" "$ours" "$theirs" \
                    "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f", a / b }')" "$events"
            done
            lumivex_bench_stop "$camera_pid"
        done
        printf '%-10s %s\n' "$size" "$("$build/bench/lumivex_bench" frames "$scratch/moving-$size" 3)"
    done
    exit 0
fi

echo "Live view: CPU ms per delivered frame (fps a viewer), camera at 10 fps over HTTP"
printf '%-10s %-18s %7s %12s %14s\n' size server viewers "fps/viewer" "CPU ms/frame"
stream_row() {
    local size=$1 name=$2 line=$3 clients mean lowest all cpu p50 p95
    read -r clients mean lowest all cpu p50 p95 <<<"$line"
    printf '%-10s %-18s %7s %12s %14s\n' "$size" "$name" "$clients" "$mean" "$cpu"
}
for size in 768x576 1280x720; do
    camera "$scratch/moving-$size" "$size" moving
    serve "$scratch/moving-$size"
    lumivex_start "$lumivex" "$camera_url" "http.stream-fps = 10"
    for clients in 1 8 32; do
        stream_row "$size" lumivex "$("$stream" "$web_port" /stream.mjpg "$clients" "$seconds" "$lumivex_pid")"
    done
    stream_row "$size" "lumivex width=640" "$("$stream" "$web_port" '/stream.mjpg?width=640' 1 "$seconds" "$lumivex_pid")"
    lumivex_stop
    lumivex_start "$lumivex" "$camera_url" "http.stream-fps = 10" "stream.band = true"
    stream_row "$size" "lumivex band" "$("$stream" "$web_port" /stream.mjpg 1 "$seconds" "$lumivex_pid")"
    lumivex_stop
    if [ -n "$old" ]; then
        lumivex_start "$old" "$camera_url" "http.stream-fps = 10"
        for clients in 1 8 32; do
            stream_row "$size" "lumivex before" "$("$stream" "$web_port" /stream.mjpg "$clients" "$seconds" "$lumivex_pid")"
        done
        lumivex_stop
    fi
    port=$(lumivex_free_port)
    ffmpeg -loglevel error -i "$camera_url" -c copy -f mpjpeg -listen 1 "http://127.0.0.1:$port/stream.mjpg" \
        </dev/null 2>/dev/null &
    relay=$!
    pids+=($relay)
    sleep 1
    stream_row "$size" "ffmpeg -c copy" "$("$stream" "$port" /stream.mjpg 1 "$seconds" "$relay")"
    lumivex_bench_stop "$relay"
    lumivex_bench_stop "$camera_pid"
done

echo
echo "Motion watch: CPU ms per analysed frame, every frame of a 10 fps camera"
printf '%-10s %-8s %-10s %14s\n' size scene program "CPU ms/frame"
for size in 768x576 1280x720; do
    for scene in still moving; do
        [ -d "$scratch/$scene-$size" ] || camera "$scratch/$scene-$size" "$size" "$scene"
        serve "$scratch/$scene-$size"
        watch_start "$lumivex"
        printf '%-10s %-8s %-10s %14s\n' "$size" "$scene" lumivex "$(cpu_per_frame "$lumivex_pid" "$seconds" 10)"
        lumivex_stop
        motion_start "$size"
        printf '%-10s %-8s %-10s %14s\n' "$size" "$scene" motion "$(cpu_per_frame "$motion_pid" "$seconds" 10)"
        lumivex_bench_stop "$motion_pid"
        lumivex_bench_stop "$camera_pid"
    done
done

echo
echo "Start-up: wall time (best of 20) and libraries loaded"
startup() {
    local best=999999999999 start end i
    for i in $(seq 20); do
        start=$(date +%s%N)
        "$@" >/dev/null 2>&1
        end=$(date +%s%N)
        best=$(( (end - start) < best ? (end - start) : best ))
    done
    local libs
    libs=$(LD_DEBUG=libs "$@" 2>&1 >/dev/null | grep -c "calling init:" || true)
    printf '%-22s %8.1f ms %6s libraries\n' "$*" "$(awk -v n=$best 'BEGIN { print n / 1e6 }')" "$libs"
}
startup "$lumivex" --version
[ -n "$old" ] && startup "$old" --version
startup ffmpeg -version
