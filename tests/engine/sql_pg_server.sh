#!/usr/bin/env bash
# A throwaway PostgreSQL server on loopback for the tests.
#   sql_pg_server.sh start DIR [PID]  initdb into DIR, start on a free port, create the
#                                test role and database; prints the connection string.
#                                With PID, the server also stops once that process is gone
#                                (a test process killed before it could stop its server)
#   sql_pg_server.sh stop DIR    stops it and removes DIR
# The server refuses to run as root, so as root it runs as the postgres user
# (or TRV_PG_OS_USER).
set -euo pipefail
cmd=${1:?start or stop}
dir=${2:?directory}
bindir=${TRV_PG_BINDIR:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)}
[ -x "$bindir/initdb" ] || { echo "no PostgreSQL server programs found (install postgresql)" >&2; exit 1; }

as_owner() {
    if [ "$(id -u)" = 0 ]; then runuser -u "${TRV_PG_OS_USER:-postgres}" -- "$@"; else "$@"; fi
}

case "$cmd" in
start)
    mkdir -p "$dir"
    [ "$(id -u)" = 0 ] && chown "${TRV_PG_OS_USER:-postgres}" "$dir"
    as_owner "$bindir/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --no-locale >"$dir/initdb.log" 2>&1 ||
        { cat "$dir/initdb.log" >&2; exit 1; }
    # A free port: the first of a few random ones that no one listens on.
    for attempt in $(seq 1 50); do
        port=$((20000 + RANDOM % 20000))
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue
        if as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
            -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=200" start >/dev/null; then
            echo "$port" >"$dir/port"
            break
        fi
    done
    [ -f "$dir/port" ] || { cat "$dir/server.log" >&2; exit 1; }
    psql() { "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U postgres "$@"; }
    psql -d postgres -c "CREATE ROLE trvtest LOGIN CREATEDB" -c "CREATE DATABASE trvtest OWNER trvtest" >&2
    if [ -n "${3:-}" ]; then
        setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 2; done; exec "$2" stop "$3"' \
            watchdog "$3" "$0" "$dir" </dev/null >/dev/null 2>&1 &
    fi
    echo "host=127.0.0.1 port=$port dbname=trvtest user=trvtest"
    ;;
stop)
    if [ -d "$dir/data" ]; then as_owner "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null || true; fi
    rm -rf "$dir"
    ;;
*) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
