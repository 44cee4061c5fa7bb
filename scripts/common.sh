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

# Builds only the given targets of a configured folder, showing one line of progress that it rewrites
# every second (the steps done and the time so far, so that a long step still shows life); the full
# output goes to FOLDER/build.log and is shown only when the build fails.
netvane_build_quietly() {
    local folder=$1
    shift
    local log="$folder/build.log" who builder status=0 started=$SECONDS step
    who=$(basename "$0")
    cmake --build "$folder" --target "$@" >"$log" 2>&1 &
    builder=$!
    while kill -0 "$builder" 2>/dev/null; do
        # No step done yet is no match, which must not end a caller that runs with -e and pipefail.
        step=$(grep -oE '^\[[0-9]+/[0-9]+\]' "$log" | tail -n 1 | tr -d '[]' | sed 's|/| of |' || true)
        printf '\r%s: building, %s, %ss \033[K' "$who" "${step:+step }${step:-starting}" $((SECONDS - started))
        sleep 1
    done
    wait "$builder" || status=$?
    if [ "$status" -ne 0 ]; then
        printf '\n%s: the build failed (the whole output is in %s):\n' "$who" "$log" >&2
        grep -E -A8 'error|FAILED' "$log" | head -n 60 >&2
        return 1
    fi
    printf '\r%s: built %s in %ss\033[K\n' "$who" "$*" $((SECONDS - started))
}

# The group whose members may start pxcore-engine (tests name one of their own in NETVANE_CAPTURE_GROUP).
netvane_capture_group_name() {
    echo "${NETVANE_CAPTURE_GROUP:-netvane}"
}

# Makes the group and adds the user to it, through sudo as install-deps installs packages. A new member
# has it at the next login; scripts/run starts the program with the user's groups read anew.
netvane_capture_group() {
    local user=$1 group sudo=""
    group=$(netvane_capture_group_name)
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    getent group "$group" >/dev/null || $sudo groupadd --system "$group" || return 1
    if ! id -nG "$user" | tr ' ' '\n' | grep -qx "$group"; then
        $sudo usermod -aG "$group" "$user" || return 1
        echo "$(basename "$0"): $user is now in the group $group, which may start pxcore-engine (README: The line on Linux)"
    fi
}

# pxcore-engine holds CAP_NET_ADMIN (the capture) so that the program, run without privileges, can capture
# its network. Whoever starts it can send every program's traffic in that network through an upstream of
# their choice: so the file belongs to root (its user cannot change it, its mode or its capability), and
# only members of the group may run it (mode 0750). Given after each build (a new file loses it), through
# sudo as install-deps installs packages.
netvane_grant_capture() {
    local engine="$1/bin/pxcore-engine" group sudo=""
    group=$(netvane_capture_group_name)
    [ -f "$engine" ] || return 0
    if [ "$(stat -c %U:%G:%a "$engine")" = "root:$group:750" ] &&
        [ "$(getcap "$engine" 2>/dev/null | awk '{ print $2 }')" = "cap_net_admin=ep" ]; then
        return 0
    fi
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    # A change of owner takes file capabilities away: they come last.
    if ! getent group "$group" >/dev/null || ! $sudo chown "root:$group" "$engine" || ! $sudo chmod 0750 "$engine" ||
        ! $sudo setcap cap_net_admin+ep "$engine"; then
        echo "$(basename "$0"): could not install pxcore-engine (root:$group, mode 0750, CAP_NET_ADMIN); connecting will fail (README: The line on Linux)" >&2
        return 1
    fi
}

# Wine's server program (Debian keeps it outside PATH).
netvane_wineserver() {
    command -v wineserver || echo /usr/lib/wine/wineserver
}

# The Qt for MinGW that the Windows build links against: the archive in ../shared/qt-mingw beside the
# clone (NETVANE_QT_MINGW names another folder), unpacked into FOLDER on the first run and again only
# when the archive changes. Prints the unpacked prefix; fails when there is no archive.
netvane_qt_mingw() {
    local folder=$1 source=${NETVANE_QT_MINGW:-$root/../shared/qt-mingw} archive name stamp
    archive=$(find "$source" -maxdepth 1 -name 'qt6*-mingw-x86_64.tar.xz' 2>/dev/null | sort | tail -n1)
    [ -n "$archive" ] || return 1
    name=$(basename "$archive" .tar.xz)
    stamp=$(stat -c '%s %Y' "$archive")
    if [ ! -d "$folder/$name" ] || [ "$(cat "$folder/$name.stamp" 2>/dev/null)" != "$stamp" ]; then
        rm -rf "${folder:?}/$name"
        mkdir -p "$folder"
        tar xJf "$archive" -C "$folder"
        echo "$stamp" >"$folder/$name.stamp"
    fi
    echo "$folder/$name"
}

# Configures the Windows build in FOLDER against the Qt for MinGW at PREFIX (netvane_qt_mingw), with the
# native build's picture converter and sandbox; further settings follow.
netvane_configure_windows() {
    local folder=$1 prefix=$2
    shift 2
    netvane_configure "$folder" -DNETVANE_WITH_QT=ON -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64.cmake" \
        -DCMAKE_PREFIX_PATH="$prefix" -DQT_HOST_PATH=/usr -DNETVANE_HOST_BUILD_DIR="$build" "$@"
}

# Wine's 64-bit loader (Debian keeps it outside PATH).
netvane_wine() {
    command -v wine64 || echo /usr/lib/wine/wine64
}
