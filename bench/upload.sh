#!/usr/bin/env bash
# Benchmark of the copies off the board: the time the program takes to copy
# a queue of files to an rclone remote, against `rclone copy` of the same
# files run by hand to the same remote (rclone's defaults: 4 transfers at
# once). The remote is rclone's own WebDAV server on a free 127.0.0.1 port,
# serving a folder on this machine; the program's queue is planted in its
# journal, as a restart after an outage finds it.
#   ./bench/upload.sh [files] [KiB each]     default 40 and 2048
# Asserts nothing.
set -euo pipefail
LUMIVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$LUMIVEX_ROOT/bench/common.sh"

files=${1:-40}
kib=${2:-2048}
lumivex_setup rclone
lumivex_bench_build lumivex

scratch=$(mktemp -d "$build/upload.XXXXXX")
server=""
program=""
cleanup() {
    exec 3>&- 2>/dev/null || true
    lumivex_bench_stop "$program"
    lumivex_bench_stop "$server"
    rm -rf "$scratch"
}
trap cleanup EXIT

port=$(lumivex_free_port)
mkdir -p "$scratch/served" "$scratch/work/motion"
printf '[cam]\ntype = webdav\nurl = http://127.0.0.1:%s/\nvendor = other\n' "$port" >"$scratch/rclone.conf"
rclone serve webdav --config /dev/null --addr "127.0.0.1:$port" "$scratch/served" 2>"$scratch/server.log" &
server=$!
for _ in $(seq 100); do
    rclone --config "$scratch/rclone.conf" lsd cam: >/dev/null 2>&1 && break
    sleep 0.1
done

for i in $(seq -w "$files"); do
    head -c "$((kib * 1024))" /dev/urandom >"$scratch/work/motion/IMG_$i.jpg"
done
echo "$files files of $kib KiB, $((files * kib / 1024)) MiB"

# By hand.
started=$(date +%s.%N)
rclone --config "$scratch/rclone.conf" copy "$scratch/work/motion" cam:by-hand
ended=$(date +%s.%N)
by_hand=$(python3 -c "print(round($ended - $started, 2))")
echo "rclone copy by hand:   $by_hand s"

# The program, its journal holding every file.
n=0
for f in "$scratch"/work/motion/IMG_*.jpg; do
    n=$((n + 1))
    echo "+ $n event motion/$(basename "$f")"
done >"$scratch/work/.upload-journal"
cat >"$scratch/work/lumivex.properties" <<CONF
upload.remote = cam:program
upload.config = $scratch/rclone.conf
CONF
cd "$scratch/work"
started=$(date +%s.%N)
# Its shell reads a pipe that this script holds open; the log is its error
# output.
mkfifo "$scratch/input"
"$build/lumivex" -c -f lumivex.properties <"$scratch/input" >/dev/null 2>"$scratch/lumivex.log" &
program=$!
exec 3>"$scratch/input"
deadline=$((SECONDS + 600))
# The copies start once the program has read its journal and says so.
until grep -q 'queued from the journal' "$scratch/lumivex.log"; do
    [ "$SECONDS" -lt "$deadline" ] || break
    sleep 0.01
done
queued=$(date +%s.%N)
until [ "$(grep -c 'Uploaded ' "$scratch/lumivex.log" || true)" -ge "$files" ]; do
    if [ "$SECONDS" -ge "$deadline" ]; then
        echo "the program did not copy every file in 600 s:" >&2
        cat "$scratch/lumivex.log" >&2
        exit 1
    fi
    sleep 0.05
done
ended=$(date +%s.%N)
program_time=$(python3 -c "print(round($ended - $started, 2))")
copy_time=$(python3 -c "print(round($ended - $queued, 2))")
echo "the program's queue:   $program_time s (start-up included)"
echo "  from its journal read: $copy_time s"
echo "ratio: $(python3 -c "print(round($program_time / $by_hand, 2))") with start-up," \
    "$(python3 -c "print(round($copy_time / $by_hand, 2))") from the journal read"
cmp -s <(cd "$scratch/work/motion" && cat -- *) <(cd "$scratch/served/program/motion" && cat -- *) &&
    echo "copies identical" || echo "COPIES DIFFER"
