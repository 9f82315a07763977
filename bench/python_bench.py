"""The Python driver's benchmark workloads, each printing one line of
key=value pairs for bench/run.sh:

  point     --port P --user U --pass W [--seconds S]   point queries through vornhold
  pgpoint   --pg-port P [--seconds S]                  the same loop through psycopg2
  pair      --port P --user U --pass W --pg-port Q [--port2 R] [--seconds S]
                                                       the loops in turns (pg_ keys: psycopg2,
                                                       v2_ keys: vornhold on port R)
  many      --port P --user U --pass W [--rows N]      executemany of N rows, one transaction
  sqlitemany --db PATH [--rows N]                      the same through Python's sqlite3

Point loops pick keys at random in 1..100000 (the bench table's and pgbench
scale 1's rows), one connection, one query at a time, for S seconds after a
short warm-up; pair runs the two loops in turns of a quarter second, S
seconds each, so that the machine's other load weighs on both alike.
executemany inserts N rows (an integer key and a short text)
into a fresh table inside one transaction, timed from the first row sent to
the commit's end.
"""

import argparse
import os
import random
import sqlite3
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "python"))

ROWS = 100000


ROUND_SECONDS = 0.25


def loop(seconds, ones):
    """Runs each of the query functions for seconds in all, in turns of
    ROUND_SECONDS; one result text per function."""
    rng = random.Random(42)
    for one in ones:
        warm_until = time.perf_counter() + 0.3
        while time.perf_counter() < warm_until:
            one(rng.randint(1, ROWS))
    counts = [0] * len(ones)
    took = [0.0] * len(ones)
    cpu = [0.0] * len(ones)
    while min(took) < seconds:
        for i, one in enumerate(ones):
            c = time.process_time()
            start = time.perf_counter()
            until = start + min(ROUND_SECONDS, seconds - took[i])
            while True:
                for _ in range(100):
                    one(rng.randint(1, ROWS))
                counts[i] += 100
                now = time.perf_counter()
                if now >= until:
                    break
            took[i] += now - start
            cpu[i] += time.process_time() - c
    return ["req_per_s=%.0f us_per_req=%.1f client_cpu_us=%.1f queries=%d" % (
        n / t, t / n * 1e6, c / n * 1e6, n) for n, t, c in zip(counts, took, cpu)]


def point_query(a, kind, port=None):
    """One point query through vornhold on port or (kind "pg") psycopg2 to
    PostgreSQL, as a function of the key."""
    if kind == "pg":
        import psycopg2

        conn = psycopg2.connect(host="127.0.0.1", port=a.pg_port, user="postgres",
                                dbname="postgres")
        conn.autocommit = True
        sql = "SELECT abalance FROM pgbench_accounts WHERE aid = %s"
    else:
        import vornhold

        conn = vornhold.connect(port=port, user=a.user, password=a.password, autocommit=True)
        sql = "SELECT v FROM t WHERE k = ?"
    cur = conn.cursor()

    def one(k):
        cur.execute(sql, (k,))
        if cur.fetchone() is None:
            raise SystemExit("error=no row for key %d" % k)

    return one


def rows(n):
    return [(i, "value-%06d" % i) for i in range(n)]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["point", "pgpoint", "pair", "many", "sqlitemany"])
    p.add_argument("--port", type=int)
    p.add_argument("--pg-port", type=int)
    p.add_argument("--port2", type=int)
    p.add_argument("--user", default="bench")
    p.add_argument("--pass", dest="password", default="")
    p.add_argument("--db")
    p.add_argument("--seconds", type=float, default=3)
    p.add_argument("--rows", type=int, default=100000)
    a = p.parse_args()

    if a.mode in ("point", "pgpoint"):
        print(loop(a.seconds, [point_query(a, "pg" if a.mode == "pgpoint" else "v", a.port)])[0])
    elif a.mode == "pair":
        ones = [point_query(a, "v", a.port), point_query(a, "pg")]
        if a.port2:
            ones.append(point_query(a, "v", a.port2))
        results = loop(a.seconds, ones)
        for prefix, result in zip(["pg_", "v2_"], results[1:]):
            results[0] += " " + " ".join(prefix + f for f in result.split())
        print(results[0])
    else:
        if a.mode == "many":
            import vornhold

            conn = vornhold.connect(port=a.port, user=a.user, password=a.password)
        else:
            conn = sqlite3.connect(a.db)
        # Both connections take the same calls; the INSERTs open the one
        # transaction that the commit ends.
        conn.execute("DROP TABLE IF EXISTS many")
        conn.execute("CREATE TABLE many(k INTEGER PRIMARY KEY, v TEXT)")
        conn.commit()
        data = rows(a.rows)
        start = time.perf_counter()
        conn.executemany("INSERT INTO many VALUES(?, ?)", data)
        conn.commit()
        took = time.perf_counter() - start
        if conn.execute("SELECT count(*) FROM many").fetchone()[0] != a.rows:
            raise SystemExit("error=rows missing")
        conn.execute("DROP TABLE many")
        conn.commit()
        print("rows_per_s=%.0f seconds=%.3f" % (a.rows / took, took))

if __name__ == "__main__":
    main()
