#!/usr/bin/env bash
# The benchmark suite (`make bench`): every workload against a served table of
# 100,000 rows, the limits measured in the same run, and the peers where their
# Debian packages are installed. Prints one Markdown table and writes it to
# bench/results/<date>.md.
#
#   bench/run.sh BUILD_DIR
#
# VORN_BENCH_SECONDS (default 3) sets the measured seconds of each workload;
# VORN_BENCH_PEERS=0 skips PostgreSQL and php-cgi. Everything runs on
# 127.0.0.1, is bounded in time and stops by itself.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:-$root/build}" && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

bench_setup "$root" "$build"
S=$BENCH_SECONDS
started=$(date +%s)

# The server: room for the idle workload's 5,000 connections, no row limit
# below the table's size.
start_vornhold SRV 0 --max-clients 6000 --max-records 1000000
base_fds=$(fd_count "$SRV_PID")
load() { run_load load --port "$SRV_PORT" --server-pid "$SRV_PID" "${LOGIN[@]}" --seconds "$S" "$@"; }
settle() { settle_fds "$SRV_PID" "$base_fds"; }

# Figures that are compared stand next to each other in time: the machine's
# other load moves them all by 10 to 20 %.
bench_note "point workloads: 64 connections, pipelined, then 1 and 8 beside their limits"
P64=$(load --conns 64 --threads 4); settle
PL=$(load --conns 8 --inflight 16); settle
EXEC_POINT=$(run_load exec --db "$BENCH_TMP/data.db" --sql point --seconds "$S")
P1=$(load --conns 1); settle
B1=$(load --conns 1 --sql bound); settle
REQ_B=$(calc '%.0f' a "$(kv "$P1" req_bytes)")
REP_B=$(calc '%.0f' a "$(kv "$P1" reply_bytes)")
PP1=$(run_load pingpong --conns 1 --req-bytes "$REQ_B" --reply-bytes "$REP_B" --seconds "$S")
PP8=$(run_load pingpong --conns 8 --req-bytes "$REQ_B" --reply-bytes "$REP_B" --seconds "$S")
P8=$(load --conns 8); settle
# The same point workload by a client without the delete bit, right after.
P8ND=$(run_load load --port "$SRV_PORT" --server-pid "$SRV_PID" --user nodel --pass "" --seconds "$S" --conns 8); settle
# The statement time limit's progress handler, on a server of its own over
# the same file, measured right after the run it is compared with.
start_vornhold SRVT 0 --max-clients 64 --max-records 1000000 --statement-timeout 5000
P8T=$(run_load load --port "$SRVT_PORT" --server-pid "$SRVT_PID" "${LOGIN[@]}" --seconds "$S" --conns 8)
stop_pid "$SRVT_PID"

peers=${VORN_BENCH_PEERS:-1}
if [ "$peers" != 0 ] && pg_available; then
  bench_note "PostgreSQL pgbench -S -M simple, right after the point workload"
  peer_postgres
else
  bench_note "PostgreSQL skipped"
fi

# executemany of 100,000 rows in one transaction through the driver, then the
# same through Python's sqlite3 in-process on a copy of the file (the same
# journal mode and settings the server opens it with).
bench_note "Python: executemany of 100,000 rows, driver then sqlite3"
# The copy is taken first, so that both start from the same file: the
# driver's run leaves the pages of its dropped table free for the next.
cp "$BENCH_TMP/data.db" "$BENCH_TMP/data-py.db"
PY_MANY=$(py_bench many --port "$SRV_PORT" "${LOGIN[@]}" --rows 100000)
PY_SQLITE=$(py_bench sqlitemany --db "$BENCH_TMP/data-py.db" --rows 100000)
rm -f "$BENCH_TMP/data-py.db"

