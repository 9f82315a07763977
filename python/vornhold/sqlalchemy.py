"""SQLAlchemy dialect for Vornhold: SQLAlchemy's SQLite dialect (the server
runs SQLite, so that is the SQL it compiles) over the vornhold driver.

    engine = sqlalchemy.create_engine("vornhold://demo:demo@127.0.0.1:3002")

URL query options: timeout (seconds), tls, tls_ca (a file), tls_insecure;
a missing user, password, host or port comes from the driver's defaults
($USER, $VORNHOLD_PASSWORD, $VORNHOLD_HOST, $VORNHOLD_PORT). Written against
the interface SQLAlchemy 1.4 and 2.0 share (dbapi and import_dbapi).
"""

from sqlalchemy import exc, util
from sqlalchemy.dialects.sqlite.base import SQLiteDialect

_FLAGS = ("tls", "tls_insecure")


class VornholdDialect(SQLiteDialect):
    driver = "vornhold"
    default_paramstyle = "qmark"
    supports_statement_cache = True
    # Unicode arrives decoded: the driver hands out str.
    description_encoding = None

    @classmethod
    def dbapi(cls):  # SQLAlchemy 1.4
        import vornhold

        return vornhold

    @classmethod
    def import_dbapi(cls):  # SQLAlchemy 2.0
        import vornhold

        return vornhold

    def create_connect_args(self, url):
        if url.database:
            raise exc.ArgumentError(
                "A vornhold URL names no database (the server serves one): %s\n"
                "Use vornhold://user:password@host:port" % (url,))
        opts = dict(url.query)
        kw = {}
        if url.host:
            kw["host"] = url.host
        if url.port:
            kw["port"] = url.port
        if url.username is not None:
            kw["user"] = url.username
        if url.password is not None:
            kw["password"] = url.password
        util.coerce_kw_type(opts, "timeout", float, dest=kw)
        for flag in _FLAGS:
            util.coerce_kw_type(opts, flag, bool, dest=kw)
        if "tls_ca" in opts:
            kw["tls_ca"] = opts["tls_ca"]
        unknown = set(opts) - {"timeout", "tls_ca", *_FLAGS}
        if unknown:
            raise exc.ArgumentError("unknown vornhold URL options: %s" % ", ".join(sorted(unknown)))
        return [], kw

    def _get_server_version_info(self, connection):
        version = connection.exec_driver_sql("SELECT sqlite_version()").scalar()
        return tuple(int(p) for p in version.split(".")[:3])

    _isolation_lookup = SQLiteDialect._isolation_lookup.union({"AUTOCOMMIT": None})

    def set_isolation_level(self, connection, level):
        dbapi_connection = getattr(connection, "dbapi_connection", connection)
        if level == "AUTOCOMMIT":
            dbapi_connection.autocommit = True
        else:
            dbapi_connection.autocommit = False
            super().set_isolation_level(connection, level)

    def get_isolation_level(self, connection):
        dbapi_connection = getattr(connection, "dbapi_connection", connection)
        if getattr(dbapi_connection, "autocommit", False):
            return "AUTOCOMMIT"
        return super().get_isolation_level(connection)

    def on_connect(self):
        if self.isolation_level is None:
            return None

        def set_level(conn):
            self.set_isolation_level(conn, self.isolation_level)

        return set_level

    def is_disconnect(self, e, connection, cursor):
        import vornhold
        from vornhold._wire import Lost

        return isinstance(e, Lost) or (
            isinstance(e, vornhold.ProgrammingError) and "connection is closed" in str(e))


dialect = VornholdDialect
