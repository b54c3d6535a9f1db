#!/usr/bin/env python3
"""End to end over SCPI with raw sockets: the self tests and the built-in test of the default
board, healthy and with a fault switched on at start.

    scan_selftest.py PATH/TO/kz720

- Healthy board: TEST? SHORt,REPort and TEST? LONG,REPort answer 0 with no error; the receiver is back on its frequency in the static state; DIAGnostic
  shows every module's status 1 (working), its identity, and its test points (TPOint, MONitor); a test
  point beyond the module's count and the keyword ALL are refused.
- --fault presel-supply: the preselector (V1) is reported defective once, its status is 2,
  its supply test point lies outside its limits in the monitor listing, and every self test
  names the module at its end.
- --fault weak-test-line=HZ at one of the long test's frequencies: the long test answers 1 with
  "Level too low at" that frequency; QUIet gives the result without the errors. With every
  line of a preselector band weak, the band filter is named instead.
- A --fault that names no fault, or a frequency outside the range, ends the program with 2.

Exit 0 on success, 1 on failure.
"""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from kzproc import Receiver, Scpi, expect, fail, script  # noqa: E402

FREQ = 433920000
MODULES = ["V1", "S2", "S1", "Z1", "MB"]
INFO = re.compile(r'^(V1|S2|S1|Z1|MB),\d{4}\.\d{4}\.\d{2},\d+,\d{2}\.\d{2},\d{3}\.\d{3}/\d{3},\d{4},\d{2},\d{2},"[^"]*"$')


def ok(s, *commands):
    for c in commands:
        s.send(c)
    expect(s.errors(), [], "errors after %s" % (commands,))


def self_test(s, kind, mode="REP"):
    """(result, errors) of TEST? kind,mode; the receiver must be back where it was."""
    result = s.ask("TEST? %s,%s" % (kind, mode))
    errors = s.errors()
    expect(s.ask("FREQ?;:STAT:OPER:COND?"), "%d;0" % FREQ, "frequency and operation after TEST? %s" % kind)
    return result, errors


def monitor(s, module):
    """The ASCII monitor lines of a module."""
    s.send("DIAG:MON? %s\n*OPC?" % module)
    lines = []
    while True:
        line = s.line()
        if line == "1":
            return [l for l in lines if l]
        lines.append(line)


def boot(kz, *faults):
    args = []
    for f in faults:
        args += ["--fault", f]
    kz720 = Receiver(kz, *args)
    kz720.wait_ready()
    s = Scpi(kz720.scpi, timeout=60)
    s.send("FREQ %d" % FREQ)
    return kz720, s


def finish(kz720, s):
    """Closes the session and stops the receiver, which must end cleanly."""
    s.close()
    rc = kz720.stop()
    if rc != 0:
        fail("kz720 ended with %s:\n%s" % (rc, kz720.log))


def healthy(kz):
    kz720, s = boot(kz)
    try:
        expect(s.errors(), [], "errors of a new session")
        expect(self_test(s, "SHOR"), ("0", []), "short test")
        expect(self_test(s, "LONG"), ("0", []), "long test")
        expect(s.ask("DIAG:MOD:STAT? ALL"), ",".join("%s,1" % m for m in modules_with_points(s)), "module states")
        infos = []
        for m in MODULES:
            info = s.ask("DIAG:INFO:MOD? %s" % m)
            if not INFO.match(info):
                fail("module information %r" % info)
            infos.append(info)
        expect(s.ask("DIAG:INFO:MOD? ALL"), ",".join(infos), "information of ALL")
        lines = monitor(s, "V1")
        if not lines or not all(l.startswith("V1\t") for l in lines):
            fail("monitor of V1: %s" % lines)
        first = int(s.ask("DIAG:TPO1? V1"))
        if not re.search(r"\s%d(\s|$)" % first, lines[0]):
            fail("test point 1 of V1 is %d, the monitor says %r" % (first, lines[0]))
        # Refused queries answer nothing (*OPC? shows the message was done) and leave an error.
        for query, error in (("DIAG:TPO%d? V1" % (len(lines) + 1), "-114,\"Header suffix out of range"),
                             ("DIAG:TPO0? V1", "-114,\"Header suffix out of range"),
                             ("DIAG:TPO1? ALL", "-141,\"Invalid character data")):
            expect(s.ask(query + ";*OPC?"), "1", "answer to %s" % query)
            expect(s.errors(), ['%s;%s"' % (error, query)], "errors of %s" % query)
        return infos
    finally:
        finish(kz720, s)


def modules_with_points(s):
    return [m for m in MODULES if monitor(s, m)]


def supply_gone(kz):
    kz720, s = boot(kz, "presel-supply")
    try:
        deadline = time.monotonic() + 60
        while not s.ask("DIAG:MOD:STAT? V1").endswith(",2"):
            if time.monotonic() > deadline:
                fail("the preselector is not marked defective within 60 s: %s" % s.ask("DIAG:MOD:STAT? ALL"))
            time.sleep(0.1)
        states = s.ask("DIAG:MOD:STAT? ALL").split(",")
        expect(dict(zip(states[::2], states[1::2]))["V1"], "2", "preselector state")
        # "V1", a tab, the name in 11 places, a blank, the state character.
        out = [l for l in monitor(s, "V1") if l[15] != " "]
        if len(out) != 1 or "(" not in out[0]:
            fail("test points of V1 out of their limits: %s" % out)
        # The module's fault reaches the session once, whether found before or after it connected.
        module = s.errors()
        expect(module, ['10,"Component failure;Preselector defective"'], "errors of the session")
        # Each self test names the defective module at its end.
        for kind in ("SHOR", "LONG"):
            _, errors = self_test(s, kind)
            expect(errors, module, "%s test's errors" % kind)
    finally:
        finish(kz720, s)


def weak_line(kz, hz):
    kz720, s = boot(kz, "weak-test-line=%d" % hz)
    try:
        result, errors = self_test(s, "LONG")
        expect(result, "1", "long test result")
        expect(errors, ['-240,"Hardware error;Level too low at %d MHz"' % (hz // 1000000)], "long test errors")
        expect(self_test(s, "LONG", "QUI"), ("1", []), "quiet long test")
    finally:
        finish(kz720, s)


def weak_band(kz):
    kz720, s = boot(kz, "weak-test-line=80000000-204000000")
    try:
        expect(self_test(s, "LONG"), ("1", ['-240,"Hardware error;Preselector 80..200 MHz defective"']),
               "long test with the band's lines weak")
    finally:
        finish(kz720, s)


def bad_faults(kz):
    for fault in ("no-such-fault", "weak-test-line=", "weak-test-line=5000000000", "weak-test-line=300000000-200000000"):
        run = subprocess.run([kz, "--fault", fault], stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        if run.returncode != 2 or b"kz720: " not in run.stderr:
            fail("--fault %s: exit %d, %r" % (fault, run.returncode, run.stderr))


def main(kz):
    bad_faults(kz)
    healthy(kz)
    supply_gone(kz)
    weak_line(kz, WEAK_HZ)
    weak_band(kz)
    print("OK")
    return 0


WEAK_HZ = 1200000000

if __name__ == "__main__":
    sys.exit(script(__doc__, main))