# --workers: the same point workload on a server of one worker per CPU, on a
# copy of the data (the server switches its file to WAL, which stays in the
# file), beside the lone server at the same connection counts.
bench_note "--workers auto beside --workers 1: point at 8, 64 and 256 connections"
P256=$(load --conns 256 --threads 4); settle
cp "$BENCH_TMP/data.db" "$BENCH_TMP/data-w.db"
BENCH_DB=$BENCH_TMP/data-w.db start_vornhold SRVW 0 --workers auto --max-clients 16000 --max-records 1000000
WORKERS=$(sed -n 's/.*listening on port [0-9]*.* with \([0-9]*\) workers.*/\1/p' "$BENCH_TMP/SRVW.log" | head -n 1)
wbase_fds=$(fd_count "$SRVW_PID")
loadw() { run_load load --port "$SRVW_PORT" --server-pid "$SRVW_PID" "${LOGIN[@]}" --seconds "$S" "$@"; }
settlew() { settle_fds "$SRVW_PID" "$wbase_fds"; }
W64=$(loadw --conns 64 --threads "$BENCH_LOAD_THREADS"); settlew
WB64=$(loadw --conns 64 --threads "$BENCH_LOAD_THREADS" --sql bound); settlew
W8=$(loadw --conns 8); settlew
W256=$(loadw --conns 256 --threads "$BENCH_LOAD_THREADS"); settlew
if [ "$peers" != 0 ] && [ -n "${PG_C8:-}" ]; then
  bench_note "PostgreSQL pgbench -S at 64 and 256 clients, simple and prepared"
  peer_postgres_many
  if psycopg2_available; then
    bench_note "Python: point queries through psycopg2 and the vornhold driver to both servers, in turns"
    peer_python_point "$SRV_PORT" "$SRVW_PORT"
  else
    bench_note "psycopg2 is not installed: the Python point rows are skipped"
  fi
fi

bench_note "90/10 read/write mix at 64 connections, then the commit rates"
M1=$(load --conns 64 --threads 4 --sql mix --db "$BENCH_TMP/data.db"); settle
MW=$(loadw --conns 64 --threads 4 --sql mix --db "$BENCH_TMP/data-w.db"); settlew
CR1=$(run_load exec --db "$BENCH_TMP/data.db" --sql insert --seconds 2)
CRW=$(run_load exec --db "$BENCH_TMP/data-w.db" --sql insert --seconds 2)

bench_note "bulk and idle with workers"
BKW=$(loadw --conns 1 --sql bulk); settlew
IW0=$(loadw --conns 1 --idle-cpu 1); settlew
IW5K=$(loadw --conns 1 --idle 5000 --idle-cpu 2); settlew
stop_pid "$SRVW_PID"

# Group commit: single-row autocommit INSERTs from 64 connections, each
# figure beside the file's own in-process commit rate (one commit per INSERT,
# the same synchronous setting, measured just before): the lone server
# (rollback journal) with --group-commit off and on, then --workers auto (WAL,
# each worker grouping its own clients) with it on.
bench_note "group commit: single-row INSERTs from 64 connections, off and on, beside the in-process commit rate"
cp "$BENCH_TMP/data.db" "$BENCH_TMP/data-g.db"
gload() {
  run_load load --port "$1" --server-pid "$2" "${LOGIN[@]}" --seconds "$S" --conns 64 --threads 4 \
    --sql insert --db "$3"
}
CRG=$(run_load exec --db "$BENCH_TMP/data-g.db" --sql insert --seconds 2)
BENCH_DB=$BENCH_TMP/data-g.db start_vornhold SRVG 0 --max-clients 200 --group-commit off
GOFF=$(gload "$SRVG_PORT" "$SRVG_PID" "$BENCH_TMP/data-g.db")
stop_pid "$SRVG_PID"
BENCH_DB=$BENCH_TMP/data-g.db start_vornhold SRVG 0 --max-clients 200 --group-commit on
GON=$(gload "$SRVG_PORT" "$SRVG_PID" "$BENCH_TMP/data-g.db")
stop_pid "$SRVG_PID"
CRGW=$(run_load exec --db "$BENCH_TMP/data-w.db" --sql insert --seconds 2)
BENCH_DB=$BENCH_TMP/data-w.db start_vornhold SRVG 0 --workers auto --max-clients 200 --group-commit on
GW=$(gload "$SRVG_PORT" "$SRVG_PID" "$BENCH_TMP/data-w.db")
stop_pid "$SRVG_PID"

