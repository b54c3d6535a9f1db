"""End to end: kz720 under a descriptor limit (ulimit -n) too low for its start ends at once with a
message that names the limit and what it needs, and status 3; with what it names it starts and
answers. A table of limits, without and with a state directory and a replay capture:

- 10, 12, 16 and one below what it names: status 3 and "the descriptor limit (ulimit -n) of N is
  too low: the receiver needs M ...", the same M each time, no port opened;
- M: it starts, answers *IDN? and ends with status 0 at SIGTERM;
- the same with a descriptor kz720 is started with, numbered 13: above the limits 10 and 12, it
  is counted there too, as it takes a number below M.

(descriptor_limit_lowered.py: a limit lowered after that first look.)

    descriptor_limit.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from korvo import FAILS, check  # noqa: E402
from kzproc import Scpi, script  # noqa: E402
from ports import free_offset, release_offset  # noqa: E402

END_S = 90.0    # a start ends within this (a sanitizer build on a loaded host starts in seconds)
READY = re.compile(r"^kz720: running \(bus clock \d+ Hz\)", re.M)
TOO_LOW = re.compile(r"^kz720: the descriptor limit \(ulimit -n\) of (\d+) is too low: the receiver needs (\d+) for "
                     r"its ports, files and a few clients; start it with ulimit -n (\d+) or more$", re.M)
STARTED = []


class Run:
    """kz720 with the limit, its log collected as it comes."""

    def __init__(self, binary, limit, options, inherited=None):
        self.offset = free_offset()

        def pre():
            if inherited is not None:   # a descriptor the program is started with, at that number
                os.dup2(os.open(os.devnull, os.O_RDONLY), inherited)
            if limit:
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        self.proc = subprocess.Popen([binary, "--port-offset", str(self.offset), *options], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, preexec_fn=pre,
                                     pass_fds=() if inherited is None else (inherited,))
        STARTED.append(self.proc)
        self.log = ""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in iter(self.proc.stdout.readline, b""):
            self.log += raw.decode("latin-1")

    def outcome(self):
        """"ended" or "ready", whichever comes first within END_S; None when neither did."""
        end = time.monotonic() + END_S
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                self.reader.join(10)
                return "ended"
            if READY.search(self.log):
                return "ready"
            time.sleep(0.05)
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(10)
        release_offset(self.offset)
        return self.proc.returncode


def idn(port):
    """The *IDN? answer, or None when the session closed first."""
    s = Scpi(port, timeout=60)
    try:
        return s.ask("*IDN?")
    except RuntimeError:
        return None
    finally:
        s.close()


def refused(binary, limit, options, what, inherited=None):
    """The run at the limit ends with status 3 and the message: what it says it needs, or None."""
    r = Run(binary, limit, options, inherited)
    try:
        how = r.outcome()
    finally:
        rc = r.stop()
    m = TOO_LOW.search(r.log)
    ok = check(how == "ended" and rc == 3, "%s, ulimit -n %d: %s with status %s, not ended with 3:\n%s" % (
        what, limit, how or "neither ready nor ended within %d s" % END_S, rc, r.log))
    ok &= check(m is not None and int(m.group(1)) == limit and m.group(2) == m.group(3),
                "%s, ulimit -n %d: no message that names the limit and the need:\n%s" % (what, limit, r.log))
    ok &= check("listening on" not in r.log, "%s, ulimit -n %d: ports opened before the refusal:\n%s" % (
        what, limit, r.log))
    return int(m.group(2)) if ok else None


def table(binary, options, what, inherited=None):
    """`inherited`: the number of a descriptor kz720 is started with, above the lowest limits and
    below what it needs (the need named at a limit below it counts it all the same)."""
    need = None
    for limit in (10, 12, 16):
        said = refused(binary, limit, options, what, inherited)
        if said is not None:
            check(need is None or said == need, "%s: needs %d at one limit, %s at another" % (what, said, need))
            need = need or said
    if need is None:
        return
    check(16 < need <= 64, "%s: needs %d descriptors" % (what, need))
    if refused(binary, need - 1, options, what, inherited) is not None:
        print("ok: %s: ulimit -n 10, 12, 16 and %d refused with status 3, naming %d" % (what, need - 1, need),
              flush=True)
    r = Run(binary, need, options, inherited)
    try:
        how = r.outcome()
        answer = idn(5555 + r.offset) if how == "ready" else None
    finally:
        rc = r.stop()
    if check(how == "ready" and answer and answer.count(",") == 3 and rc == 0,
             "%s, ulimit -n %d (what it names): %s, *IDN? %r, status %s:\n%s" % (what, need, how, answer, rc, r.log)):
        print("ok: %s: ulimit -n %d starts, answers *IDN? and stops with status 0" % (what, need), flush=True)


def main(binary):
    top = tempfile.mkdtemp(prefix="kz-nofile-")
    try:
        table(binary, [], "no options")
        table(binary, ["--state", os.path.join(top, "state"), "--replay-capture", os.path.join(top, "cap")],
              "--state and --replay-capture")
        table(binary, [], "a descriptor inherited as number 13", inherited=13)
    finally:
        for p in STARTED:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(top, ignore_errors=True)
    if FAILS:
        return 1
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(script(__doc__, main))
