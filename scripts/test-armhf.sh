#!/usr/bin/env bash
# ./test.sh --armhf: cross-builds lumivex and its tests for Debian 12 armhf
# (32-bit ARM, EABI5, hard-float) and runs the whole CTest suite under qemu
# user-mode emulation.
#
# Installs what is missing on the host (cross compiler, qemu-user-static,
# mmdebstrap), extracts an armhf sysroot into .armhf/sysroot (again only when
# its package list changes), builds in build-armhf/ with
# cmake/toolchain-armhf.cmake, checks that every binary it built is an ARM
# EABI5 hard-float one, and runs ctest.
#
# Environment:
#   LUMIVEX_ARMHF_SOURCES  apt sources file(s) for the sysroot, space separated
#                          (default: the host's own Debian sources)
set -euo pipefail
LUMIVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$LUMIVEX_ROOT/scripts/setup.sh"

# The armhf packages of the sysroot, with their dependencies: what the build
# links against and what the tests need at run time. Add a package here when
# the native build gains one; the sysroot is made anew on the next run.
ARMHF_PACKAGES=(
    libc6-dev libstdc++-12-dev
    libpoco-dev
    libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev libopencv-videoio-dev
    libavformat-dev libavcodec-dev libavutil-dev libswscale-dev
    libjpeg62-turbo-dev
    libmosquitto-dev
    libgtest-dev
    gstreamer1.0-plugins-base # videotestsrc, videoconvert and appsink for the test camera
)
ARMHF_SUITE=bookworm
# Raise when the way the sysroot is made or fixed changes.
SYSROOT_FORMAT=1

ARMHF_DIR=$LUMIVEX_ROOT/.armhf
SYSROOT=$ARMHF_DIR/sysroot
STAMP=$ARMHF_DIR/sysroot.stamp
BUILD=$LUMIVEX_ROOT/build-armhf
TRIPLET=arm-linux-gnueabihf

log() { echo "armhf: $*"; }

# The host's apt sources for Debian, handed to mmdebstrap as they are.
armhf_sources() {
    if [ -n "${LUMIVEX_ARMHF_SOURCES:-}" ]; then
        # shellcheck disable=SC2086 # a list of paths, split on spaces
        printf '%s\n' $LUMIVEX_ARMHF_SOURCES
        return
    fi
    local file found=no
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/debian.sources; do
        if [ -f "$file" ] && grep -q '^[[:space:]]*[^#[:space:]]' "$file"; then
            printf '%s\n' "$file"
            found=yes
        fi
    done
    if [ "$found" = no ]; then
        echo "armhf: no Debian apt sources found on this machine; set LUMIVEX_ARMHF_SOURCES" >&2
        return 1
    fi
}

# Absolute symbolic links point into the host once the tree is not /: make
# them relative to where they are, inside the sysroot.
relativize_symlinks() {
    local root=$1 link target
    while IFS= read -r -d '' link; do
        target=$(readlink "$link")
        ln -sfn "$(realpath -m -s --relative-to="$(dirname "$link")" "$root$target")" "$link"
    done < <(find "$root" -type l -lname '/*' -print0)
}

# update-alternatives never ran in the extracted tree: give the libraries
# that are only reached through alternatives (BLAS and LAPACK, which
# libopencv_core needs) their usual names in the library directory.
link_alternatives() {
    local libdir=$1/usr/lib/$TRIPLET lib
    for lib in "$libdir"/blas/lib*.so.* "$libdir"/lapack/lib*.so.*; do
        [ -e "$lib" ] || continue
        [ -e "$libdir/${lib##*/}" ] || ln -s "$(basename "$(dirname "$lib")")/${lib##*/}" "$libdir/${lib##*/}"
    done
}

stamp_text() {
    echo "format $SYSROOT_FORMAT"
    echo "suite $ARMHF_SUITE"
    printf '%s\n' "${ARMHF_PACKAGES[@]}"
}