bench_note "bulk workloads"
EXEC_BULK=$(run_load exec --db "$BENCH_TMP/data.db" --sql bulk --seconds "$S")
BK=$(load --conns 1 --sql bulk); settle
SR=$(load --conns 1 --slow-reader 2000000); settle

# TLS: a server with a certificate made for the run, every client over TLS;
# each TLS figure is measured right after the same workload over plain TCP on
# the plain server, so the pair sees the same machine.
bench_note "TLS: point at 1 and 8 connections and bulk, each beside plain"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$BENCH_TMP/tls.key" -out "$BENCH_TMP/tls.pem" >/dev/null 2>&1 ||
  bench_die "openssl req could not make the benchmark's certificate"
start_vornhold SRVT 0 --max-clients 64 --max-records 1000000 \
  --tls-cert "$BENCH_TMP/tls.pem" --tls-key "$BENCH_TMP/tls.key"
tbase_fds=$(fd_count "$SRVT_PID")
loadt() { run_load load --port "$SRVT_PORT" --server-pid "$SRVT_PID" "${LOGIN[@]}" --seconds "$S" --tls "$@"; }
settlet() { settle_fds "$SRVT_PID" "$tbase_fds"; }
TP1=$(load --conns 1); settle
T1=$(loadt --conns 1); settlet
TP8=$(load --conns 8); settle
T8=$(loadt --conns 8); settlet
TPBK=$(load --conns 1 --sql bulk); settle
TBK=$(loadt --conns 1 --sql bulk); settlet
stop_pid "$SRVT_PID"

bench_note "idle scaling: 0, 1,000 then 5,000 idle connections"
I0=$(load --conns 1 --idle-cpu 1); settle
I1K=$(load --conns 1 --idle 1000 --idle-cpu 1); settle
I5K=$(load --conns 1 --idle 5000 --idle-cpu 2); settle

# CGI: vorngate and the fixed page under lighttpd, php-cgi beside them, and
# the instructions of one request of each, which no other load moves.
cgi_bench "$SRV_PORT" "$peers"
cgi_instructions "$SRV_PORT"

# ---------------------------------------------------------------------------
# The table.

exec_us=$(kv "$EXEC_POINT" us_per_op)
rtt_us=$(kv "$PP1" us_per_rtt)
limit1=$(calc '%.0f' '1e6 / (a + b)' "$rtt_us" "$exec_us")
r=$(ratio "$(kv "$P1" req_per_s)" "$limit1")
row "point, 1 conn" "$(rps "$P1") ($(lat "$P1"); server CPU $(kv "$P1" server_cpu_us) µs/req, echo $(kv "$PP1" server_cpu_us))" \
  "$(num "$limit1") req/s = 1 / (ping-pong $(calc '%.1f' a "$rtt_us") µs + exec $(calc '%.1f' a "$exec_us") µs)" \
  "$r" "≥ 0.85" "$(verdict "$r" '>=' 0.85)"
rows_pg_c1 "$P1"
r=$(ratio "$(kv "$B1" req_per_s)" "$(kv "$P1" req_per_s)")
row "point, 1 conn, bound parameter (typed layout)" "$(rps "$B1") ($(lat "$B1"); server CPU $(kv "$B1" server_cpu_us) µs/req)" \
  "point, 1 conn, key in the SQL text: $(rps "$P1")" "$r" "-" "-"
