"""End to end: a descriptor limit lowered after kz720's first look at it (prlimit, while the start
waits for its scene on a FIFO) to 8, 10 and 12: the start's own files and its serial line still
fit, its sockets do not. It ends within the bound with status 3 and a message that names the limit
and what the host refused, instead of waiting for ever without its ready line.

On a sanitizer build the undefined-behaviour sanitizer's check of an object's type makes a pipe to
see whether it may read the object: with no descriptor free, such a check reports an object with an
invalid type "whose memory cannot be printed" and ends the run first. That run is not judged (said
so, status 77); the program's own part, the socket refused and kept, is judged by the IP stack's
unit tests there, and the whole start by the test command's run of this script on the optimised
kz720 (ctest's e2e_descriptor_limit_lowered_release), where a skip counts as a failure.

    descriptor_limit_lowered.py PATH/TO/kz720

Exit 0 on success, 1 on failure, 77 when the sanitizer ended every run first.
"""
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from korvo import check, judged  # noqa: E402
from kzproc import script  # noqa: E402
from ports import free_offset, release_offset  # noqa: E402

END_S = 90.0    # a start ends within this (a sanitizer build on a loaded host starts in seconds)
READY = re.compile(r"^kz720: running \(bus clock \d+ Hz\)", re.M)
RAN_OUT = re.compile(r"^kz720: the descriptor limit \(ulimit -n\) of (\d+) is too low: the host refused an? [\w ]+ "
                     r"during the start \(Too many open files\); stopping$", re.M)
# The sanitizer's report of an object whose type it could not check for want of a descriptor.
BLIND = re.compile(r"runtime error: member (?:access|call) (?:within|on) address \w+ which does not point to an "
                   r"object of type '[\w:<>, ]+'\n\w+: note: object has invalid vptr\n<memory cannot be printed>\n")
REPORT = re.compile(r"runtime error:|ERROR: \w+Sanitizer")
SCENE = b"noise -27\nemitter 97.3M 62 bw=200k mod=FM dev=75k rate=1k name=broadcast\n"


def lowered(binary, fifo, limit):
    """The run's outcome: "judged" or "blind" (the sanitizer ended it first)."""
    offset = free_offset()
    log = tempfile.TemporaryFile()
    p = subprocess.Popen([binary, "--port-offset", str(offset), "--scene", fifo], stdout=log, stderr=log,
                         stdin=subprocess.DEVNULL)
    try:
        # The start waits for the scene's writer now, after its look at the limit.
        writer = os.open(fifo, os.O_WRONLY)
        resource.prlimit(p.pid, resource.RLIMIT_NOFILE, (limit, limit))
        os.write(writer, SCENE)
        os.close(writer)
        t0 = time.monotonic()
        ready = False
        while p.poll() is None and time.monotonic() - t0 < END_S and not ready:
            time.sleep(0.05)
            log.seek(0)
            ready = READY.search(log.read().decode("latin-1")) is not None
        took = time.monotonic() - t0
        rc = p.poll()
    finally:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(60)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        release_offset(offset)
    log.seek(0)
    text = log.read().decode("latin-1")
    what = "a limit lowered to %d during the start" % limit
    if rc is not None and rc != 3 and BLIND.search(text) and len(REPORT.findall(text)) == 1:
        print("not judged: %s: the sanitizer's own type check found no descriptor and ended it (status %s): %s" % (
            what, rc, BLIND.search(text).group(0).splitlines()[0]), flush=True)
        return "blind"
    m = RAN_OUT.search(text)
    if check(rc == 3 and m is not None and m.group(1) == str(limit) and not REPORT.search(text),
             "%s: %s, not ended with status 3 and the limit named:\n%s" % (
                 what, "ready" if ready else "status %s" % rc if rc is not None else
                 "neither ready nor ended within %d s" % END_S, text)):
        print("ok: %s: ended with status 3 after %.1f s (%s)" % (what, took, m.group(0)), flush=True)
    return "judged"


def main(binary):
    top = tempfile.mkdtemp(prefix="kz-nofile-")
    fifo = os.path.join(top, "scene")
    os.mkfifo(fifo)
    try:
        outcomes = [lowered(binary, fifo, limit) for limit in (8, 10, 12)]
    finally:
        shutil.rmtree(top, ignore_errors=True)
    return judged(outcomes, "the sanitizer's own type checks ended every run before it could be judged")


if __name__ == "__main__":
    sys.exit(script(__doc__, main))
