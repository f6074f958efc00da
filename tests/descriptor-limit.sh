#!/usr/bin/env bash
# The echo service under a descriptor limit: floods of TCP clients that exhaust what the system
# can give it must not end the service, and every client must be served in the end.
#
#   tests/descriptor-limit.sh <build directory> [limit]
#
# Under Wine every socket of a prefix is a descriptor of that prefix's wineserver, so the service
# runs in a Wine prefix of its own (<build>/wine-prefix-limited) whose wineserver, like the
# service, is started under `ulimit -n <limit>` (default 400; about 185 of them are taken before
# the first client). The clients run in the build's usual prefix, whose server is not limited:
#  1. 1,200 clients connect at once and stay silent for 2 s, so that the service holds every
#     connection it can take while the limit is reached (accepts fail, and the Waiter's helper
#     threads cannot be started), then each sends one string and closes after its echo;
#  2. one client after them;
#  3. 1,200 clients at once that send their string at once and close after the echo;
#  4. one client after them.
# Every client must be served and the service must end cleanly when told, having counted the
# accepts it put off. Run by CTest; ends the limited prefix's server on exit.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "$1" && pwd)
limit=${2:-400}
. "$root/scripts/wine-env"

prefix=$build/wine-prefix-limited
work=$(mktemp -d)
service=
cleanup() {
    exec 3>&- 2>/dev/null || true
    [ -n "$service" ] && kill "$service" 2>/dev/null || true
    wine_stop "$prefix"
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "descriptor-limit: $*" >&2
    echo "--- service output:" >&2
    cat "$work/service" >&2 || true
    exit 1
}
run() { "$build/wine-run" "$@"; }

# A server already running for the prefix would not have the limit. A new prefix is set up
# without it.
wine_stop "$prefix"
if [ ! -f "$prefix/.update-timestamp" ]; then
    wine_start "$prefix"
    wine_stop "$prefix"
fi
(ulimit -n "$limit" && wine_start "$prefix")
# The clients' prefix: already started by scripts/test; starting it again is harmless.
wine_start "$build/wine-prefix"

mkfifo "$work/stdin"
(ulimit -n "$limit" && OSTREL_WINEPREFIX=$prefix exec timeout 150 "$build/wine-run" \
    "$build/bin/echo_service.exe" "limit-$$" 0 --quiet <"$work/stdin" >"$work/service" 2>&1) &
service=$!
# The service runs until its standard input ends: this script holds the fifo open on fd 3.
exec 3>"$work/stdin"
for _ in $(seq 300); do
    grep -q '^ready:' "$work/service" 2>/dev/null && break
    kill -0 "$service" 2>/dev/null || fail "the echo service ended before it was ready"
    sleep 0.1
done
port=$(sed -n 's/^ready:.*TCP port \([0-9]*\).*/\1/p' "$work/service")
[ -n "$port" ] || fail "the echo service did not get ready"

flood() {
    local out
    out=$(run "$build/bin/flood_clients.exe" "$port" "$@") || fail "$out"
    echo "descriptor-limit: $out (clients: $*)"
}
flood 1200 --hold 2000
flood 1
flood 1200
flood 1

exec 3>&-
rc=0
wait "$service" || rc=$?
service=
summary=$(grep '^echo service: [0-9]* connections served' "$work/service") ||
    fail "no summary (exit code $rc)"
echo "descriptor-limit: $summary"
[ $rc -eq 0 ] || fail "the service ended with $rc"
grep -q "^echo service: wait failed" "$work/service" && fail "a wait failed"
case $summary in
*"2402 connections served (0 pipe, 2402 TCP), 2402 strings"*", 0 dropped, "[1-9]*" accepts put off"*) ;;
*) fail "unexpected summary" ;;
esac
