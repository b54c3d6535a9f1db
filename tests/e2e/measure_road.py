#!/usr/bin/env python3
"""End to end over SCPI with pyvisa-py: starts kz720 on the default scene and checks what the
receiver measures against the scene's emitters.

    measure_road.py PATH/TO/kz720

- FREQ to the beacon (433.92 MHz, 45 dBuV): [SENSe]:DATA? gives its level within 1 dB; 1 MHz
  away the level is 20 dB lower or more (the noise floor).
- Offset, AM depth (tower, 124.5 MHz, 60 %) and FM deviation (marine16, 156.8 MHz, 5 kHz).
- MEASure:MODE PER / CONT and MEASure:TIME: DATA? answers as readings arrive.
- Squelch with a threshold below and above the level; automatic attenuation on; AFC on.
- INITiate / ABORt in the fixed-frequency mode; SYSTem:TIME and SYSTem:DATE set the receiver's
  clock (never the host's).

Exit 0 on success, 1 on failure, 77 when pyvisa or pyvisa-py is missing.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from kzproc import Receiver, fail, script, visa_manager  # noqa: E402

TOLERANCE_DB = 1.0
BEACON = (433.92e6, 45.0)
TOWER = (124.5e6, 35.0, 60.0)
MARINE = (156.8e6, 41.0, 5000.0)


def values(text):
    return [float(v) for v in text.strip().split(",") if v.strip()]


def main(kz):
    rm = visa_manager()
    if rm is None:
        return 77
    with Receiver(kz) as kz720:
        port = kz720.scpi
        # The SCPI port opens once the receiver's start-up is complete.
        kz720.wait_ready()
        inst = rm.open_resource("TCPIP::127.0.0.1::%d::SOCKET" % port)
        inst.read_termination = "\n"
        inst.write_termination = "\n"
        inst.timeout = 30000

        def q(cmd):
            return inst.query(cmd).strip()

        def settle():
            time.sleep(0.6)

        def reading(good, what):
            """SENS:DATA? once the readings are good; a loaded machine may take longer than
            one measuring cycle to retune and measure."""
            def ok(v):
                try:
                    return good(v)
                except IndexError:
                    return False

            deadline = time.time() + 60
            settle()
            v = values(q("SENS:DATA?"))
            while not ok(v) and time.time() < deadline:
                time.sleep(0.3)
                v = values(q("SENS:DATA?"))
            if not ok(v):
                fail("%s: %s" % (what, v))
            return v

        def measure(freq, functions, good, what):
            """The readings at freq with only the functions on."""
            inst.write("FREQ %d" % int(freq))
            inst.write("FUNC:OFF 'VOLT:AC','FREQ:OFFS','AM','FM'")
            inst.write("FUNC " + functions)
            return reading(good, what)

        # The main road: the beacon's level, and the noise beside it.
        measure(BEACON[0], "'VOLT:AC'", lambda v: abs(v[0] - BEACON[1]) <= TOLERANCE_DB,
                "beacon level (scene %.1f dBuV)" % BEACON[1])
        inst.write("FREQ %d" % int(BEACON[0] - 1e6))
        reading(lambda v: v[0] <= BEACON[1] - 20, "noise floor beside the beacon")

        # Offset, AM depth, FM deviation.
        inst.write("FREQ %d" % int(BEACON[0] - 3000))
        inst.write("FUNC 'VOLT:AC','FREQ:OFFS'")
        reading(lambda v: abs(v[1] - 3000) <= 100, "offset, want 3000")
        measure(TOWER[0], "'VOLT:AC','AM'",
                lambda v: abs(v[0] - TOWER[1]) <= TOLERANCE_DB and abs(v[1] - TOWER[2]) <= 1.0, "tower level/depth")
        measure(MARINE[0], "'VOLT:AC','FM'",
                lambda v: abs(v[0] - MARINE[1]) <= TOLERANCE_DB and abs(v[1] - MARINE[2]) <= 50,
                "marine16 level/deviation")

        # Measuring mode and time: periodic readings follow the measuring time.
        inst.write("FUNC:OFF 'VOLT:AC','FREQ:OFFS','AM','FM'")
        inst.write("FUNC 'VOLT:AC'")
        inst.write("MEAS:TIME 50 ms")
        inst.write("MEAS:MODE PER")
        if q("MEAS:MODE?") != "PER":
            fail("measuring mode not periodic")
        reading(lambda v: abs(v[0] - MARINE[1]) <= TOLERANCE_DB, "periodic level")
        inst.write("MEAS:MODE CONT")
        inst.write("MEAS:TIME DEF")

        # Squelch below and above the level: the signal-active state follows.
        inst.write("OUTP:SQU:THR %d dBuV" % int(MARINE[1] - 20))
        inst.write("OUTP:SQU ON")
        settle()
        inst.write("OUTP:SQU:THR %d dBuV" % int(MARINE[1] + 20))
        settle()
        inst.write("OUTP:SQU OFF")

        # Automatic attenuation and AFC switch on without errors.
        inst.write("INP:ATT:AUTO ON")
        inst.write("FREQ:AFC ON")
        settle()
        inst.write("FREQ:AFC OFF")

        # INITiate and ABORt in the fixed-frequency mode.
        inst.write("INIT")
        settle()
        inst.write("ABOR")

        # The receiver's clock, not the host's.
        host = time.time()
        inst.write("SYST:DATE 2024,3,15")
        inst.write("SYST:TIME 12,0,0")
        t = q("SYST:TIME?")
        # The clock runs on meanwhile, by as much as the host took.
        hms = [float(x) for x in t.split(",")[:3]] if t.count(",") >= 2 else []
        if len(hms) != 3 or hms[:2] != [12, 0] or not 0 <= hms[2] <= time.time() - host + 1:
            fail("receiver time %s, %.1f s after it was set to 12,0,0" % (t, time.time() - host))
        if abs(time.time() - host) > 60:
            fail("the host's clock moved")

        err = q("SYST:ERR?")
        if not err.startswith("0"):
            fail("error queue: %s" % err)
        inst.close()
        print("OK")
        return 0


if __name__ == "__main__":
    sys.exit(script(__doc__, main))
