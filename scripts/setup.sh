# Sourced by run.sh and test.sh: makes sure the Debian packages the build
# needs are installed, installing them when running as root.
# Usage: lumivex_setup [extra packages...]

LUMIVEX_PACKAGES=(
    cmake g++ make pkg-config
    libpoco-dev
    libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev libopencv-videoio-dev
    libavformat-dev libavcodec-dev libavutil-dev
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
    mkdir -p "$dir"
    echo "Building in ${dir#"$LUMIVEX_ROOT"/}..."
    if ! { cmake -S "$LUMIVEX_ROOT" -B "$dir" "$@" && cmake --build "$dir" --target "$target" -j "$(nproc)"; } \
        >"$dir/build.log" 2>&1; then
        cat "$dir/build.log" >&2
        echo "Build failed; the log is in $dir/build.log" >&2
        return 1
    fi
}
