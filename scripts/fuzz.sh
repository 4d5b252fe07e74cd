#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build-fuzz/ and runs
# each for a bounded time, two at a time. Fails on any crash, leak, sanitizer
# report, out-of-memory or input that takes more than a second, printing the
# fuzzer's report and the input that caused it.
#   scripts/fuzz.sh [seconds per target, default 60] [target...]
set -euo pipefail
LUMIVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$LUMIVEX_ROOT/scripts/setup.sh"

seconds=${1:-60}
shift || true
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: $0 [seconds per target] [target...]" >&2
    exit 2
fi

lumivex_setup clang-14 libfuzzer-14-dev
dir=$LUMIVEX_ROOT/build-fuzz
lumivex_build "$dir" fuzzers -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DLUMIVEX_FUZZ=ON -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for seeds in "$LUMIVEX_ROOT"/fuzz/corpus/*/; do
        targets+=("$(basename "$seeds")")
    done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$LUMIVEX_ROOT/tests/lsan.supp}

# run_target <name>: one fuzzing run. New inputs go to build-fuzz/corpus/,
# which later runs start from; the committed seeds are only read.
run_target() {
    local name=$1
    local corpus=$dir/corpus/$name artifacts=$dir/artifacts/$name
    local dict=() options=()
    rm -rf "$artifacts"
    mkdir -p "$corpus" "$artifacts"
    [ -f "$LUMIVEX_ROOT/fuzz/$name.dict" ] && dict=(-dict="$LUMIVEX_ROOT/fuzz/$name.dict")
    # A target's own libFuzzer flags, one a line, in fuzz/<name>.options.
    [ -f "$LUMIVEX_ROOT/fuzz/$name.options" ] &&
        mapfile -t options < <(grep -v -e '^#' -e '^$' "$LUMIVEX_ROOT/fuzz/$name.options")
    # Each target starts in a directory of its own, where whatever it writes
    # by mistake stays.
    mkdir -p "$dir/work/$name"
    cd "$dir/work/$name"
    "$dir/fuzz/${name}_fuzzer" "${dict[@]}" "${options[@]}" -max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "$LUMIVEX_ROOT/fuzz/corpus/$name" \
        >"$dir/logs/$name.log" 2>&1
}

# report <name> <status>: one summary line, and on failure the fuzzer's
# report and each input it saved, as a file and in base64.
report() {
    local name=$1 status=$2 log=$dir/logs/$name.log
    local runs cov ft
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    cov=$(grep -o ' cov: [0-9]*' "$log" | tail -n 1 | tr -dc 0-9)
    ft=$(grep -o ' ft: [0-9]*' "$log" | tail -n 1 | tr -dc 0-9)
    if [ "$status" -eq 0 ]; then
        printf '%-10s passed: %s runs, cov %s, ft %s\n' "$name" "${runs:-?}" "${cov:-?}" "${ft:-?}"
        return 0
    fi
    printf '%-10s FAILED with status %s; the fuzzer said:\n' "$name" "$status"
    tail -n 60 "$log"
    local input
    for input in "$dir/artifacts/$name"/*; do
        [ -f "$input" ] || continue
        echo "Reproducer $input ($(stat -c %s "$input") bytes), run it with:"
        echo "  $dir/fuzz/${name}_fuzzer $input"
        echo "base64:"
        base64 "$input" | head -c 20000
        echo
    done
}

mkdir -p "$dir/logs"
for name in "${targets[@]}"; do
    if [ ! -x "$dir/fuzz/${name}_fuzzer" ]; then
        echo "No fuzz target $name" >&2
        exit 2
    fi
    rm -f "$dir/logs/$name.status"
done
echo "Fuzzing ${targets[*]} for $seconds s each, two at a time..."
# Two lanes, each running every other target in turn; every run leaves its
# exit status beside its log.
lane() {
    local i status
    for ((i = $1; i < ${#targets[@]}; i += 2)); do
        status=0
        (run_target "${targets[$i]}") || status=$?
        echo "$status" >"$dir/logs/${targets[$i]}.status"
    done
}
lane 0 &
lane 1 &
wait

failed=0
for name in "${targets[@]}"; do
    status=$(cat "$dir/logs/$name.status" 2>/dev/null || echo 1)
    report "$name" "$status"
    [ "$status" -eq 0 ] || failed=1
done
exit $failed
