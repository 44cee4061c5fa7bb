#!/usr/bin/env bash
# Runs a command with microsocks listening on a free port of 127.0.0.1, its port, user name and
# password in NETVANE_TEST_SOCKS_PORT, _USER and _PASSWORD. microsocks sends its outgoing connections
# from 127.0.0.2, so a test can tell relayed connections from direct ones.
set -euo pipefail

export NETVANE_TEST_SOCKS_USER=netvane NETVANE_TEST_SOCKS_PASSWORD="correct horse"
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; true' EXIT

listening() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# A random port; another try when microsocks cannot bind it.
for attempt in $(seq 20); do
    port=$((20000 + RANDOM % 40000))
    listening "$port" && continue
    microsocks -i 127.0.0.1 -p "$port" -u "$NETVANE_TEST_SOCKS_USER" -P "$NETVANE_TEST_SOCKS_PASSWORD" \
        -b 127.0.0.2 >/dev/null 2>&1 &
    pid=$!
    for wait in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        listening "$port" && break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null && listening "$port"; then
        export NETVANE_TEST_SOCKS_PORT=$port
        "$@"
        exit
    fi
    pid=""
done
echo "with_microsocks: microsocks did not start (scripts/install-deps installs it)" >&2
exit 1
