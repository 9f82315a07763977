"""The typed layout of the Vornhold protocol over one socket.

One Link is one TCP (or TLS) connection in ETX mode with the typed layout on.
It writes framed requests and reads replies field by field; every value
arrives with its storage class and is read by its length, so any bytes are
safe. The README's "Typed requests and replies" is the grammar followed here.
"""

import re
import socket
import ssl
import struct
import sys

from .exceptions import InterfaceError, OperationalError, ProgrammingError, from_code

T = b"\x03"  # the terminator after :PPRAGMA ETX
_T = 3
_BANG = 33  # "!"
# The server's line for a transaction it rolled back on its own (a time limit,
# the heap cap, a full disk): until a ROLLBACK it refuses all SQL with it.
_LOST = "transaction rolled back"
_COLON = 58  # ":"
_INT, _REAL, _TEXT, _BLOB = 105, 114, 116, 98  # "i", "r", "t", "b"
_INT64_MIN, _INT64_MAX = -(1 << 63), (1 << 63) - 1
_READ_BYTES = 262144
_COMPACT_AT = 1 << 20  # read bytes kept in front of the read position at most


class Lost(OperationalError):
    """The connection failed; it cannot carry another request."""


def _credential(kind, text):
    """USER and PASS carry at most 32 bytes, each in 33..126: a name the
    server would cut is refused here, never sent cut."""
    raw = text.encode("utf-8")
    if len(raw) > 32 or any(b < 33 or b > 126 for b in raw):
        raise InterfaceError(
            "%s must be 1 to 32 printable ASCII characters without spaces" % kind)
    return raw


def _set_timeout(sock, seconds):
    """Bounds every send and receive by the kernel (SO_SNDTIMEO, SO_RCVTIMEO)
    on a blocking socket: a socket with a Python time-out polls before each
    receive, one more system call per reply."""
    if seconds is None:
        sock.settimeout(None)
        return
    whole = int(seconds)
    micros = int((seconds - whole) * 1e6)
    if sys.platform == "win32":
        value = struct.pack("I", max(1, int(seconds * 1000)))
    else:
        value = struct.pack("ll", whole, micros)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, value)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, value)
        sock.settimeout(None)
    except OSError:
        sock.settimeout(seconds)


_TIMED_OUT = (socket.timeout, BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError)

# The end of a reply with its facts, in one piece: the common case.
_FACTS_END = re.compile(rb":C(-?\d+):(-?\d+):([01])\x03:OK\x03")


class Facts:
    """The end of a reply: rows changed, last insert rowid, transaction open."""
    __slots__ = ("changes", "rowid", "in_transaction")

    def __init__(self, changes=0, rowid=0, in_transaction=False):
        self.changes = changes
        self.rowid = rowid
        self.in_transaction = in_transaction


