"""The real server for the driver's tests: vornhold on a free loopback port
over fresh databases in a temporary folder, with users of several levels.

The programs come from $VORNHOLD_BUILD (CTest sets it), else ../../build.
"""

import os
import pathlib
import re
import subprocess
import sys
import time

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))  # the package from the tree, installed or not

import vornhold  # noqa: E402

BUILD = pathlib.Path(os.environ.get("VORNHOLD_BUILD", HERE.parent.parent / "build"))
PASSWORD = "s3cret"
# user name -> level: every right; read alone; read, insert and update; read
# and delete (a level whose statements the server keeps, as alice's)
USERS = {"alice": "all", "reader": "read", "writer": "read,insert,update",
         "deleter": "read,delete"}


class Server:
    def __init__(self, folder, *extra):
        self.folder = pathlib.Path(folder)
        self.db = self.folder / "served.db"
        acl = self.folder / "acl.db"
        tool = str(BUILD / "vornhold-acl")
        if not acl.exists():
            run = lambda *a, **k: subprocess.run([tool, str(acl), *a], check=True,
                                                 stdout=subprocess.DEVNULL, **k)
            run("init")
            run("net", "add", "127.0.0.0", "8", "all")
            for user, level in USERS.items():
                run("user", "add", user, level, input=(PASSWORD + "\n") * 2, text=True)
        self.log = open(self.folder / "server.log", "w+")
        self.proc = subprocess.Popen(
            [str(BUILD / "vornhold"), "--db", str(self.db), "--acl", str(acl), "--port", "0",
             "--listen", "127.0.0.1", *extra],
            stdout=self.log, stderr=subprocess.STDOUT)
        self.port = self._port()

    def _port(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            self.log.seek(0)
            m = re.search(r"listening on port (\d+)", self.log.read())
            if m:
                return int(m.group(1))
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        self.log.seek(0)
        raise RuntimeError("the server did not start:\n" + self.log.read())

    def connect(self, user="alice", **kw):
        kw.setdefault("password", PASSWORD)
        kw.setdefault("timeout", 20)
        return vornhold.connect(host="127.0.0.1", port=self.port, user=user, **kw)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


@pytest.fixture(scope="session")
def server(tmp_path_factory):
    s = Server(tmp_path_factory.mktemp("vornhold"))
    yield s
    s.stop()


@pytest.fixture
def conn(server):
    c = server.connect()
    yield c
    c.close()


@pytest.fixture
def table(conn):
    """A fresh table t(k INTEGER PRIMARY KEY, v) committed, dropped after."""
    cur = conn.cursor()
    cur.execute("DROP TABLE IF EXISTS t")
    cur.execute("CREATE TABLE t(k INTEGER PRIMARY KEY, v)")
    conn.commit()
    yield "t"
    conn.rollback()
    conn.cursor().execute("DROP TABLE IF EXISTS t")
