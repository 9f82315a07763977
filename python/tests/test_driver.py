"""The driver against the real server: values, parameters, errors,
transactions, executemany and streaming."""

import socket
import sqlite3
import threading
import time

import pytest

import vornhold
from conftest import PASSWORD, Server

# Every storage class with the values that break naive encodings.
VALUES = [
    ("null", None),
    ("zero", 0),
    ("int64 max", 2**63 - 1),
    ("int64 min", -2**63),
    ("negative", -1),
    ("real 17 digits", 0.1 + 0.2),
    ("real third", 1 / 3),
    ("real tiny", 5e-324),
    ("real huge", 1.7976931348623157e308),
    ("real negative zero", -0.0),
    ("real integral", 2.0),
    ("real infinity", float("inf")),
    ("empty text", ""),
    ("empty blob", b""),
    ("text with separators", "a\rb\nc\x03d\x00e:OK\x03"),
    ("text frame lookalike", ":F3 abc"),
    ("text bang", "!"),
    ("unicode", "Grüße, 世界 \U0001F600"),
    ("long text", "x" * 100000),
    ("every byte", bytes(range(256))),
    ("blob of separators", b"\x03\r\n\x00"),
]
def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def rss_kib():
    return status_kib("VmRSS")


def peak_rss_kib():
    return status_kib("VmHWM")


def reset_peak_rss():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


STORAGE = {type(None): "null", int: "integer", float: "real", str: "text", bytes: "blob"}


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return repr(a) == repr(b)  # -0.0 and 0.0 differ
    return type(a) is type(b) and a == b


@pytest.mark.parametrize("name,value", VALUES, ids=[n for n, _ in VALUES])
def test_value_round_trip_matches_what_sqlite_holds(server, conn, table, name, value):
    cur = conn.cursor()
    cur.execute("INSERT INTO t(v) VALUES(?)", (value,))
    key = cur.lastrowid
    conn.commit()
    cur.execute("SELECT v, typeof(v) FROM t WHERE k = ?", (key,))
    got, kind = cur.fetchone()
    assert same(got, value)
    assert kind == STORAGE[type(value)]
    # What the file holds, read by SQLite itself.
    with sqlite3.connect(server.db) as direct:
        held, held_kind = direct.execute("SELECT v, typeof(v) FROM t WHERE k = ?",
                                         (key,)).fetchone()
    assert same(held, value) and held_kind == kind


def test_parameters_that_look_like_sql_never_run(conn, table):
    cur = conn.cursor()
    evil = "x'); DROP TABLE t; --"
    cur.execute("INSERT INTO t(v) VALUES(?)", (evil,))
    cur.execute("SELECT v FROM t WHERE v = ?", (evil,))
    assert cur.fetchall() == [(evil,)]
    cur.execute("SELECT count(*) FROM sqlite_master WHERE name = 't'")
    assert cur.fetchone() == (1,)


def test_named_parameters_take_a_mapping_as_sqlite3_does(conn):
    cur = conn.cursor()
    cur.execute("SELECT :a, @b, $c, :a", {"a": 1, "b": "two", "c": None, "unused": 9})
    assert cur.fetchone() == (1, "two", None, 1)
    with pytest.raises(vornhold.ProgrammingError, match="no value for parameter :b"):
        cur.execute("SELECT :a, :b", {"a": 1})
    with pytest.raises(vornhold.ProgrammingError, match="takes 2, 1 given"):
        cur.execute("SELECT ?, ?", (1,))
    with pytest.raises(vornhold.ProgrammingError, match="takes 1, 0 given"):
        cur.execute("SELECT ?")
    with pytest.raises(vornhold.ProgrammingError, match="one statement"):
        cur.execute("SELECT 1; SELECT 2")
    with pytest.raises(vornhold.ProgrammingError, match="not supported"):
        cur.execute("SELECT ?", (object(),))
    with pytest.raises(OverflowError):
        cur.execute("SELECT ?", (2**63,))
    cur.execute("SELECT 5")  # the connection is still in step
    assert cur.fetchone() == (5,)


