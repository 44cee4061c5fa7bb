#!/usr/bin/env bash
# program_under_wine.sh WINE PROGRAM.exe [SCREEN]: run by under_wine.sh --sandbox. Points the program at the
# sandbox through a netvane.ini beside it (removed afterwards), starts it with an empty application-support
# folder, waits for its window, and closes it with Alt+F4 and Enter on the question as a user would; fails unless the window showed
# and the program then ended with status 0 on its own. With NETVANE_SCREENSHOT set, the window is also saved
# there. With SCREEN, PROGRAM is netvane_screens.exe, given that screen and the sandbox's addresses.
set -euo pipefail
wine=$1
program=$2
screen=${3:-}
folder=$(dirname "$program")
arguments=()
settle=3
if [ -n "$screen" ]; then
    arguments=("$screen" "$NETVANE_TEST_SANDBOX_API" "$NETVANE_TEST_SANDBOX_CA" "$NETVANE_TEST_SANDBOX_GATEWAY")
    settle=8
fi

work=$(mktemp -d)
pid=""
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    rm -f "$folder/netvane.ini"
    rm -rf "$work"
}
trap cleanup EXIT

cat >"$folder/netvane.ini" <<INI
[service]
origin=$NETVANE_TEST_SANDBOX_API
gatewayHost=127.0.0.1
gatewayPort=$NETVANE_TEST_SANDBOX_GATEWAY
extraCaFile=$NETVANE_TEST_SANDBOX_CA
INI
# The program's store and icons in the prefix: a first start.
rm -rf "$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/NETVANE"

"$wine" "$program" "${arguments[@]}" >"$work/program.log" 2>&1 &
pid=$!
# A search of our own, again and again: xdotool's --sync ends with an X error when a window it is
# looking at goes away meanwhile, as Wine's passing windows do while the program starts.
window=""
for _ in $(seq 600); do
    window=$(xdotool search --onlyvisible --name '^NETVANE$' 2>/dev/null | head -n1) || true
    [ -n "$window" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
done
if [ -z "$window" ]; then
    echo "program_under_wine: the window did not appear" >&2; cat "$work/program.log" >&2; exit 1
fi
echo "program_under_wine: the window is shown"
sleep "$settle"
if [ -n "${NETVANE_SCREENSHOT:-}" ]; then
    import -window "$window" "$NETVANE_SCREENSHOT"
fi

xdotool windowfocus --sync "$window" 2>/dev/null || true
xdotool key --window "$window" alt+F4
# Closing asks first ("确定退出NETVANE吗"), whichever way the window is closed; Enter confirms.
sleep 3
xdotool key --window "$window" Return 2>/dev/null || true
for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then
    echo "program_under_wine: the program did not end after Alt+F4" >&2; cat "$work/program.log" >&2; exit 1
fi
status=0
wait "$pid" || status=$?
pid=""
cat "$work/program.log"
if [ "$status" -ne 0 ]; then
    echo "program_under_wine: the program ended with status $status" >&2
    exit 1
fi
echo "program_under_wine: closed cleanly"