class Link:
    def __init__(self, host, port, timeout, tls=False, tls_ca=None, tls_insecure=False):
        self.timeout = timeout
        try:
            sock = socket.create_connection((host, port), timeout)
        except OSError as e:
            raise OperationalError("cannot connect to %s:%s: %s" % (host, port, e)) from None
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if tls:
                context = ssl.create_default_context(cafile=tls_ca)
                context.minimum_version = ssl.TLSVersion.TLSv1_2
                if tls_insecure:
                    context.check_hostname = False
                    context.verify_mode = ssl.CERT_NONE
                sock = context.wrap_socket(sock, server_hostname=host)
            _set_timeout(sock, timeout)
        except (OSError, ssl.SSLError) as e:
            sock.close()
            raise OperationalError("TLS with %s:%s failed: %s" % (host, port, e)) from None
        self.sock = sock
        self.secure = bool(tls)
        self.buf = bytearray()
        self.pos = 0
        self._room = bytearray(_READ_BYTES)
        self._view = memoryview(self._room)
        self.broken = False
        self.max_request = 0
        self.level = 0
        self.client_id = 0
        self.facts = None  # of the last reply read to its end
        self._head = b""  # the bytes of the last result set's header, and its columns
        self._columns = []
        self.error_set = None  # the failing parameter set of the last reply's error
        # Set when the server said it rolled back this connection's
        # transaction on its own: it refuses every SQL request until ROLLBACK.
        self.lost = False

    # -- bytes ---------------------------------------------------------

    def close(self):
        if self.sock is not None:
            try:
                self.sock.close()
            finally:
                self.sock = None
                self.broken = True

    def _fail(self, why):
        self.close()
        raise Lost("connection to the server lost: %s" % why)

    def send(self, data):
        if self.broken:
            raise Lost("the connection is closed")
        self.facts = None
        self.error_set = None
        try:
            self.sock.sendall(data)
        except _TIMED_OUT:
            self._fail("the server took no bytes within %s s" % self.timeout)
        except OSError as e:
            self._fail(e)

    def _fill(self):
        if self.broken:
            raise Lost("the connection is closed")
        # Into a block kept for the purpose: a fresh bytes object this large
        # per receive costs the allocator system calls of its own.
        try:
            n = self.sock.recv_into(self._room)
        except _TIMED_OUT:
            self._fail("no reply within %s s" % self.timeout)
        except OSError as e:
            self._fail(e)
        if not n:
            self._fail("the server closed the connection")
        self.buf += self._view[:n]

    def _need(self, end):
        while len(self.buf) < end:
            self._fill()

    def compact(self):
        """Drops bytes already read; only between fields."""
        if self.pos > _COMPACT_AT:
            del self.buf[:self.pos]
            self.pos = 0

    def _line(self):
        """The bytes up to the next terminator (a line with no framed part)."""
        buf = self.buf
        i = buf.find(T, self.pos)
        while i < 0:
            start = len(buf)
            self._fill()
            i = buf.find(T, start)
        line = bytes(buf[self.pos:i])
        self.pos = i + 1
        return line

    def _framed(self):
        """A line whose last part is framed: its head (up to the space, as
        text) and its bytes, exactly as long as the head's last number."""
        buf = self.buf
        sp = buf.find(b" ", self.pos)
        while sp < 0:
            if len(buf) - self.pos > 64:
                self._fail("a malformed reply line")
            start = len(buf)
            self._fill()
            sp = buf.find(b" ", start)
        head = bytes(buf[self.pos:sp])
        try:
            n = int(head.rsplit(b":", 1)[-1])
        except ValueError:
            self._fail("a malformed reply line %r" % head[:40])
        end = sp + 1 + n
        self._need(end + 1)
        data = bytes(buf[sp + 1:end])
        if buf[end] != _T:
            self._fail("a framed field without its terminator")
        self.pos = end + 1
        return head, data

    # -- replies ---------------------------------------------------------

    def line_mode_reply(self, request):
        """Sends one request on a fresh link, still in line mode, and returns
        its reply's bytes up to its end line (lines end with CR there)."""
        self.send(request)
        while b":OK\r" not in self.buf:
            self._fill()
        return bytes(self.buf[:self.buf.index(b":OK\r")])

    def read_command(self):
        """One reply of an in-band command: its lines, up to :OK."""
        lines = []
        while True:
            line = self._line()
            if line == b":OK":
                return lines
            if line:
                lines.append(line)

    def read_head(self):
        """Reads what comes before a result set's rows, or up to the end of a
        reply that has none. Returns ("rows", columns) with columns a list of
        (name, decltype) when rows may follow, or ("end", facts) after the
        facts and the end line. A failure raises its exception once the
        reply has been read to its end."""
        buf = self.buf
        if len(buf) - self.pos < 2:
            self._fill()  # a reply's first bytes: the checks below need them
        head = self._head
        if head and buf.startswith(head, self.pos):
            # The same result set's header as last time: the same columns.
            self.pos += len(head)
            return "rows", self._columns
        m = _FACTS_END.match(buf, self.pos)
        if m:
            self.pos = m.end()
            self.facts = Facts(int(m.group(1)), int(m.group(2)), m.group(3) == b"1")
            return "end", self.facts
        begin = self.pos
        columns = []
        errors = []
        error = None
        while True:
            self._need(self.pos + 2)
            buf = self.buf
            kind = buf[self.pos + 1]
            if buf[self.pos] != _COLON:
                self._fail("a value where a reply line was expected")
            if kind == 72:  # "H": a column's name, then its ":Y" declared type
                _, name = self._framed()
                _, decl = self._framed()
                columns.append((name.decode("utf-8", "replace"), decl.decode("utf-8", "replace")))
            elif kind == 82:  # "R": the rows follow
                self._line()
                if not errors and error is None:
                    self._head = bytes(self.buf[begin:self.pos])
                    self._columns = columns
                return "rows", columns
            elif kind == 69 and len(buf) > self.pos + 2 and buf[self.pos + 2] != 114:  # ":E<code>"
                head, message = self._framed()
                code, index, _ = head[2:].split(b":")
                error = (int(code), message.decode("utf-8", "replace"))
                self.error_set = int(index)
            elif kind == 69:  # ":Err ..." a line of the machine layout
                errors.append(self._line()[4:].strip(b" :").decode("utf-8", "replace"))
                if errors[-1] == _LOST:
                    self.lost = True
            elif kind == 67:  # "C": the facts, then the end line
                facts = self.read_facts()
                if error is not None or errors:
                    raise self.exception(error, errors)
                return "end", facts
            elif kind == 79:  # ":OK" without facts: a reply outside the typed layout
                self._line()
                if error is not None or errors:
                    raise self.exception(error, errors)
                return "end", Facts()
            else:
                self._fail("an unexpected reply line")

    def read_facts(self):
        line = self._line()
        try:
            changes, rowid, txn = line[2:].split(b":")
            facts = Facts(int(changes), int(rowid), txn == b"1")
        except ValueError:
            self._fail("a malformed facts line")
        if self._line() != b":OK":
            self._fail("no end line after the facts")
        self.facts = facts
        return facts

    @staticmethod
    def exception(error, errors):
        if error is not None:
            code, message = error
            # A limit's own line says more than the engine's "query aborted".
            if errors and code & 0xFF == 4:
                message = "; ".join(errors)
            return from_code(code, message)
        return OperationalError("; ".join(errors))

    def read_row(self, width):
        """The next row of width values as a tuple, or None when the result
        set has ended (the read position is then at the line that follows)."""
        self.compact()
        buf = self.buf
        self._need(self.pos + 2)
        if buf[self.pos] == _COLON and buf[self.pos + 1] not in b"irtb":
            return None
        row = []
        append = row.append
        for _ in range(width):
            p = self.pos
            if len(buf) < p + 2:
                self._need(p + 2)
            lead = buf[p]
            if lead == _BANG:
                if buf[p + 1] != _T:
                    self._fail("a malformed NULL")
                self.pos = p + 2
                append(None)
                continue
            kind = buf[p + 1]
            if lead != _COLON or kind not in b"irtb":
                self._fail("a row shorter than its header")
            sp = buf.find(b" ", p + 2, p + 14)
            while sp < 0:
                if len(buf) - p >= 14:
                    self._fail("a malformed value")
                self._fill()
                sp = buf.find(b" ", p + 2, p + 14)
            end = sp + 1 + int(buf[p + 2:sp])
            if len(buf) <= end:
                self._need(end + 1)
            if buf[end] != _T:
                self._fail("a value without its terminator")
            self.pos = end + 1
            if kind == _INT:
                append(int(buf[sp + 1:end]))
            elif kind == _TEXT:
                append(str(buf[sp + 1:end], "utf-8", "surrogateescape"))
            elif kind == _REAL:
                append(float(buf[sp + 1:end]))
            else:
                append(bytes(buf[sp + 1:end]))
        return tuple(row)

    def skip_rows(self, width):
        while self.read_row(width) is not None:
            pass


