#!/usr/bin/env python3
"""End to end over the serial line and TCP: what other clients' changes tell a session whose
output waits for its line folds in the session's queue so that, once its client has read what
came, the session answers as a TCP control session set up alike that read along. The serial
client pours *IDN? and reads 3 kB a second (slower than the answers come, fast enough for the
pseudo-terminal never to stall), or stalls and reads all by turns. Beside it a TCP writer sends ten
memory channels a message and switches the receiver mode back and forth, ending up and down once
more, while two clients send *RST now and then; in the last round a recorder runs the replay input
dry again and again instead, an error for every session each time, past the error queue's size.
After each round both sessions answer every status register's condition and event, *ESR?, *STB?
and the error queue alike, and read the change bits back to 0 with STATus:EXTension:DATA?; the
level's change bit, which the receiver sets by itself every second, is kept out of the filters and
left out.

    serial_notes_exact.py PATH/TO/kz720 [--seconds S]

Exit 0 on success, 1 on failure, 77 when pyserial is missing.
"""
import argparse
import os
import random
import select
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
import recorder  # noqa: E402
from kzproc import Scpi, fail, run_on  # noqa: E402
from serial_held_changes import MEMORIES, MODES, Line  # noqa: E402

LEVEL = 0x0004   # EXTension: the level changed (every second, by the receiver itself)
FILTERS = ":STAT:%s:ENAB 65535;PTR 65535;NTR 65535"
SETUP = ";".join(["*CLS;*ESE 255;*SRE 0"] + [FILTERS % r for r in ("OPER", "OPER:SWE", "QUES", "TRAC")] +
                 [":STAT:EXT:ENAB %d;PTR %d;NTR %d" % ((0xFFFF & ~LEVEL,) * 3)]) + ";*OPC?"
REGISTERS = ("OPER", "OPER:SWE", "QUES", "EXT", "TRAC")
# Bytes a second: the serial session's output waits for the line all the time. A slower reader
# (15 or 300 bytes a second) lets the pseudo-terminal take nothing for longer than the line's stall
# time: the session then drops its answers and takes what comes at once, folding nothing.
HELD_READ = 3000
STALLED, READ = 3.0, 2.0   # the stalling client's turns


class Cycling(Line):
    """The serial client; reads by turns (reads "cycle"): nothing for STALLED seconds, then all
    that comes for READ seconds."""

    def _read(self, per_second):
        if per_second != "cycle":
            return super()._read(per_second)
        while not self.stop.wait(STALLED):
            end = time.monotonic() + READ
            while time.monotonic() < end and not self.stop.is_set():
                if select.select([self.fd], [], [], 0.2)[0]:
                    try:
                        os.read(self.fd, 65536)
                    except BlockingIOError:
                        pass


def seen(ask):
    """What a client reads of its session's status: each register's condition (without the level
    bit) and event, *ESR?, *STB?, the error queue read out."""
    out = {}
    for r in REGISTERS:
        cond = int(ask("STAT:%s:COND?" % r))
        out[r] = (cond & ~LEVEL if r == "EXT" else cond, ask("STAT:%s:EVEN?" % r))
    out["*ESR?"], out["*STB?"] = ask("*ESR?"), ask("*STB?")
    errors = []
    while not errors or not errors[-1].startswith("0,"):
        if len(errors) > 30:
            fail("the error queue does not end: %s" % errors)
        errors.append(ask("SYST:ERR?"))
    out["errors"] = errors
    # The change bits back to 0, for the next round's changes to rise again.
    ask("STAT:EXT:DATA?")
    return out


def compare(line, control, what):
    a, b = seen(line.ask), seen(control.ask)
    differ = {k: (a[k], b[k]) for k in a if a[k] != b[k]}
    if differ:
        fail("%s: the serial session answers otherwise than the control (serial, control): %s" % (what, differ))
    print("%s: both answer %s" % (what, a), flush=True)


def writer(kz, stop, modes, counts):
    tcp = Scpi(kz.scpi, timeout=60)
    i = 0
    while not stop.is_set():
        message = MODES[i // 2 % 2] if modes and i % 2 else MEMORIES
        if tcp.ask(message) != "1":
            fail("the writer's %r was not answered with 1" % message)
        i += 1
    counts["messages"] = i
    # Up and down once more while the serial output is held; then no scan runs on by itself.
    for message in MODES[::-1] if modes else MODES[:1]:
        tcp.ask(message)
    tcp.close()


def resetter(kz, stop, counts):
    tcp = Scpi(kz.scpi, timeout=60)
    while not stop.wait(random.random() * 0.3):
        tcp.ask("*RST;*OPC?")
        counts["resets"] = counts.get("resets", 0) + 1
    tcp.close()


def dry(kz, stop, counts):
    """Runs the replay input dry again and again: every session gets an error each time."""
    tcp = Scpi(kz.scpi, timeout=60)
    if tcp.ask("FREQ:MODE REPL;:INIT;*OPC?") != "1":
        fail("the replay does not start")
    source = recorder.connect(kz.offset, timeout=60)
    while not stop.wait(0.15):
        source.sendall(recorder.frames(4)[0])
        counts["dry"] = counts.get("dry", 0) + 1
    source.close()
    tcp.ask("ABOR;:FREQ:MODE CW;*OPC?")
    tcp.close()


def round_(kz, line, control, reads, clients, seconds, what):
    stop = threading.Event()
    counts = {}
    threads = [threading.Thread(target=c, args=(kz, stop, *a, counts)) for c, a in clients]
    line.pour(reads, 30000)
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    line.end()
    print("%s: %s" % (what, counts))
    compare(line, control, what)


def scenario(kz, args):
    path = kz.wait_log(r"serial line at (\S+);").group(1)
    kz.wait_ready()
    import serial
    port = serial.Serial(path, 9600, bytesize=8, parity="N", stopbits=1, timeout=0.2)
    line = Cycling(port)
    control = Scpi(kz.scpi, timeout=60)
    for ask in (line.ask, control.ask):
        if ask(SETUP) != "1":
            fail("the status filters are not set")
        seen(ask)   # the events and errors of the time before, read away
    modes = [(writer, (True,)), (resetter, ()), (resetter, ())]
    round_(kz, line, control, HELD_READ, modes, args.seconds, "held beside modes and resets")
    round_(kz, line, control, "cycle", modes, args.seconds, "stalled and read by turns beside modes and resets")
    round_(kz, line, control, HELD_READ, [(writer, (False,)), (dry, ())], args.seconds,
           "held while the replay runs dry")
    control.close()
    port.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kz720")
    ap.add_argument("--seconds", type=float, default=10)
    args = ap.parse_args()
    try:
        import serial  # noqa: F401
    except ImportError:
        print("SKIP: pyserial is not installed")
        return 77
    return run_on(args.kz720, lambda kz: scenario(kz, args), "--quiet")


if __name__ == "__main__":
    sys.exit(main())
