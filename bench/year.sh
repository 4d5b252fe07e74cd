#!/usr/bin/env bash
# A year in fast-forward on a small card: retention and loop recording of the
# real program on a real filesystem holding a year of planted history, while
# a motion watch and a timelapse run live.
#   sudo ./bench/year.sh [files...]     default 10000 100000 300000
# For each number of files: an ext4 image (1 KB blocks, small files in their
# inodes) sized to the history, loop-mounted; a year of motion events,
# monthly timelapse folders (pictures and a `latest` video holding them byte
# for byte) and shots planted on it (bench_year_plant); a ballast file that
# leaves only a few MB above storage.min-free. Then the program (Release, in
# build-bench/) with the worked example's limits of the README and
# storage.sweep-seconds = 1, a motion watch on a camera that shows a ball
# crossing a still scene every 7 s, and a timelapse of a picture a second
# with a `latest` video. Once retention has cleared its backlog the ballast
# fills the card again (the year goes on), and the program runs on for
# YEAR_LIVE seconds (default 90). Prints what it found; asserts nothing.
# Needs root (mount); YEAR_MAX (default 300) bounds the backlog's seconds.
set -euo pipefail
LUMIVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$LUMIVEX_ROOT/bench/common.sh"

if [ "$(id -u)" -ne 0 ]; then
    echo "bench/year.sh mounts a filesystem image: run it as root" >&2
    exit 1
fi
live=${YEAR_LIVE:-90}
max=${YEAR_MAX:-300}
headroom_mb=6 # above storage.min-free (4 MB): loop recording keeps 4 MB more
lumivex_setup e2fsprogs ffmpeg
lumivex_bench_build lumivex bench_year_plant

