#!/usr/bin/env bash
# Run on the replica host, in the replica's folder, after the primary was lost.
#
#   scripts/replica-drop-torn-segment.sh REPLICA_PATH
#
# Litestream 0.3.13 writes a WAL segment over SFTP straight into its final
# name, so a primary that dies while it uploads leaves the newest segment of
# its generation torn, and 'litestream restore' then fails ("context
# canceled") instead of restoring everything before it. This checks the
# newest segment of every generation with lz4 -t and removes it when it is
# torn: its commits never reached the replica whole, so they are the ones
# the sync interval may lose anyway. Anything else that is torn is reported,
# not touched, and the exit status is 1. Safe to run again.
set -euo pipefail

replica=${1:?usage: replica-drop-torn-segment.sh REPLICA_PATH}
[ -d "$replica/generations" ] || { echo "no generations under $replica" >&2; exit 1; }
command -v lz4 >/dev/null || { echo "lz4 is missing (apt-get install lz4)" >&2; exit 1; }

status=0
for gen in "$replica"/generations/*/; do
  gen=${gen%/}
  segments=()
  [ -d "$gen/wal" ] && mapfile -t segments < <(find "$gen/wal" -name '*.wal.lz4' | sort)
  n=${#segments[@]}
  for ((i = 0; i < n; i++)); do
    lz4 -tq "${segments[i]}" 2>/dev/null && continue
    if [ "$i" -eq $((n - 1)) ]; then
      rm -f "${segments[i]}"
      echo "removed the torn newest segment ${segments[i]}"
    else
      echo "torn segment ${segments[i]} is not the newest: left in place" >&2
      status=1
    fi
  done
  for snap in "$gen"/snapshots/*.snapshot.lz4; do
    [ -e "$snap" ] || continue
    lz4 -tq "$snap" 2>/dev/null || { echo "torn snapshot $snap: left in place" >&2; status=1; }
  done
done
exit "$status"
