#!/usr/bin/env bash
# under_wine.sh [--qtest] [--sandbox SANDBOX_PROGRAM [--trust WINE TRUST_CA]] WINE PROGRAM [ARGUMENTS...]: runs a
# Windows program under Wine with a display of its own (Xvfb), and with --sandbox a netvane-sandbox of the
# native build running on loopback for it. The sandbox's addresses reach the program in
# NETVANE_TEST_SANDBOX_API, _CONTROL and _GATEWAY (its port), and its CA certificate's Windows path (drive Z:
# is the build machine's /) in NETVANE_TEST_SANDBOX_CA. With --trust, that CA is among the prefix's trusted
# roots while the program runs (trust_ca.exe: Wine takes no roots from a program's own TLS settings). The
# exit status is the program's; Wine's server for WINEPREFIX is ended afterwards, so tests run one at a time.
# With --qtest, PROGRAM is a QtTest program whose report is printed: written to a file, as Qt Test on Windows
# sends it to the debugger's output when no console is attached.
set -euo pipefail

qtest=""
if [ "${1:-}" = --qtest ]; then
    qtest=1
    shift
fi
sandbox_program=""
if [ "${1:-}" = --sandbox ]; then
    sandbox_program=$2
    shift 2
fi
trust=()
if [ "${1:-}" = --trust ]; then
    trust=("$2" "$3")
    shift 3
fi
trusted=""

work=$(mktemp -d)
pids=()
cleanup() {
    if [ -n "$trusted" ]; then
        "${trust[@]}" remove "$NETVANE_TEST_SANDBOX_CA" || echo "under_wine: the sandbox's CA stays trusted in the prefix" >&2
    fi
    # Wine's own processes (the desktop among them) belong to this display: ended with it.
    "$(command -v wineserver || echo /usr/lib/wine/wineserver)" -k 2>/dev/null || true
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display number itself and writes it to the given descriptor.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "under_wine: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

if [ -n "$sandbox_program" ]; then
    "$sandbox_program" --data "$work/sandbox" --free-ports >"$work/sandbox.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 200); do grep -q '^Ready\.' "$work/sandbox.log" && break; sleep 0.1; done
    grep -q '^Ready\.' "$work/sandbox.log" || { echo "under_wine: the sandbox did not start" >&2; cat "$work/sandbox.log" >&2; exit 1; }
    NETVANE_TEST_SANDBOX_API=$(awk '$1 == "API" {print $2}' "$work/sandbox.log")
    NETVANE_TEST_SANDBOX_CONTROL=$(awk '$1 == "Control" {print $2}' "$work/sandbox.log")
    NETVANE_TEST_SANDBOX_GATEWAY=$(awk '$1 == "Gateway" {print $2}' "$work/sandbox.log" | sed 's/.*://')
    NETVANE_TEST_SANDBOX_CA="Z:$(awk '$1 == "CA" {print $2}' "$work/sandbox.log")"
    export NETVANE_TEST_SANDBOX_API NETVANE_TEST_SANDBOX_CONTROL NETVANE_TEST_SANDBOX_GATEWAY NETVANE_TEST_SANDBOX_CA
    if [ ${#trust[@]} -gt 0 ]; then
        "${trust[@]}" add "$NETVANE_TEST_SANDBOX_CA" || { echo "under_wine: the sandbox's CA could not be trusted" >&2; exit 1; }
        trusted=1
    fi
fi

status=0
if [ -n "$qtest" ]; then
    "$@" -o "Z:$work/report.txt,txt" || status=$?
    cat "$work/report.txt" 2>/dev/null || echo "under_wine: no test report" >&2
else
    "$@" || status=$?
fi
exit "$status"
