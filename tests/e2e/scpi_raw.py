#!/usr/bin/env python3
"""End to end over SCPI with raw sockets: starts kz720, opens two sessions on the SCPI port and
one connection on the measured-data port (SCPI port + 10), checks that each program message gets
its answer line, that a session closed by the client leaves the others working, and that kz720
ends cleanly on SIGTERM.

    scpi_raw.py PATH/TO/kz720

It also checks the answers and settings of the command actions: *IDN?, FREQ, BAND, DEM and
INP:ATT with their queries and an empty error queue, and that a second session sees the changes.

Exit 0 on success, 1 on failure.
"""
import os
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from ports import free_offset  # noqa: E402

START_S = 90


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def connect(port, deadline):
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=2)
        except OSError:
            if time.monotonic() > deadline:
                return None
            time.sleep(0.1)


def stop_cleanly(proc):
    """Ends kz720 with SIGTERM; it must end within a minute, with exit status 0."""
    proc.send_signal(signal.SIGTERM)
    try:
        out, _ = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        fail("kz720 did not end on SIGTERM")
    if proc.returncode != 0:
        fail(f"exit status {proc.returncode}: {out.decode(errors='replace')}")


class Session:
    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(30)
        self.buf = b""

    def ask(self, text):
        self.sock.sendall(text.encode() + b"\n")
        while b"\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                fail(f"session closed while waiting for the answer to {text!r}")
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\n")
        return line.rstrip(b"\r").decode("latin-1")

    def send(self, text):
        self.sock.sendall(text.encode() + b"\n")


def with_actions(a, b):
    idn = a.ask("*IDN?")
    if "KZ720" not in idn:
        fail(f"*IDN? answered {idn!r}")
    checks = [
        ("FREQ 100 MHZ", "FREQ?", "100000000"),
        ("BAND 15 KHZ", "BAND?", "15000"),
        ("DEM AM", "DEM?", "AM"),
        ("INP:ATT 10", "INP:ATT?", "10"),
    ]
    for setting, query, want in checks:
        a.send(setting)
        got = a.ask(query)
        if got != want:
            fail(f"{setting}: {query} answered {got!r}, not {want!r}")
        err = a.ask("SYST:ERR?")
        if not err.startswith("0"):
            fail(f"{setting}: error {err!r}")
    # The other session sees the frequency its neighbour set.
    if b.ask("FREQ?") != "100000000":
        fail("the second session does not see the frequency")


def main():
    binary = sys.argv[1]
    offset = free_offset()
    scpi, data = 5555 + offset, 5565 + offset
    proc = subprocess.Popen([binary, "--port-offset", str(offset)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + START_S
        first = connect(scpi, deadline)
        if first is None:
            fail(f"no SCPI listener on port {scpi} within {START_S} s")
        a = Session(first)
        b = Session(connect(scpi, deadline))
        # Every program message gets its line, in both sessions, also several at once.
        for s in (a, b):
            s.ask("*IDN?")
        a.sock.sendall(b"*IDN?\n*IDN?\n")
        a.ask("")
        a.ask("")
        # The measured-data port takes connections.
        d = connect(data, time.monotonic() + 30)
        if d is None:
            fail(f"no measured-data listener on port {data} within 30 s")
        d.close()
        # A session the client closes leaves the others serving.
        b.sock.close()
        c = connect(scpi, time.monotonic() + 30)
        if c is None:
            fail(f"no new session on port {scpi} within 30 s after another closed")
        c = Session(c)
        a.ask("*IDN?")
        c.ask("*IDN?")
        with_actions(a, c)
        a.sock.close()
        c.sock.close()
        # The sessions end before the program does.
        time.sleep(2)
    finally:
        stop_cleanly(proc)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
