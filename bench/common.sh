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

# lumivex_bench_scratch <name>: sets scratch, a fresh folder in the bench
# build, and pids, empty; at the script's end the programs whose pids it put
# in pids are stopped, the shell's pipe on descriptor 3 closed and scratch
# removed.
lumivex_bench_scratch() {
    scratch=$(mktemp -d "$build/$1.XXXXXX")
    pids=()
    trap lumivex_bench_cleanup EXIT
}
lumivex_bench_cleanup() {
    local pid
    for pid in "${pids[@]}"; do lumivex_bench_stop "$pid"; done
    exec 3>&- 2>/dev/null || true
    rm -rf "$scratch"
}

# lumivex_cpu_ns <pid>: CPU nanoseconds of the process's threads, from the
# scheduler: the 10 ms ticks of /proc/<pid>/stat are too coarse for a
# fraction of a millisecond a frame. "%.0f": mawk's "%d" stops at 2^31, a
# little over 2 s of CPU.
lumivex_cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f", s }'; }

# lumivex_free_port: a TCP port free on 127.0.0.1 now.
lumivex_free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# lumivex_bench_program <dir> <camera> [setting lines...]: runs the program
# in dir with the camera and the settings, its web interface on a free port
# and its shell on a pipe held open on descriptor 3 until the script closes
# it; sets port and server (its pid) and waits until it serves.
lumivex_bench_program() {
    local dir=$1 camera=$2
    shift 2
    port=$(lumivex_free_port)
    { printf 'http.port = %s\n' "$port"; [ "$#" -eq 0 ] || printf '%s\n' "$@"; } >"$dir/bench.properties"
    mkfifo "$dir/input"
    exec 3<>"$dir/input"
    (cd "$dir" && LUMIVEX_CAMERA="$camera" exec "$build/lumivex" -f bench.properties \
        <"$dir/input" >/dev/null 2>"$dir/lumivex.log") &
    server=$!
    for _ in $(seq 100); do grep -q "Web interface on" "$dir/lumivex.log" 2>/dev/null && break; sleep 0.1; done
}
