#!/usr/bin/env python3
"""End to end over SCPI: the bandwidth measurement follows MEAS:BAND:MODE, XDB and BETA.

    measure_bandwidth.py PATH/TO/kz720

On the default scene, with FUNC 'VOLT:AC','BAND', for each emitter and method in the table:
- the x-dB width grows with x until it fills the IF bandwidth, the beta width shrinks as beta
  grows, and neither is ever wider than the IF bandwidth;
- an FM emitter's width at 26 dB is its occupied bandwidth (marine16 16 kHz, the broadcast
  station 200 kHz), and in an IF bandwidth narrower than the emitter the width is the IF
  bandwidth;
- a bare carrier (the beacon) is one bin of the measuring spectrum (1/128 of the IF bandwidth)
  wide; the tower's AM carrier stands above its sidebands: narrow at 26 dB, wider further down.

Each row starts on an empty frequency (no bandwidth readout) so that its first value is fresh;
each later step waits for its own value.

Exit 0 on success, 1 on failure.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from kzproc import Receiver, Scpi, fail, script  # noqa: E402

NONE = "-9.9E37"
EMPTY = 300_000_000
MARINE = 156_800_000
BROADCAST = 97_300_000
TOWER = 124_500_000
BEACON = 433_920_000


def near(want, rel):
    return lambda v, bw: abs(v - want) <= want * rel


def equals(want):
    return lambda v, bw: v == want


def at_most(want):
    return lambda v, bw: v <= want


# (what, frequency, IF bandwidth, mode, [(parameter, check or None)]); the order of the steps
# shows the growth (XDB) or the shrinking (BETA) on top of the checks.
ROWS = [
    ("marine16", MARINE, 30_000, "XDB", [(10, None), (26, near(16_000, 0.01)), (40, equals(30_000))]),
    ("marine16", MARINE, 30_000, "BETA", [(0.5, None), (1, None), (5, None), (20, None)]),
    ("broadcast", BROADCAST, 300_000, "XDB", [(20, None), (26, near(200_000, 0.01)), (80, equals(300_000))]),
    ("broadcast in 150 kHz", BROADCAST, 150_000, "XDB", [(26, equals(150_000))]),
    ("broadcast in 150 kHz", BROADCAST, 150_000, "BETA", [(0.5, None), (10, None)]),
    ("tower", TOWER, 15_000, "XDB", [(26, at_most(8_330)), (40, None), (60, None)]),
    ("tower", TOWER, 15_000, "BETA", [(0.5, None), (1, None), (10, None)]),
    ("beacon", BEACON, 15_000, "XDB", [(26, at_most(15_000 // 128 + 1))]),
    ("beacon", BEACON, 15_000, "BETA", [(1, at_most(15_000 // 128 + 1))]),
]


def main(kz):
    with Receiver(kz) as kz720:
        kz720.wait_ready(seconds=60)
        s = Scpi(kz720.scpi, timeout=15)

        def bandwidth():
            v = [x.strip() for x in s.ask("SENS:DATA?").split(",")]
            if len(v) != 2:
                fail("SENS:DATA? with level and bandwidth: %s" % v)
            return None if v[1] == NONE else int(float(v[1]))

        def until(good, what):
            deadline = time.monotonic() + 20
            seen = []
            v = bandwidth()
            while not good(v) and time.monotonic() < deadline:
                seen.append(v)
                time.sleep(0.1)
                v = bandwidth()
            if not good(v):
                fail("%s never came; last readings %s" % (what, (seen + [v])[-5:]))
            return v

        s.run("*RST", "FUNC 'VOLT:AC','BAND'")
        for what, freq, ifbw, mode, steps in ROWS:
            s.run("FREQ %d" % EMPTY, "BAND %d" % ifbw, "MEAS:BAND:MODE %s" % mode)
            until(lambda v: v is None, "%s: no bandwidth on the empty frequency" % what)
            prev = None
            for i, (param, check) in enumerate(steps):
                s.run("MEAS:BAND:%s %s" % (mode, param))
                if i == 0:
                    s.run("FREQ %d" % freq)

                def good(v, prev=prev, check=check):
                    if v is None or v <= 0 or v > ifbw:
                        return False
                    if check is not None and not check(v, ifbw):
                        return False
                    if prev is None:
                        return True
                    return v < prev if mode == "BETA" else (v > prev or v == ifbw)

                how = "narrower than %s" % prev if mode == "BETA" else "wider than %s (or the IF bandwidth)" % prev
                prev = until(good, "%s in %d Hz, %s %s: a width within the IF bandwidth%s" %
                             (what, ifbw, mode, param, "" if prev is None else ", " + how))
                if bandwidth() > ifbw:
                    fail("%s: a width above the IF bandwidth %d" % (what, ifbw))
        if s.errors():
            fail("errors at the end")
        s.close()
        print("OK")
        return 0


if __name__ == "__main__":
    sys.exit(script(__doc__, main))