if [ -n "${PY_V1:-}" ]; then
  r=$(ratio "$(kv "$PY_V1" req_per_s)" "$(kv "$PY_PG1" req_per_s)")
  row "Python point loop, 1 conn, vornhold driver, lone server (rollback journal)" "$(rps "$PY_V1") ($(kv "$PY_V1" us_per_req) µs per query)" \
    "psycopg2 to PostgreSQL, in turns with it: $(rps "$PY_PG1") ($(kv "$PY_PG1" us_per_req) µs per query)" "$r" "-" "-"
  # PostgreSQL's own shape: several processes over a write-ahead log.
  r=$(ratio "$(kv "$PY_W1" req_per_s)" "$(kv "$PY_PG1" req_per_s)")
  row "Python point loop, 1 conn, vornhold driver, workers auto (WAL)" "$(rps "$PY_W1") ($(kv "$PY_W1" us_per_req) µs per query)" \
    "the same psycopg2 loop: $(rps "$PY_PG1")" "$r" "≥ 1.0" "$(verdict "$r" '>=' 1.0)"
fi
r=$(ratio "$(kv "$PY_MANY" rows_per_s)" "$(kv "$PY_SQLITE" rows_per_s)")
row "Python executemany, 100,000 rows, one transaction" "$(num "$(kv "$PY_MANY" rows_per_s)") rows/s ($(kv "$PY_MANY" seconds) s)" \
  "Python sqlite3 in-process, same file settings: $(num "$(kv "$PY_SQLITE" rows_per_s)") rows/s ($(kv "$PY_SQLITE" seconds) s)" \
  "$r" "≥ 0.5" "$(verdict "$r" '>=' 0.5)"
r=$(ratio "$(kv "$P8" req_per_s)" "$(kv "$PP8" req_per_s)")
row "point, 8 conns" "$(rps "$P8") ($(lat "$P8"); server CPU $(kv "$P8" server_cpu_us) µs/req)" "ping-pong, 8 conns, one-thread echo: $(rps "$PP8")" "$r" "-" "-"
rows_pg_c8 "$P8"
r=$(ratio "$(kv "$P8T" req_per_s)" "$(kv "$P8" req_per_s)")
row "point, 8 conns, --statement-timeout 5000" "$(rps "$P8T") ($(lat "$P8T"); server CPU $(kv "$P8T" server_cpu_us) µs/req)" "point, 8 conns, no time limit: $(rps "$P8")" "$r" "≥ 0.9" "$(verdict "$r" '>=' 0.9)"
# Server CPU per request, no-delete client over full rights: at most 1.1.
r=$(ratio "$(kv "$P8ND" server_cpu_us)" "$(kv "$P8" server_cpu_us)")
row "point, 8 conns, a client without the delete bit" "$(rps "$P8ND") ($(lat "$P8ND"); server CPU $(kv "$P8ND" server_cpu_us) µs/req)" "point, 8 conns, full rights: server CPU $(kv "$P8" server_cpu_us) µs/req" "$r" "≤ 1.1" "$(verdict "$r" '<=' 1.1)"
r=$(ratio "$(kv "$P64" req_per_s)" "$(kv "$P8" req_per_s)")
row "point, 64 conns" "$(rps "$P64") ($(lat "$P64"))" "point, 8 conns: $(rps "$P8")" "$r" "≥ 1" "$(verdict "$r" '>=' 1)"
r=$(ratio "$(kv "$PL" req_per_s)" "$(kv "$P8" req_per_s)")
row "pipelined, 16 × 8 conns" "$(rps "$PL") ($(lat "$PL"))" "point, 8 conns: $(rps "$P8")" "$r" "≥ 1" "$(verdict "$r" '>=' 1)"
r=$(ratio "$(kv "$BK" mb_per_s)" "$(kv "$EXEC_BULK" mb_per_s)")
row "bulk, 1 client" "$(kv "$BK" mb_per_s) MB/s of row text, $(num "$(kv "$BK" rows_per_s)") rows/s ($(kv "$BK" wire_mb_per_s) MB/s on the wire)" \
  "in-process exec: $(kv "$EXEC_BULK" mb_per_s) MB/s, $(num "$(kv "$EXEC_BULK" rows_per_s)") rows/s" \
  "$r" "≥ 0.7" "$(verdict "$r" '>=' 0.7)"
