#!/usr/bin/env bash
# Replication beside none (make bench-replication; make bench runs it last):
# the point and the 90/10 mix workloads on a lone server in WAL mode, once
# with Litestream following its file and once without, on two copies of the
# bench data, alternated (without, with, with, without) so that both see the
# same machine; and the replication lag from a commit to the replica under
# the mix. Litestream ships to a replica folder on this machine every second,
# otherwise set as etc/litestream.yml.example sets it: the cost measured is
# the follower's (its reads of the WAL, its checkpoints, its locks), not a
# network's. Prints one Markdown table and writes it to
# bench/results/<date>-replication.md.
#
#   bench/replication.sh BUILD_DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:-$root/build}" && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

litestream=$("$root/scripts/setup-litestream.sh" "$build/tools")
bench_setup "$root" "$build"
S=$BENCH_SECONDS
started=$(date +%s)
cp "$BENCH_TMP/data.db" "$BENCH_TMP/data-off.db"
cp "$BENCH_TMP/data.db" "$BENCH_TMP/data-on.db"
server_args=(--journal-mode wal --max-clients 200 --max-records 1000000)

BENCH_DB=$BENCH_TMP/data-off.db start_vornhold OFF 0 "${server_args[@]}"

# The replicated server: vornhold as Litestream's child, as the replicated
# unit runs it, with the checkpoint setting of etc/litestream.yml.example;
# Litestream's metrics on a port picked free just before.
ls_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$BENCH_TMP/litestream.yml" <<EOF
addr: "127.0.0.1:$ls_port"
dbs:
  - path: $BENCH_TMP/data-on.db
    max-checkpoint-page-count: 2000
    replicas:
      - type: file
        path: $BENCH_TMP/replica
        sync-interval: 1s
EOF
(
  ulimit -n "$(ulimit -Hn)"
  exec "$litestream" replicate -config "$BENCH_TMP/litestream.yml" -exec \
    "$VORNHOLD --port 0 --db $BENCH_TMP/data-on.db --acl $BENCH_TMP/acl.db ${server_args[*]} ${VORN_BENCH_ON_ARGS:-}"
) >"$BENCH_TMP/ON.log" 2>&1 &
ON_LS=$!
BENCH_PIDS+=("$ON_LS")
ON_PORT=""
for _ in $(seq 1 300); do
  ON_PORT=$(sed -n 's/.*listening on port \([0-9][0-9]*\).*/\1/p' "$BENCH_TMP/ON.log" | head -n 1)
  [ -n "$ON_PORT" ] && grep -q 'wal segment written' "$BENCH_TMP/ON.log" && break
  kill -0 "$ON_LS" 2>/dev/null || break
  sleep 0.1
done
grep -q 'wal segment written' "$BENCH_TMP/ON.log" ||
  bench_die "Litestream did not ship its first snapshot; its log: $(tail -n 5 "$BENCH_TMP/ON.log")"
ON_PID=""
for task in /proc/"$ON_LS"/task/*; do ON_PID="$ON_PID $(cat "$task/children")"; done
ON_PID=$(echo $ON_PID)
[ -n "$ON_PID" ] || bench_die "no server under Litestream"

off() { run_load load --port "$OFF_PORT" --server-pid "$OFF_PID" "${LOGIN[@]}" --seconds "$S" "$@"; }
on() { run_load load --port "$ON_PORT" --server-pid "$ON_PID" "${LOGIN[@]}" --seconds "$S" "$@"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

bench_note "point, 8 conns, and 90/10 mix, 64 conns: without, with, with, without Litestream"
PA1=$(off --conns 8)
PB1=$(on --conns 8)
PB2=$(on --conns 8)
PA2=$(off --conns 8)
MA1=$(off --conns 64 --threads 4 --sql mix --db "$BENCH_TMP/data-off.db")
ls_before=$(cpu_ticks "$ON_LS")
"$here/replication_lag.py" "http://127.0.0.1:$ls_port/metrics" "$BENCH_TMP/data-on.db" "$((2 * S + 2))" file \
  >"$BENCH_TMP/lag.out" &
lag_pid=$!
MB1=$(on --conns 64 --threads 4 --sql mix --db "$BENCH_TMP/data-on.db")
MB2=$(on --conns 64 --threads 4 --sql mix --db "$BENCH_TMP/data-on.db")
wait "$lag_pid"
ls_cpu_s=$(calc '%.2f' '(a - b) / c' "$(cpu_ticks "$ON_LS")" "$ls_before" "$(getconf CLK_TCK)")
MA2=$(off --conns 64 --threads 4 --sql mix --db "$BENCH_TMP/data-off.db")
LAG=$(cat "$BENCH_TMP/lag.out")
SYNC_ERRORS=$(curl -s "http://127.0.0.1:$ls_port/metrics" |
  sed -n 's/^litestream_sync_error_count{[^}]*} //p' | head -n 1)

# Two runs of a kind: their mean, as the figure.
mean() { calc '%.0f' '(a + b) / 2' "$(kv "$1" "$3")" "$(kv "$2" "$3")"; }
pair() {
  echo "$(num "$(mean "$1" "$2" req_per_s)") req/s (runs $(num "$(kv "$1" req_per_s)") and $(num "$(kv "$2" req_per_s)"); p99 $(us "$(kv "$1" p99_us)") and $(us "$(kv "$2" p99_us)") µs)"
}
writes() {
  echo "errors $(( $(kv "$1" errors) + $(kv "$2" errors) )), $(num "$(( $(kv "$1" acked_writes) + $(kv "$2" acked_writes) ))") writes acknowledged, $(( $(kv "$1" lost_writes) + $(kv "$2" lost_writes) )) missing from the file"
}

r=$(ratio "$(mean "$PB1" "$PB2" req_per_s)" "$(mean "$PA1" "$PA2" req_per_s)")
row "point, 8 conns, WAL, Litestream following" "$(pair "$PB1" "$PB2")" \
  "the same without Litestream: $(pair "$PA1" "$PA2")" "$r" "-" "-"
r=$(ratio "$(mean "$MB1" "$MB2" req_per_s)" "$(mean "$MA1" "$MA2" req_per_s)")
row "90/10 mix, 64 conns, WAL, Litestream following" "$(pair "$MB1" "$MB2"); $(writes "$MB1" "$MB2")" \
  "the same without Litestream: $(pair "$MA1" "$MA2"); $(writes "$MA1" "$MA2")" "$r" "≥ 0.9" "$(verdict "$r" '>=' 0.9)"
row "replication lag under the mix" \
  "from a commit to the replica: p50 $(kv "$LAG" lag_p50_ms) ms, p99 $(kv "$LAG" lag_p99_ms) ms, max $(kv "$LAG" lag_max_ms) ms ($(kv "$LAG" samples) samples); Litestream CPU $ls_cpu_s s over the two runs; sync errors ${SYNC_ERRORS:-?}" \
  "sync interval 1 s" "-" "-" "-"

write_report "$root" "$started" "-replication" \
  "Lag: how long the replica's position in Litestream's metrics took to reach the end of the WAL as the file's shared-memory header showed it, sampled every 20 ms (bench/replication_lag.py)."
