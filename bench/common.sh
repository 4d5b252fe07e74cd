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
