"""Connection and Cursor of PEP 249 over the typed layout.

The transaction rule (the same as Python's sqlite3 module's default): with
``autocommit`` False (the default) an INSERT, UPDATE, DELETE or REPLACE
opens a transaction (the driver sends BEGIN first) when none is open, and it
stays open until ``commit()`` or ``rollback()``; nothing else opens one, so a
connection that only reads never holds one. An open transaction holds every
other client's SQL on the server until it ends, so end it soon; ``close()``
rolls back what was not committed. With ``autocommit`` True every statement
commits on its own, unless the program sends BEGIN itself.
"""

import collections
import getpass
import os
import re

from . import _wire
from .exceptions import (InterfaceError, NotSupportedError, OperationalError, ProgrammingError)

_DML = re.compile(rb"(?:\s|--[^\n]*(?:\n|$)|/\*.*?(?:\*/|$))*(insert|update|delete|replace)\b",
                  re.IGNORECASE | re.DOTALL)


def _opens_transaction(sql):
    return _DML.match(sql) is not None


def _sql_bytes(sql):
    if isinstance(sql, str):
        return sql.encode("utf-8", "surrogateescape")
    raise ProgrammingError("SQL must be str, not %s" % type(sql).__name__)


# What execute needs of an SQL text, kept for the texts a program repeats:
# its field in a framed request and whether it opens a transaction.
_PREPARED = {}
_PREPARED_MAX = 512


def _prepared(operation):
    got = _PREPARED.get(operation)
    if got is None:
        sql = _sql_bytes(operation)
        got = (_wire.sql_field(sql), _opens_transaction(sql), len(sql))
        if len(_PREPARED) >= _PREPARED_MAX:
            _PREPARED.clear()
        _PREPARED[operation] = got
    return got


