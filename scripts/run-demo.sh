#!/usr/bin/env bash
# Serves a demo database in the foreground (make run, make run PORT=N).
#
#   scripts/run-demo.sh [BUILD_DIR [PORT]]     PORT defaults to 3002
#
# Creates demo/served.db (a small table and two stored statements) and
# demo/acl.db (loopback granted every right, user demo) unless they exist, then runs
# the server until Ctrl-C. Delete demo/ to start afresh. The demo user's
# password is VORNHOLD_DEMO_PASSWORD when set (used when demo/acl.db is made),
# else "demo". VORNHOLD_DEMO_DIR puts the demo's files in another folder than
# demo/ (the tests use a temporary one).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
port=${2:-3002}
server="$build/vornhold"
demo=${VORNHOLD_DEMO_DIR:-demo}
tool="$build/vornhold-acl"

# The one line a user sees when the port cannot be had.
port_taken() {
  echo "run-demo: port $port is taken; pick another with 'make run PORT=N' (N from 1 to 65535)" >&2
  exit 1
}
if ! [[ $port =~ ^[0-9]{1,5}$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
  echo "run-demo: PORT must be a number from 1 to 65535, got '$port'" >&2
  exit 2
fi
for prog in "$server" "$tool"; do
  if [ ! -x "$prog" ]; then
    echo "run-demo: $prog is missing; run 'make build' first" >&2
    exit 1
  fi
done
# Something already listening there answers a connect; the server's own bind
# below catches the rest (a port bound but not listening, or in TIME_WAIT).
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  port_taken
fi
mkdir -p "$demo"

if [ ! -f "$demo"/served.db ]; then
  rm -f "$demo"/served.db.new
  sqlite3 "$demo"/served.db.new <<'SQL'
CREATE TABLE fruit(id INTEGER PRIMARY KEY, name TEXT, colour TEXT, price REAL);
INSERT INTO fruit(name, colour, price) VALUES
  ('apple', 'red', 0.35), ('banana', 'yellow', 0.25), ('cherry', 'red', 0.05),
  ('kiwi', 'brown', 0.40), ('lime', 'green', 0.30);
CREATE TABLE visits(n INTEGER);
INSERT INTO visits VALUES (0);
-- Stored statements, run by ':PPRAGMA EXEC first last'.
CREATE TABLE Vorn_P(Idx INTEGER PRIMARY KEY, Query TEXT);
INSERT INTO Vorn_P VALUES
  (1, 'UPDATE visits SET n = n + 1'),
  (2, 'UPDATE fruit SET price = round(price * 1.1, 2)');
SQL
  mv "$demo"/served.db.new "$demo"/served.db
  echo "run-demo: created $demo/served.db"
fi

# The tool makes the file private (0600); one made before it did is mended.
[ -f "$demo"/acl.db ] && chmod go-rwx "$demo"/acl.db
demo_pass=${VORNHOLD_DEMO_PASSWORD:-demo}
if [ -n "${VORNHOLD_DEMO_PASSWORD:-}" ]; then
  pass_shown="<your VORNHOLD_DEMO_PASSWORD>"
else
  pass_shown=demo
fi

if [ ! -f "$demo"/acl.db ]; then
  rm -f "$demo"/acl.db.new
  "$tool" "$demo"/acl.db.new init >/dev/null
  "$tool" "$demo"/acl.db.new net add 127.0.0.0 255.0.0.0 all >/dev/null
  # The tool reads a password from standard input when it is not a terminal.
  printf '%s\n' "$demo_pass" | "$tool" "$demo"/acl.db.new user add demo all >/dev/null
  mv "$demo"/acl.db.new "$demo"/acl.db
  echo "run-demo: created $demo/acl.db (user demo, password $pass_shown, loopback only)"
fi

cat <<EOF

Vornhold demo on port $port. In another terminal, the shell:

    $build/vornsh -u demo -p $port

(password $pass_shown), or the raw protocol with nc:

    nc 127.0.0.1 $port | tr '\r' '\n'

then type these lines (replies end with :OK; lines end with CR, hence the tr):

    :PPRAGMA USER demo
    :PPRAGMA PASS $pass_shown
    SELECT * FROM fruit;
    :PPRAGMA HUMAN
    SELECT name, price FROM fruit WHERE colour = 'red';
    :PPRAGMA EXEC 1 1
    SELECT n FROM visits;

Ctrl-C stops the server.

EOF
# The log goes to the terminal and to $demo/vornhold.log, which tells a failed
# bind apart from other failed starts. tee ignores Ctrl-C so that it still
# passes on the server's last lines.
exec {log}> >(tee -i "$demo"/vornhold.log >&2)
tee_pid=$!
status=0
# Loopback only: the demo's password is no secret, and the bytes go in clear.
# A demo runs strangers' SQL: no statement may hold the server for more than 5 s.
"$server" --db "$demo"/served.db --acl "$demo"/acl.db --listen 127.0.0.1 --port "$port" \
  --statement-timeout 5000 2>&"$log" || status=$?
exec {log}>&-
wait "$tee_pid" 2>/dev/null || true  # its copy of the log is complete
if [ "$status" -ne 0 ] && grep -q "Could not bind socket.*in use" "$demo"/vornhold.log; then
  port_taken
fi
exit "$status"
