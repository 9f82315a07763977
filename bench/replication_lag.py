#!/usr/bin/env python3
"""Replication lag while a workload runs: from a commit to the replica.

  replication_lag.py METRICS_URL DB_PATH SECONDS REPLICA_NAME

Every 20 ms it reads where the database's WAL ends now (the header that
SQLite keeps in DB_PATH-shm: the last committed frame and the WAL's salt)
and where the replica is (Litestream's metrics litestream_replica_wal_index
and litestream_replica_wal_offset, which count in the same bytes: Litestream
mirrors the WAL, and starts its next index when SQLite starts the WAL over,
that is when the salt changes). The lag of a sample is how long the replica
took to reach the position the database had then. Prints one line of
key=value pairs: samples, lag_p50_ms, lag_p99_ms, lag_max_ms.
"""
import re
import struct
import sys
import time
import urllib.request


def replica_position(url, replica):
    page = urllib.request.urlopen(url, timeout=2).read().decode()
    got = {}
    for name in ("litestream_replica_wal_index", "litestream_replica_wal_offset"):
        for m in re.finditer(r"^%s\{([^}]*)\} (\S+)$" % name, page, re.M):
            if 'name="%s"' % replica in m.group(1):
                got[name] = int(float(m.group(2)))
    if len(got) < 2:
        return None
    return got["litestream_replica_wal_index"], got["litestream_replica_wal_offset"]


def wal_end(shm):
    """(salt, byte offset just past the last committed frame), from the first
    copy of the WAL-index header."""
    with open(shm, "rb") as f:
        head = f.read(48)
    page = struct.unpack_from("<H", head, 14)[0]
    page = 65536 if page == 1 else page
    frames = struct.unpack_from("<I", head, 16)[0]
    salt = head[32:40]
    return salt, 32 + frames * (24 + page)


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100.0 * len(values)))] if values else 0


def main():
    url, db, seconds, replica = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
    samples = []  # (time, database position, replica position)
    index, salt = None, None
    end = time.time() + seconds
    while time.time() < end:
        try:
            rep = replica_position(url, replica)
            s, offset = wal_end(db + "-shm")
        except (OSError, struct.error):
            rep = None
        if rep:
            if index is None:
                index, salt = rep[0], s  # idle at the start: the two agree
            elif s != salt:
                index, salt = index + 1, s
            index = max(index, rep[0])
            samples.append((time.time(), (index, offset), rep))
        time.sleep(0.02)
    lags = []
    j = 0
    for i, (t, primary, _) in enumerate(samples):
        j = max(j, i)
        while j < len(samples) and samples[j][2] < primary:
            j += 1
        if j == len(samples):
            break  # not reached before the end: left out rather than guessed
        lags.append((samples[j][0] - t) * 1000)
    print("samples=%d lag_p50_ms=%.0f lag_p99_ms=%.0f lag_max_ms=%.0f" % (
        len(lags), pct(lags, 50), pct(lags, 99), max(lags or [0])))


if __name__ == "__main__":
    main()
