#!/usr/bin/env bash
# Installs what is missing, builds, and starts lumivex with the given options.
set -euo pipefail
LUMIVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$LUMIVEX_ROOT/scripts/setup.sh"

lumivex_setup
lumivex_build "$LUMIVEX_ROOT/build" lumivex

# Without a camera and without a chosen source, show the program working on
# the built-in test pattern instead of failing on every shot.
source_set=no
[ -n "${LUMIVEX_CAMERA:-}" ] && source_set=yes
for arg in "$@"; do
    case "$arg" in -f*|--config-file*) source_set=yes ;; esac
done
ls "$LUMIVEX_ROOT"/build/lumivex.{properties,ini,xml} >/dev/null 2>&1 && source_set=yes
if [ "$source_set" = no ] && ! ls /dev/video* >/dev/null 2>&1; then
    echo "No camera device found; using the built-in test pattern (set LUMIVEX_CAMERA to choose a source)."
    export LUMIVEX_CAMERA=test
fi

exec "$LUMIVEX_ROOT/build/lumivex" "$@"
