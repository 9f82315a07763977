"""vornhold: a pure-Python DB-API 2.0 (PEP 249) driver for the Vornhold server.

    import vornhold
    conn = vornhold.connect(host="127.0.0.1", port=3002, user="demo", password="demo")
    cur = conn.cursor()
    cur.execute("SELECT name, price FROM fruit WHERE colour = ?", ("red",))
    for name, price in cur:
        ...

It speaks the server's typed layout: values travel with their SQLite storage
class and by length, parameters are bound by the server (never spliced into
the SQL text), and every reply tells the rows changed and the last insert
rowid. The standard library only; TLS through ssl.
"""

import datetime as _datetime
import time as _time

from .dbapi import Connection, Cursor
from .exceptions import (DatabaseError, DataError, Error, IntegrityError, InterfaceError,
                         InternalError, NotSupportedError, OperationalError, ProgrammingError,
                         Warning)

apilevel = "2.0"
threadsafety = 1  # threads may share the module, not connections
paramstyle = "qmark"  # named placeholders (:name, @name, $name) take a mapping
# What SQLAlchemy's SQLite dialect reads before any connection exists: the
# oldest SQLite the server may run that has every feature it asks about. The
# dialect asks the server for its real version once connected.
sqlite_version_info = (3, 10, 0)

__all__ = [
    "connect", "Connection", "Cursor", "apilevel", "threadsafety", "paramstyle",
    "Warning", "Error", "InterfaceError", "DatabaseError", "DataError", "OperationalError",
    "IntegrityError", "InternalError", "ProgrammingError", "NotSupportedError",
    "Binary", "Date", "Time", "Timestamp", "DateFromTicks", "TimeFromTicks",
    "TimestampFromTicks", "STRING", "BINARY", "NUMBER", "DATETIME", "ROWID",
]


def connect(host=None, port=None, user=None, password=None, timeout=60.0, tls=False,
            tls_ca=None, tls_insecure=False, autocommit=False):
    """Connects and logs in.

    host: default $VORNHOLD_HOST, else "127.0.0.1"; port: $VORNHOLD_PORT, else
    3002; user: the login name ($USER); password: $VORNHOLD_PASSWORD, else
    empty. timeout (seconds) bounds the connection and every reply. tls: speak
    TLS, checking the server's certificate against the system's authorities
    (or tls_ca's) and host, unless tls_insecure. A refused login raises
    OperationalError.
    """
    return Connection(host, port, user, password, timeout, tls, tls_ca, tls_insecure,
                      autocommit)


Binary = bytes
Date = _datetime.date
Time = _datetime.time
Timestamp = _datetime.datetime


def DateFromTicks(ticks):
    return Date(*_time.localtime(ticks)[:3])


def TimeFromTicks(ticks):
    return Time(*_time.localtime(ticks)[3:6])


def TimestampFromTicks(ticks):
    return Timestamp(*_time.localtime(ticks)[:6])


class _TypeObject:
    """Compares equal to the declared types (description's type_code) whose
    SQLite affinity it stands for."""

    def __init__(self, name, judge):
        self.name = name
        self._judge = judge

    def __eq__(self, other):
        return isinstance(other, str) and self._judge(other.upper())

    def __ne__(self, other):
        return not self.__eq__(other)

    def __hash__(self):
        return hash(self.name)

    def __repr__(self):
        return "vornhold.%s" % self.name


def _is_text(t):
    return "INT" not in t and any(k in t for k in ("CHAR", "CLOB", "TEXT"))


STRING = _TypeObject("STRING", _is_text)
BINARY = _TypeObject("BINARY", lambda t: "INT" not in t and not _is_text(t) and "BLOB" in t)
NUMBER = _TypeObject("NUMBER", lambda t: "INT" in t or (not _is_text(t) and "BLOB" not in t
                                                        and not DATETIME == t))
DATETIME = _TypeObject("DATETIME", lambda t: "DATE" in t or "TIME" in t)
ROWID = _TypeObject("ROWID", lambda t: t == "INTEGER")
