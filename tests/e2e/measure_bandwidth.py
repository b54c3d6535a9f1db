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

- docs/scene.md's table of the broadcast station's widths at 26 dB and at 1 % for each IF
  bandwidth it lists (10 MHz included) is what the receiver measures.
- A width wider than the readout holds (9.6 MHz): at 10 MHz the TV's 40 dB width (4.73 MHz) is
  valid, its 60 dB width fills the IF bandwidth and reads -9.9E37, never the 40 dB width nor
  9.6 MHz, also on the beacon; a fixed-frequency trace row carries the 10 MHz as measured. At
  8 MHz the 60 dB width is valid.

Exit 0 on success, 1 on failure.
"""
import os
import re
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "common"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import dgdecode  # noqa: E402
from kzproc import Receiver, Scpi, fail, script  # noqa: E402

NONE = "-9.9E37"
EMPTY = 300_000_000
MARINE = 156_800_000
BROADCAST = 97_300_000
TOWER = 124_500_000
BEACON = 433_920_000
TV = 471_250_000
WIDEST = 9_600_000   # the widest width the readout holds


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


def page_table():
    """docs/scene.md's widths of the broadcast station: [(IF bandwidth, x dB 26, beta 1)] in Hz."""
    with open(os.path.join(HERE, "..", "..", "docs", "scene.md"), encoding="utf-8") as f:
        page = f.read()
    head = "| IF bandwidth | `MEAS:BAND:XDB 26` | `MEAS:BAND:BETA 1` |"
    at = page.find(head)
    if at < 0:
        fail("docs/scene.md has no table of the broadcast station's widths")
    scale = {"kHz": 1e3, "MHz": 1e6}
    rows = []
    for line in page[at:].splitlines()[2:]:
        cells = re.findall(r"([0-9.]+) (kHz|MHz)", line)
        if not line.startswith("|") or len(cells) != 3:
            break
        rows.append(tuple(int(round(float(v) * scale[u])) for v, u in cells))
    if not rows:
        fail("docs/scene.md's table of widths is empty")
    return rows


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
        # The page's table: each width within the 0.1 kHz it is given to.
        for ifbw, xdb, beta in page_table():
            for mode, param, want in (("XDB", 26, xdb), ("BETA", 1, beta)):
                s.run("FREQ %d" % EMPTY, "BAND %d" % ifbw, "MEAS:BAND:MODE %s" % mode, "MEAS:BAND:%s %s" % (mode, param))
                until(lambda v: v is None, "broadcast in %d Hz: no bandwidth on the empty frequency" % ifbw)
                s.run("FREQ %d" % BROADCAST)
                got = until(lambda v: v is not None, "broadcast in %d Hz, %s %s: a width" % (ifbw, mode, param))
                # A second reading: the first may come from the measurement before the tuning.
                time.sleep(0.5)
                got = bandwidth()
                if got is None or abs(got - want) > 100:
                    fail("broadcast in %d Hz, %s %s: %s, the page says %d" % (ifbw, mode, param, got, want))
                print("broadcast in %d Hz, %s %s: %d" % (ifbw, mode, param, got))

        # A width wider than the readout holds is no value, not the one before it, not clamped.
        def stays_none(what):
            until(lambda v: v is None, what + ": no value")
            end = time.monotonic() + 2
            while time.monotonic() < end:
                v = bandwidth()
                if v is not None:
                    fail("%s: SENS:DATA? shows %d as a valid width" % (what, v))
                time.sleep(0.1)

        s.run("FREQ %d" % EMPTY, "BAND 10000000", "MEAS:BAND:MODE XDB", "MEAS:BAND:XDB 40")
        until(lambda v: v is None, "TV: no bandwidth on the empty frequency")
        s.run("FREQ %d" % TV)
        tv40 = until(lambda v: v is not None and 3_000_000 < v < WIDEST, "TV in 10 MHz, XDB 40: a width")
        s.run("MEAS:BAND:XDB 60")
        stays_none("TV in 10 MHz, XDB 60 (the IF bandwidth, after %d at 40 dB)" % tv40)
        s.run("FREQ %d" % BEACON)
        stays_none("beacon in 10 MHz, XDB 60")
        # The trace row carries the width as measured.
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind(("127.0.0.1", 0))
        port = u.getsockname()[1]
        s.run('TRAC:UDP:TAG "127.0.0.1",%d,CW' % port, 'TRAC:UDP:FLAG "127.0.0.1",%d,"VOLT:AC","BAND"' % port)
        widths = []
        end = time.monotonic() + 20
        while time.monotonic() < end and 10_000_000 not in widths:
            s.run("INIT")
            u.settimeout(2)
            try:
                d = dgdecode.decode(u.recv(70000))
            except OSError:
                continue
            if d["tag"] == 801:
                widths += d["columns"].get(0x400, [])
        if 10_000_000 not in widths:
            fail("beacon in 10 MHz, XDB 60: no trace row with the width 10000000: %s" % widths[-5:])
        s.run('TRAC:UDP:DEL "127.0.0.1",%d' % port)
        u.close()
        s.run("MEAS:BAND:XDB 26")
        until(lambda v: v is not None and v <= 10_000_000 // 128 + 1, "beacon in 10 MHz, XDB 26: one bin")
        s.run("BAND 8000000", "MEAS:BAND:XDB 60")
        until(lambda v: v == 8_000_000, "beacon in 8 MHz, XDB 60: the IF bandwidth as a valid width")
        if s.errors():
            fail("errors at the end")
        s.close()
        print("OK")
        return 0


if __name__ == "__main__":
    sys.exit(script(__doc__, main))
