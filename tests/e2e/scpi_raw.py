#!/usr/bin/env python3
"""End to end over SCPI with raw sockets: starts kz720, opens two sessions on the SCPI port and
one connection on the measured-data port (SCPI port + 10), checks that each program message gets
its answer line, that a session closed by the client leaves the others working, and that kz720
ends cleanly on SIGTERM.

    scpi_raw.py PATH/TO/kz720

It also checks the answers and settings of the command actions: *IDN?, FREQ, BAND, DEM and
INP:ATT with their queries and an empty error queue, and that a second session sees the changes;
and every byte that messages with failed queries send, with the errors they queue.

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


def reset_and_register_format(a, b):
    """*RST, the session's own or another client's, puts the register answers back to decimal (the
    data container tells every client of a reset, the sender as well); FORMat:SREGister? reads
    ASCii again only after the session's own *RST."""
    for sent, want in (("FORM:SREG HEX;*ESE 5;*ESE?", "#H0005"), ("*RST;:FORM:SREG?;*ESE?", "ASC;5"),
                       ("FORM:SREG HEX;*ESE?", "#H0005")):
        if (got := a.ask(sent)) != want:
            fail(f"{sent!r} answered {got!r}, not {want!r}")
    b.ask("*RST;*OPC?")
    if (got := a.ask("*ESE?;:FORM:SREG?")) != "5;HEX":
        fail(f"after another client's *RST, *ESE?;:FORM:SREG? answered {got!r}, not '5;HEX'")
    a.ask("*ESE 0;*OPC?")


# Messages whose queries fail, with every byte they send: a query its command refuses ends the
# message with a line, empty when nothing else answered; a last query that cannot be read, in a
# message that answered nothing before it, sends nothing. The error is queued either way.
FAILED_QUERIES = [
    ("", "MEM:CONT? MEM5", b"\r\n", ['1,"Device dependent error;Memory empty"']),
    ("FUNC:OFF 'VOLT:AC'", "SENS:DATA?", b"\r\n", ['-221,"Settings conflict;SENS:DATA?"']),
    ("", "DIAG:INFO:SVER6?", b"\r\n", ['-114,"Header suffix out of range;DIAG:INFO:SVER6?"']),
    ("", "OUTP:BIT9?", b"\r\n", ['-114,"Header suffix out of range;OUTP:BIT9?"']),
    ("", 'MMEM:DATA? "nofile"', b"\r\n", ['-256,"File name not found;MMEM:DATA? "nofile""']),
    ("", "SYST:COMM:SER:BYT?", b"\r\n", ['-221,"Settings conflict;SYST:COMM:SER:BYT?"']),
    ("", "DIAG:MOD:STAT?", b"\r\n", ['-109,"Missing parameter;DIAG:MOD:STAT?"']),
    ("", "FREQ 10 MHZ;FREQ?", b"\r\n", ['-222,"Data out of range;Value too low"']),
    ("", "STAT:EXT:FAN?", b"\r\n", ['-100,"Command error;STAT:EXT:FAN?"']),
    ("FREQ 100 MHZ", "MEM:CONT? MEM5;:FREQ?", b"100000000\r\n", ['1,"Device dependent error;Memory empty"']),
    ("FREQ 100 MHZ", "FREQ?;:MEM:CONT? MEM5", b"100000000\r\n", ['1,"Device dependent error;Memory empty"']),
    ("", "BOGUS?", b"", ['-113,"Undefined header;BOGUS?"']),
    ("", "TEST? SHORt", b"", ['-103,"Invalid separator;TEST? SHORT"']),
    ("", "*OPC?;TEST? SHORt", b"1\r\n", ['-103,"Invalid separator;TEST? SHORT"']),
]
MARK = b"1996.0\r\n"


def failed_queries(port):
    for setup, sent, want, errors in FAILED_QUERIES:
        s = Session(connect(port, time.monotonic() + 30))
        if setup:
            s.send(setup)
        # What the message sends, up to the answer of the query behind it.
        s.sock.sendall(sent.encode() + b"\nSYST:VERS?\n")
        while MARK not in s.buf:
            chunk = s.sock.recv(4096)
            if not chunk:
                fail(f"session closed after {sent!r}")
            s.buf += chunk
        got, _, s.buf = s.buf.partition(MARK)
        if got != want:
            fail(f"{sent!r} sent {got!r}, not {want!r}")
        queued = []
        while not (e := s.ask("SYST:ERR?")).startswith("0,"):
            queued.append(e)
        if queued != errors:
            fail(f"{sent!r} left {queued!r}, not {errors!r}")
        s.sock.close()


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
        reset_and_register_format(a, c)
        failed_queries(scpi)
        a.sock.close()
        c.sock.close()
        # The sessions end before the program does.
        time.sleep(2)
    finally:
        stop_cleanly(proc)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