# "The time of one request": the longest the bulk query took as the server
# ran it for a reader that keeps up (the bulk workload's max), on top of the
# fast client's own p99 when alone; the fast client's worst case against it.
sr_limit=$(calc '%.0f' 'a + b' "$(kv "$P1" p99_us)" "$(kv "$BK" max_us)")
r=$(ratio "$(kv "$SR" max_us)" "$sr_limit")
row "slow reader + fast point client" \
  "fast client: max $(num "$(kv "$SR" max_us)") µs, $(lat "$SR"), $(rps "$SR"); slow reader got $(kv "$SR" slow_mb) MB in $(kv "$SR" slow_replies) replies" \
  "alone p99 + one bulk request (max $(num "$(kv "$BK" max_us)") µs, p50 $(num "$(kv "$BK" p50_us)"); in-process exec $(num "$(kv "$EXEC_BULK" us_per_op)") µs): $(num "$sr_limit") µs" \
  "$r" "≤ 1" "$(verdict "$r" '<=' 1)"
r=$(ratio "$(kv "$I1K" req_per_s)" "$(kv "$I0" req_per_s)")
row "idle scaling, 1,000 idle" "$(rps "$I1K") ($(lat "$I1K"))" "0 idle: $(rps "$I0") ($(lat "$I0"))" "$r" "-" "-"
r=$(ratio "$(kv "$I5K" req_per_s)" "$(kv "$I0" req_per_s)")
row "idle scaling, 5,000 idle" "$(rps "$I5K") ($(lat "$I5K"))" "0 idle: $(rps "$I0")" "$r" "≥ 0.9" "$(verdict "$r" '>=' 0.9)"
row "idle server CPU" "$(kv "$I0" idle_cpu_pct) % with 0 idle, $(kv "$I1K" idle_cpu_pct) % with 1,000, $(kv "$I5K" idle_cpu_pct) % with 5,000 idle" \
  "0 %" "-" "0 (< 0.5 %)" "$(verdict "$(kv "$I5K" idle_cpu_pct)" '<' 0.5)"
kib=$(calc '%.2f' 'a / 1024' "$(kv "$I5K" rss_per_idle_b)")
r=$(ratio "$kib" 8)
row "memory per idle conn" "$kib KiB (RSS $(kv "$I5K" rss_before_kib) → $(kv "$I5K" rss_after_kib) KiB for 5,000)" "8 KiB" "$r" "≤ 1" "$(verdict "$r" '<=' 1)"
rows_cgi

# --workers rows.
gen() { echo "server CPU $(kv "$1" server_cpu_us) µs/req, generator $(kv "$1" load_cpu_us) µs/req"; }
wl="workers auto ($WORKERS)"
if [ -n "${PG_C8:-}" ]; then
  r=$(ratio "$(kv "$W8" req_per_s)" "$PG_C8")
  row "point, 8 conns, $wl" "$(rps "$W8") ($(lat "$W8"); $(gen "$W8"))" "PostgreSQL -c 8 -M simple, all CPUs: $(num "$PG_C8") TPS (prepared: $(num "$PG_P8"))" "$r" "≥ 1.5" "$(verdict "$r" '>=' 1.5)"
  r=$(ratio "$(kv "$W64" req_per_s)" "$PG_S64")
  row "point, 64 conns, $wl" "$(rps "$W64") ($(lat "$W64"); $(gen "$W64"))" "PostgreSQL -c 64 -M simple, all CPUs: $(num "$PG_S64") TPS" "$r" "≥ 1" "$(verdict "$r" '>=' 1)"
  r=$(ratio "$(kv "$W64" req_per_s)" "$PG_P64")
  row "point, 64 conns, $wl" "$(rps "$W64")" "PostgreSQL -c 64 -M prepared, all CPUs: $(num "$PG_P64") TPS" "$r" "≥ 0.7" "$(verdict "$r" '>=' 0.7)"
  r=$(ratio "$(kv "$WB64" req_per_s)" "$PG_P64")
  row "point, 64 conns, $wl, bound parameter" "$(rps "$WB64") ($(lat "$WB64"); $(gen "$WB64"))" "PostgreSQL -c 64 -M prepared, all CPUs: $(num "$PG_P64") TPS" "$r" "≥ 1.2" "$(verdict "$r" '>=' 1.2)"
  r=$(ratio "$(kv "$W256" req_per_s)" "$PG_S256")
  row "point, 256 conns, $wl" "$(rps "$W256") ($(lat "$W256"); $(gen "$W256"))" "PostgreSQL -c 256 -M simple: $(num "$PG_S256") TPS (prepared: $(num "$PG_P256"))" "$r" "-" "-"
