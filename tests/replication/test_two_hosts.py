"""Replication off the machine, on two hosts: the primary runs vornhold under
Litestream exactly as etc/litestream.yml.example and the replicated unit
describe, and ships its WAL over SFTP (Debian's sshd) to a second host; both
are network namespaces of this machine joined by a veth pair, with addresses
only inside them. Several writers make acknowledged single-row writes while
the primary's server and Litestream are killed with SIGKILL; the second host
restores (as on a new machine's first start) and serves the copy.

Run by `make replication-test` (as root: namespaces), with VORN_BUILD the
build folder and VORN_LITESTREAM the checked Litestream binary.
"""
import os
import re
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.parse

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.path.abspath(os.environ.get("VORN_BUILD", os.path.join(ROOT, "build")))
LITESTREAM = os.environ.get("VORN_LITESTREAM", os.path.join(BUILD, "tools", "litestream"))
WIRE = os.path.join(HERE, "vornwire.py")

# The two hosts' addresses, on the veth pair between their namespaces only.
ADDR_A = "10.77.0.1"
ADDR_B = "10.77.0.2"
SYNC_INTERVAL_S = 1.0  # as in the example configuration
USER, PASSWORD = "writer", "replicate-me"
WRITERS = 4
# Rows a second each writer sends at most, so that a loaded machine keeps the
# test clear of its bound. Unpaced (about 5,000 commits/s together here) the
# writers passed too, with the replica up to 1.8 s behind at the kill; with
# Litestream's forced checkpoint at its default 10,000 pages instead of the
# example's 2000 they outran it, and its lag grew past the bound (README, Off
# the machine: watch the lag).
WRITER_RATE = 500


def run(args, check=True, timeout=60, **kw):
    r = subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise AssertionError("%s failed (%d): %s%s" % (" ".join(args), r.returncode, r.stdout,
                                                       r.stderr))
    return r


def wait_for(what, predicate, timeout=20.0, step=0.1):
    deadline = time.time() + timeout
    while time.time() < deadline:
        got = predicate()
        if got:
            return got
        time.sleep(step)
    raise AssertionError("timed out waiting for " + what)


def stop_on_signals():
    """SIGTERM and SIGHUP end the run through the fixtures' clean-up, like Ctrl-C."""
    def raise_exit(sig, _frame):
        raise KeyboardInterrupt("signal %d" % sig)
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, raise_exit)


class Hosts:
    """Two namespaces joined by a veth pair; owns every process it starts."""

    def __init__(self, tmp):
        tag = str(os.getpid())
        self.a = "vorn-rep-a-" + tag
        self.b = "vorn-rep-b-" + tag
        self.veth_a = "vra" + tag[-7:]
        self.veth_b = "vrb" + tag[-7:]
        self.tmp = tmp
        self.procs = []

    @staticmethod
    def sweep():
        """Removes the namespaces of an earlier run that was killed before its
        clean-up (its process is gone); those of a run still going stay."""
        listed = run(["ip", "netns", "list"]).stdout.split()
        for name in listed:
            m = re.fullmatch(r"vorn-rep-[ab]-(\d+)", name)
            if m and not os.path.exists("/proc/" + m.group(1)):
                subprocess.run(["ip", "netns", "del", name], capture_output=True)

    def up(self):
        for ns in (self.a, self.b):
            run(["ip", "netns", "add", ns])
        run(["ip", "link", "add", self.veth_a, "netns", self.a, "type", "veth", "peer", "name",
             self.veth_b, "netns", self.b])
        for ns, dev, addr in ((self.a, self.veth_a, ADDR_A), (self.b, self.veth_b, ADDR_B)):
            self.sh(ns, ["ip", "addr", "add", addr + "/30", "dev", dev])
            self.sh(ns, ["ip", "link", "set", dev, "up"])
            self.sh(ns, ["ip", "link", "set", "lo", "up"])

    def down(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        for ns in (self.a, self.b):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)

    def sh(self, ns, args, **kw):
        return run(["ip", "netns", "exec", ns] + args, **kw)

    def start(self, ns, args, log):
        out = open(log, "w")
        p = subprocess.Popen(["ip", "netns", "exec", ns] + args, stdout=out, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL)
        out.close()
        self.procs.append(p)
        return p

    def get(self, ns, url):
        r = self.sh(ns, ["curl", "-s", "-m", "5", "-w", "\n%{http_code}", url], check=False)
        body, _, code = r.stdout.rpartition("\n")
        return int(code or 0), body


def port_in(log, pattern):
    m = re.search(pattern, open(log).read())
    return int(m.group(1)) if m else 0


