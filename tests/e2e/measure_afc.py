#!/usr/bin/env python3
"""End to end over SCPI: the AFC and readouts switched on again, on the default scene.

    measure_afc.py PATH/TO/kz720

- After *RST the session measures the level alone (FUNC "VOLT:AC"). Tuned 10 kHz above the
  broadcast station (97.3 MHz), FREQ:AFC ON pulls the receiver onto it, in CONTinuous and in
  PERiodic mode; the session's readouts stay the level alone.
- A memory channel 10 kHz above the broadcast station with the AFC on, while the live setting
  has it off, pulls the receiver onto the station when recalled (MEM:COPY MEM10,RX) and when the
  memory scan steps to it.
- Offset and FM read on the broadcast station (-10000, 75000), switched off, the receiver tuned
  to marine16 (156.8 MHz, 5 kHz deviation) and switched on again: [SENSe]:DATA? shows no value
  until marine16's readings come, never the broadcast station's.

Exit 0 on success, 1 on failure.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from kzproc import Receiver, Scpi, fail, script  # noqa: E402

BROADCAST = 97_300_000
MARINE = 156_800_000
NONE = "-9.9E37"
# The AFC's dead band at the default bandwidth and a step of the grid it tunes on.
AFC_NEAR = 3_000
ROUNDS = 4


def main(kz):
    with Receiver(kz) as kz720:
        kz720.wait_ready(seconds=60)
        s = Scpi(kz720.scpi, timeout=15)

        run = s.run

        def data():
            return [v.strip() for v in s.ask("SENS:DATA?").split(",")]

        run("*RST")
        if s.ask("FUNC?") != '"VOLT:AC"':
            fail("functions after *RST: %s" % s.ask("FUNC?"))

        # AFC with the level alone, continuous and periodic.
        for mode in ("CONT", "PER"):
            run("FREQ:AFC OFF", "MEAS:MODE %s" % mode, "FREQ %d" % (BROADCAST + 10_000), "FREQ:AFC ON")
            deadline = time.monotonic() + 30
            f = int(float(s.ask("FREQ?")))
            while abs(f - BROADCAST) > AFC_NEAR and time.monotonic() < deadline:
                time.sleep(0.2)
                f = int(float(s.ask("FREQ?")))
            if abs(f - BROADCAST) > AFC_NEAR:
                fail("%s: the AFC never pulled onto %d, FREQ? %d" % (mode, BROADCAST, f))
            if s.ask("FUNC?") != '"VOLT:AC"' or len(data()) != 1:
                fail("%s: the session's readouts changed with the AFC: %s %s" % (mode, s.ask("FUNC?"), data()))
        run("FREQ:AFC OFF", "MEAS:MODE CONT")

        # A memory channel 10 kHz above the broadcast station with the AFC on, the live setting
        # with it off: recalled into the receiver, and stepped to by the memory scan, it pulls
        # the receiver onto the station.
        run("MEM:CONT MEM10,%d,0,FM,300000,(@1),0,1,0,1,1" % (BROADCAST + 10_000))
        for how, start in (("recall", ("MEM:COPY MEM10,RX",)),
                           ("memory scan", ("MSC:COUN 1", "MSC:DWEL 10", "FREQ:MODE MSC", "INIT"))):
            run("FREQ:MODE CW", "FREQ:AFC OFF", "FREQ %d" % MARINE)
            run(*start)
            deadline = time.monotonic() + 30
            seen = []
            f = int(float(s.ask("FREQ?")))
            while abs(f - BROADCAST) > AFC_NEAR and time.monotonic() < deadline:
                seen.append(f)
                time.sleep(0.2)
                f = int(float(s.ask("FREQ?")))
            if abs(f - BROADCAST) > AFC_NEAR:
                fail("%s: the AFC of memory 10 never pulled onto %d; FREQ? %s" % (how, BROADCAST, (seen + [f])[-5:]))
            if s.ask("FREQ:AFC?") != "1":
                fail("%s: FREQ:AFC? %s after memory 10 with the AFC on" % (how, s.ask("FREQ:AFC?")))
            run("ABOR")
        run("FREQ:MODE CW", "FREQ:AFC OFF")

        # Offset and FM on the broadcast station, switched off, the receiver tuned to marine16,
        # switched on again: no value until marine16's come. A few rounds: an answer that pairs a
        # value with the state of the next measurement shows only when a measurement falls
        # between the reads of one answer.
        def broadcast(v):
            return v[1] != NONE and abs(float(v[1]) + 10_000) <= 500 and v[2] != NONE and abs(float(v[2]) - 75_000) <= 1_500

        def marine(v):
            return v[1] != NONE and abs(float(v[1])) <= 500 and v[2] != NONE and abs(float(v[2]) - 5_000) <= 250

        def until(good, what):
            deadline = time.monotonic() + 15
            v = data()
            while not good(v) and time.monotonic() < deadline:
                time.sleep(0.2)
                v = data()
            if not good(v):
                fail("%s: %s" % (what, v))

        run("FUNC 'FREQ:OFFS','FM'")
        for n in range(ROUNDS):
            run("FREQ %d" % (BROADCAST + 10_000))
            until(broadcast, "offset and FM on the broadcast station")
            run("FUNC:OFF 'FREQ:OFFS','FM'", "FREQ %d" % MARINE)
            time.sleep(0.6)
            s.send("FUNC 'FREQ:OFFS','FM'")
            deadline = time.monotonic() + 15
            seen = []
            v = data()
            while not marine(v) and time.monotonic() < deadline:
                seen.append(v)
                for k, (old, tol) in ((1, (-10_000, 500)), (2, (75_000, 1_500))):
                    if v[k] != NONE and abs(float(v[k]) - old) <= tol:
                        fail("round %d: switched on again on marine16, DATA? shows the broadcast station's value: %s"
                             % (n, v))
                v = data()
            if not marine(v):
                fail("round %d: offset and FM of marine16 never came: %s" % (n, seen[-5:]))
        if s.errors():
            fail("errors at the end")
        s.close()
        print("OK")
        return 0


if __name__ == "__main__":
    sys.exit(script(__doc__, main))