fi
# The generator's own CPUs are not the server's: the scaling target counts
# only the CPUs it leaves free.
free=$(calc '%.1f' "$(nproc) - a * b / 1e6" "$(kv "$W64" load_cpu_us)" "$(kv "$W64" req_per_s)")
want=$(calc '%.2f' '0.5 * (a < b ? a : b)' "$WORKERS" "$free")
r=$(ratio "$(kv "$W64" req_per_s)" "$(kv "$P64" req_per_s)")
row "point, 64 conns, $wl vs 1" "$(rps "$W64")" "workers 1: $(rps "$P64") ($(gen "$P64")); CPUs the generator leaves free: $free" "$r" "≥ $want" "$(verdict "$r" '>=' "$want")"
r=$(ratio "$(kv "$W256" req_per_s)" "$(kv "$P256" req_per_s)")
row "point, 256 conns, $wl vs 1" "$(rps "$W256")" "workers 1: $(rps "$P256") ($(lat "$P256"))" "$r" "-" "-"
for m in M1 MW; do
  v=${!m}
  if [ "$m" = M1 ]; then name="workers 1 (rollback journal)"; cr=$CR1; else name="$wl (WAL)"; cr=$CRW; fi
  wps=$(calc '%.0f' 'a / b' "$(kv "$v" acked_writes)" "$(kv "$v" seconds)")
  ok=met
  [ "$(kv "$v" errors)" = 0 ] && [ "$(kv "$v" lost_writes)" = 0 ] || ok="**not met**"
  row "90/10 mix, 64 conns, $name" \
    "$(rps "$v") ($(lat "$v"), max $(num "$(kv "$v" max_us)") µs); errors $(kv "$v" errors); $(num "$(kv "$v" acked_writes)") writes acknowledged, $(kv "$v" lost_writes) missing from the file" \
    "commit rate of the file in-process: $(num "$(kv "$cr" ops_per_s)") INSERTs/s (about $(num "$wps")/s acknowledged here)" \
    "$(ratio "$wps" "$(kv "$cr" ops_per_s)")" "0 errors, 0 lost" "$ok"
done
for g in GOFF GON GW; do
  v=${!g}
  case $g in
    GOFF) name="workers 1, --group-commit off"; cr=$CRG; want="-" ;;
    GON) name="workers 1, --group-commit on"; cr=$CRG; want=5 ;;
    GW) name="$wl, --group-commit on (WAL)"; cr=$CRGW; want=5 ;;
  esac
  r=$(ratio "$(kv "$v" req_per_s)" "$(kv "$cr" ops_per_s)")
  ok=$( [ "$want" = "-" ] && echo "-" || verdict "$r" '>=' "$want")
  [ "$(kv "$v" errors)" = 0 ] && [ "$(kv "$v" lost_writes)" = 0 ] || ok="**not met** (errors or lost writes)"
  row "single-row INSERTs, 64 conns, $name" \
    "$(rps "$v") ($(lat "$v")); $(num "$(kv "$v" acked_writes)") acknowledged, $(kv "$v" lost_writes) missing from the file, errors $(kv "$v" errors)" \
    "in-process, one commit per INSERT, same file and synchronous setting: $(num "$(kv "$cr" ops_per_s)") INSERTs/s" \
    "$r" "$( [ "$want" = "-" ] && echo "-" || echo "≥ $want")" "$ok"
