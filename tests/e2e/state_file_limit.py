#!/usr/bin/env python3
"""The host's file-size limit (ulimit -f, set in kz720's own process) below a state file's size is
told and survived as a full disk is, never the signal (SIGXFSZ) that ends the receiver:

- At the first start on a fresh --state DIR under a limit of 12 KiB, the three 8 KiB parts'
  files are written, the two 16 KiB parts' files are named in the log ("cannot be written",
  "File too large"), and the receiver runs on and answers.
- Under 4 KiB, one SYST:COMM:LAN:ADDR change is taken (no error, its query answers the new value),
  the mainboard's file is named in the log and stays as it was, no temporary file is left, and
  SIGTERM ends the receiver with status 0.
- Without the limit, the next start has the address last written, and writes the files missing.

    state_file_limit.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import shutil
import signal
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from kzproc import Receiver, Scpi, expect, fail, sanitizer_report, script  # noqa: E402

LAN = "SYST:COMM:LAN:ADDR"
SMALL = [0, 3, 4]   # slots whose files take 8 KiB and a header
LARGE = [1, 2]      # 16 KiB and a header


def limited(binary, kib, where):
    """A program that starts binary under a file-size limit (ulimit -f) of kib KiB: the limit is
    set in the process that then becomes kz720, with SIGXFSZ at its default action as a shell
    leaves it (python ignores it, and an ignored signal stays so through exec)."""
    path = os.path.join(where, "kz720-limit-%d" % kib)
    with open(path, "w") as f:
        f.write("#!%s\nimport os, resource, signal, sys\n"
                "resource.setrlimit(resource.RLIMIT_FSIZE, (%d, %d))\n"
                "signal.signal(signal.SIGXFSZ, signal.SIG_DFL)\n"
                "os.execv(%r, [%r] + sys.argv[1:])\n"
                % (sys.executable, kib * 1024, kib * 1024, os.path.abspath(binary), os.path.abspath(binary)))
    os.chmod(path, 0o755)
    return path


def state_file(state, slot):
    return os.path.join(state, "eeprom-slot%d.state" % slot)


def told(log, state, slot):
    return ("state file %s cannot be written (" % state_file(state, slot)) in log and "File too large" in log


def stopped(rx, what):
    rx.proc.send_signal(signal.SIGTERM)
    rc = rx.stop()
    if rc != 0:
        fail("%s: kz720 ended with %s:\n%s" % (what, rc, rx.log))
    report = sanitizer_report(rx.log)
    if report:
        fail("%s:\n%s" % (what, report))


def body(binary):
    work = tempfile.mkdtemp()
    state = os.path.join(work, "state")
    try:
        what = "the first start under a limit of 12 KiB"
        rx = Receiver(limited(binary, 12, work), "--state", state)
        try:
            rx.wait_ready(seconds=120)
            s = Scpi(rx.scpi)
            if not s.ask("*IDN?"):
                fail(what + ": no answer to *IDN?")
            rx.wait_log(r"eeprom-slot2\.state cannot be written.*\n", seconds=60)
            for slot in LARGE:
                if not told(rx.log, state, slot):
                    fail("%s: slot %d's file is not told:\n%s" % (what, slot, rx.log))
                if os.path.exists(state_file(state, slot)):
                    fail("%s: slot %d's file is there" % (what, slot))
            for slot in SMALL:
                if "eeprom-slot%d.state cannot" % slot in rx.log:
                    fail("%s: slot %d's file is told:\n%s" % (what, slot, rx.log))
            old = s.ask(LAN + "?")
            s.close()
        finally:
            stopped(rx, what)
        mainboard = open(state_file(state, 4), "rb").read()

        what = "a LAN address change under a limit of 4 KiB"
        rx = Receiver(limited(binary, 4, work), "--state", state)
        try:
            rx.wait_ready(seconds=120)
            s = Scpi(rx.scpi)
            s.send(LAN + ' "10.9.8.7"')
            expect(s.ask("SYST:ERR?"), '0,"No error"', what)
            expect(s.ask(LAN + "?"), '"010.009.008.007"', what + ": the address then")
            rx.wait_log(r"eeprom-slot4\.state cannot be written.*\n", seconds=60)
            if not told(rx.log, state, 4):
                fail("%s: the mainboard's file is not told:\n%s" % (what, rx.log))
            if not s.ask("*IDN?"):
                fail(what + ": no answer to *IDN? after the failed write")
            s.close()
        finally:
            stopped(rx, what)
        if open(state_file(state, 4), "rb").read() != mainboard:
            fail(what + ": the mainboard's file changed")
        left = [f for f in os.listdir(state) if f.endswith(".tmp")]
        if left:
            fail("%s: temporary files left: %s" % (what, left))

        what = "the next start without a limit"
        rx = Receiver(binary, "--state", state)
        try:
            rx.wait_ready(seconds=120)
            s = Scpi(rx.scpi)
            expect(s.ask(LAN + "?"), old, what + ": the address last written")
            s.close()
        finally:
            stopped(rx, what)
        if "cannot be written" in rx.log:
            fail("%s: a write failed:\n%s" % (what, rx.log))
        for slot in SMALL + LARGE:
            if not os.path.exists(state_file(state, slot)):
                fail("%s: slot %d's file is missing" % (what, slot))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(script(__doc__, body))