# -- requests ------------------------------------------------------------

def _value(v, out):
    """Appends the encoding of one parameter value to out."""
    t = type(v)
    if t is int:
        if not _INT64_MIN <= v <= _INT64_MAX:
            raise OverflowError("Python int too large to convert to SQLite INTEGER")
        s = b"%d" % v
        out.append(b":i%d %s\x03" % (len(s), s))
    elif t is str:
        s = v.encode("utf-8", "surrogateescape")
        out.append(b":t%d " % len(s))
        out.append(s)
        out.append(T)
    elif v is None:
        out.append(b"!\x03")
    elif t is float:
        s = repr(v).encode()
        out.append(b":r%d %s\x03" % (len(s), s))
    elif t is bytes or t is bytearray or t is memoryview:
        s = bytes(v)
        out.append(b":b%d " % len(s))
        out.append(s)
        out.append(T)
    elif t is bool:
        out.append(b":i1 1\x03" if v else b":i1 0\x03")
    elif isinstance(v, str):
        _value(str(v), out)
    elif isinstance(v, float):
        _value(float(v), out)
    elif isinstance(v, (bytes, bytearray, memoryview)):
        _value(bytes(v), out)
    elif hasattr(v, "__index__"):
        _value(v.__index__(), out)
    else:
        raise ProgrammingError("type %r is not supported as a parameter" % type(v).__name__)


def encode_set(params, out):
    """Appends one parameter set (a sequence, or a mapping for named
    placeholders) to out; returns its number of values."""
    t = type(params)
    if t is tuple or t is list:
        for v in params:
            _value(v, out)
        return len(params)
    if params is None:
        return 0
    if isinstance(params, dict) or (hasattr(params, "keys") and hasattr(params, "__getitem__")):
        for name in params.keys():
            s = str(name).encode("utf-8")
            out.append(b":n%d " % len(s))
            out.append(s)
            out.append(T)
            _value(params[name], out)
        return len(params)
    if isinstance(params, (str, bytes)):
        raise ProgrammingError("parameters must be a sequence or a mapping, not %s"
                               % type(params).__name__)
    n = 0
    for v in params:
        _value(v, out)
        n += 1
    return n


def encode_into(params, buf):
    """encode_set for executemany: appends one set to the bytearray buf, with
    the common INTEGER and TEXT values written in place. Returns the number
    of values."""
    t = type(params)
    if t is not tuple and t is not list:
        out = []
        n = encode_set(params, out)
        buf += b"".join(out)
        return n
    for v in params:
        vt = type(v)
        if vt is int and _INT64_MIN <= v <= _INT64_MAX:
            s = b"%d" % v
            buf += b":i%d %s\x03" % (len(s), s)
        elif vt is str:
            s = v.encode("utf-8", "surrogateescape")
            buf += b":t%d %s\x03" % (len(s), s)
        else:
            out = []
            _value(v, out)
            buf += b"".join(out)
    return len(params)


def sql_field(sql):
    """The SQL text's field of a framed request (bytes)."""
    return b":t%d %s\x03" % (len(sql), sql)


def framed(field, count, nsets, values):
    """The whole framed request: the SQL field (sql_field), count values in
    each of nsets sets, the encoded values (bytes)."""
    sets = b":P%d:%d\x03" % (count, nsets)
    return b":Q%d %s%s%s\x03" % (len(field) + len(sets) + len(values), field, sets, values)
