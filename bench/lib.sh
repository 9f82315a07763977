# Shared helpers of bench/run.sh and bench/compare-postgres.sh; sourced, not run.
# Everything they start listens on 127.0.0.1 only, is recorded by pid and is
# stopped by bench_cleanup; every wait is bounded.

BENCH_SECONDS=${VORN_BENCH_SECONDS:-3}   # measured seconds per workload
BENCH_PIDS=()

bench_note() { echo "bench: $*" >&2; }

bench_die() {
  echo "bench: $*" >&2
  exit 1
}

# kv LINE KEY: the value of KEY in a line of key=value pairs, or empty.
kv() {
  local line=$1 key=$2 f
  for f in $line; do
    case $f in "$key="*) echo "${f#*=}"; return ;; esac
  done
}

# calc FORMAT EXPR [a b c d]: printf FORMAT of the awk expression EXPR over
# the variables a, b, c, d taken from the following arguments.
calc() {
  local fmt=$1 expr=$2
  awk -v a="${3:-0}" -v b="${4:-0}" -v c="${5:-0}" -v d="${6:-0}" "BEGIN { printf \"$fmt\", ($expr) }"
}

# Thousands separators for a whole number.
num() {
  awk -v n="${1:-0}" 'BEGIN {
    s = sprintf("%.0f", n); out = ""
    while (length(s) > 3) { out = "," substr(s, length(s) - 2) out; s = substr(s, 1, length(s) - 3) }
    print s out }'
}

# run_load ARGS...: one vornload run; its key=value line on stdout. A run that
# reports an error ends the suite with that error.
run_load() {
  local out
  out=$("$VORNLOAD" "$@") || bench_die "vornload $* failed: $out"
  case $out in *error=*) bench_die "vornload $*: $out" ;; esac
  echo "$out"
}