def test_description_rowcount_and_lastrowid(conn, table):
    cur = conn.cursor()
    cur.execute("CREATE TABLE d(i INTEGER, r REAL, s VARCHAR(9), b BLOB, x)")
    cur.execute("SELECT i, r, s, b, x, 1 + 1 AS e FROM d")
    assert [c[0] for c in cur.description] == ["i", "r", "s", "b", "x", "e"]
    codes = [c[1] for c in cur.description]
    assert codes == ["INTEGER", "REAL", "VARCHAR(9)", "BLOB", None, None]
    assert codes[0] == vornhold.NUMBER and codes[0] == vornhold.ROWID
    assert codes[2] == vornhold.STRING and codes[3] == vornhold.BINARY
    assert cur.fetchall() == [] and cur.rowcount == -1
    cur.executemany("INSERT INTO t(v) VALUES(?)", [(1,), (2,), (3,)])
    assert cur.rowcount == 3 and cur.description is None
    cur.execute("UPDATE t SET v = v + 1 WHERE v >= 2")
    assert cur.rowcount == 2
    cur.execute("INSERT INTO t(k, v) VALUES(41, 0)")
    assert cur.lastrowid == 41
    cur.execute("DROP TABLE d")


def test_lastrowid_is_the_clients_own(server, conn, table):
    other = server.connect(autocommit=True)
    try:
        conn.autocommit = True
        cur = conn.cursor()
        cur.execute("INSERT INTO t(k, v) VALUES(7, 'mine')")
        other.cursor().execute("INSERT INTO t(k, v) VALUES(99, 'theirs')")
        cur.execute("SELECT 1")
        assert cur.lastrowid == 7
    finally:
        other.close()


def test_fetchmany_iteration_and_interleaved_cursors(conn):
    a = conn.cursor()
    a.arraysize = 3
    a.execute("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 10) "
              "SELECT x FROM n")
    assert a.fetchmany() == [(1,), (2,), (3,)]
    b = conn.cursor()  # a's reply is still arriving: it is kept for a
    b.execute("SELECT 'b'")
    assert b.fetchone() == ("b",)
    assert [r[0] for r in a] == list(range(4, 11))
    assert a.fetchone() is None
    a.close()
    with pytest.raises(vornhold.ProgrammingError):
        a.execute("SELECT 1")


ERRORS = [
    ("constraint", "alice", "INSERT INTO t(k) VALUES(1), (1)", vornhold.IntegrityError, 1555),
    ("not null", "alice", "INSERT INTO t(k, v) VALUES(NULL, 1) RETURNING nosuch",
     vornhold.OperationalError, 1),
    ("syntax", "alice", "SELEC 1", vornhold.OperationalError, 1),
    ("no such table", "alice", "SELECT * FROM nosuch", vornhold.OperationalError, 1),
    ("refused write", "reader", "DELETE FROM t", vornhold.OperationalError, 23),
    ("refused schema", "writer", "DROP TABLE t", vornhold.OperationalError, 23),
]


@pytest.mark.parametrize("name,user,sql,kind,code", ERRORS, ids=[e[0] for e in ERRORS])
def test_errors_raise_the_pep249_exception_with_the_extended_code(server, table, name, user,
                                                                  sql, kind, code):
    c = server.connect(user, autocommit=True)
    try:
        with pytest.raises(kind) as caught:
            c.cursor().execute(sql)
        assert caught.value.sqlite_errorcode == code
        cur = c.cursor()
        cur.execute("SELECT 1")
        assert cur.fetchone() == (1,)
    finally:
        c.close()


def test_a_refused_login_raises(server):
    with pytest.raises(vornhold.OperationalError, match="refused the login"):
        server.connect(password="wrong")
    with pytest.raises(vornhold.InterfaceError):
        server.connect(user="has space")


