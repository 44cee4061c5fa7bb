# Shared by the scripts: where things are, and how to build.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build"

# Configures the tree in a folder (Release with debug info unless told otherwise).
netvane_configure() {
    local folder=$1
    shift
    local launcher=()
    # ccache keeps its cache outside the clone, so a fresh clone on this machine rebuilds fast; paths
    # are taken relative to the clone, so clones in other folders share the cache.
    if command -v ccache >/dev/null; then
        export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
        launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    cmake -S "$root" -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
}

# Configures and builds the whole tree in a folder.
netvane_build() {
    netvane_configure "$@"
    cmake --build "$1"
}

# Builds only the given targets of a configured folder, showing one line of progress that it rewrites;
# the full output goes to FOLDER/build.log and is shown only when the build fails.
netvane_build_quietly() {
    local folder=$1
    shift
    local log="$folder/build.log" who
    who=$(basename "$0")
    if ! cmake --build "$folder" --target "$@" 2>&1 | tee "$log" |
        awk -v who="$who" -F'[][/]' '/^\[[0-9]+\/[0-9]+\]/ { printf "\r%s: building, step %s of %s ", who, $2, $3; fflush() }'; then
        printf '\n%s: the build failed (the whole output is in %s):\n' "$who" "$log" >&2
        grep -E -A8 'error|FAILED' "$log" | head -n 60 >&2
        return 1
    fi
    printf '\r%s: built %s\033[K\n' "$who" "$*"
}

# pxcore-engine holds CAP_NET_ADMIN (the capture) and CAP_DAC_OVERRIDE (moving listed programs into its
# cgroup, raised only around those writes) so that the program, run without privileges, can capture
# its network; given after each build (a new file loses them), through sudo as install-deps installs
# packages. Mode 0750: only the user who built it may start it.
netvane_grant_capture() {
    local engine="$1/bin/pxcore-engine"
    [ -x "$engine" ] || return 0
    chmod 0750 "$engine"
    if getcap "$engine" 2>/dev/null | grep -q 'cap_dac_override,cap_net_admin\|cap_net_admin,cap_dac_override'; then
        return 0
    fi
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo setcap cap_net_admin,cap_dac_override+ep "$engine" ||
        echo "$(basename "$0"): could not give pxcore-engine CAP_NET_ADMIN; connecting will fail (README: The line on Linux)" >&2
}

# Wine's server program (Debian keeps it outside PATH).
netvane_wineserver() {
    command -v wineserver || echo /usr/lib/wine/wineserver
}