# start_vornhold NAME PORT ARGS...: starts the server on PORT (0 picks one)
# with the bench data (BENCH_DB, default $BENCH_TMP/data.db) and a descriptor
# limit at the hard maximum; sets
# ${NAME}_PID and ${NAME}_PORT once it reports its port (within 10 s).
start_vornhold() {
  local name=$1 port=$2
  shift 2
  local log=$BENCH_TMP/$name.log
  (
    ulimit -n "$(ulimit -Hn)"
    exec "$VORNHOLD" --port "$port" --db "${BENCH_DB:-$BENCH_TMP/data.db}" --acl "$BENCH_TMP/acl.db" "$@"
  ) >"$log.out" 2>"$log" &
  local pid=$!
  BENCH_PIDS+=("$pid")
  local got="" i
  for i in $(seq 1 100); do
    got=$(sed -n 's/.*listening on port \([0-9][0-9]*\).*/\1/p' "$log" | head -n 1)
    [ -n "$got" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$got" ] || bench_die "vornhold did not report its port; its log: $(tail -n 5 "$log")"
  printf -v "${name}_PID" '%s' "$pid"
  printf -v "${name}_PORT" '%s' "$got"
}

# stop_pid PID: SIGTERM, then SIGKILL after 5 s.
stop_pid() {
  local pid=$1 i
  kill "$pid" 2>/dev/null || return 0
  for i in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
}

# settle_fds PID: waits (up to 15 s) until the server has dropped the
# connections of the last run, judged by its open descriptors falling back to
# at most the count it had before the first run ($2).
settle_fds() {
  local pid=$1 base=$2 i n
  for i in $(seq 1 150); do
    n=$(fd_count "$pid")
    [ "$n" -le "$base" ] && return 0
    sleep 0.1
  done
  bench_note "server still holds $n descriptors (started with $base)"
}

# fd_count PID: open descriptors of the process and its children (the
# workers of a server started with --workers).
fd_count() {
  local p n=0
  for p in "$1" $(cat "/proc/$1/task/$1/children" 2>/dev/null); do
    n=$((n + $(ls "/proc/$p/fd" 2>/dev/null | wc -l)))
  done
  echo "$n"
}

bench_cleanup() {
  local pid
  for pid in "${BENCH_PIDS[@]}"; do stop_pid "$pid"; done
  if [ -n "${BENCH_PG_DATA:-}" ] && [ -f "$BENCH_PG_DATA/postmaster.pid" ]; then
    pg_stop
  fi
  [ -n "${BENCH_TMP:-}" ] && rm -rf "$BENCH_TMP"
}

# Table rows, collected in $BENCH_ROWS: workload, figure, limit, ratio,
# target, verdict.
row() { printf '| %s | %s | %s | %s | %s | %s |\n' "$@" >>"$BENCH_ROWS"; }

# verdict RATIO OP TARGET: "met" or "**not met**".
verdict() {
  if [ -z "$1" ] || [ "$1" = "-" ]; then echo "-"; return; fi
  if [ "$(awk -v r="$1" -v t="$3" "BEGIN { print (r $2 t) ? 1 : 0 }")" = 1 ]; then
    echo "met"
  else
    echo "**not met**"
  fi
}

# ratio A B: A / B to two places, or "-" when either is missing or B is 0.
ratio() {
  if [ -z "$1" ] || [ -z "$2" ] || [ "$(calc '%d' 'b == 0' "$1" "$2")" = 1 ]; then
    echo "-"
    return
  fi
  calc '%.2f' 'a / b' "$1" "$2"
}

# ---------------------------------------------------------------------------
# CGI under lighttpd.

# start_lighttpd: serves $BENCH_TMP/www on a free loopback port with mod_cgi:
# every file runs as a CGI program, *.php through php-cgi. LIGHTTPD_EXTRA, when
# set, is appended to the configuration.
start_lighttpd() {
  mkdir -p "$BENCH_TMP/www/cgi-bin"
  LIGHTTPD_PORT=$("$VORNLOAD" freeport)
  local php=""
  command -v php-cgi >/dev/null 2>&1 && php="\".php\" => \"$(command -v php-cgi)\","
  cat >"$BENCH_TMP/lighttpd.conf" <<EOF
server.document-root = "$BENCH_TMP/www"
server.bind = "127.0.0.1"
server.port = $LIGHTTPD_PORT
server.modules = ("mod_cgi")
server.errorlog = "$BENCH_TMP/lighttpd-error.log"
server.max-connections = 256
cgi.assign = ( $php "" => "" )
${LIGHTTPD_EXTRA:-}
EOF
  lighttpd -D -f "$BENCH_TMP/lighttpd.conf" >"$BENCH_TMP/lighttpd.out" 2>&1 &
  LIGHTTPD_PID=$!
  BENCH_PIDS+=("$LIGHTTPD_PID")
  local i
  for i in $(seq 1 50); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$LIGHTTPD_PORT/" && return 0
    sleep 0.1
  done
  bench_die "lighttpd did not start: $(cat "$BENCH_TMP/lighttpd.out" "$BENCH_TMP/lighttpd-error.log" 2>/dev/null | tail -n 5)"
}

# wrk_run CONNS PATH_PREFIX PATH_SUFFIX: wrk for BENCH_SECONDS against
# PREFIX<random key>SUFFIX; prints "req_per_s=... p50_us=... p99_us=... non2xx=..."
wrk_run() {
  local conns=$1 prefix=$2 suffix=$3 threads
  threads=$(( conns < 4 ? conns : 4 ))
  local script=$BENCH_TMP/wrk-$$.lua
  cat >"$script" <<EOF
math.randomseed(42)
request = function()
  return wrk.format("GET", "$prefix" .. math.random(1, 100000) .. "$suffix")
end
EOF
  local out
  out=$(timeout $((BENCH_SECONDS + 20)) wrk -t"$threads" -c"$conns" -d"${BENCH_SECONDS}s" --latency \
        -s "$script" "http://127.0.0.1:$LIGHTTPD_PORT/" 2>&1) || bench_die "wrk failed: $out"
  echo "$out" | awk '
    function us(v) {
      if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000;
      if (v ~ /s$/) return v * 1000000; return v
    }
    /Requests\/sec:/ { r = $2 }
    $1 == "50%" { p50 = us($2) }
    $1 == "99%" { p99 = us($2) }
    /Non-2xx/ { bad = $NF }
    /Socket errors/ { bad = bad "+sockerr" }
    END { printf "req_per_s=%s p50_us=%.0f p99_us=%.0f non2xx=%s\n", r, p50, p99, (bad == "" ? 0 : bad) }'
}

# ---------------------------------------------------------------------------
# PostgreSQL: a throwaway cluster in $BENCH_TMP on a free loopback port.

PG_BIN=${VORN_PG_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)}

pg_available() { [ -n "$PG_BIN" ] && [ -x "$PG_BIN/initdb" ] && [ -x "$PG_BIN/pgbench" ]; }