def test_a_lost_connection_is_operational_error(tmp_path):
    alone = Server(tmp_path)
    try:
        c = alone.connect()
        c.cursor().execute("SELECT 1")
    finally:
        alone.stop()
    with pytest.raises(vornhold.OperationalError, match="lost"):
        c.cursor().execute("SELECT 1")
    with pytest.raises(vornhold.ProgrammingError, match="closed"):
        c.cursor()
    with pytest.raises(vornhold.OperationalError, match="cannot connect"):
        vornhold.connect(port=alone.port, user="alice", password=PASSWORD, timeout=2)


def test_a_write_that_meets_another_programs_lock_waits_for_it(tmp_path):
    """The write lock held by another program for a moment: the driver's write
    waits for it (up to --busy-timeout) instead of failing at once, and fails
    with the engine's own error once the budget is spent."""
    s = Server(tmp_path, "--journal-mode", "wal", "--busy-timeout", "3000")
    try:
        c = s.connect(autocommit=True)
        cur = c.cursor()
        cur.execute("CREATE TABLE w(n)")
        other = sqlite3.connect(str(s.db), isolation_level=None, check_same_thread=False)
        # One statement, then several sets (which run inside a savepoint).
        writes = [lambda: cur.execute("INSERT INTO w VALUES(?)", (1,)),
                  lambda: cur.executemany("INSERT INTO w VALUES(?)", [(2,), (3,)])]
        for i, write in enumerate(writes):
            other.execute("BEGIN IMMEDIATE")
            other.execute("INSERT INTO w VALUES(?)", (-i,))
            release = threading.Timer(0.3, other.execute, ("COMMIT",))
            release.start()
            write()
            release.join()
        cur.execute("SELECT group_concat(n) FROM (SELECT n FROM w ORDER BY n)")
        assert cur.fetchone() == ("-1,0,1,2,3",)
        other.execute("BEGIN IMMEDIATE")  # and never lets go
        with pytest.raises(vornhold.OperationalError, match="database is locked"):
            cur.execute("INSERT INTO w VALUES(?)", (4,))
        other.execute("ROLLBACK")
        other.close()
        c.close()
    finally:
        s.stop()


def test_a_transaction_the_server_ended_refuses_everything_until_rollback(tmp_path):
    """The time limit interrupts a write inside a transaction, which the engine
    then rolls back: nothing sent after it may commit on its own."""
    s = Server(tmp_path, "--statement-timeout", "200")
    try:
        c = s.connect()
        cur = c.cursor()
        cur.execute("CREATE TABLE w(n)")
        c.commit()
        cur.execute("INSERT INTO w VALUES(?)", (1,))
        with pytest.raises(vornhold.OperationalError, match="interrupted"):
            cur.execute("INSERT INTO w SELECT x FROM (WITH RECURSIVE c(x) AS "
                        "(SELECT 2 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c)")
        for sql, params in [("INSERT INTO w VALUES(?)", (3,)), ("SELECT count(*) FROM w", ())]:
            with pytest.raises(vornhold.OperationalError, match="transaction rolled back"):
                cur.execute(sql, params)
        with pytest.raises(vornhold.OperationalError, match="transaction rolled back"):
            c.commit()
        c.rollback()
        cur.execute("INSERT INTO w VALUES(?)", (4,))
        c.commit()
        c.close()
        assert sqlite3.connect(str(s.db)).execute("SELECT group_concat(n) FROM w").fetchone() \
            == ("4",)
    finally:
        s.stop()


def test_executemany_failing_set_undoes_its_request(server, table):
    c = server.connect(autocommit=True)
    try:
        cur = c.cursor()
        with pytest.raises(vornhold.IntegrityError) as caught:
            cur.executemany("INSERT INTO t(k) VALUES(?)", [(1,), (2,), (1,), (3,)])
        assert caught.value.set_index == 2
        cur.execute("SELECT count(*) FROM t")
        assert cur.fetchone() == (0,)
        assert not c.in_transaction
    finally:
        c.close()


