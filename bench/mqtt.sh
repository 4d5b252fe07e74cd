#!/usr/bin/env bash
# Benchmark of the MQTT client: the time from a motion event's first moving
# frame to the motion "ON" message on the broker, and the messages a minute
# while the camera sees a still scene with the motion watch on (none but the
# broker's keep-alives, which are not messages, are expected).
#   ./bench/mqtt.sh [idle seconds] [events]     default 60 and 10
# Starts its own mosquitto on a free 127.0.0.1 port. Asserts nothing.
set -euo pipefail
LUMIVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$LUMIVEX_ROOT/bench/common.sh"

idle=${1:-60}
events=${2:-10}
lumivex_setup mosquitto
lumivex_bench_build lumivex bench_mqtt

scratch=$(mktemp -d "$build/mqtt.XXXXXX")
broker=""
cleanup() {
    lumivex_bench_stop "$broker"
    rm -rf "$scratch"
}
trap cleanup EXIT

port=$(lumivex_free_port)
cat >"$scratch/mosquitto.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous true
persistence false
user $(id -un)
CONF
/usr/sbin/mosquitto -c "$scratch/mosquitto.conf" 2>"$scratch/broker.log" &
broker=$!
sleep 0.5
cd "$scratch"
"$build/bench/bench_mqtt" "$build/lumivex" "$port" "$idle" "$events" || true
echo "The program's log:"; sed "s/^/  /" lumivex.log