# pg_as CMD...: runs CMD as the cluster's owner (the postgres account when we
# are root, since the server refuses to run as root).
pg_as() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

pg_init() {
  BENCH_PG_DATA=$BENCH_TMP/pg/data
  mkdir -p "$BENCH_TMP/pg"
  [ "$(id -u)" -eq 0 ] && chown postgres "$BENCH_TMP/pg" && chmod 755 "$BENCH_TMP"
  pg_as "$PG_BIN/initdb" -D "$BENCH_PG_DATA" -A trust -U postgres --no-sync >"$BENCH_TMP/pg/initdb.log" 2>&1 \
    || bench_die "initdb failed: $(tail -n 5 "$BENCH_TMP/pg/initdb.log")"
  PG_PORT=$("$VORNLOAD" freeport)
}

# pg_start [CPU]: starts the cluster, pinned to CPU when one is given.
pg_start() {
  local pin=()
  [ -n "${1:-}" ] && pin=(taskset -c "$1")
  pg_as "${pin[@]}" "$PG_BIN/pg_ctl" -D "$BENCH_PG_DATA" -l "$BENCH_TMP/pg/server.log" -w -t 30 \
    -o "-c listen_addresses=127.0.0.1 -p $PG_PORT -k $BENCH_TMP/pg -c fsync=off -c max_connections=300" \
    start >/dev/null || bench_die "PostgreSQL did not start: $(tail -n 5 "$BENCH_TMP/pg/server.log")"
}

pg_stop() {
  pg_as "$PG_BIN/pg_ctl" -D "$BENCH_PG_DATA" -m fast -w -t 30 stop >/dev/null 2>&1 || true
}

# Load threads of the many-connection runs, pgbench's and vornload's alike: a
# row that compares the two gives both the same generator.
BENCH_LOAD_THREADS=8

# pgbench_run CLIENTS [MODE]: select-only, simple protocol (or MODE:
# prepared); at most BENCH_LOAD_THREADS pgbench threads; prints "tps=..."
pgbench_run() {
  local c=$1 mode=${2:-simple} out
  out=$(timeout $((BENCH_SECONDS + 30)) "$PG_BIN/pgbench" -h 127.0.0.1 -p "$PG_PORT" -U postgres \
        -S -M "$mode" -c "$c" -j "$(( c < BENCH_LOAD_THREADS ? c : BENCH_LOAD_THREADS ))" \
        -T "$BENCH_SECONDS" -n postgres 2>&1) || bench_die "pgbench failed: $out"
  echo "$out" | awk '/^tps/ { printf "tps=%.0f\n", $3; exit }'
}

# peer_postgres_many: after peer_postgres, on all CPUs: -M simple with 64 and
# 256 clients and -M prepared with 8, 64 and 256; sets PG_S64 PG_S256 PG_P8
# PG_P64 PG_P256.
peer_postgres_many() {
  pg_start
  PG_S64=$(kv "$(pgbench_run 64)" tps)
  PG_S256=$(kv "$(pgbench_run 256)" tps)
  PG_P8=$(kv "$(pgbench_run 8 prepared)" tps)
  PG_P64=$(kv "$(pgbench_run 64 prepared)" tps)
  PG_P256=$(kv "$(pgbench_run 256 prepared)" tps)
  pg_stop
}

# peer_postgres: pgbench scale 1 with 1 and 8 clients, on all CPUs and with
# the server pinned to CPU 0; sets PG_C1 PG_C8 PG_PIN_C1 PG_PIN_C8.
peer_postgres() {
  pg_init
  pg_start
  "$PG_BIN/pgbench" -h 127.0.0.1 -p "$PG_PORT" -U postgres -i -s 1 -q postgres >"$BENCH_TMP/pg/init.log" 2>&1 \
    || bench_die "pgbench -i failed: $(tail -n 5 "$BENCH_TMP/pg/init.log")"
  PG_C1=$(kv "$(pgbench_run 1)" tps)
  PG_C8=$(kv "$(pgbench_run 8)" tps)
  pg_stop
  pg_start 0
  PG_PIN_C1=$(kv "$(pgbench_run 1)" tps)
  PG_PIN_C8=$(kv "$(pgbench_run 8)" tps)
  pg_stop
}

# The Python driver's workloads (bench/python_bench.py) under Debian's python3.
BENCH_PY=${PYTHON:-/usr/bin/python3}
[ -x "$BENCH_PY" ] || BENCH_PY=python3