make_sysroot() {
    if [ -d "$SYSROOT" ] && [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$(stamp_text)" ]; then
        log "sysroot up to date ($SYSROOT)"
        return
    fi
    local sources includes new=$ARMHF_DIR/sysroot.new
    mapfile -t sources < <(armhf_sources)
    [ "${#sources[@]}" -gt 0 ] || return 1
    includes=$(IFS=,; echo "${ARMHF_PACKAGES[*]}")
    log "making the sysroot from ${sources[*]} (a minute or so)"
    mkdir -p "$ARMHF_DIR"
    rm -rf "$new" "$SYSROOT" "$STAMP" "$BUILD"
    if ! mmdebstrap --variant=extract --arch=armhf --include="$includes" \
        "$ARMHF_SUITE" "$new" "${sources[@]}" </dev/null >"$ARMHF_DIR/mmdebstrap.log" 2>&1; then
        cat "$ARMHF_DIR/mmdebstrap.log" >&2
        echo "armhf: mmdebstrap failed" >&2
        return 1
    fi
    # qemu -L looks up every absolute path in the sysroot first: the emulated
    # programs must see the host's device nodes and temporary files.
    rm -rf "${new:?}/dev" "${new:?}/tmp"
    relativize_symlinks "$new"
    link_alternatives "$new"
    mv "$new" "$SYSROOT"
    stamp_text >"$STAMP"
    log "sysroot ready: $(du -sh "$SYSROOT" | cut -f1)"
}

# Fails unless every ELF file (program, library, object) and every static
# library under the build directory is 32-bit ARM EABI5 with the hard-float
# calling convention (Tag_ABI_VFP_args); linked programs and shared libraries
# must also carry the hard-float ABI flag, which only the linker sets.
check_binaries() {
    local file magic header attributes members linked bad=0 count=0
    while IFS= read -r -d '' file; do
        magic=$(head -c 8 "$file" | tr -d '\0')
        case "$magic" in
            $'\177ELF'*|'!<arch>'*) ;;
            *) continue ;;
        esac
        count=$((count + 1))
        header=$($TRIPLET-readelf -h "$file" 2>/dev/null || true)
        attributes=$($TRIPLET-readelf -A "$file" 2>/dev/null || true)
        members=$(grep -c '^ *Machine:' <<<"$header" || true)
        linked=$(grep -cE '^ *Type: *(EXEC|DYN)' <<<"$header" || true)
        if [ "$members" -eq 0 ] ||
            [ "$(grep -c '^ *Class: *ELF32$' <<<"$header" || true)" -ne "$members" ] ||
            [ "$(grep -c '^ *Machine: *ARM$' <<<"$header" || true)" -ne "$members" ] ||
            [ "$(grep -c '^ *Flags:.*Version5 EABI' <<<"$header" || true)" -ne "$members" ] ||
            [ "$(grep -c '^ *Flags:.*Version5 EABI, hard-float ABI' <<<"$header" || true)" -lt "$linked" ] ||
            [ "$(grep -c 'Tag_ABI_VFP_args: VFP registers' <<<"$attributes" || true)" -ne "$members" ]; then
            echo "armhf: not an ARM EABI5 hard-float binary: $file" >&2
            bad=1
        fi
    done < <(find "$BUILD" -type f -print0)
    if [ ! -x "$BUILD/lumivex" ]; then
        echo "armhf: $BUILD/lumivex was not built" >&2
        return 1
    fi
    [ "$bad" -eq 0 ] || return 1
    log "$count binaries checked, all ARM EABI5 hard-float; lumivex:"
    $TRIPLET-readelf -hA "$BUILD/lumivex" | grep -E '^ *(Class|Machine|Flags):|Tag_ABI_VFP_args'
}

lumivex_setup g++-arm-linux-gnueabihf qemu-user-static mmdebstrap mosquitto mosquitto-clients rclone
make_sysroot
lumivex_build "$BUILD" all -DCMAKE_TOOLCHAIN_FILE="$LUMIVEX_ROOT/cmake/toolchain-armhf.cmake" \
    -DBUILD_TESTING=ON -DLUMIVEX_WERROR=ON
check_binaries

cd "$BUILD"
ctest --output-on-failure -j 2 --timeout 600