def children(pid):
    """Every child of pid, whichever of its threads started it."""
    out = []
    for task in os.listdir("/proc/%d/task" % pid):
        out += open("/proc/%d/task/%s/children" % (pid, task)).read().split()
    return out


def example_config(replacements):
    """etc/litestream.yml.example with the test's paths and hosts put in; every
    replaced text must be there once, so the test runs the example as written."""
    text = open(os.path.join(ROOT, "etc", "litestream.yml.example")).read()
    for old, new in replacements.items():
        assert text.count(old) == 1, "the example no longer holds %r" % old
        text = text.replace(old, new)
    return text


def metric(page, family, **labels):
    for line in page.splitlines():
        if line.startswith(family + "{") or line.startswith(family + " "):
            if all('%s="%s"' % kv in line for kv in labels.items()):
                return float(line.rsplit(" ", 1)[1])
    return None


@pytest.fixture
def hosts():
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    for prog in (LITESTREAM, os.path.join(BUILD, "vornhold"), "/usr/sbin/sshd"):
        assert os.access(prog, os.X_OK), prog + " is missing (make replication-test installs it)"
    stop_on_signals()
    tmp = tempfile.mkdtemp(prefix="vornhold-repl-")
    h = Hosts(tmp)
    try:
        Hosts.sweep()
        h.up()
        yield h
    finally:
        h.down()
        if os.environ.get("VORN_KEEP_TMP"):
            print("kept " + tmp)
        else:
            subprocess.run(["rm", "-rf", tmp])


def start_sftp_host(h):
    """Host B: Debian's sshd with a key of its own, admitting only the test's key."""
    t = h.tmp
    run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", t + "/host_key"])
    run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", t + "/client_key"])
    os.rename(t + "/client_key.pub", t + "/authorized_keys")
    with open(t + "/sshd_config", "w") as f:
        f.write("\n".join([
            "ListenAddress " + ADDR_B, "Port 22", "HostKey " + t + "/host_key",
            "PidFile " + t + "/sshd.pid", "AuthorizedKeysFile " + t + "/authorized_keys",
            "PasswordAuthentication no", "KbdInteractiveAuthentication no", "UsePAM no",
            "PermitRootLogin prohibit-password", "StrictModes no",
            "Subsystem sftp internal-sftp", ""]))
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # sshd's privilege separation
    run(["/usr/sbin/sshd", "-t", "-f", t + "/sshd_config"])
    h.start(h.b, ["/usr/sbin/sshd", "-D", "-e", "-f", t + "/sshd_config"], t + "/sshd.log")
    wait_for("sshd on host B", lambda: h.sh(h.b, ["ss", "-ltnH", "sport = :22"]).stdout.strip())


def litestream_config(h, db_path):
    return example_config({
        "/var/lib/vornhold/served.db": db_path,
        "backup.example.net:22": ADDR_B + ":22",
        "user: vornhold": "user: root",
        "/etc/vornhold/litestream_ed25519": h.tmp + "/client_key",
        "/srv/vornhold-replica/served": h.tmp + "/b/replica/served",
    })


