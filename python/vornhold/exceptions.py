"""The exceptions of PEP 249, and how SQLite's result codes map onto them."""


class Warning(Exception):  # noqa: A001 - the name PEP 249 gives it
    pass


class Error(Exception):
    """Base of every error of this module.

    ``sqlite_errorcode`` is SQLite's extended result code when the server
    reported one (``None`` otherwise), ``sqlite_errorname`` its name.
    """

    def __init__(self, message="", code=None):
        super().__init__(message)
        self.sqlite_errorcode = code
        self.sqlite_errorname = _NAMES.get(code & 0xFF) if code is not None else None


class InterfaceError(Error):
    pass


class DatabaseError(Error):
    pass


class DataError(DatabaseError):
    pass


class OperationalError(DatabaseError):
    pass


class IntegrityError(DatabaseError):
    pass


class InternalError(DatabaseError):
    pass


class ProgrammingError(DatabaseError):
    pass


class NotSupportedError(DatabaseError):
    pass


_NAMES = {
    1: "SQLITE_ERROR", 2: "SQLITE_INTERNAL", 3: "SQLITE_PERM", 4: "SQLITE_ABORT",
    5: "SQLITE_BUSY", 6: "SQLITE_LOCKED", 7: "SQLITE_NOMEM", 8: "SQLITE_READONLY",
    9: "SQLITE_INTERRUPT", 10: "SQLITE_IOERR", 11: "SQLITE_CORRUPT", 12: "SQLITE_NOTFOUND",
    13: "SQLITE_FULL", 14: "SQLITE_CANTOPEN", 15: "SQLITE_PROTOCOL", 16: "SQLITE_EMPTY",
    17: "SQLITE_SCHEMA", 18: "SQLITE_TOOBIG", 19: "SQLITE_CONSTRAINT", 20: "SQLITE_MISMATCH",
    21: "SQLITE_MISUSE", 22: "SQLITE_NOLFS", 23: "SQLITE_AUTH", 24: "SQLITE_FORMAT",
    25: "SQLITE_RANGE", 26: "SQLITE_NOTADB",
}

# By primary result code, as Python's sqlite3 module maps them, except that a
# parameter the statement cannot take (RANGE) or a request the server could
# not use (MISUSE) is the program's mistake: ProgrammingError. An action the
# client's level refuses (AUTH) is OperationalError, as every other refusal
# of the server is.
_BY_CODE = {
    2: InternalError, 12: InternalError,
    11: DatabaseError, 26: DatabaseError,
    18: DataError,
    19: IntegrityError, 20: IntegrityError,
    21: ProgrammingError, 25: ProgrammingError,
}


def from_code(code, message):
    """The exception for SQLite's (extended) result code."""
    return _BY_CODE.get(code & 0xFF, OperationalError)(message, code)
