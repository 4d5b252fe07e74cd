# Sourced by the benchmark scripts: the project's set-up, and one Release
# build of the programs they measure in build-bench/.
. "$LUMIVEX_ROOT/scripts/setup.sh"
build=$LUMIVEX_ROOT/build-bench

# lumivex_bench_build <targets...>
lumivex_bench_build() {
    cmake -S "$LUMIVEX_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DLUMIVEX_BENCHMARKS=ON >/dev/null
    cmake --build "$build" -j 2 --target "$@" >/dev/null
}

# lumivex_bench_stop <pid>: ends a program the script started and waits for it;
# nothing for an empty pid or one already gone.
lumivex_bench_stop() {
    [ -n "$1" ] || return 0
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