def test_killed_primary_is_restored_on_the_second_host_with_every_acknowledged_row(hosts):
    h = hosts
    t = h.tmp
    for d in ("a", "b", "b/replica"):
        os.makedirs(os.path.join(t, d))
    start_sftp_host(h)

    # Host A: the served file, the access-control file, the two configurations.
    served = t + "/a/served.db"
    with sqlite3.connect(served) as db:
        db.executescript("CREATE TABLE t(id INTEGER PRIMARY KEY, w INTEGER);"
                         "CREATE TABLE batch(id INTEGER PRIMARY KEY);")
    acl = t + "/a/acl.db"
    tool = os.path.join(BUILD, "vornhold-acl")
    run([tool, acl, "init"])
    run([tool, acl, "net", "add", "127.0.0.0", "8", "all"])
    run([tool, acl, "user", "add", USER, "all"], input=PASSWORD + "\n")
    with open(t + "/a/vornhold.conf", "w") as f:
        f.write("db = %s\nacl = %s\nlisten = 127.0.0.1\nport = 0\njournal-mode = wal\n"
                "metrics = 127.0.0.1:0\n" % (served, acl))
    with open(t + "/a/litestream.yml", "w") as f:
        f.write(litestream_config(h, served))

    primary_log = t + "/a/primary.log"
    primary = h.start(h.a, [LITESTREAM, "replicate", "-config", t + "/a/litestream.yml", "-exec",
                            "%s --config %s" % (os.path.join(BUILD, "vornhold"),
                                                t + "/a/vornhold.conf")], primary_log)
    port = wait_for("the primary's port", lambda: port_in(primary_log, r"listening on port (\d+)"))
    metrics_port = port_in(primary_log, r"metrics on 127\.0\.0\.1:(\d+)")
    wait_for("Litestream's first snapshot", lambda: "snapshot written" in open(primary_log).read())
    wire = lambda *args, **kw: h.sh(h.a, [sys.executable, WIRE, args[0], "127.0.0.1", str(port),
                                          USER, PASSWORD] + list(args[1:]), **kw)

    # Point in time: batch 1, a moment after it has been shipped, batch 2.
    wire("batch", "1", "50")
    time.sleep(SYNC_INTERVAL_S + 1.5)
    between = time.time()
    time.sleep(SYNC_INTERVAL_S + 1.0)
    wire("batch", "51", "100")

    # The writers, and the primary killed while they write.
    writer_log = t + "/a/writers.log"
    writers = h.start(h.a, [sys.executable, WIRE, "writers", "127.0.0.1", str(port), USER, PASSWORD,
                            str(WRITERS), str(WRITER_RATE), "30", writer_log], t + "/a/writers.out")
    samples = []
    started = time.time()
    while time.time() - started < 6.0:
        time.sleep(0.5)
        code, health = h.get(h.a, "http://127.0.0.1:%d/healthz" % metrics_port)
        _, own = h.get(h.a, "http://127.0.0.1:%d/metrics" % metrics_port)
        _, follower = h.get(h.a, "http://127.0.0.1:9090/metrics")
        samples.append((code, health, own, follower))
    server_pids = children(primary.pid)
    assert len(server_pids) == 1, "vornhold is not Litestream's one child: %r" % server_pids
    killed_at = time.time()
    os.kill(int(server_pids[0]), signal.SIGKILL)
    os.kill(primary.pid, signal.SIGKILL)
    primary.wait(timeout=10)
    writers.wait(timeout=20)

    # Both sides' metrics were there throughout, and the server stayed healthy
    # beside Litestream's long read transaction and its checkpoints.
    for code, health, own, follower in samples:
        assert code == 200, health
        assert metric(own, "vornhold_requests_total", kind="sql") is not None, own[:400]
        assert metric(follower, "litestream_replica_wal_offset", name="sftp") is not None, \
            follower[:400]
    assert metric(samples[-1][2], "vornhold_requests_total", kind="sql") > 1000

    sent, acked, failed = set(), {}, []
    for line in open(writer_log):
        f = line.split(" ", 2)
        if f[0] == "S":
            sent.add(int(f[1]))
        elif f[0] == "A":
            acked[int(f[1])] = float(f[2])
        else:
            failed.append(line)
    assert failed == [], "error replies or refused connections before the kill: %r" % failed[:5]
    must = {row for row, at in acked.items() if at < killed_at - (SYNC_INTERVAL_S + 1.0)}
    assert len(must) > 1000, "too few writes to judge: %d" % len(must)

    # Host B: first the replica host's step after losing a primary (a segment
    # the primary was uploading when it died is torn), then, as on a new
    # machine, the same configuration restores the missing file on first
    # start, and the copy is served read-only as a reporting copy.
    dropped = h.sh(h.b, [os.path.join(ROOT, "scripts", "replica-drop-torn-segment.sh"),
                         t + "/b/replica/served"]).stdout
    print(dropped.strip() or "no torn segment")
    restored = t + "/b/served.db"
    with open(t + "/b/litestream.yml", "w") as f:
        f.write(litestream_config(h, restored))
    first_start = [LITESTREAM, "restore", "-config", t + "/b/litestream.yml", "-if-db-not-exists",
                   "-if-replica-exists", restored]
    r = h.sh(h.b, first_start, timeout=120, check=False)
    assert r.returncode == 0 and os.path.exists(restored), r.stdout + r.stderr
    stamp = os.stat(restored).st_mtime_ns
    h.sh(h.b, first_start, timeout=120)  # a second start keeps the file it has
    assert os.stat(restored).st_mtime_ns == stamp

    with sqlite3.connect("file:%s?mode=ro" % urllib.parse.quote(restored), uri=True) as db:
        assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    acl_b = t + "/b/acl.db"
    run([tool, acl_b, "init"])
    run([tool, acl_b, "net", "add", "127.0.0.0", "8", "read"])
    run([tool, acl_b, "user", "add", USER, "read"], input=PASSWORD + "\n")
    copy_log = t + "/b/copy.log"
    h.start(h.b, [os.path.join(BUILD, "vornhold"), "--db", restored, "--acl", acl_b, "--port", "0",
                  "--listen", "127.0.0.1", "--read-only"], copy_log)
    copy_port = wait_for("the copy's port", lambda: port_in(copy_log, r"listening on port (\d+)"))
    ask_b = lambda sql: h.sh(h.b, [sys.executable, WIRE, "query", "127.0.0.1", str(copy_port),
                                   USER, PASSWORD, sql]).stdout.split()
    present = {int(v) for v in ask_b("SELECT id FROM t")}
    lost = sorted(must - present)
    assert lost == [], "%d acknowledged rows older than %.0f s lost, first %r" % (
        len(lost), SYNC_INTERVAL_S + 1.0, lost[:5])
    invented = sorted(present - sent)
    assert invented == [], "rows present that were never written: %r" % invented[:5]
    assert [int(v) for v in ask_b("SELECT id FROM batch ORDER BY id")] == list(range(1, 101))
    print("writes: %d sent, %d acknowledged, %d older than the bound, %d restored" % (
        len(sent), len(acked), len(must), len(present)))

    # Point in time: the state between the batches holds exactly the first.
    pit = t + "/b/between.db"
    stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(between))
    h.sh(h.b, [LITESTREAM, "restore", "-config", t + "/b/litestream.yml", "-timestamp", stamp,
               "-o", pit, restored], timeout=120)
    with sqlite3.connect("file:%s?mode=ro" % urllib.parse.quote(pit), uri=True) as db:
        assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        assert [r[0] for r in db.execute("SELECT id FROM batch ORDER BY id")] == list(range(1, 51))
        assert db.execute("SELECT count(*) FROM t").fetchone() == (0,)


