#!/bin/sh
# SQLAlchemy's dialect compliance suite twice on this machine: on SQLAlchemy's
# own pysqlite dialect over a local file, then on the vornhold dialect against
# the real server of the build folder $1 (on a free loopback port, over fresh
# databases). Prints both summaries; fails when the vornhold run has more
# failures and errors than the pysqlite run.
set -u
build=$(cd "${1:?usage: run.sh BUILD-DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
py=${PYTHON:-/usr/bin/python3}
[ -x "$py" ] || py=python3
work=$(mktemp -d)
server=
finish() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT INT TERM

suite() {  # label, URL, folder: runs the suite there, leaves its last line in folder/summary
  mkdir -p "$3" && cp "$here/setup.cfg" "$3/" &&
    (cd "$3" && "$py" -m pytest -c setup.cfg --rootdir "$here" "$here/test_suite.py" -q \
       --dburi "$2" >"$3/output.txt" 2>&1)
  tail -n 1 "$3/output.txt" >"$3/summary"
  printf '%-9s %s\n' "$1" "$(cat "$3/summary")"
  grep -E '^(FAILED|ERROR) ' "$3/output.txt" | sed 's/^/          /'
}

# failures and errors in a summary line such as "2 failed, 419 passed, 193 skipped in 2.7s"
bad() {
  grep -oE '[0-9]+ (failed|errors?)' "$1" | awk '{n += $1} END {print n + 0}'
}

suite pysqlite "sqlite:///$work/pysqlite/main.db" "$work/pysqlite"

acl="$work/acl.db"
"$build/vornhold-acl" "$acl" init >/dev/null &&
  "$build/vornhold-acl" "$acl" net add 127.0.0.0 8 all >/dev/null &&
  printf 'suite\n' | "$build/vornhold-acl" "$acl" user add suite all >/dev/null || exit 1
mkdir -p "$work/server"
(cd "$work/server" && exec "$build/vornhold" --db served.db --acl "$acl" --port 0 \
   --listen 127.0.0.1 >log 2>&1) &
server=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$work/server/log" 2>/dev/null)
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "run.sh: the server did not start:" >&2
  cat "$work/server/log" >&2
  exit 1
fi
suite vornhold "vornhold://suite:suite@127.0.0.1:$port" "$work/vornhold"

ours=$(bad "$work/vornhold/summary")
theirs=$(bad "$work/pysqlite/summary")
if ! grep -q passed "$work/vornhold/summary" || [ "$ours" -gt "$theirs" ]; then
  echo "run.sh: the vornhold dialect fails more of the suite ($ours) than pysqlite ($theirs)" >&2
  exit 1
fi
