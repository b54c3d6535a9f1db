#!/usr/bin/env python3
"""End to end over SCPI with raw sockets: a panorama scan over the default scene, its rows read
from TRAC? MTRACE (levels) and TRAC? ITRACE (channel, frequency).

    scan_panorama.py PATH/TO/kz720

- 121.45 MHz to 157.46 MHz in 25 kHz channels (the stop is lowered to the grid, 1441 channels),
  hops of 321 channels: the tower (124.5 MHz, 35 dBuV), the amateur channel (145.5 MHz,
  28 dBuV) on the last channel of the third hop and the marine channel (156.8 MHz, 41 dBuV)
  show at their frequencies and levels; every other channel lies in the noise; every channel
  comes once, in order, without gap or overlap at the hop boundaries; the pass ends with the
  9.9E37 row and the receiver is back in the static state.
- With the squelch, only the emitters' rows (and the end row) reach the traces fed on the
  squelch.
- An inverted range is refused; a range of no width is one channel, scanned in one pass.

Exit 0 on success, 1 on failure.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from kzproc import Receiver, Scpi, expect, fail, script  # noqa: E402

STEP = 25000
START = 124500000 - 122 * STEP
CHANNELS = 1441
HOP = 321
EMITTERS = {124500000: 35.0, 145500000: 28.0, 156800000: 41.0}
TOLERANCE_DB = 1.5
NOISE_DB = 15.0
NONE = "9.9E37"
EMPTY = "9.91E37"


def ok(s, *commands):
    for c in commands:
        s.send(c)
    expect(s.errors(), [], "errors after %s" % (commands,))


def read_pass(s, seconds=120):
    """(levels, [(channel, frequency)]) of one pass, read until its end row."""
    levels, pairs = [], []
    deadline = time.monotonic() + seconds
    while (NONE, NONE) not in pairs:
        if time.monotonic() > deadline:
            fail("no end row after %d rows within %d s" % (len(pairs), seconds))
        m, i = [part.split(",") for part in s.ask("TRAC? MTRACE;TRAC? ITRACE").split(";")]
        if m != [EMPTY]:
            levels += m
        if i != [EMPTY]:
            pairs += [(i[k], i[k + 1]) for k in range(0, len(i) - 1, 2)]
        time.sleep(0.05)
    return levels, pairs


def wait_static(s, seconds=60):
    deadline = time.monotonic() + seconds
    while int(s.ask("STAT:OPER:COND?")) & 0x10:
        if time.monotonic() > deadline:
            fail("the receiver is still sweeping after %d s" % seconds)
        time.sleep(0.05)


def main(kz):
    with Receiver(kz) as kz720:
        kz720.wait_ready()
        s = Scpi(kz720.scpi)
        ok(s, "TRAC:FEED:CONT MTRACE,ALW", "TRAC:FEED:CONT ITRACE,ALW", "OUTP:SQU OFF",
           "FREQ:PSC:STAR %d;STOP %d" % (START, START + (CHANNELS - 1) * STEP + 10000),
           "PSC:STEP %d" % STEP, "PSC:COUN 1", "FREQ:MODE PSC")
        s.ask("TRAC? MTRACE;TRAC? ITRACE")
        ok(s, "INIT")
        levels, pairs = read_pass(s)
        wait_static(s)
        if len(levels) != CHANNELS + 1 or len(pairs) != CHANNELS + 1:
            fail("%d levels and %d rows, want %d" % (len(levels), len(pairs), CHANNELS + 1))
        if levels[-1] != NONE or pairs[-1] != (NONE, NONE):
            fail("the pass ends with %s %s" % (levels[-1], pairs[-1]))
        seen = set()
        for n, (level, (ch, freq)) in enumerate(zip(levels[:-1], pairs[:-1])):
            f = START + n * STEP
            if (int(ch), int(freq)) != (n, f):
                fail("row %d is channel %s at %s Hz, want channel %d at %d Hz (hop %d)" % (n, ch, freq, n, f, n // HOP))
            want = EMITTERS.get(f)
            if want is None:
                if float(level) > NOISE_DB:
                    fail("%d Hz (channel %d): %s dBuV above the noise" % (f, n, level))
            elif abs(float(level) - want) > TOLERANCE_DB:
                fail("%d Hz (channel %d): %s dBuV, the scene has %.1f" % (f, n, level, want))
            else:
                seen.add(f)
        expect(sorted(seen), sorted(EMITTERS), "emitters found")
        # The amateur channel is the last of its hop, the marine channel well inside another.
        expect((145500000 - START) // STEP % HOP, HOP - 1, "amateur channel's place in its hop")

        # With the squelch at 20 dBuV only the emitters pass into the traces fed on it.
        ok(s, "TRAC:FEED:CONT MTRACE,SQU", "TRAC:FEED:CONT ITRACE,SQU", "OUTP:SQU:THR 20", "OUTP:SQU ON")
        ok(s, "INIT")
        levels, pairs = read_pass(s)
        wait_static(s)
        expect([int(f) for _, f in pairs[:-1]], sorted(EMITTERS), "rows above the squelch")
        expect(pairs[-1], (NONE, NONE), "end row")

        # An inverted range is refused and changes nothing; a range of no width is one channel.
        s.send("FREQ:PSC:STAR 150000000;STOP 140000000")
        expect(s.errors(), ['-221,"Settings conflict;Stop freq lower than start freq"'], "inverted range")
        expect(s.ask("FREQ:PSC:STAR?;STOP?"), "%d;%d" % (START, START + (CHANNELS - 1) * STEP + 10000),
               "range after the refusal")
        ok(s, "TRAC:FEED:CONT MTRACE,ALW", "TRAC:FEED:CONT ITRACE,ALW", "FREQ:PSC:STAR 145500000;STOP 145500000")
        ok(s, "INIT")
        levels, pairs = read_pass(s)
        wait_static(s)
        expect(pairs, [("0", "145500000"), (NONE, NONE)], "rows of a range of no width")
        if abs(float(levels[0]) - EMITTERS[145500000]) > TOLERANCE_DB:
            fail("amateur channel alone: %s dBuV" % levels[0])
        ok(s, "FREQ:MODE CW")
        s.close()
        rc = kz720.stop()
        if rc != 0:
            fail("kz720 ended with %s:\n%s" % (rc, kz720.log))
        print("OK")
        return 0


if __name__ == "__main__":
    sys.exit(script(__doc__, main))