def test_executemany_over_many_requests(tmp_path):
    small = Server(tmp_path, "--in-limit", "16384")  # a request holds about 12 KiB
    try:
        c = small.connect()
        cur = c.cursor()
        cur.execute("CREATE TABLE m(k INTEGER PRIMARY KEY, v TEXT)")
        cur.executemany("INSERT INTO m VALUES(?, ?)", ((i, "v%05d" % i) for i in range(5000)))
        assert cur.rowcount == 5000
        with pytest.raises(vornhold.IntegrityError) as caught:
            cur.executemany("INSERT INTO m VALUES(?, 'x')", [(i,) for i in range(5000, 9000)]
                            + [(10,)])
        assert caught.value.set_index == 4000
        # The failing set's request is undone; the requests before it stay in
        # the transaction the batch opened.
        assert c.in_transaction
        c.commit()
        cur.execute("SELECT count(*), sum(k) FROM m")
        count, total = cur.fetchone()
        assert 5000 < count < 9000 and total == sum(range(count))
        c.close()
    finally:
        small.stop()


def test_transaction_rule_with_two_connections(server, conn, table):
    other = server.connect()
    try:
        reading = conn.cursor()
        reading.execute("SELECT count(*) FROM t")
        reading.fetchall()
        assert not conn.in_transaction  # reading opens nothing: others are not held
        other.cursor().execute("SELECT 1")

        conn.cursor().execute("INSERT INTO t(v) VALUES('held')")
        assert conn.in_transaction
        seen = []
        waiter = threading.Thread(target=lambda: seen.append(
            other.cursor().execute("SELECT count(*) FROM t").fetchone()))
        waiter.start()
        time.sleep(0.3)
        assert waiter.is_alive()  # the open transaction holds the other client's SQL
        conn.commit()
        waiter.join(10)
        assert seen == [(1,)] and not conn.in_transaction
    finally:
        other.close()


def test_context_manager_commits_or_rolls_back(server, conn, table):
    with conn:
        conn.cursor().execute("INSERT INTO t(k) VALUES(1)")
    with pytest.raises(ZeroDivisionError):
        with conn:
            conn.cursor().execute("INSERT INTO t(k) VALUES(2)")
            1 / 0
    assert conn.cursor().execute("SELECT k FROM t").fetchall() == [(1,)]
    closing = server.connect()
    closing.cursor().execute("INSERT INTO t(k) VALUES(3)")
    closing.close()  # what was not committed is rolled back
    assert conn.cursor().execute("SELECT k FROM t").fetchall() == [(1,)]


def test_streaming_millions_of_rows_keeps_memory_bounded(tmp_path):
    big = Server(tmp_path, "--max-records", "3000000")
    try:
        c = big.connect()
        cur = c.cursor()
        cur.execute("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n "
                    "WHERE x < 2000000) SELECT x, 'row' FROM n")
        before = rss_kib()
        reset_peak_rss()
        count = total = 0
        row = cur.fetchone()
        while row is not None:
            count += 1
            total += row[0]
            row = cur.fetchone()
        grown = peak_rss_kib() - before
        assert count == 2000000 and total == 2000000 * 2000001 // 2
        # Held whole, the rows would take some 200 MiB.
        assert grown < 24 * 1024, "the peak grew by %d KiB" % grown
        c.close()
    finally:
        big.stop()