scratch=""
card=""
camera=""
program=""
sampler=""
cleanup() {
    lumivex_bench_stop "$program"
    lumivex_bench_stop "$sampler"
    lumivex_bench_stop "$camera"
    program="" sampler="" camera=""
    if [ -n "$card" ] && mountpoint -q "$card"; then
        umount "$card" || umount -l "$card"
    fi
    [ -z "$scratch" ] || rm -rf "$scratch"
    scratch="" card=""
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_bytes() {
    local blocks size
    read -r blocks size < <(stat -f -c '%a %S' "$card")
    echo $((blocks * size))
}

# fill <bytes above storage.min-free>: grows the ballast until the card has
# that much left above it.
fill() {
    local free target
    free=$(free_bytes)
    target=$((min_free + $1))
    if [ "$free" -gt "$target" ]; then
        fallocate -l "$(($(stat -c %s "$card/ballast") + free - target))" "$card/ballast"
    fi
}

run() {
    local files=$1
    scratch=$(mktemp -d "$build/year.XXXXXX")
    card=$scratch/card
    mkdir "$card" "$scratch/frames"
    local image_mb=$((files * 19 / 10000 + 48))
    truncate -s "${image_mb}M" "$scratch/card.img"
    mkfs.ext4 -q -F -b 1024 -I 256 -O inline_data -m 0 -N $((files * 11 / 10 + 20000)) "$scratch/card.img"
    mount -o loop "$scratch/card.img" "$card"

    local started planted
    started=$(date +%s.%N)
    planted=$("$build/bench/bench_year_plant" history "$card" "$files")
    sync -f "$card"
    local plant_s
    plant_s=$(python3 -c "print(round($(date +%s.%N) - $started, 1))")
    local folders_bytes
    folders_bytes=$(du -sb "$card/timelapses" | cut -f1)
    min_free=$((4 * 1024 * 1024))
    : >"$card/ballast"
    fill $((headroom_mb * 1024 * 1024))
    echo
    echo "== $files files on a ${image_mb} MB card: $planted (events pictures shots bytes), planted in $plant_s s"

    "$build/bench/bench_year_plant" frames "$scratch/frames"
    local port
    port=$(lumivex_free_port)
    python3 "$LUMIVEX_ROOT/bench/mjpeg-source.py" "$port" 10 "$scratch/frames" &
    camera=$!
    for _ in $(seq 100); do
        python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && break
        sleep 0.1
    done

    cat >"$scratch/lumivex.properties" <<CONF
storage.min-free = $min_free
storage.sweep-seconds = 1
timelapse.path = timelapses
timelapse.videos = latest
timelapse.keep-pictures-days = 3
timelapse.keep-days = 365
timelapse.keep-size = $((folders_bytes * 3 / 4))
motion.path = motion
motion.gap = 1
motion.pre = 0.4
motion.post = 0.4
motion.keep-days = 60
motion.keep-size = 25%
picture.keep-days = 90
CONF
    local log=$scratch/lumivex.log
    (cd "$card" && exec env LUMIVEX_CAMERA="http://127.0.0.1:$port/stream.mjpg" \
        "$build/lumivex" -c -m -f "$scratch/lumivex.properties" -t 0,1000,30000,10 </dev/null >/dev/null 2>"$log") &
    program=$!
    local t0=$SECONDS since
    since=$(date +%s)
    # Free space every 2 s, by the seconds of the run.
    (while :; do echo "$((SECONDS - t0)) $(free_bytes)"; sleep 2; done >"$scratch/free") &
    sampler=$!

    # The backlog: until a sweep ends without one, or YEAR_MAX.
    until grep -q 'Retention sweep: .* ms$' "$log" 2>/dev/null || [ $((SECONDS - t0)) -ge "$max" ] ||
        ! kill -0 "$program" 2>/dev/null; do
        sleep 1
    done
    local cleared=$((SECONDS - t0))
    # The year goes on: the card is full again, and the program runs on.
    fill $((headroom_mb * 1024 * 1024))
    local end=$((SECONDS + live))
    while [ "$SECONDS" -lt "$end" ] && kill -0 "$program" 2>/dev/null; do sleep 1; done
    local io
    io=$(grep -E '^(write_bytes|wchar)' "/proc/$program/io" 2>/dev/null | tr '\n' ' ' || true)
    kill "$program" 2>/dev/null || true
    wait "$program" 2>/dev/null || true
    program=""
    lumivex_bench_stop "$sampler"
    sampler=""

    python3 - "$card" "$log" "$scratch/free" "$cleared" "$((SECONDS - t0))" "$min_free" "$io" "$since" <<'PY'
import os, re, subprocess, sys
card, log, free_file, cleared, ran, min_free, io, since = sys.argv[1:]
text = open(log, errors="replace").read()
lines = text.splitlines()
units = {"B": 1, "KB": 1024, "MB": 1024**2, "GB": 1024**3, "TB": 1024**4}
def size(s):
    n, u = s.split()
    return float(n) * units[u]
def mb(b):
    return "%.1f MB" % (b / 1024**2)

sweeps = [re.search(r"Retention sweep: (\d+) items? removed, ([\d.]+ [KMGT]?B) freed in (\d+) ms(;.*)?$", l)
          for l in lines if "Retention sweep: " in l]
sweeps = [m for m in sweeps if m]
backlog = [m for m in sweeps if m.group(4)]
print("sweeps logged (those that removed something): %d, of them with a backlog left: %d; backlog cleared after %s s"
      % (len(sweeps), len(backlog), cleared))
if sweeps:
    first = sweeps[0]
    print("  first (cold) sweep: %s ms, %s items, %s" % (first.group(3), first.group(1), first.group(2)))
    rest = sweeps[1:]
    each = ["%s/%s/%sms" % (m.group(1), m.group(2).replace(" ", ""), m.group(3)) for m in sweeps]
    print("  each (items/freed/time): " + " ".join(each if len(each) <= 10 else each[:6] + ["..."] + each[-3:]))
    for name, group in (("backlog sweeps after it", [m for m in rest if m.group(4)]),
                        ("later sweeps", [m for m in rest if not m.group(4)])):
        if group:
            ms = sorted(int(m.group(3)) for m in group)
            items = sum(int(m.group(1)) for m in group)
            print("  %s: %d, ms median %d, max %d; %d items, %s" % (name, len(group), ms[len(ms) // 2], ms[-1], items,
                  mb(sum(size(m.group(2)) for m in group))))
kinds = [("Retention removed motion event ", "motion events by age or size"),
         ("Retention removed timelapse picture ", "timelapse pictures held by a video"),
         ("Retention removed timelapse folder ", "timelapse folders"),
         ("Retention removed shot ", "shots"),
         ("Loop recording removed motion event ", "motion events by loop recording")]
for prefix, name in kinds:
    found = [re.search(r"\(([\d.]+ [KMGT]?B) freed\)", l) for l in lines if prefix in l]
    print("  removed: %-36s %7d, %s" % (name, len(found), mb(sum(size(m.group(1)) for m in found if m))))
refused = sum(l.count("Not enough free space") for l in lines)
closed = sum("Motion clip closed at" in l for l in lines)
unsaved = [l for l in lines if "not saved for lack of space" in l]
print("storage guard: %d lines 'Not enough free space', %d clips closed early, %d lines of unsaved timelapse media"
      % (refused, closed, len(unsaved)))
for l in unsaved[:3]:
    print("  " + l[-110:])

def frames(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                          "stream=nb_read_packets", "-of", "csv=p=0", path], capture_output=True, text=True)
    try:
        return int(out.stdout.strip())
    except ValueError:
        return -1

events = [re.search(r"Motion event ended: .*?, (\S+\.jpg), (\S+ - \S+\.avi) \((\d+) frames\)", l)
          for l in lines if "Motion event ended: " in l]
whole = [m for m in events if m and os.path.isfile(os.path.join(card, m.group(1)))
         and frames(os.path.join(card, m.group(2))) == int(m.group(3))]
# Those gone since went whole, by loop recording, once no older event was left.
looped = [m for m in events if m and m not in whole and any(
    "Loop recording removed motion event " + m.group(2) + ", " + m.group(1) in l for l in lines)]
print("live motion events: %d ended; at the end %d on the card whole (picture, and clip of the frames logged), "
      "%d removed whole later by loop recording, %d otherwise" % (len(events), len(whole), len(looped),
                                                                  len(events) - len(whole) - len(looped)))
for m in [m for m in events if m not in whole and m not in looped][:3]:
    print("  " + (m.group(0) if m else "(unreadable line)")[-140:])

top = os.path.join(card, "timelapses")
pics = sorted(n for n in os.listdir(os.path.join(top, ".pictures")) if n.endswith(".jpg")) \
    if os.path.isdir(os.path.join(top, ".pictures")) else []
videos = [n for n in os.listdir(top) if n.endswith(".avi")]
if pics:
    from datetime import datetime
    t = lambda n: datetime.strptime(n[4:19], "%Y%m%dT%H%M%S")
    expected = int((t(pics[-1]) - t(pics[0])).total_seconds()) + 1
    print("live timelapse: %d pictures of %d seconds from its first to its last; %s"
          % (len(pics), expected, ", ".join("%s: %d frames" % (v, frames(os.path.join(top, v))) for v in videos)))
else:
    print("live timelapse: no picture")

samples = [tuple(map(int, l.split())) for l in open(free_file) if len(l.split()) == 2]
if samples:
    low = min(samples, key=lambda s: s[1])
    marks = samples[::max(1, len(samples) // 8)] + [samples[-1]]
    print("free above storage.min-free (s: MB): " + "  ".join("%d: %.1f" % (s, (b - int(min_free)) / 1024**2)
                                                               for s, b in marks)
          + "; lowest %.2f MB at %d s" % ((low[1] - int(min_free)) / 1024**2, low[0]))

# Media the program wrote on the card: what it holds now of this run, and
# what loop recording took of it (none of the planted events is that new).
live_bytes = 0
for root, dirs, files in os.walk(card):
    for n in files:
        p = os.path.join(root, n)
        st = os.lstat(p)
        if n != "ballast" and st.st_mtime >= int(since):
            live_bytes += st.st_size
from datetime import datetime, timezone
for l in lines:
    m = re.search(r"Loop recording removed motion event motion/(\d{8}T\d{6}) - .*\(([\d.]+ [KMGT]?B) freed\)", l)
    if m and datetime.strptime(m.group(1), "%Y%m%dT%H%M%S").replace(tzinfo=timezone.utc).timestamp() >= int(since):
        live_bytes += size(m.group(2))
io = dict(zip(io.split()[0::2], io.split()[1::2]))
if "write_bytes:" in io:
    written = int(io["write_bytes:"])
    print("bytes written: the program %s (its log %s), the live media (on the card, or removed by loop recording) %s; the rest, %s, is "
          "rewritten video indexes and temporaries: retention writes nothing but unlinks"
          % (mb(written), mb(os.path.getsize(log)), mb(live_bytes), mb(written - live_bytes - os.path.getsize(log))))
errors = [l for l in lines if "rror" in l or "could not" in l]
print("error lines: %d" % len(errors))
for l in errors[:3]:
    print("  " + l[-140:])
PY
    cp "$log" "$build/year-$files.log"
    cleanup
}

for files in "${@:-10000 100000 300000}"; do
    for count in $files; do
        run "$count"
    done
done
