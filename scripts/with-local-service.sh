#!/usr/bin/env bash
# Runs a program with Velmarinth's local account service beside it:
#   scripts/with-local-service.sh PROGRAM [ARG...]
# The service (service/velmarinth_local_service.py) starts on a free port of
# 127.0.0.1, the program is pointed at it through VELMARINTH_BACKEND_URL and
# VELMARINTH_ACCOUNT_URL, and the service stops when the program ends, also
# on Ctrl+C. When the user already names a service (either variable set, or
# "backend_url" in settings.json) the program runs alone.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 PROGRAM [ARG...]" >&2; exit 2; }

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
service="$here/../service/velmarinth_local_service.py"
# The Python that has the service's modules (Debian's python3-aiohttp),
# whatever python3 comes first on PATH.
python=${VELMARINTH_PYTHON:-/usr/bin/python3}
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
settings="$data_home/Velmarinth/Velmarinth/settings.json"

names_service() {
    [ -n "${VELMARINTH_BACKEND_URL:-}" ] || [ -n "${VELMARINTH_ACCOUNT_URL:-}" ] && return 0
    [ -f "$settings" ] || return 1
    # An unreadable settings file names nothing here; the program itself
    # reports it.
    "$python" - "$settings" <<'PY' 2>/dev/null
import json, sys
try:
    value = json.load(open(sys.argv[1], encoding="utf-8")).get("backend_url")
except Exception:
    sys.exit(1)
sys.exit(0 if isinstance(value, str) and value else 1)
PY
}

if names_service; then
    echo "local service: not started, the program uses the service named by the environment or settings.json"
    exec "$@"
fi

# The port file lives in a private folder, never under a fixed name in the
# shared temp folder.
rundir=$(mktemp -d "${XDG_RUNTIME_DIR:-${TMPDIR:-/tmp}}/velmarinth-local-service.XXXXXX")
service_pid=
stop_service() {
    if [ -n "$service_pid" ]; then
        kill -TERM "$service_pid" 2>/dev/null || true
        # A service that does not stop within 5 s is ended.
        for _ in $(seq 50); do kill -0 "$service_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
        service_pid=
    fi
    rm -rf "$rundir"
}
trap stop_service EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# In a session of its own, so a Ctrl+C in the terminal reaches the program
# alone: it may still talk to the service while it shuts down (analytics,
# sign-out), and the service is stopped after it.
setsid "$python" "$service" --host 127.0.0.1 --port 0 --port-file "$rundir/port" &
service_pid=$!
for _ in $(seq 200); do
    [ -s "$rundir/port" ] && break
    kill -0 "$service_pid" 2>/dev/null || { echo "local service: failed to start" >&2; exit 1; }
    sleep 0.05
done
[ -s "$rundir/port" ] || { echo "local service: did not start listening within 10 s" >&2; exit 1; }
port=$(cat "$rundir/port")

export VELMARINTH_BACKEND_URL="http://127.0.0.1:$port"
export VELMARINTH_ACCOUNT_URL="http://127.0.0.1:$port/account"
echo "local service: accounts are served by $VELMARINTH_BACKEND_URL (data in $data_home/Velmarinth/local-service; stops with the program)"

# Not exec: the service is stopped once the program has ended. Waiting on a
# background child lets the traps run at once on Ctrl+C or a TERM; a
# background child would start with Ctrl+C ignored, so the program gets the
# default back (it ends cleanly on SIGINT and SIGTERM itself).
set +e
# A signal is passed on to the program, which is waited for before the EXIT
# trap stops the service. The program is every child of this shell but the
# service, read from /proc when the signal comes: a signal that came between
# the program's start and the line noting its pid would otherwise end this
# shell alone and leave the program running without its service.
forward() {
    local kids=() pid
    read -r -a kids < "/proc/$$/task/$$/children"
    for pid in "${kids[@]}"; do
        [ "$pid" = "$service_pid" ] && continue
        kill -"$1" "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    exit "$2"
}
trap 'forward TERM 143' TERM HUP
trap 'forward INT 130' INT
env --default-signal=INT,QUIT "$@" <&0 &
program_pid=$!
wait "$program_pid"
status=$?
exit $status