done
r=$(ratio "$(kv "$BKW" mb_per_s)" "$(kv "$EXEC_BULK" mb_per_s)")
row "bulk, 1 client, $wl" "$(kv "$BKW" mb_per_s) MB/s of row text" "in-process exec: $(kv "$EXEC_BULK" mb_per_s) MB/s" "$r" "≥ 0.5" "$(verdict "$r" '>=' 0.5)"
r=$(ratio "$(kv "$IW5K" req_per_s)" "$(kv "$IW0" req_per_s)")
row "idle scaling, 5,000 idle, $wl" "$(rps "$IW5K") ($(lat "$IW5K")); idle CPU $(kv "$IW5K" idle_cpu_pct) % (0 idle: $(kv "$IW0" idle_cpu_pct) %)" "0 idle: $(rps "$IW0")" "$r" "≥ 0.9" "$(verdict "$r" '>=' 0.9)"
kib=$(calc '%.2f' 'a / 1024' "$(kv "$IW5K" rss_per_idle_b)")
r=$(ratio "$kib" 8)
row "memory per idle conn, $wl" "$kib KiB (all workers' RSS $(kv "$IW5K" rss_before_kib) → $(kv "$IW5K" rss_after_kib) KiB)" "8 KiB" "$r" "≤ 1" "$(verdict "$r" '<=' 1)"

# A cost ratio: how many plain requests go in the time of one over TLS.
r=$(ratio "$(kv "$TP1" req_per_s)" "$(kv "$T1" req_per_s)")
row "point, 1 conn, TLS" "$(rps "$T1") ($(lat "$T1"); server CPU $(kv "$T1" server_cpu_us) µs/req)" \
  "plain just before: $(rps "$TP1") ($(lat "$TP1"); server CPU $(kv "$TP1" server_cpu_us) µs/req)" "$r" "≤ 1.5" "$(verdict "$r" '<=' 1.5)"
r=$(ratio "$(kv "$TP8" req_per_s)" "$(kv "$T8" req_per_s)")
row "point, 8 conns, TLS" "$(rps "$T8") ($(lat "$T8"); server CPU $(kv "$T8" server_cpu_us) µs/req)" \
  "plain just before: $(rps "$TP8") ($(lat "$TP8"); server CPU $(kv "$TP8" server_cpu_us) µs/req)" "$r" "≤ 1.5" "$(verdict "$r" '<=' 1.5)"
r=$(ratio "$(kv "$TBK" mb_per_s)" "$(kv "$TPBK" mb_per_s)")
row "bulk, 1 client, TLS" "$(kv "$TBK" mb_per_s) MB/s of row text ($(kv "$TBK" wire_mb_per_s) MB/s of plain bytes on the wire)" \
  "plain just before: $(kv "$TPBK" mb_per_s) MB/s" "$r" "≥ 0.7" "$(verdict "$r" '>=' 0.7)"

errors=0
for v in "$TP1" "$T1" "$TP8" "$T8" "$TPBK" "$TBK" "$P1" "$B1" "$WB64" "$P8" "$P64" "$PL" "$BK" "$SR" "$I0" "$I1K" "$I5K" "$P256" "$W8" "$W64" "$W256" "$M1" "$MW" "$BKW" "$IW0" "$IW5K" "$GOFF" "$GON" "$GW"; do
  errors=$((errors + $(kv "$v" errors)))
done

write_report "$root" "$started" "" \
  "Error lines in replies under load: $errors. Point query: request $REQ_B bytes, reply $REP_B bytes (ETX mode)."
