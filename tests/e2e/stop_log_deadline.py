#!/usr/bin/env python3
"""A stop with a log reader that takes nothing ends within 2 s of the signal (docs/host.md): the log's
time for its reader counts from the signal, not from the end of the rest of the stop, and what
follows it (the program's end, which a sanitizer build makes slow) has the margin it needs. The
reader reads up to the ready line and then nothing while kz720 logs far more than the pipe and the
log's buffer hold, and 24 SCPI sessions have answers coming (their processes end in the stop too);
SIGTERM then ends kz720 with status 0, timed from the signal to its end:

- on the machine as it is, and
- with kz720 on a core shared with twelve busy loops, so that every part of the stop takes longer.

The busy loops are the load the bound is made for. A stop over the bound is no failure only when
the host gave the time to others: on the shared core, the time neither kz720 nor the busy loops
ran (other programs on that core); on the machine as it is, the longest one of kz720's threads
waited for a processor. Such a stop is said not to be judged, and the test is then skipped, not
passed. A sanitizer build's leak check at the end is left out.

    stop_log_deadline.py PATH/TO/kz720 [--stops N] [--busy N] [--sessions N]

Exit 0 on success, 1 on failure, 77 when a stop over the bound could not be judged.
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
from korvo import FAILS, check  # noqa: E402
from ports import free_offset, release_offset  # noqa: E402
from soak import ran, waits  # noqa: E402

BOUND_S = 2.0
READY = re.compile(rb"^kz720: running \(bus clock \d+ Hz\)", re.M)
BUSY = []


@atexit.register
def stop_busy():
    for b in BUSY:
        b.kill()
        b.wait()


def one_stop(binary, what, core=None, sessions=0):
    """The seconds from SIGTERM to kz720's end, and those of them the host gave to others (see
    the top); None when it could not be measured."""
    offset = free_offset()
    pin = (lambda: os.sched_setaffinity(0, {core})) if core is not None else None
    # A sanitizer build's leak check runs after the program has ended its work; on a core shared
    # with busy loops it alone takes seconds. Other tests look for leaks at a stop.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    proc = subprocess.Popen([binary, "--port-offset", str(offset), "--listen", "127.0.0.1"], preexec_fn=pin, env=env,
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
        # Sessions that take answers when the stop comes: their processes end in the stop too.
        held = []
        for _ in range(sessions):
            h = socket.create_connection(("127.0.0.1", 5555 + offset), timeout=120)
            h.sendall(b"*IDN?\n" * 2000)
            held.append(h)
        s.sendall(b"*OPC?\n")
        check(f.readline().strip() == b"1", "%s: no answer beside the sessions" % what)
        waited0, ran0 = waits(proc.pid), ran(proc.pid)
        waited1, ran1 = dict(waited0), dict(ran0)
        busy0 = {b.pid: ran(b.pid) for b in BUSY}
        t0 = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        while proc.poll() is None and time.monotonic() - t0 < 60:
            try:
                waited1.update(waits(proc.pid))   # a thread that has ended keeps its last count
                ran1.update(ran(proc.pid))
            except OSError:
                pass
            time.sleep(0.005)
        took = time.monotonic() - t0
        busy1 = {b.pid: ran(b.pid) for b in BUSY}
        if not check(proc.poll() == 0, "%s: kz720 ended with %s" % (what, proc.poll())):
            return None
        if core is not None:
            # The core's time that neither kz720 nor the busy loops had.
            kz = sum(n - ran0.get(t, 0) for t, n in ran1.items())
            busy = sum(n - busy0[pid].get(t, 0) for pid, threads in busy1.items() for t, n in threads.items())
            others = max(0.0, took - (kz + busy) / 1e9)
        else:
            others = max([n - waited0.get(t, 0) for t, n in waited1.items()] or [0]) / 1e9
        s.close()
        for h in held:
            h.close()
        return took, others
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
    ap.add_argument("--busy", type=int, default=12)
    ap.add_argument("--sessions", type=int, default=24)
    a = ap.parse_args()
    core = max(os.sched_getaffinity(0))
    unjudged = []
    for loaded in (False, True):
        if loaded:
            for _ in range(a.busy):
                BUSY.append(subprocess.Popen(["sh", "-c", "while :; do :; done"],
                                             preexec_fn=lambda: os.sched_setaffinity(0, {core})))
        for i in range(a.stops):
            what = "stop %d%s" % (i, " on a core with %d busy loops" % a.busy if loaded else "")
            got = one_stop(a.binary, what, core if loaded else None, a.sessions)
            if got is None:
                continue
            took, others = got
            given = "the core ran other programs" if loaded else "a thread of kz720 waited for a processor"
            print("%s: %.2f s from SIGTERM to the end; %s %.2f s of it" % (what, took, given, others), flush=True)
            if took <= BOUND_S:
                continue
            if others >= took - BOUND_S:
                unjudged.append("%s: %.2f s, %s %.2f s of it" % (what, took, given, others))
                print("not judged: " + unjudged[-1], flush=True)
            else:
                check(False, "%s: took %.2f s (%s %.2f s of it)" % (what, took, given, others))
        stop_busy()
        BUSY.clear()
    if FAILS:
        return 1
    if unjudged:
        print("SKIP: stops over %.1f s not judged, the host gave the time to others: %s" % (
            BOUND_S, "; ".join(unjudged)))
        return 77
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
