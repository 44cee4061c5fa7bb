# Shared by the scripts: where things are, and how to build.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build"

# Configures and builds the tree in a folder (Release with debug info unless told otherwise).
netvane_build() {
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
    cmake --build "$folder"
}

# Wine's server program (Debian keeps it outside PATH).
netvane_wineserver() {
    command -v wineserver || echo /usr/lib/wine/wineserver
}