def test_torn_newest_segment_is_dropped_and_nothing_else(tmp_path):
    """The replica host's step after losing a primary, on a replica laid out
    as Litestream lays it: only a torn newest segment is removed."""
    wal = tmp_path / "served" / "generations" / "0123456789abcdef" / "wal"
    wal.mkdir(parents=True)
    names = ["00000000_00000000", "00000000_00001000", "00000001_00000000"]
    for name in names:
        run(["lz4", "-q", "-f", "/etc/services", str(wal / (name + ".wal.lz4"))])
    whole = (wal / (names[-1] + ".wal.lz4")).read_bytes()
    (wal / (names[-1] + ".wal.lz4")).write_bytes(whole[:len(whole) // 2])
    script = [os.path.join(ROOT, "scripts", "replica-drop-torn-segment.sh"), str(tmp_path / "served")]
    assert "removed the torn newest segment" in run(script).stdout
    assert sorted(p.name for p in wal.iterdir()) == [n + ".wal.lz4" for n in names[:2]]
    assert run(script).stdout == ""  # again: nothing left to do

    (wal / (names[0] + ".wal.lz4")).write_bytes(whole[:10])
    r = run(script, check=False)
    assert r.returncode == 1 and "is not the newest: left in place" in r.stderr
    assert len(list(wal.iterdir())) == 2


def test_litestream_stops_with_the_server_and_the_server_with_it(tmp_path):
    """The supervision the replicated unit relies on: SIGTERM to Litestream
    stops the server cleanly and both end with 0; a server that dies ends
    Litestream with a failure status, so Restart=on-failure starts both."""
    for prog in (LITESTREAM, os.path.join(BUILD, "vornhold")):
        assert os.access(prog, os.X_OK), prog + " is missing (make replication-test installs it)"
    served, acl = str(tmp_path / "served.db"), str(tmp_path / "acl.db")
    with sqlite3.connect(served) as db:
        db.execute("CREATE TABLE t(id INTEGER PRIMARY KEY)")
    run([os.path.join(BUILD, "vornhold-acl"), acl, "init"])
    config = tmp_path / "litestream.yml"
    config.write_text("dbs:\n  - path: %s\n    replicas:\n      - type: file\n"
                      "        path: %s\n        sync-interval: 1s\n" % (served, tmp_path / "replica"))
    server = "%s --db %s --acl %s --port 0 --listen 127.0.0.1 --journal-mode wal" % (
        os.path.join(BUILD, "vornhold"), served, acl)

    def start(log):
        p = subprocess.Popen([LITESTREAM, "replicate", "-config", str(config), "-exec", server],
                             stdout=open(log, "w"), stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL)
        try:
            wait_for("the server under Litestream", lambda: port_in(log, r"listening on port (\d+)"))
            return p, children(p.pid)
        except BaseException:
            p.kill()
            p.wait()
            raise

    log = str(tmp_path / "stop.log")
    p, kids = start(log)
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=30) == 0, open(log).read()
    assert "stopping on SIGTERM" in open(log).read()
    assert not any(os.path.exists("/proc/" + k) for k in kids), "the server outlived Litestream"

    log = str(tmp_path / "crash.log")
    p, kids = start(log)
    assert len(kids) == 1
    os.kill(int(kids[0]), signal.SIGKILL)
    try:
        assert p.wait(timeout=30) != 0, open(log).read()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
