#!/usr/bin/env python3
"""The line protocol from the client side, as the replication test needs it.

Run as a program inside a host's network namespace:

  vornwire.py writers HOST PORT USER PASS CLIENTS RATE SECONDS LOG
      CLIENTS connections, each inserting single rows into t(id, w) at up to
      RATE rows a second, until SECONDS pass or the server goes away.
      LOG gets one line per event, written before the next request:
      "S id" before a row is sent, "A id unix-time" once its :OK arrived,
      "E id error-line" for an error reply.
  vornwire.py batch HOST PORT USER PASS FIRST LAST
      inserts ids FIRST..LAST into batch(id), one acknowledged row at a time.
  vornwire.py query HOST PORT USER PASS SQL
      prints the first column of every row, one per line.
"""
import socket
import sys
import threading
import time


class Link:
    """One connection; every read is bounded by the socket's time-out."""

    def __init__(self, host, port, timeout=10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.settimeout(timeout)
        self.buf = b""

    def close(self):
        self.sock.close()

    def ask(self, request):
        """Sends one request; returns the reply's lines (CR-separated), up to
        and including the closing ":OK"."""
        self.sock.sendall(request.encode() + b"\n")
        lines = []
        while True:
            while b"\r" not in self.buf:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise ConnectionError("the server closed the connection")
                self.buf += chunk
            line, self.buf = self.buf.split(b"\r", 1)
            line = line.decode(errors="replace")
            lines.append(line)
            if line == ":OK":
                return lines

    def login(self, user, password):
        self.ask(":PPRAGMA USER " + user)
        reply = self.ask(":PPRAGMA PASS " + password)
        if not any(l.startswith(":PPRAGMA USELEVEL ") and l != ":PPRAGMA USELEVEL 0"
                   for l in reply):
            raise PermissionError("login refused: %r" % reply)


def errors(reply):
    return [l for l in reply if l.startswith(":Err")]


def values(reply):
    """The values of a one-column machine-layout reply (no framed values)."""
    out = []
    seen_row = False
    for line in reply[:-1]:
        if line == ":R":
            seen_row = True
        elif seen_row and not line.startswith(":"):
            out.append(line)
    return out


def writers(host, port, user, password, clients, rate, seconds, log_path):
    lock = threading.Lock()
    log = open(log_path, "w", buffering=1)
    deadline = time.time() + seconds

    def one(k):
        try:
            link = Link(host, port)
            link.login(user, password)
        except (OSError, ConnectionError) as e:
            with lock:
                log.write("X %d %s\n" % (k, e))
            return
        n = 0
        began = time.time()
        while time.time() < deadline:
            ahead = began + n / rate - time.time()
            if ahead > 0:
                time.sleep(ahead)
            n += 1
            row = (k + 1) * 1000000 + n
            with lock:
                log.write("S %d\n" % row)
            try:
                reply = link.ask("INSERT INTO t(id, w) VALUES(%d, %d)" % (row, k))
            except (OSError, ConnectionError):
                return  # the server is gone: this row stays unacknowledged
            with lock:
                if errors(reply):
                    log.write("E %d %s\n" % (row, errors(reply)[0]))
                else:
                    log.write("A %d %.6f\n" % (row, time.time()))
        link.close()

    threads = [threading.Thread(target=one, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    log.close()


def main(argv):
    cmd, host, port, user, password = argv[1], argv[2], int(argv[3]), argv[4], argv[5]
    if cmd == "writers":
        writers(host, port, user, password, int(argv[6]), float(argv[7]), float(argv[8]), argv[9])
        return 0
    link = Link(host, port)
    link.login(user, password)
    if cmd == "batch":
        for row in range(int(argv[6]), int(argv[7]) + 1):
            reply = link.ask("INSERT INTO batch(id) VALUES(%d)" % row)
            if errors(reply):
                print("row %d: %s" % (row, errors(reply)[0]), file=sys.stderr)
                return 1
        return 0
    if cmd == "query":
        reply = link.ask(argv[6])
        if errors(reply):
            print("\n".join(errors(reply)), file=sys.stderr)
            return 1
        for v in values(reply):
            print(v)
        return 0
    print("unknown command " + cmd, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
