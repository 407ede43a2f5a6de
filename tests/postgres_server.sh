#!/usr/bin/env bash
# A PostgreSQL 15 server of a test's or a benchmark's own, in FOLDER (data/, socket/, server.log):
# reached on the Unix socket FOLDER/socket/.s.PGSQL.5432 alone (no TCP), with password (SCRAM)
# authentication for its one role, bench. The server refuses to run as root, so when root runs
# this it runs the server as nobody.
#
#   postgres_server.sh missing              why the server cannot run here (status 1), or nothing
#   postgres_server.sh make FOLDER PASSWORD a new server (what a killed run left is removed), started
#   postgres_server.sh start|stop FOLDER    start it again, stop it
#   postgres_server.sh remove FOLDER        stop it at once and remove FOLDER
set -euo pipefail

binaries=/usr/lib/postgresql/15/bin
role=bench

missing() {
    for program in initdb pg_ctl postgres; do
        if [ ! -x "$binaries/$program" ]; then
            echo "PostgreSQL 15's server is not installed (no $binaries/$program;" \
                "scripts/ensure-packages installs postgresql-15)"
            return 1
        fi
    done
}

# Runs one of the server's programs as the server's user, in FOLDER.
as_server() {
    local program=$binaries/$1
    shift
    if [ "$(id -u)" -eq 0 ]; then
        (cd "$folder" && LC_ALL=C setpriv --reuid=nobody --regid="$(id -g nobody)" \
            --clear-groups -- "$program" "$@")
    else
        (cd "$folder" && LC_ALL=C "$program" "$@")
    fi
}

pg_ctl_() { as_server pg_ctl -D "$folder/data" "$@"; }

stop_at_once() {
    if [ -f "$folder/data/postmaster.pid" ]; then
        pg_ctl_ stop -m immediate >/dev/null 2>&1 || true
    fi
}

start() {
    if ! pg_ctl_ start -w -t 60 -l "$folder/server.log" >/dev/null; then
        cat "$folder/server.log" >&2
        return 1
    fi
}

command=${1:-}
folder=${2:+$(realpath -m "$2")}
case $command in
missing)
    missing
    ;;
make)
    password=${3:?a password}
    missing >&2
    stop_at_once
    rm -rf "$folder"
    mkdir -p "$folder/data" "$folder/socket"
    printf '%s\n' "$password" >"$folder/initial-password"
    if [ "$(id -u)" -eq 0 ]; then
        chown -R nobody:"$(id -g nobody)" "$folder"
    fi
    chmod 0700 "$folder/data"
    as_server initdb -D "$folder/data" -U "$role" --pwfile="$folder/initial-password" \
        --auth-local=scram-sha-256 --auth-host=scram-sha-256 --encoding=UTF8 --locale=C \
        --no-sync >"$folder/initdb.log" 2>&1 || {
        cat "$folder/initdb.log" >&2
        exit 1
    }
    rm -f "$folder/initial-password"
    cat >>"$folder/data/postgresql.conf" <<EOF
listen_addresses = ''
unix_socket_directories = '$folder/socket'
port = 5432
fsync = off
synchronous_commit = off
full_page_writes = off
EOF
    start
    ;;
start)
    start
    ;;
stop)
    pg_ctl_ stop -w -m fast >/dev/null
    ;;
remove)
    stop_at_once
    rm -rf "$folder"
    ;;
*)
    echo "usage: $0 missing | make FOLDER PASSWORD | start FOLDER | stop FOLDER | remove FOLDER" >&2
    exit 2
    ;;
esac
