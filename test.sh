#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite with CTest.
#   ./test.sh                      native build in build/
#   ./test.sh --sanitize=address   AddressSanitizer + UBSan build in build-asan/
#   ./test.sh --sanitize=thread    ThreadSanitizer build in build-tsan/
#   ./test.sh --armhf              cross build for armhf, tests run under qemu
#   ./test.sh --fuzz [seconds]     every fuzz target for seconds (default 60), in build-fuzz/
set -euo pipefail
LUMIVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$LUMIVEX_ROOT/scripts/setup.sh"

sanitize=""
case "${1:-}" in
    "") ;;
    --sanitize=address|--sanitize=thread) sanitize=${1#--sanitize=} ;;
    --armhf) exec "$LUMIVEX_ROOT/scripts/test-armhf.sh" ;;
    --fuzz) shift; exec "$LUMIVEX_ROOT/scripts/fuzz.sh" "$@" ;;
    *) echo "usage: $0 [--sanitize=address|--sanitize=thread|--armhf|--fuzz [seconds]]" >&2; exit 2 ;;
esac

# chromium and its driver for the test of the web page in a real browser; a
# broker for the MQTT tests, which start their own on a free port; rclone for
# the uploads, copied to a WebDAV server that the tests start with it
lumivex_setup gstreamer1.0-plugins-good ffmpeg chromium chromium-driver mosquitto mosquitto-clients rclone

case "$sanitize" in
    "") dir=build ;;
    address) dir=build-asan ;;
    thread) dir=build-tsan ;;
esac
lumivex_build "$LUMIVEX_ROOT/$dir" all -DBUILD_TESTING=ON -DLUMIVEX_WERROR=ON -DLUMIVEX_SANITIZE="$sanitize"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The libraries are not instrumented: their memory accesses, seen only through
# the interceptors (a camera's frames copied by GStreamer or OpenCV), would be
# reported as races, and matching each report against the suppressions takes
# longer as they pile up, until a camera read for minutes takes minutes.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$LUMIVEX_ROOT/tests/tsan.supp}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$LUMIVEX_ROOT/tests/lsan.supp}
cd "$LUMIVEX_ROOT/$dir"
ctest --output-on-failure -j 2 --timeout 600
