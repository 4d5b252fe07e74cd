#!/usr/bin/env bash
# Benchmark of the timelapse video assembly, of the work of one shot and of
# the motion watch.
#   ./bench/run.sh [pictures]     default 1000; LUMIVEX_BENCH_RUNS (default 5) runs of each
#   LUMIVEX_BENCH_PERIODS=0       leaves out the per-period comparison of all and latest
# Builds in build-bench/ (Release), makes camera-like 640x480 pictures the way
# the program saves them, and assembles them into one video with each
# contender, each in its own process. Times are the best of the runs (other
# work on the machine only ever adds to them); memory is the peak resident
# size of the process, its libraries included. Asserts nothing.
set -euo pipefail
LUMIVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$LUMIVEX_ROOT/bench/common.sh"

count=${1:-1000}
runs=${LUMIVEX_BENCH_RUNS:-5}
small=100
fps=5

lumivex_setup ffmpeg
lumivex_bench_build lumivex_bench bench_concat bench_measure
bench=$build/bench/lumivex_bench
measure=$build/bench/bench_measure
concat=$build/bench/bench_concat

scratch=$(mktemp -d "$build/run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/out" "$scratch/small"
echo "Making $count pictures..."
"$bench" pictures "$scratch/pictures" "$count" 640 480
pictures=("$scratch"/pictures/IMG_*.jpg) # in name order
ln "${pictures[@]:0:small}" "$scratch/small/"
cat "$scratch/pictures"/* >/dev/null # all contenders read from the page cache

# measure_once <command...>: sets wall (ms), kb (peak) and work (ms). The work
# is what the command reports of its own work, without the start of its
# process and the loading of its libraries ("work <ms>" from lumivex_bench,
# "rtime=<s>" from ffmpeg -benchmark), else the whole process.
measure_once() {
    local output
    output=$("$measure" "$scratch/result" "$@" 2>&1)
    read -r wall kb <"$scratch/result"
    work=$(awk '$1 == "work" { print $2 }
                match($0, /rtime=[0-9.]+/) { print 1000 * substr($0, RSTART + 6, RLENGTH - 6) }' <<<"$output")
    work=${work:-$wall}
}

# record <name>: keeps the best times and the highest peak of the runs.
declare -A best_work best_wall peak_kb
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
record() {
    best_work[$1]=$(min "${best_work[$1]:-}" "$work")
    best_wall[$1]=$(min "${best_wall[$1]:-}" "$wall")
    peak_kb[$1]=$(( ${peak_kb[$1]:-0} > kb ? ${peak_kb[$1]:-0} : kb ))
}

run() {
    local name=$1
    shift
    rm -f "$scratch/out"/*
    measure_once "$@"
    record "$name"
}

echo "Assembling them into one video, $runs runs of each contender..."
for ((i = 0; i < runs; ++i)); do
    run assembly "$bench" assemble "$scratch/pictures" "$scratch/out/" "$fps"
    run reencode "$bench" reencode "$scratch/pictures" "$scratch/out/reencode.avi" "$fps"
    run ffmpeg ffmpeg -hide_banner -nostats -benchmark -y -framerate "$fps" -pattern_type glob \
        -i "$scratch/pictures/IMG_*.jpg" -c:v copy "$scratch/out/copy.avi"
    run floor "$concat" "$scratch/pictures" "$scratch/out/floor"
    run assembly-small "$bench" assemble "$scratch/small" "$scratch/out/" "$fps"
    run baseline "$bench" baseline
done

row() {
    awk -v label="$1" -v work="${best_work[$2]}" -v wall="${best_wall[$2]}" -v kb="${peak_kb[$2]}" \
        -v frames="$count" -v ffmpeg="${best_work[ffmpeg]}" \
        'BEGIN { printf "%-46s %8.3f %8.1f %10.1f %8.1f %9.2fx\n", label, work / frames, work, wall,
                 kb / 1024, work / ffmpeg }'
}
echo
echo "Assembly of $count pictures, 640x480, $(du -sh "$scratch/pictures" | cut -f1), best of $runs runs"
printf "%-46s %8s %8s %10s %8s %10s\n" "" "ms/frame" "ms" "process ms" "peak MB" "vs ffmpeg"
row "this program: Timer::assembleVideo" assembly
row "decode and re-encode: imread + VideoWriter" reencode
row "ffmpeg -c:v copy" ffmpeg
row "disk floor: concatenate the files" floor
echo "(ms: the work alone, as it runs in a running program; for ffmpeg its -benchmark rtime."
echo " process ms: the whole process with its start; this program's start alone, which loads"
echo " its libraries: ${best_wall[baseline]} ms and $(( peak_kb[baseline] / 1024 )) MB.)"
echo
echo "Peak memory of this program's assembly: $small pictures $(( peak_kb[assembly-small] )) KB," \
    "$count pictures $(( peak_kb[assembly] )) KB"
echo "  (above the libraries: $(( peak_kb[assembly-small] - peak_kb[baseline] )) KB and" \
    "$(( peak_kb[assembly] - peak_kb[baseline] )) KB)"

echo
awk -v a="${best_work[assembly]}" -v f="${best_work[ffmpeg]}" \
    -v d="${best_work[floor]}" -v r="${best_work[reencode]}" -v m1="${peak_kb[assembly-small]}" \
    -v m2="${peak_kb[assembly]}" -v n1="$small" -v n2="$count" '
function verdict(ok) { return ok ? "met" : "MISSED" }
BEGIN {
    print "Targets:"
    printf "  %-50s %6.2fx  %s\n", "at most as long as ffmpeg copy", a / f, verdict(a <= f)
    printf "  %-50s %6.2fx  %s\n", "at most 2x the disk floor", a / d, verdict(a <= 2 * d)
    printf "  %-50s %6.1fx  %s\n", "at least 15x faster than decode and re-encode", r / a, verdict(r >= 15 * a)
    printf "  %-50s %+5.1f%%  %s\n", sprintf("peak memory for %d within 10%% of %d", n2, n1),
           100 * (m2 - m1) / m1, verdict(m2 <= 1.1 * m1)
}'

echo
echo "The work of one shot after the capture, mean of 50 shots:"
"$bench" shots 50

if [ "${LUMIVEX_BENCH_PERIODS:-1}" != 0 ]; then
    echo
    echo "One timelapse period with pictures in place and 10 new, best of $runs runs:"
    echo "timelapse.videos = all writes the whole video anew, latest grows it by the new pictures"
    printf "%-10s %10s %14s %14s %10s %14s %14s\n" "pictures" "all ms" "all written" "all read" \
        "latest ms" "latest written" "latest read"
    for in_place in 100 1000 10000; do
        periods=$scratch/periods-$in_place
        # Hard links to the pictures made above, so that 10000 take little room.
        "$bench" link "$scratch/pictures" "$periods" $((in_place + 10))
        read -r _ all_ms all_written all_read < <("$bench" period "$periods" "$scratch/out/" all 10 "$runs" | grep '^work')
        read -r _ latest_ms latest_written latest_read < <("$bench" period "$periods" "$scratch/out/" latest 10 "$runs" | grep '^work')
        awk -v n="$in_place" -v am="$all_ms" -v aw="$all_written" -v ar="$all_read" -v lm="$latest_ms" \
            -v lw="$latest_written" -v lr="$latest_read" \
            'BEGIN { printf "%-10s %10.1f %11.1f MB %11.1f MB %10.1f %11.1f MB %11.1f MB\n", n, am, aw / 1048576,
                     ar / 1048576, lm, lw / 1048576, lr / 1048576 }'
        rm -rf "$periods" "$scratch/out"/*
    done
    echo
    echo "A video grown by one picture a period, 10000 periods (latest extends its last segment while"
    echo "rewriting that segment's index costs at most an eighth of the new bytes):"
    read -r _ segs first bytes per_period ms < <("$bench" segments "${pictures[0]}" 10000 | grep '^segments')
    awk -v s="$segs" -v f="$first" -v b="$bytes" -v w="$per_period" -v m="$ms" -v p="$(stat -c %s "${pictures[0]}")" \
        'BEGIN { printf "  %d segments (of 2048), %d frames in the first RIFF, %.1f MB for %.1f MB of pictures, %.1f KB written and %.2f ms a period\n",
                 s, f, b / 1048576, 10002 * p / 1048576, w / 1024, m }'
fi
echo
echo "The motion watch, per frame, best of 5 passes of 500 frames (target: analysis under 1 ms at 640x480):"
"$bench" motion 500
echo
echo "The motion watch's comparison on test sequences (640x480 under sensor noise, 20 frames each):"
"$bench" compare
