#!/usr/bin/env bash
# Installs the Debian packages that building and testing Vornhold need, when
# they are missing. Safe to run again: it only asks apt-get for what dpkg does
# not already report as installed.
#
#   scripts/setup.sh            packages for building and testing
#   scripts/setup.sh EXTRA...   those plus the named extra packages
set -u

# chromium renders vorngate's pages in the browser tests; nlohmann-json3-dev
# parses its JSON in the tests; lighttpd, apache2, nginx and fcgiwrap run
# vorngate in the web tests (each test starts its own on a free port, never
# the system's service).
base=(g++ cmake make pkg-config libsqlite3-dev libssl-dev libgtest-dev libedit-dev sqlite3
      lighttpd apache2 nginx fcgiwrap curl netcat-openbsd python3-prometheus-client chromium nlohmann-json3-dev
      python3-pytest python3-setuptools python3-venv python3-pip python3-sqlalchemy python3-pandas)
want=("${base[@]}" "$@")

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing missing packages: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    sudo="sudo"
  else
    echo "setup: not root and no sudo; install these by hand: ${missing[*]}" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
if ! $sudo apt-get update -q >/tmp/vornhold-apt-update.log 2>&1; then
  echo "setup: 'apt-get update' failed; see /tmp/vornhold-apt-update.log" >&2
  tail -n 5 /tmp/vornhold-apt-update.log >&2
  exit 1
fi
if ! $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  echo "setup: 'apt-get install ${missing[*]}' failed" >&2
  exit 1
fi
echo "setup: done"
