#!/usr/bin/env python3
"""A stop with a log reader that takes nothing ends within 2 s of the signal (README): the log's
1.5 s for its reader count from the signal, not from the end of the rest of the stop. The reader
reads up to the ready line and then nothing while kz720 logs far more than the pipe and the log's
buffer hold; SIGTERM then ends kz720 with status 0, timed from the signal to its end:

- on the machine as it is, and
- with kz720's processor (--cpu) on a core shared with eight busy loops, so that the rest of the
  stop (the firmware's processes ending on that processor) takes longer.

The bound excuses only the time kz720's other threads (the one that stops it, the log's) waited
for a processor of the host during the stop, as the scheduler counts it.

    stop_log_deadline.py PATH/TO/kz720 [--stops N] [--busy N]

Exit 0 on success, 1 on failure.
"""
import argparse
import atexit
import os
import re
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from ports import free_offset, release_offset  # noqa: E402
from soak import waits  # noqa: E402

BOUND_S = 2.0
READY = re.compile(rb"^kz720: running \(bus clock \d+ Hz\)", re.M)
BUSY = []
FAILS = []


@atexit.register
def stop_busy():
    for b in BUSY:
        b.kill()
        b.wait()


def check(cond, what):
    if not cond:
        FAILS.append(what)
        print("FAIL: " + what)
    return cond


def names(pid):
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                out[tid] = f.read().strip()
        except OSError:
            pass
    return out


def one_stop(binary, what, core=None):
    """The seconds from SIGTERM to kz720's end, and those its threads but the processor waited
    for a host processor meanwhile; None when it could not be judged."""
    offset = free_offset()
    options = ["--cpu", str(core)] if core is not None else []
    proc = subprocess.Popen([binary, "--port-offset", str(offset), "--listen", "127.0.0.1", *options],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        seen, deadline = b"", time.monotonic() + 180
        while time.monotonic() < deadline and not READY.search(seen):
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            seen += chunk
        if not check(READY.search(seen) is not None, "%s: no ready line: %r" % (what, seen[-500:])):
            return None
        # From here on nothing is read: each refused destination is a log line.
        s = socket.create_connection(("127.0.0.1", 5555 + offset), timeout=120)
        s.sendall(b"".join(b'TRAC:UDP:TAG "10.30.%d.%d",19000,CW\n' % (i // 250, i % 250 + 1) for i in range(3000)))
        f = s.makefile("rb")
        s.sendall(b"*OPC?\n")
        check(f.readline().strip() == b"1", "%s: the refusals were not all taken" % what)
        others = {tid for tid, name in names(proc.pid).items() if name != "processor"}
        before = waits(proc.pid)
        last = dict(before)
        t0 = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        while proc.poll() is None and time.monotonic() - t0 < 60:
            try:
                last.update(waits(proc.pid))   # a thread that has ended keeps its last count
            except OSError:
                pass
            time.sleep(0.005)
        took = time.monotonic() - t0
        if not check(proc.poll() == 0, "%s: kz720 ended with %s" % (what, proc.poll())):
            return None
        waited = sum(last[t] - before[t] for t in others if t in before and t in last) / 1e9
        s.close()
        return took, waited
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        release_offset(offset)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--stops", type=int, default=2)
    ap.add_argument("--busy", type=int, default=8)
    a = ap.parse_args()
    core = max(os.sched_getaffinity(0))
    for loaded in (False, True):
        if loaded:
            for _ in range(a.busy):
                BUSY.append(subprocess.Popen(["sh", "-c", "while :; do :; done"],
                                             preexec_fn=lambda: os.sched_setaffinity(0, {core})))
        for i in range(a.stops):
            what = "stop %d%s" % (i, " with the processor beside %d busy loops" % a.busy if loaded else "")
            got = one_stop(a.binary, what, core if loaded else None)
            if got is None:
                continue
            took, waited = got
            print("%s: %.2f s from SIGTERM to the end, %.2f s of it waiting for the host" % (what, took, waited))
            check(took <= BOUND_S + waited, "%s: took %.2f s (%.2f s waiting for the host)" % (what, took, waited))
        stop_busy()
        BUSY.clear()
    if FAILS:
        return 1
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