class Connection:
    """One connection to the server; see connect()."""

    def __init__(self, host=None, port=None, user=None, password=None, timeout=60.0,
                 tls=False, tls_ca=None, tls_insecure=False, autocommit=False):
        host = host or os.environ.get("VORNHOLD_HOST") or "127.0.0.1"
        if port is None:
            env = os.environ.get("VORNHOLD_PORT")
            try:
                port = int(env) if env else 3002
            except ValueError:
                raise InterfaceError("VORNHOLD_PORT is not a port number: %r" % env) from None
        if user is None:
            user = os.environ.get("USER") or getpass.getuser()
        if password is None:
            password = os.environ.get("VORNHOLD_PASSWORD", "")
        name = _wire._credential("the user name", user)
        secret = _wire._credential("the password", password) if password else b""
        self.host, self.port, self.user = host, int(port), user
        self._reach = (host, int(port), timeout, tls, tls_ca, tls_insecure)
        self._cancel_key = None  # (client number, key) once the server told it
        self._link = _wire.Link(*self._reach)
        self._active = None  # the cursor whose reply is still being read
        self._in_transaction = False
        self.autocommit = autocommit
        try:
            self._log_in(name, secret)
        except BaseException:
            self._link.close()
            raise

    def _log_in(self, name, secret):
        link = self._link
        link.send(b":PPRAGMA ETX\r:PPRAGMA USER " + name + b"\x03:PPRAGMA PASS " + secret +
                  b"\x03:PPRAGMA TYPED\x03:PPRAGMA ID\x03:PPRAGMA CANCELKEY\x03")
        for step in range(6):
            for line in link.read_command():
                line = line.lstrip(b"\r")
                if line.startswith(b":Err") and step == 5:
                    break  # a server without cancelling, or a refused login: no key
                if line.startswith(b":Err"):
                    raise OperationalError(line.decode("utf-8", "replace"))
                if line.startswith(b":PPRAGMA CANCELKEY "):
                    number, _, key = line[19:].partition(b" ")
                    if number.isdigit() and len(key) == 16:
                        self._cancel_key = (int(number), key)
                if line.startswith(b":PPRAGMA USELEVEL "):
                    link.level = int(line[18:])
                elif line.startswith(b":PPRAGMA TYPED MODE "):
                    link.max_request = int(line[20:])
                elif line.startswith(b":PPRAGMA ID "):
                    link.client_id = int(line[12:])
        if link.level == 0:
            raise OperationalError("the server refused the login of user %r" % self.user)
        if link.max_request == 0:
            raise OperationalError("the server does not speak the typed layout")

    # -- the PEP 249 interface ------------------------------------------

    @property
    def level(self):
        """The permission level the server granted."""
        return self._link.level

    @property
    def client_id(self):
        return self._link.client_id

    @property
    def in_transaction(self):
        """Whether this connection holds an open transaction on the server."""
        return self._in_transaction

    @property
    def closed(self):
        return self._link.broken

    def cancel(self):
        """Stops the statement this connection is running, from any thread:
        the server ends it as its time limit would, and its execute or fetch
        raises OperationalError (SQLITE_INTERRUPT, 9). Nothing running, nothing
        stopped. It goes over a connection of its own, with this connection's
        cancel key."""
        if self._cancel_key is None:
            raise NotSupportedError("the server gave this connection no cancel key")
        number, key = self._cancel_key
        link = _wire.Link(*self._reach)
        try:
            # The connection's first and only request, in line mode: the
            # server takes it while the statement to stop is still running.
            reply = link.line_mode_reply(b":PPRAGMA CANCEL %d %s\r" % (number, key))
            if b":Err" in reply:
                raise OperationalError(reply.strip(b"\r").decode("utf-8", "replace"))
        finally:
            link.close()

    interrupt = cancel  # the name Python's sqlite3 module gives it

    def cursor(self):
        self._check()
        return Cursor(self)

    def commit(self):
        self._check()
        self._settle(None)
        # A transaction the server lost is not committed: the server refuses
        # the COMMIT, and this raises.
        if self._in_transaction or self._link.lost:
            self._line(b"COMMIT")

    def rollback(self):
        self._check()
        self._settle(None)
        if self._in_transaction or self._link.lost:
            self._line(b"ROLLBACK")
            self._link.lost = False

    def close(self):
        if self._link.broken:
            return
        try:
            self._settle(None)
            if self._in_transaction:
                self._line(b"ROLLBACK")
        except OperationalError:
            pass
        finally:
            self._link.close()

    def execute(self, sql, parameters=()):
        """A shortcut: a new cursor that has executed sql."""
        cur = self.cursor()
        cur.execute(sql, parameters)
        return cur

    def executemany(self, sql, seq_of_parameters):
        cur = self.cursor()
        cur.executemany(sql, seq_of_parameters)
        return cur

    def executescript(self, script):
        """Runs every statement of the script in order, in one request;
        their rows are dropped. It may not hold an ETX or NUL character."""
        self._check()
        self._settle(None)
        raw = _sql_bytes(script)
        if b"\x03" in raw or b"\x00" in raw:
            raise ProgrammingError("a script cannot hold an ETX or NUL character")
        self._line(raw)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        if self._link.broken:
            return False
        if kind is None:
            self.commit()
        else:
            self.rollback()
        return False

    # -- inside ----------------------------------------------------------

    def _check(self):
        if self._link.broken:
            raise ProgrammingError("the connection is closed")

    def _settle(self, cursor):
        """Makes room for a new request: the reply still being read is read
        to its end, its rows kept for their cursor (dropped for cursor)."""
        active = self._active
        if active is not None:
            active._take_rest(keep=active is not cursor)

    def _replied(self):
        """Notes a reply's facts once it has been read to its end."""
        self._active = None
        facts = self._link.facts
        if facts is not None:
            self._in_transaction = facts.in_transaction
        return facts

    def _line(self, sql):
        """Runs a line of SQL (commands of the driver and scripts); every
        result set is read and dropped."""
        self._link.send(sql + b"\x03")
        self._drain_reply()

    def _drain_reply(self):
        link = self._link
        try:
            while True:
                kind, columns = link.read_head()
                if kind == "end":
                    return self._replied()
                link.skip_rows(len(columns))
        except _wire.Lost:
            raise
        except Exception:
            self._replied()
            raise


