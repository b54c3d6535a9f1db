#!/usr/bin/env python3
"""End to end over SCPI with raw sockets: starts kz720 on the default scene and runs the scans,
checking the rows they leave in TRAC? MTRACE (levels) and TRAC? ITRACE (channel, frequency).

    scan_traces.py PATH/TO/kz720

- Frequency scan over 433.72..434.15 MHz in 100 kHz steps (the stop is lowered to the grid),
  a suppressed range over 434.02 MHz, two passes: every channel once a pass, in order, the
  beacon (433.92 MHz, 45 dBuV) at its level, the noise far below, each pass ended by the
  9.9E37 row; then the receiver is back in the static state.
- With a dwell time and the squelch feed only the beacon's row; the receiver dwells on it
  (sweep condition "dwell") and goes on.
- Memory scan over three selected memories and one that is not: the selected ones in order
  with their levels, the other skipped; downward in reverse order.
- Wideband memory scan: the receiver's bandwidth, detector and measuring time come back when
  the scan ends, also after a second INITiate while the scan ran.

Exit 0 on success, 1 on failure.
"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from kzproc import Receiver, fail, script  # noqa: E402

BEACON = (433920000, 45.0)
MARINE = (156800000, 41.0)
TOLERANCE_DB = 1.5
NONE = "9.9E37"


class Session:
    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(15)
        self.buf = b""

    def send(self, text):
        self.sock.sendall(text.encode() + b"\n")

    def ask(self, text):
        self.send(text)
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                fail("session closed while waiting for the answer to %r" % text)
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\n")
        return line.rstrip(b"\r").decode("latin-1")

    def run(self, *commands):
        for c in commands:
            self.send(c)
        err = self.ask("SYST:ERR?")
        if not err.startswith("0"):
            fail("%s: %s" % (commands, err))

    def traces(self, passes=0, seconds=60):
        """(levels, [(channel, frequency)]) read and emptied; with passes, read until that many
        end rows have come."""
        levels, pairs = [], []
        deadline = time.time() + seconds
        while True:
            m, i = [part.split(",") for part in self.ask("TRAC? MTRACE;TRAC? ITRACE").split(";")]
            if m != ["9.91E37"]:
                levels += m
            if i != ["9.91E37"]:
                pairs += [(i[k], i[k + 1]) for k in range(0, len(i) - 1, 2)]
            if pairs.count((NONE, NONE)) >= passes:
                return levels, pairs
            if time.time() > deadline:
                fail("%d of %d passes within %d s: %s" % (pairs.count((NONE, NONE)), passes, seconds, pairs))
            time.sleep(0.1)


def until(what, read, good, seconds=30):
    """What read() gives once good() holds of it, polled; fails naming what, and the last
    reading, when it does not within the seconds."""
    deadline = time.time() + seconds
    while True:
        got = read()
        if good(got):
            return got
        if time.time() > deadline:
            fail("no %s within %d s: %s" % (what, seconds, got))
        time.sleep(0.02)


def check_pass(levels, pairs, want, what):
    """want: [(frequency or None for the end row, level or None)]."""
    if len(levels) != len(want) or len(pairs) != len(want):
        fail("%s: %d levels, %d rows, want %d: %s %s" % (what, len(levels), len(pairs), len(want), levels, pairs))
    for n, ((f, lv), level, (ch, freq)) in enumerate(zip(want, levels, pairs)):
        if f is None:
            if level != NONE or (ch, freq) != (NONE, NONE):
                fail("%s: row %d is no end row: %s %s,%s" % (what, n, level, ch, freq))
            continue
        if int(freq) != f:
            fail("%s: row %d frequency %s, want %d" % (what, n, freq, f))
        if lv is None:
            if float(level) > 20.0:
                fail("%s: %d Hz level %s above the noise" % (what, f, level))
        elif abs(float(level) - lv) > TOLERANCE_DB:
            fail("%s: %d Hz level %s, scene %.1f" % (what, f, level, lv))


def main(kz):
    with Receiver(kz) as kz720:
        kz720.wait_ready()
        sock = socket.create_connection(("127.0.0.1", kz720.scpi), timeout=30)
        s = Session(sock)
        s.run("TRAC:FEED:CONT MTRACE,ALW", "TRAC:FEED:CONT ITRACE,ALW", "OUTP:SQU:THR 20", "OUTP:SQU ON")

        # Frequency scan: grid, suppression, two passes.
        s.run("FREQ:STAR 433720000", "FREQ:STOP 434150000", "SWE:STEP 100000", "SWE:COUN 2", "SWE:DWEL 0",
              "TRAC SSTART,434000000", "TRAC SSTOP,434050000", "FREQ:MODE SWE")
        s.traces()
        s.run("INIT")
        levels, pairs = s.traces(2)
        one = [(433720000, None), (433820000, None), BEACON, (434120000, None), (None, None)]
        check_pass(levels, pairs, one + one, "frequency scan")
        if [int(c) for c, _ in pairs if c != NONE] != [0, 1, 2, 4] * 2:
            fail("frequency scan channels %s" % pairs)

        # A dwell on the beacon, with only the rows above the squelch.
        s.run("TRAC:FEED:CONT MTRACE,SQU", "TRAC:FEED:CONT ITRACE,SQU", "SWE:COUN 1", "SWE:DWEL 0.5")
        s.run("INIT")
        until("a dwell on the beacon", lambda: s.ask("STAT:OPER:SWE:COND?;:FREQ?"),
                      lambda st: int(st.split(";")[0]) & 1 != 0 and int(st.split(";")[1]) == BEACON[0])
        levels, pairs = s.traces(1)
        check_pass(levels, pairs, [BEACON, (None, None)], "dwell")

        # Memory scan: selected memories only, then downward.
        s.run("TRAC:FEED:CONT MTRACE,ALW", "TRAC:FEED:CONT ITRACE,ALW",
              "MEM:CONT MEM3,433920000,20,FM,120000,(@1),0,0,1,0,1",
              "MEM:CONT MEM5,145000000,20,FM,120000,(@1),0,0,1,0,1",
              "MEM:CONT MEM7,124500000,20,AM,120000,(@1),0,0,1,0,0",
              "MEM:CONT MEM8,156800000,20,FM,120000,(@1),0,0,1,0,1",
              "MSC:COUN 1", "MSC:DWEL 0", "FREQ:MODE MSC")
        s.run("INIT")
        levels, pairs = s.traces(1)
        check_pass(levels, pairs, [BEACON, (145000000, None), MARINE, (None, None)], "memory scan")
        if [c for c, _ in pairs] != ["3", "5", "8", NONE]:
            fail("memory scan channels %s" % pairs)
        s.run("MSC:DIR DOWN")
        s.run("INIT")
        levels, pairs = s.traces(1)
        check_pass(levels, pairs, [MARINE, (145000000, None), BEACON, (None, None)], "memory scan down")

        # Wideband memory scan: the user's settings come back, also after a second start.
        s.run("BAND 12000", "DET POS", "MEAS:TIME 20 ms", "WBMS:COUN 1", "WBMS:DWEL 0.3", "FREQ:MODE WBMS")
        before = s.ask("BAND?;DET?;MEAS:TIME?")
        s.run("INIT")
        until("the fast detector during the wideband memory scan", lambda: s.ask("BAND?;DET?"),
              lambda st: st.split(";")[1] == "FAST")
        s.traces()
        s.run("INIT")
        s.traces(1)
        until("the settings of before the wideband memory scan (%s)" % before, lambda: s.ask("BAND?;DET?;MEAS:TIME?"),
              lambda st: st == before)
        s.run("FREQ:MODE CW")
        sock.close()
        print("OK")
        return 0


if __name__ == "__main__":
    sys.exit(script(__doc__, main))