# py_bench ARGS...: one python_bench.py run; its key=value line on stdout.
py_bench() {
  local out
  out=$("$BENCH_PY" "$BENCH_HERE/python_bench.py" "$@" 2>&1) || bench_die "python_bench.py $* failed: $out"
  case $out in *error=*) bench_die "python_bench.py $*: $out" ;; esac
  echo "$out"
}

psycopg2_available() { "$BENCH_PY" -c 'import psycopg2' 2>/dev/null; }

# peer_python_point PORT PORT2: after peer_postgres, on all CPUs: one
# connection's loop of point queries through psycopg2 to PostgreSQL and the
# same loop through the vornhold driver to the servers on PORT and PORT2, in
# turns; sets PY_PG1, PY_V1 and PY_W1.
peer_python_point() {
  pg_start
  local pair
  pair=$(py_bench pair --port "$1" --port2 "$2" "${LOGIN[@]}" --pg-port "$PG_PORT" --seconds "$BENCH_SECONDS")
  # The figures of one loop, by the prefix of its keys.
  loop_of() { echo "req_per_s=$(kv "$pair" "${1}req_per_s") us_per_req=$(kv "$pair" "${1}us_per_req")"; }
  PY_V1=$(loop_of "")
  PY_PG1=$(loop_of pg_)
  PY_W1=$(loop_of v2_)
  pg_stop
}

# peer_php: php-cgi with PDO SQLite running the point query under the same
# lighttpd; sets PHP_C1 and PHP_C8 (req/s) or leaves them empty.
php_available() {
  command -v php-cgi >/dev/null 2>&1 && php-cgi -m 2>/dev/null | grep -qi '^pdo_sqlite$'
}

write_php_page() {
  cat >"$BENCH_TMP/www/point.php" <<EOF
<?php
\$k = isset(\$_GET['k']) ? intval(\$_GET['k']) : 1;
\$db = new PDO('sqlite:$BENCH_TMP/data.db');
\$st = \$db->query("SELECT v FROM t WHERE k=\$k");
echo "<table><tr><th>v</th></tr>\n";
foreach (\$st as \$r) echo "<tr><td>" . htmlspecialchars(\$r['v']) . "</td></tr>\n";
echo "</table>\n";
EOF
}

# ---------------------------------------------------------------------------
# The suite's common start.

# bench_setup ROOT BUILD: builds the bench programs, makes the temp dir (removed
# on exit with everything started) and the data: the served table and an
# access-control store that admits loopback with every right and knows one
# user. Sets VORNLOAD VORNHOLD VORNGATE FIXEDCGI BENCH_TMP BENCH_ROWS LOGIN.
bench_setup() {
  local root=$1 build=$2
  "$root/scripts/setup.sh" wrk >&2 || bench_note "wrk is missing: the CGI rows are skipped"
  cmake --build "$build" --target vornload vorn-fixed-cgi >/dev/null
  BENCH_HERE=$root/bench
  VORNLOAD=$build/bench/vornload
  VORNHOLD=$build/vornhold
  VORNGATE=$build/vorngate
  FIXEDCGI=$build/bench/vorn-fixed-cgi
  [ -x "$VORNHOLD" ] || bench_die "no server program at $VORNHOLD (run make build)"
  BENCH_LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
  BENCH_TMP=$(mktemp -d /tmp/vornbench.XXXXXX)
  BENCH_ROWS=$BENCH_TMP/rows.md
  trap bench_cleanup EXIT
  : >"$BENCH_ROWS"
  USER_NAME=bench
  USER_PASS=bench
  local digest
  digest=$(printf '%s' "DrovenFlask$USER_NAME$USER_PASS" | sha224sum | cut -d' ' -f1 | tr a-f A-F)
  run_load >/dev/null mkdata --db "$BENCH_TMP/data.db" --acl "$BENCH_TMP/acl.db" \
    --user "$USER_NAME" --digest "$digest"
  LOGIN=(--user "$USER_NAME" --pass "$USER_PASS")
}