def test_raw_extension_matches_the_readme_example(server, conn):
    conn.autocommit = True
    conn.executescript("DROP TABLE IF EXISTS pet;\n"
                       "CREATE TABLE pet(id INTEGER PRIMARY KEY, name TEXT, photo BLOB)")
    s = socket.create_connection(("127.0.0.1", server.port), 10)
    try:
        s.sendall(b":PPRAGMA ETX\r:PPRAGMA USER alice\x03:PPRAGMA PASS " + PASSWORD.encode() +
                  b"\x03:PPRAGMA TYPED\x03")
        got = b""
        while got.count(b":OK\x03") < 4:
            got += s.recv(4096)
        assert b":PPRAGMA TYPED MODE " in got

        def exchange(request):
            s.sendall(request)
            reply = b""
            while not reply.endswith(b":OK\x03"):
                reply += s.recv(4096)
            return reply

        assert exchange(b":Q79 :t41 INSERT INTO pet(name, photo) VALUES(?, ?)\x03:P2:2\x03"
                        b":t3 Rex\x03:b2 \x00\x03\x03:t4 Tom\r\x03!\x03\x03") == \
            b":C2:2:0\x03:OK\x03"
        assert exchange(b":Q73 :t47 SELECT id, name, photo FROM pet WHERE name = :n\x03"
                        b":P1:1\x03:n1 n\x03:t3 Rex\x03\x03") == \
            (b":H1:2 id\x03:Y1:7 INTEGER\x03:H2:4 name\x03:Y2:4 TEXT\x03:H3:5 photo\x03"
             b":Y3:4 BLOB\x03:R\x03:i1 1\x03:t3 Rex\x03:b2 \x00\x03\x03:C0:2:0\x03:OK\x03")
        assert exchange(b":Q47 :t29 INSERT INTO pet(id) VALUES(?)\x03:P1:1\x03:i1 1\x03\x03") \
            == b":E1555:0:32 UNIQUE constraint failed: pet.id\x03:C0:2:0\x03:OK\x03"
        # A malformed body runs nothing and says so, a stray value behind
        # the last set included.
        assert exchange(b":Q8 :t3 SEL\x03\x03").startswith(b":E21:0:")
        assert exchange(b":Q53 :t29 INSERT INTO pet(id) VALUES(?)\x03:P1:1\x03:i1 7\x03:i1 8\x03\x03") \
            .startswith(b":E21:1:")
        assert b":i1 2\x03" in exchange(b"SELECT count(*) FROM pet\x03")
    finally:
        s.close()
        conn.executescript("DROP TABLE pet")


def test_kept_statements_never_run_for_another_level(server, conn, table):
    # alice's INSERT is kept on the server; deleter (read and delete, so its
    # statements are kept too) sends the same text and must not get it.
    deleter = server.connect("deleter", autocommit=True)
    try:
        conn.autocommit = True
        insert = "INSERT INTO t(v) VALUES(?)"
        for _ in range(3):  # prepared once, then taken from the handle's cache
            conn.cursor().execute(insert, ("alice",))
        with pytest.raises(vornhold.OperationalError) as caught:
            deleter.cursor().execute(insert, ("deleter",))
        assert caught.value.sqlite_errorcode == 23
        conn.cursor().execute(insert, ("alice",))  # the refusal cost alice nothing
        cur = deleter.cursor()
        cur.execute("SELECT v FROM t")
        assert cur.fetchall() == [("alice",)] * 4
        cur.execute("DELETE FROM t WHERE v = ?", ("alice",))
        assert cur.rowcount == 4
    finally:
        deleter.close()


def test_kept_statements_follow_schema_changes(conn, table):
    conn.autocommit = True
    cur = conn.cursor()
    cur.execute("INSERT INTO t(k, v) VALUES(1, 'one')")
    query = "SELECT * FROM t WHERE k = ?"
    cur.execute(query, (1,))
    assert cur.fetchall() == [(1, "one")]
    cur.execute("ALTER TABLE t ADD COLUMN w DEFAULT 'new'")
    cur.execute(query, (1,))
    assert [d[0] for d in cur.description] == ["k", "v", "w"]
    assert cur.fetchall() == [(1, "one", "new")]


def test_cancel_stops_the_running_statement_from_another_thread(server, conn):
    cur = conn.cursor()
    caught = []

    def run():
        try:
            cur.execute("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n "
                        "WHERE x < 1000000000) SELECT count(*) FROM n")
        except vornhold.OperationalError as e:
            caught.append(e)

    runner = threading.Thread(target=run)
    runner.start()
    time.sleep(0.3)
    conn.cancel()
    runner.join(20)
    assert not runner.is_alive()
    assert caught and caught[0].sqlite_errorcode == 9
    assert conn.cursor().execute("SELECT 1").fetchone() == (1,)  # still in step