class Cursor:
    """Runs statements and hands out their rows as they arrive: a result of
    millions of rows is read from the socket row by row, in bounded memory."""

    def __init__(self, connection):
        self.connection = connection
        self.arraysize = 1
        self.description = None
        self.rowcount = -1
        self.lastrowid = None
        self._width = 0
        self._open = False  # the reply's rows are still on the socket
        self._rows = collections.deque()  # rows read ahead for another request
        self._error = None  # raised at the next fetch: a failure met while reading ahead
        self._closed = False
        self._columns = None  # the header the description below was made of
        self._description = None

    # -- running ---------------------------------------------------------

    def _start(self):
        if self._closed:
            raise ProgrammingError("the cursor is closed")
        conn = self.connection
        conn._check()
        conn._settle(self)
        self.description = None
        self.rowcount = -1
        self._rows.clear()
        self._error = None
        return conn

    def execute(self, operation, parameters=()):
        conn = self._start()
        field, opens, _ = _prepared(operation)
        if opens and not conn.autocommit and not conn._in_transaction:
            conn._line(b"BEGIN")
        out = []
        count = _wire.encode_set(parameters, out)
        request = _wire.framed(field, count, 1, b"".join(out))
        link = conn._link
        if len(request) > link.max_request:
            raise ProgrammingError("the request is %d bytes; the server takes at most %d"
                                   % (len(request), link.max_request))
        link.send(request)
        self._read_head()
        return self

    def executemany(self, operation, seq_of_parameters):
        conn = self._start()
        field, opens, _ = _prepared(operation)
        if opens and not conn.autocommit and not conn._in_transaction:
            conn._line(b"BEGIN")
        link = conn._link
        room = link.max_request - len(field) - 64
        total = 0
        done = 0  # sets sent in earlier requests
        values, count, nsets = bytearray(), -1, 0

        sent = 0  # sets of the request whose reply has not been read yet

        def settle():
            # Reads the reply of the request sent last, before anything more
            # goes: a failing set stops the sets behind it from being sent.
            nonlocal total, done, sent
            if not sent:
                return
            try:
                self._read_head(skip_rows=True)
            except Exception as e:
                index = getattr(e, "set_index", None)
                if index is not None:
                    e.set_index = index + done
                raise
            total += self.rowcount if self.rowcount > 0 else 0
            done += sent
            sent = 0

        def flush():
            # The next request's values are encoded while the server runs
            # this one; its reply is read before the next one is sent.
            nonlocal sent
            settle()
            link.send(_wire.framed(field, count, nsets, bytes(values)))
            sent = nsets

        for params in seq_of_parameters:
            before = len(values)
            n = _wire.encode_into(params, values)
            if nsets and (n != count or len(values) > room):
                # This set starts the next request: the ones before go now.
                piece = values[before:]
                del values[before:]
                flush()
                values, nsets = bytearray(piece), 0
            if len(values) > room:
                raise ProgrammingError("a parameter set of %d bytes is larger than the server "
                                       "takes in one request" % len(values))
            count = n
            nsets += 1
        if nsets:
            flush()
        settle()
        self.description = None
        self.rowcount = total
        return self

    def _read_head(self, skip_rows=False):
        conn = self.connection
        link = conn._link
        try:
            kind, columns = link.read_head()
            while kind == "rows" and skip_rows:
                link.skip_rows(len(columns))
                kind, columns = link.read_head()
        except _wire.Lost:
            raise
        except Exception as e:
            error = link.error_set
            if error is not None:
                e.set_index = error
            conn._replied()
            raise
        if kind == "rows":
            if columns is not self._columns:
                self._columns = columns
                self._description = tuple((name, decl or None, None, None, None, None, None)
                                          for name, decl in columns)
            self.description = self._description
            self._width = len(columns)
            self._open = True
            conn._active = self
            return
        facts = conn._replied()
        self._open = False
        self.rowcount = facts.changes
        self.lastrowid = facts.rowid

    def _end_rows(self):
        """The rows of the result set have ended: reads what follows."""
        conn = self.connection
        link = conn._link
        self._open = False
        try:
            kind, columns = link.read_head()
            while kind == "rows":  # a later result set of the same request: not ours
                link.skip_rows(len(columns))
                kind, columns = link.read_head()
        except _wire.Lost:
            raise
        except Exception:
            conn._replied()
            raise
        facts = conn._replied()
        self.lastrowid = facts.rowid

    def _take_rest(self, keep):
        """Reads the rest of this cursor's reply off the socket."""
        link = self.connection._link
        try:
            while self._open:
                row = link.read_row(self._width)
                if row is None:
                    self._end_rows()
                elif keep:
                    self._rows.append(row)
        except _wire.Lost:
            raise
        except Exception as e:
            if keep:
                self._error = e

    # -- fetching --------------------------------------------------------

    def fetchone(self):
        if self._rows:
            return self._rows.popleft()
        if self._error is not None:
            e, self._error = self._error, None
            raise e
        if not self._open:
            return None
        row = self.connection._link.read_row(self._width)
        if row is None:
            self._end_rows()
        return row

    def fetchmany(self, size=None):
        n = self.arraysize if size is None else size
        rows = []
        while len(rows) < n:
            row = self.fetchone()
            if row is None:
                break
            rows.append(row)
        return rows

    def fetchall(self):
        rows = []
        while True:
            row = self.fetchone()
            if row is None:
                return rows
            rows.append(row)

    def __iter__(self):
        return self

    def __next__(self):
        row = self.fetchone()
        if row is None:
            raise StopIteration
        return row

    def close(self):
        if self._closed:
            return
        if self.connection._active is self and not self.connection._link.broken:
            self._take_rest(keep=False)
        self._rows.clear()
        self._closed = True

    def setinputsizes(self, sizes):
        pass

    def setoutputsize(self, size, column=None):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