# cgi_bench PORT PEERS: vorngate (talking to the server on PORT) and the
# fixed-page program under lighttpd with 1 and 8 connections, and php-cgi with
# PDO SQLite when PEERS is not 0. Sets CG1 CG8 CF1 CF8 (PHP1 PHP8) and
# CGI_ROWS=1, or leaves CGI_ROWS=0 with a note.
cgi_bench() {
  local port=$1 peers=$2
  CGI_ROWS=0
  if ! command -v wrk >/dev/null 2>&1 || [ ! -x "$VORNGATE" ]; then
    bench_note "CGI skipped (needs wrk and vorngate)"
    return 0
  fi
  bench_note "CGI under lighttpd"
  mkdir -p "$BENCH_TMP/www/cgi-bin"
  cp "$VORNGATE" "$BENCH_TMP/www/cgi-bin/vorngate"
  cp "$FIXEDCGI" "$BENCH_TMP/www/cgi-bin/fixed"
  LIGHTTPD_EXTRA="server.modules += (\"mod_setenv\")
setenv.add-environment = (\"VORNGATE_PORT\" => \"$port\")"
  start_lighttpd
  local gate probe
  gate="/cgi-bin/vorngate?user=$USER_NAME&pass=$USER_PASS&mode=h&query=SELECT%20v%20FROM%20t%20WHERE%20k%3D"
  probe=$(curl -s --max-time 10 "http://127.0.0.1:$LIGHTTPD_PORT${gate}1" || true)
  if ! printf '%s' "$probe" | grep -q 'val-' || printf '%s' "$probe" | grep -q 'Execution code'; then
    bench_note "vorngate did not answer a point query under lighttpd: $(printf '%s' "$probe" | tail -c 300)"
    return 0
  fi
  CG1=$(wrk_run 1 "$gate" "")
  CG8=$(wrk_run 8 "$gate" "")
  CF1=$(wrk_run 1 "/cgi-bin/fixed?k=" "")
  CF8=$(wrk_run 8 "/cgi-bin/fixed?k=" "")
  CGI_ROWS=1
  if [ "$peers" != 0 ] && php_available; then
    write_php_page
    if curl -s --max-time 10 "http://127.0.0.1:$LIGHTTPD_PORT/point.php?k=1" | grep -q 'val-'; then
      PHP1=$(wrk_run 1 "/point.php?k=" "")
      PHP8=$(wrk_run 8 "/point.php?k=" "")
    else
      bench_note "php-cgi did not answer the point page; php rows skipped"
    fi
  elif [ "$peers" != 0 ]; then
    bench_note "php-cgi with pdo_sqlite is not installed; php rows skipped"
  fi
}

# callgrind_count ENV... PROGRAM: the instructions PROGRAM executes (the
# dynamic linker's included), run under callgrind with exactly the
# environment given, as a web server would start it; empty on failure.
callgrind_count() {
  local vg out
  vg=$(command -v valgrind) || return 0
  out=$(cd "$BENCH_TMP" && env -i "${@:1:$#-1}" "$vg" --tool=callgrind \
        --callgrind-out-file=/dev/null "${@: -1}" 2>&1 >/dev/null) || true
  printf '%s\n' "$out" | sed -n 's/.*I *refs: *\([0-9,]*\).*/\1/p' | tr -d , | head -n 1
}

# cgi_instructions PORT: the instructions of one vorngate point request
# (against the server on PORT) and of one run of the fixed-page program,
# with the environment lighttpd gives a CGI program; sets CGI_IR_GATE and
# CGI_IR_FIXED, or leaves them empty (with a note) without valgrind.
cgi_instructions() {
  local port=$1 cgi
  if ! command -v valgrind >/dev/null 2>&1 || [ ! -x "$VORNGATE" ]; then
    bench_note "CGI instruction counts skipped (needs valgrind and vorngate)"
    return 0
  fi
  bench_note "CGI instructions per request (callgrind)"
  cgi=(PATH=/usr/bin:/bin GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET SERVER_PROTOCOL=HTTP/1.1
       SERVER_SOFTWARE=lighttpd SERVER_NAME=127.0.0.1 SERVER_PORT=80 REMOTE_ADDR=127.0.0.1
       SCRIPT_NAME=/cgi-bin/vorngate)
  CGI_IR_GATE=$(callgrind_count "${cgi[@]}" VORNGATE_PORT="$port" \
    QUERY_STRING="user=$USER_NAME&pass=$USER_PASS&mode=h&query=SELECT%20v%20FROM%20t%20WHERE%20k%3D5" \
    "$VORNGATE")
  CGI_IR_FIXED=$(callgrind_count "${cgi[@]}" QUERY_STRING=k=5 "$FIXEDCGI")
}

# ---------------------------------------------------------------------------
# Table rows shared by run.sh and compare-postgres.sh.

us() { calc '%.0f' a "$1"; }
lat() { echo "p50 $(us "$(kv "$1" p50_us)") µs, p99 $(us "$(kv "$1" p99_us)") µs"; }
rps() { echo "$(num "$(kv "$1" req_per_s)") req/s"; }

# rows_pg_c1 POINT1, rows_pg_c8 POINT8: Vornhold's point runs beside pgbench.
rows_pg_c1() {
  [ -n "${PG_C1:-}" ] || return 0
  local r
  r=$(ratio "$(kv "$1" req_per_s)" "$PG_C1")
  row "point, 1 conn" "$(rps "$1")" "PostgreSQL -c 1 -M simple: $(num "$PG_C1") TPS (pinned to 1 CPU: $(num "$PG_PIN_C1"))" \
    "$r" "≥ 2" "$(verdict "$r" '>=' 2)"
}

rows_pg_c8() {
  [ -n "${PG_C8:-}" ] || return 0
  local r
  r=$(ratio "$(kv "$1" req_per_s)" "$PG_C8")
  row "point, 8 conns" "$(rps "$1")" "PostgreSQL -c 8 -M simple, all CPUs: $(num "$PG_C8") TPS" "$r" "≥ 1" "$(verdict "$r" '>=' 1)"
  r=$(ratio "$(kv "$1" req_per_s)" "$PG_PIN_C8")
  row "point, 8 conns" "$(rps "$1")" "PostgreSQL -c 8 -M simple, pinned to 1 CPU: $(num "$PG_PIN_C8") TPS" "$r" "≥ 2.5" "$(verdict "$r" '>=' 2.5)"
}

rows_cgi() {
  local n g f p r
  if [ -n "${CGI_IR_GATE:-}" ] && [ -n "${CGI_IR_FIXED:-}" ]; then
    r=$(ratio "$CGI_IR_GATE" "$CGI_IR_FIXED")
    row "CGI vorngate, instructions per request (callgrind)" \
      "$(num "$CGI_IR_GATE") instructions, start, login and point query included" \
      "fixed-page C CGI: $(num "$CGI_IR_FIXED") instructions" "$r" "≤ 2" "$(verdict "$r" '<=' 2)"
  fi
  [ "${CGI_ROWS:-0}" = 1 ] || return 0
  for n in 1 8; do
    g=CG$n f=CF$n p=PHP$n
    r=$(ratio "$(kv "${!g}" req_per_s)" "$(kv "${!f}" req_per_s)")
    row "CGI vorngate, $n conn" "$(rps "${!g}") ($(lat "${!g}"))" "fixed-page C CGI: $(rps "${!f}") ($(lat "${!f}"))" \
      "$r" "≥ 0.8" "$(verdict "$r" '>=' 0.8)"
    if [ -n "${!p:-}" ]; then
      r=$(ratio "$(kv "${!g}" req_per_s)" "$(kv "${!p}" req_per_s)")
      row "CGI vorngate, $n conn" "$(rps "${!g}")" "php-cgi + PDO SQLite: $(rps "${!p}") ($(lat "${!p}"))" \
        "$r" "≥ 8" "$(verdict "$r" '>=' 8)"
    fi
  done
}

# write_report ROOT STARTED SUFFIX NOTE: prints the table with the date, CPU
# count and commit, and writes it to bench/results/<date>SUFFIX.md.
write_report() {
  local root=$1 started=$2 suffix=$3 note=$4 commit day report
  commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
  git -C "$root" diff --quiet HEAD 2>/dev/null || commit="$commit (with uncommitted changes)"
  day=$(date +%Y-%m-%d-%H%M)  # to the minute: a second run of the day keeps the first
  report=$BENCH_TMP/report.md
  {
    echo "# Vornhold benchmarks, $day"
    echo
    echo "$(date '+%Y-%m-%d %H:%M %Z'); $(nproc) CPUs ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')); commit $commit; load average at the start ${BENCH_LOAD_START:-?}, at the end $(cut -d' ' -f1-3 /proc/loadavg); ${BENCH_SECONDS} s per workload, $(( $(date +%s) - started )) s in all."
    echo
    echo "| Workload | Figure | Limit | Ratio | Target | Verdict |"
    echo "|---|---|---|---|---|---|"
    cat "$BENCH_ROWS"
    echo
    echo "$note"
  } >"$report"
  mkdir -p "$root/bench/results"
  cp "$report" "$root/bench/results/$day$suffix.md"
  cat "$report"
  echo
  echo "(written to bench/results/$day$suffix.md)"
}
