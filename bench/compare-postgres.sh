#!/usr/bin/env bash
# Vornhold beside its peers, in one run: the point workload against Vornhold
# with 1 and 8 connections, right after it a throwaway PostgreSQL (Debian
# package) on loopback with pgbench scale 1, `pgbench -S -M simple` with 1 and
# 8 clients, once on all CPUs and once pinned to CPU 0; then vorngate beside
# php-cgi with PDO SQLite running the same point query under the same
# lighttpd. Prints a Markdown table and writes bench/results/<date>-peers.md.
#
#   bench/compare-postgres.sh [BUILD_DIR]
#
# Needs postgresql (initdb, pg_ctl, pgbench), and for the CGI rows wrk,
# php-cgi and php-sqlite3; `scripts/setup.sh postgresql php-cgi php-sqlite3`
# installs them. Everything listens on 127.0.0.1 and stops by itself.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:-$root/build}" && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

"$root/scripts/setup.sh" postgresql php-cgi php-sqlite3 >&2 ||
  bench_note "could not install the peers' packages; their rows may be missing"
bench_setup "$root" "$build"
started=$(date +%s)
pg_available || bench_die "PostgreSQL's initdb and pgbench were not found (VORN_PG_BIN sets their folder)"

start_vornhold SRV 0 --max-clients 100
base_fds=$(fd_count "$SRV_PID")
load() { run_load load --port "$SRV_PORT" "${LOGIN[@]}" --seconds "$BENCH_SECONDS" "$@"; }

bench_note "Vornhold point workload, then PostgreSQL"
P1=$(load --conns 1)
settle_fds "$SRV_PID" "$base_fds"
P8=$(load --conns 8)
settle_fds "$SRV_PID" "$base_fds"
peer_postgres

cgi_bench "$SRV_PORT" 1

rows_pg_c1 "$P1"
rows_pg_c8 "$P8"
rows_cgi
write_report "$root" "$started" "-peers" \
  "PostgreSQL $("$PG_BIN/postgres" --version | awk '{ print $3 }'), pgbench scale 1 (100,000 accounts), select-only, simple protocol; pinned runs start the server under taskset -c 0."
