# Sourced by run.sh and test.sh: makes sure the Debian packages the build
# needs are installed, installing them when running as root.
# Usage: lumivex_setup [extra packages...]

LUMIVEX_PACKAGES=(
    cmake g++ make pkg-config ccache
    libpoco-dev
    libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev libopencv-videoio-dev
    libavformat-dev libavcodec-dev libavutil-dev libswscale-dev
    libjpeg62-turbo-dev
    libmosquitto-dev
    gstreamer1.0-plugins-base
    libgtest-dev
)

lumivex_missing_packages() {
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
            printf '%s\n' "$pkg"
        fi
    done
}

lumivex_setup() {
    local missing
    missing=$(lumivex_missing_packages "${LUMIVEX_PACKAGES[@]}" "$@")
    [ -z "$missing" ] && return 0
    # shellcheck disable=SC2086
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing missing packages:" $missing
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq || return 1
        apt-get install -y -qq --no-install-recommends $missing </dev/null || return 1
    else
        echo "Missing packages. Install them with:" >&2
        echo "  sudo apt-get install" $missing >&2
        return 1
    fi
}

# lumivex_build <build dir> <target> [cmake args...]: configures and builds
# the target (all for everything), showing the compiler's output only when
# the build fails.
lumivex_build() {
    local dir=$1 target=$2
    shift 2
    local launcher=() started=$SECONDS
    mkdir -p "$dir"
    # ccache keeps what earlier builds compiled, across build directories and
    # clones of the tree (paths below the tree are hashed relative to it).
    if command -v ccache >/dev/null 2>&1; then
        launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
        export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$LUMIVEX_ROOT} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
        export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
    fi
    echo "Building in ${dir#"$LUMIVEX_ROOT"/}..."
    if ! { cmake -S "$LUMIVEX_ROOT" -B "$dir" "${launcher[@]}" "$@" && cmake --build "$dir" --target "$target" -j "$(nproc)"; } \
        >"$dir/build.log" 2>&1; then
        cat "$dir/build.log" >&2
        echo "Build failed; the log is in $dir/build.log" >&2
        return 1
    fi
    echo "Built in $((SECONDS - started)) s."
}
