#!/bin/sh
# Runs the driver's pytest suite against the programs of the build folder
# given as $1 (the real server on loopback). Further arguments go to pytest.
# Debian's python3 has pytest, SQLAlchemy and pandas; PYTHON picks another.
set -u
build=$(cd "${1:?usage: run-tests.sh BUILD-DIR [pytest args]}" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
py=${PYTHON:-/usr/bin/python3}
[ -x "$py" ] || py=python3
VORNHOLD_BUILD=$build "$py" -m pytest -p no:cacheprovider -q "$here/tests" "$@"
rc=$?
# Exit status 5 is pytest's "no tests collected": a suite that vanished (a
# broken import path, a renamed folder) must not pass as green.
if [ "$rc" -eq 5 ]; then
  echo "run-tests.sh: pytest collected no tests in $here/tests" >&2
  exit 1
fi
exit "$rc"
