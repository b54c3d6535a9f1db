#!/usr/bin/env python3
"""End to end on the built kz720: a client on the serial line pours *IDN? at the receiver for a
few seconds and never reads the answers, so the serial session's output is held back. A TCP
session's *IDN? must meanwhile, and afterwards while the serial session works off what it was
sent, answer in its usual time: a wait behind the held serial line takes about two seconds.
Then the serial client reads again and the line answers again.

    serial_stalled.py PATH/TO/kz720

Exit 0 on success, 1 on failure, 77 when pyserial is missing.
"""
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from kzproc import Scpi, fail  # noqa: E402
from serial_scpi import Line, LineQuiet, run_on_line  # noqa: E402

FLOOD_S = 5.0
AFTER_S = 4.0
PROBE_EVERY_S = 0.25
# A probe that waited behind the serial line takes 1.5 s or more; a loaded sanitizer build
# answers well within these.
PROBE_MAX_S = 1.0
PROBE_MEDIAN_S = 0.25


class Flood:
    """Writes *IDN? lines to the serial line as fast as it takes them and reads nothing."""

    def __init__(self, port):
        self.port = port
        self.lines = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._write, daemon=True)
        self.thread.start()

    def _write(self):
        import serial
        chunk = b"*IDN?\n" * 20
        while not self.stop.is_set():
            try:
                self.port.write(chunk)
                self.lines += 20
            except serial.SerialTimeoutException:
                pass  # the line is full: the receiver holds the sender back

    def end(self):
        self.stop.set()
        self.thread.join(10)


def probe(tcp, seconds, idn, what):
    """The times of *IDN? on the TCP session, one every PROBE_EVERY_S for seconds."""
    times = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t0 = time.monotonic()
        got = tcp.ask("*IDN?")
        times.append(time.monotonic() - t0)
        if got != idn:
            fail("%s: *IDN? over TCP answered %r" % (what, got))
        time.sleep(PROBE_EVERY_S)
    return times


def check(times, what):
    slow = [round(t, 3) for t in times if t >= PROBE_MAX_S]
    median = statistics.median(times)
    print("%s: %d probes, median %.3f s, longest %.3f s" % (what, len(times), median, max(times)))
    if slow or median >= PROBE_MEDIAN_S:
        fail("%s: *IDN? over TCP waited (median %.3f s; %d of %d took %.1f s or more: %s)"
             % (what, median, len(slow), len(times), PROBE_MAX_S, slow))


def scenario(kz):
    import serial
    path = kz.wait_log(r"serial line \(SCPI over RS-232\) at (\S+)").group(1)
    kz.wait_ready()
    port = serial.Serial(path, 9600, bytesize=8, parity="N", stopbits=1, timeout=0.2, write_timeout=0.2)
    line = Line(port)
    tcp = Scpi(kz.scpi, timeout=30)
    idn = tcp.ask("*IDN?")
    if line.ask("*IDN?") != idn:
        fail("the serial line does not answer like the TCP session")

    flood = Flood(port)
    during = probe(tcp, FLOOD_S, idn, "while the serial client pours")
    flood.end()
    if flood.lines < 1000:
        fail("the serial client got only %d lines out" % flood.lines)
    after = probe(tcp, AFTER_S, idn, "after the serial client stopped")
    check(during, "while the serial client pours")
    check(after, "after the serial client stopped")

    # Reading again, the serial client gets its answers; then the line answers a query of its own.
    end = time.monotonic() + 60
    while True:
        try:
            line.read_until(b"\n", seconds=1, quiet=True)
        except LineQuiet:
            break
        if time.monotonic() > end:
            fail("the serial line never went quiet after the flood")
    line.buf = b""
    # A write cut short by its time-out may have left half a line: end it first.
    line.write(b"\n")
    if line.ask("*IDN?") != idn:
        fail("the serial line does not answer after the flood")
    print("serial client: %d lines sent" % flood.lines)
    tcp.close()
    port.close()


if __name__ == "__main__":
    sys.exit(run_on_line(__doc__, scenario))
