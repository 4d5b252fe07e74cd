#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a scratch root and runs the
# unpacked program.
# Usage: PackageTest.sh <build dir> [emulator command...]
set -euo pipefail
build=$1
shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log"; exit 1; }
debs=("$scratch"/out/lumivex_*.deb)
[ -f "${debs[0]}" ] || { echo "no package built"; exit 1; }
info=$(dpkg-deb --info "${debs[0]}")
grep -q "Depends: libpocofoundation80" <<<"$info" || { echo "no dependencies: $info"; exit 1; }
dpkg -x "${debs[0]}" "$scratch/root"

for file in usr/bin/lumivex lib/systemd/system/lumivex.service etc/lumivex/lumivex.properties \
    usr/share/doc/lumivex/README.md; do
    [ -e "$scratch/root/$file" ] || { echo "missing from the package: $file"; exit 1; }
done
conffiles=$(dpkg-deb --ctrl-tarfile "${debs[0]}" | tar -xO ./conffiles)
grep -qx /etc/lumivex/lumivex.properties <<<"$conffiles" || { echo "configuration is not a conffile"; exit 1; }

version=$("$@" "$scratch/root/usr/bin/lumivex" --version)
[ "$version" = "Lumivex v0.1-dev" ] || { echo "unexpected version output: $version"; exit 1; }
echo "package ${debs[0]##*/} installs and runs"
