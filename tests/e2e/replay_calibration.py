"""End to end: the IF-filter calibration over SCPI on the default scene. CALibration:FILTer
measures the IF filter with the comb generator and stores the equaliser of the widest bandwidth;
CALibration:FILTer:DATA? then holds new taps, the receiver is back in its static state with its
settings restored; during a scan the calibration is refused and nothing changes:

  replay_calibration.py PATH/TO/kz720
"""
import cmath
import math
import os
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from kzproc import Receiver, Scpi, expect, fail, script  # noqa: E402

RATE = 12.8e6         # the IF stream's sample rate at the widest bandwidth
RECORD = 104          # one bandwidth: its width in Hz, the count of values, six complex doubles
TESTING = 0x0100      # STATus:OPERation: the receiver runs a test
SCANNING = 0x0007     # STATus:OPERation:SWEeping: a scan runs (the receiver's state is not static)
SETTINGS = "FREQ?;:BAND?;:DEM?;:OUTP:SQU?;:OUTP:SQU:THR?;:MEAS:TIME?;:FREQ:SPAN?"
NO_CAPTURE = '-240,"Hardware error;"""'
NOT_DURING_SCAN = '-221,"Settings conflict;Not during scan"'


def taps(s):
    """The equaliser records of every bandwidth: {width in Hz: six complex taps}."""
    data = s.ask_block("CAL:FILT:DATA?")
    if len(data) % RECORD != 0 or not data:
        fail("CAL:FILT:DATA? gave %d bytes" % len(data))
    out = {}
    for at in range(0, len(data), RECORD):
        hz, n = struct.unpack_from(">II", data, at)
        expect(n, 6, "values of the record of %d Hz" % hz)
        v = struct.unpack_from(">12d", data, at + 8)
        out[hz] = [complex(v[2 * i], v[2 * i + 1]) for i in range(6)]
    return out


def response(hz):
    """The IF path as the board models it around the centre: a group delay and one echo."""
    return cmath.exp(-2j * math.pi * hz * 195e-9) * (1 + complex(0.12, 0.05) * cmath.exp(-2j * math.pi * hz * 2 / RATE))


def ripple(eq=None):
    """Peak-to-peak ripple in dB of the modelled response over +-3 MHz, after the taps if given."""
    mags = []
    for k in range(-60, 61):
        hz = k * 50e3
        h = response(hz)
        if eq is not None:
            h *= sum(eq[n] * cmath.exp(-2j * math.pi * hz * n / RATE) for n in range(6))
        mags.append(abs(h))
    return 20 * math.log10(max(mags) / min(mags))


def flattens(eq, what):
    """Fails unless eq are six finite taps that leave well under the modelled ripple."""
    if any(cmath.isnan(c) or cmath.isinf(c) for c in eq):
        fail("%s: taps not finite: %s" % (what, eq))
    before, after = ripple(), ripple(eq)
    print("%s: ripple %.2f dB, %.2f dB with the taps" % (what, before, after))
    if after > 0.6 * before:
        fail("%s: the taps %s leave %.2f dB of %.2f dB ripple" % (what, eq, after, before))


def widest(t):
    return t[max(t)]


def testing(s):
    return (int(s.ask("STAT:OPER:COND?")) & TESTING) != 0


def calibrate(s, before, what, seconds=60):
    """CALibration:FILTer, then the taps of the widest bandwidth once they have changed and the
    receiver has left its test state; they must flatten the modelled response. On a host too
    loaded for the IF stream at its full rate (a sanitizer build) every capture may have a gap:
    then the calibration must end with its error, keeping the taps there were."""
    s.send("CAL:FILT")
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        errors = s.errors()
        if errors == [NO_CAPTURE]:
            while testing(s) and time.monotonic() < end:
                time.sleep(0.05)
            expect(widest(taps(s)), before, "%s: the taps after %s" % (what, NO_CAPTURE))
            print("%s: no capture without a gap on this host, nothing stored" % what)
            return before
        if errors:
            fail("%s reported %s" % (what, errors))
        now = widest(taps(s))
        if now != before and not testing(s):
            flattens(now, what)
            return now
        time.sleep(0.2)
    fail("the calibration did not end within %d s" % seconds)


def body(kz):
    with Receiver(kz) as rx:
        rx.wait_ready()
        s = Scpi(rx.scpi)
        s.send("FREQ 97000000;:OUTP:SQU ON;:OUTP:SQU:THR 25")
        expect(s.errors(), [], "errors of the settings")
        settings = s.ask(SETTINGS)
        t0 = taps(s)
        identity = [1] + [0] * 5
        for hz, v in t0.items():
            expect(v, identity, "a fresh equaliser of %d Hz" % hz)

        calibrate(s, identity, "the calibration")
        expect(s.errors(), [], "errors after the calibration")
        others = taps(s)
        for hz, v in others.items():
            if hz != max(others):
                expect(v, identity, "the equaliser of %d Hz" % hz)
        expect(s.ask(SETTINGS), settings, "the settings after the calibration")
        expect(testing(s), False, "the test state after the calibration")

        # Cleared and calibrated again with the equaliser switched on.
        s.send("CAL:FILT:CLE")
        expect(widest(taps(s)), identity, "the equaliser after CAL:FILT:CLE")
        s.send("CAL:FILT:STAT ON")
        expect(s.ask("CAL:FILT:STAT?"), "1", "CAL:FILT:STAT after ON")
        calibrate(s, identity, "the second calibration")
        expect(s.errors(), [], "errors after the second calibration")
        expect(s.ask(SETTINGS), settings, "the settings after the second calibration")

        # During a scan the calibration is refused and changes nothing.
        s.send("FREQ:STAR 100000000;:FREQ:STOP 200000000;:SWE:STEP 100000;:SWE:COUN 100;:SWE:DWEL 0")
        s.send("FREQ:MODE SWE;:INIT")
        expect(s.errors(), [], "errors of the scan's start")
        end = time.monotonic() + 60
        while (int(s.ask("STAT:OPER:SWE:COND?")) & SCANNING) == 0:
            if time.monotonic() > end:
                fail("the scan did not start within 60 s")
            time.sleep(0.05)
        before = taps(s)
        s.send("CAL:FILT")
        expect(s.errors(), [NOT_DURING_SCAN], "the calibration during a scan")
        expect(taps(s), before, "the equalisers after a refused calibration")
        s.send("ABOR;:FREQ:MODE CW")
        expect(s.errors(), [], "errors of the scan's end")
        expect(int(s.ask("STAT:OPER:SWE:COND?")) & SCANNING, 0, "the scan's state after ABOR")
        s.close()
        expect(rx.stop(), 0, "kz720's exit status")
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(script(__doc__, body))
