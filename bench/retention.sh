#!/usr/bin/env bash
# Benchmark of retention's sweeps against the number of files on the card:
# a cold sweep, unchanged sweeps, one after a new event, and the sweeps that
# clear the backlog of a lowered limit (at most 2000 removals each).
#   ./bench/retention.sh [files...]     default 10000 100000 300000
# Builds in build-bench/ (Release). Plants its files in a scratch folder of
# build-bench/ and removes them. Asserts nothing.
set -euo pipefail
LUMIVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$LUMIVEX_ROOT/bench/common.sh"

lumivex_setup
lumivex_bench_build bench_retention
for files in "${@:-10000 100000 300000}"; do
    for count in $files; do
        scratch=$(mktemp -d "$build/retention.XXXXXX")
        "$build/bench/bench_retention" "$scratch" "$count"
        rm -rf "$scratch"
    done
done
