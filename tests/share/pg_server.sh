#!/usr/bin/env bash
# A throwaway PostgreSQL server for the share tests and benchmarks: a folder
# of its own under /tmp, its Unix socket in that folder and no TCP at all,
# no fsync. Commits stay synchronous: a halted server keeps every commit it
# acknowledged, as a crashed one would. STATE is a file that names the folder.
#   pg_server.sh start STATE     a new server (first removing one STATE names)
#   pg_server.sh halt STATE      kill it at once, as a crash would; data kept
#   pg_server.sh restart STATE   start the halted server again on its data
#   pg_server.sh stop STATE      kill it and remove its folder and STATE
# PostgreSQL refuses to run as root: as root the server runs as `postgres`.
set -euo pipefail
export PATH="/usr/sbin:/sbin:$PATH"

if [ $# -ne 2 ]; then
    echo "usage: $0 start|halt|restart|stop STATE" >&2
    exit 2
fi
cmd=$1
state=$2

bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$bin" ] || [ ! -x "$bin/pg_ctl" ]; then
    echo "pg_server: no server programs under /usr/lib/postgresql (scripts/setup installs them)" >&2
    exit 1
fi
as_server=()
if [ "$(id -u)" -eq 0 ]; then
    as_server=(runuser -u postgres --)
fi

folder() {
    [ -s "$state" ] && cat "$state"
}

halt() {
    local dir=$1
    if [ -f "$dir/data/postmaster.pid" ]; then
        "${as_server[@]}" "$bin/pg_ctl" -D "$dir/data" -m immediate -w -t 60 stop >/dev/null 2>&1 || true
    fi
}

remove() {
    local dir
    dir=$(folder) || return 0
    # Only ever a folder this script made.
    case $dir in
    /tmp/veltro-pg-*) ;;
    *) echo "pg_server: $state names $dir, not a server folder of ours" >&2; return 1 ;;
    esac
    halt "$dir"
    rm -rf "$dir"
    rm -f "$state"
}

run() {
    local dir=$1
    if ! "${as_server[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-c listen_addresses='' -c unix_socket_directories='$dir' -c fsync=off" \
        start >/dev/null; then
        cat "$dir/server.log" >&2 || true
        return 1
    fi
}

case $cmd in
start)
    remove
    # /tmp and not $TMPDIR: the server's user must reach the folder, and a
    # socket's path has room for 107 bytes only.
    dir=$(mktemp -d /tmp/veltro-pg-XXXXXX)
    echo "$dir" >"$state"
    trap 'remove' ERR
    if [ ${#as_server[@]} -gt 0 ]; then
        chown postgres: "$dir"
    fi
    if ! "${as_server[@]}" "$bin/initdb" -D "$dir/data" -U postgres -E UTF8 --locale=C \
        --no-sync -A trust >"$dir/initdb.log" 2>&1; then
        cat "$dir/initdb.log" >&2
        false
    fi
    # The administrator needs no password; every other role does, so that a
    # wrong one is refused.
    printf 'local all postgres trust\nlocal all all scram-sha-256\n' |
        "${as_server[@]}" tee "$dir/data/pg_hba.conf" >/dev/null
    run "$dir"
    ;;
halt)
    dir=$(folder)
    halt "$dir"
    ;;
restart)
    dir=$(folder)
    run "$dir"
    ;;
stop)
    remove
    ;;
*)
    echo "usage: $0 start|halt|restart|stop STATE" >&2
    exit 2
    ;;
esac
