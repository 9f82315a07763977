"""The Python driver's benchmark workloads, each printing one line of
key=value pairs for bench/run.sh:

  point     --port P --user U --pass W [--seconds S]   point queries through vornhold
  pgpoint   --pg-port P [--seconds S]                  the same loop through psycopg2
  many      --port P --user U --pass W [--rows N]      executemany of N rows, one transaction
  sqlitemany --db PATH [--rows N]                      the same through Python's sqlite3

Point loops pick keys at random in 1..100000 (the bench table's and pgbench
scale 1's rows), one connection, one query at a time, for S seconds after a
short warm-up. executemany inserts N rows (an integer key and a short text)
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


def loop(seconds, one):
    rng = random.Random(42)
    warm_until = time.perf_counter() + 0.3
    while time.perf_counter() < warm_until:
        one(rng.randint(1, ROWS))
    n = 0
    cpu = time.process_time()
    start = time.perf_counter()
    until = start + seconds
    while True:
        for _ in range(100):
            one(rng.randint(1, ROWS))
        n += 100
        now = time.perf_counter()
        if now >= until:
            break
    took = now - start
    cpu = time.process_time() - cpu
    return "req_per_s=%.0f us_per_req=%.1f client_cpu_us=%.1f queries=%d" % (
        n / took, took / n * 1e6, cpu / n * 1e6, n)


def rows(n):
    return [(i, "value-%06d" % i) for i in range(n)]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["point", "pgpoint", "many", "sqlitemany"])
    p.add_argument("--port", type=int)
    p.add_argument("--pg-port", type=int)
    p.add_argument("--user", default="bench")
    p.add_argument("--pass", dest="password", default="")
    p.add_argument("--db")
    p.add_argument("--seconds", type=float, default=3)
    p.add_argument("--rows", type=int, default=100000)
    a = p.parse_args()

    if a.mode in ("point", "pgpoint"):
        if a.mode == "point":
            import vornhold

            conn = vornhold.connect(port=a.port, user=a.user, password=a.password,
                                    autocommit=True)
            sql = "SELECT v FROM t WHERE k = ?"
        else:
            import psycopg2

            conn = psycopg2.connect(host="127.0.0.1", port=a.pg_port, user="postgres",
                                    dbname="postgres")
            conn.autocommit = True
            sql = "SELECT abalance FROM pgbench_accounts WHERE aid = %s"
        cur = conn.cursor()

        def one(k):
            cur.execute(sql, (k,))
            if cur.fetchone() is None:
                raise SystemExit("error=no row for key %d" % k)

        print(loop(a.seconds, one))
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
