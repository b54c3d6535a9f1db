"""End to end: descriptors that clients hold do not defeat what the receiver keeps for its own work.

- During the start: at ulimit -n of what kz720 names as its need, and at 40, a client connects to
  every port that listens, again and again, and holds each connection. The start completes (its
  ready line, no "descriptor limit ... too low" end), and once the client closes them a new
  session answers *IDN? and SIGTERM ends kz720 with status 0. Two runs at each limit: a client's
  timing decides which of the start's sockets it could take.
- A stored change: with --state at the need kz720 names, nine SCPI sessions and ten web
  connections take every descriptor it has left; one session changes the LAN address twice. Each
  change is taken without an error and written (no "cannot be written"), and a new start on the
  directory has the last one.

A sanitizer build's own type check makes a pipe to look at an object: with no descriptor free, it
reports an object with an invalid type (its memory printed or not, as a descriptor came free
meanwhile or not) and ends the run first. Such a report cannot be told from a real one then, so
the run is not judged, and says so; the test command runs this script on the optimised kz720 too
(e2e_descriptors_held_release), where every run is judged.

    descriptors_held.py PATH/TO/kz720

Exit 0 on success, 1 on failure, 77 when the sanitizer ended every run first.
"""
import os
import re
import resource
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from korvo import check, judged  # noqa: E402
from kzproc import Receiver, Scpi, kill_at_exit, sanitizer_report, script  # noqa: E402

READY = re.compile(r"^kz720: running \(bus clock \d+ Hz\)", re.M)
NEED = re.compile(r"the receiver needs (\d+) for its ports")
# The sanitizer's report of an object whose type it could not check for want of a descriptor.
BLIND = re.compile(r"runtime error: (?:member (?:access|call) (?:within|on)|downcast of) address \w+ which does not "
                   r"point to an object of type '[\w:<>, ]+'\n\w+: note: object has invalid vptr\n")
REPORT = re.compile(r"runtime error:|ERROR: \w+Sanitizer")
PORTS = (3579, 80, 5566, 5555, 5565)
LAN = "SYST:COMM:LAN:ADDR"
RECEIVERS = []
kill_at_exit(RECEIVERS)


def nofile(n):
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))


def need_of(binary, options):
    rx = Receiver(binary, *options, preexec_fn=nofile(10))
    RECEIVERS.append(rx)
    rx.proc.wait(90)
    rx.stop()
    m = NEED.search(rx.log)
    if m is None:
        raise RuntimeError("no need named at ulimit -n 10:\n" + rx.log)
    return int(m.group(1))


def blind(rx, what):
    """True (said so) when the sanitizer's own check ended the run for want of a descriptor."""
    m = BLIND.search(rx.log)
    if m is None or len(REPORT.findall(rx.log)) != 1:
        return False
    print("not judged: %s: the sanitizer's own type check found no descriptor and ended it (status %s): %s" % (
        what, rx.proc.returncode, m.group(0).splitlines()[0]), flush=True)
    return True


def flood(rx, stop, held):
    """Connects to every port of rx again and again until stop is set, holding what it gets."""
    while not stop.is_set():
        got = False
        for port in PORTS:
            try:
                held.append(socket.create_connection(("127.0.0.1", port + rx.offset), timeout=0.2))
                got = True
            except OSError:
                pass
        if not got:
            time.sleep(0.005)


def start_flooded(binary, limit, run):
    """"judged" or "blind"."""
    what = "ulimit -n %d, run %d, a client connecting again and again during the start" % (limit, run)
    rx = Receiver(binary, preexec_fn=nofile(limit))
    RECEIVERS.append(rx)
    stop, held = threading.Event(), []
    client = threading.Thread(target=flood, args=(rx, stop, held), daemon=True)
    client.start()
    end = time.monotonic() + 90
    while rx.proc.poll() is None and not READY.search(rx.log) and time.monotonic() < end:
        time.sleep(0.05)
    time.sleep(1)   # the client goes on a while after the start
    stop.set()
    client.join(30)
    answer = None
    ready = READY.search(rx.log) is not None and rx.proc.poll() is None
    for s in held:
        s.close()
    if ready:
        try:
            s = Scpi(rx.scpi, timeout=60)
            answer = s.ask("*IDN?")
            s.close()
        except (OSError, RuntimeError) as e:
            answer = str(e)
    rc = rx.stop()
    if rc != 0 and blind(rx, what):
        return "blind"
    if check(ready and answer is not None and answer.startswith("VELTRONA,KZ720,") and rc == 0 and
             not sanitizer_report(rx.log), "%s: %s, *IDN? %r, status %s:\n%s" % (
                 what, "ready" if ready else "not ready", answer, rc, rx.log)):
        print("ok: %s: %d connections held, started, answered *IDN? and stopped" % (what, len(held)), flush=True)
    return "judged"


def stored_change(binary, top):
    """"judged" or "blind"."""
    state = os.path.join(top, "state")
    options = ["--state", state]
    need = need_of(binary, options)
    what = "--state at ulimit -n %d with every client place taken" % need
    rx = Receiver(binary, *options, preexec_fn=nofile(need))
    RECEIVERS.append(rx)
    held, wrong = [], []
    try:
        rx.wait_ready()
        ctl = Scpi(rx.scpi)
        held.append(ctl.sock)
        held += [Scpi(rx.scpi).sock for _ in range(8)]
        for _ in range(10):
            s = socket.create_connection(("127.0.0.1", rx.http), timeout=30)
            s.sendall(b"GET / HTTP/1.1\r\nHost: receiver\r\n")
            held.append(s)
        time.sleep(1)
        used = len(os.listdir("/proc/%d/fd" % rx.proc.pid))
        if used < need - 1:
            wrong.append("only %d descriptors in use" % used)
        for address in ("10.9.8.7", "10.9.8.6"):
            ctl.send('%s "%s"' % (LAN, address))
            if ctl.ask("SYST:ERR?") != '0,"No error"':
                wrong.append("the change to %s refused" % address)
            # Written at once on a helper thread: a moment for the disk.
            time.sleep(1)
        if ctl.ask(LAN + "?") != '"010.009.008.006"':
            wrong.append("the last change is not what the receiver has")
    except (OSError, RuntimeError) as e:
        wrong.append(str(e))
    finally:
        for s in held:
            s.close()
    rc = rx.stop()
    if rc != 0 and blind(rx, what):
        return "blind"
    check(not wrong and rc == 0 and not sanitizer_report(rx.log), "%s: %s, status %s:\n%s" % (
        what, "; ".join(wrong) or "all well", rc, rx.log))
    check("cannot be written" not in rx.log, "%s: a change not written:\n%s" % (what, rx.log))
    again = Receiver(binary, *options)
    RECEIVERS.append(again)
    try:
        again.wait_ready()
        s = Scpi(again.scpi)
        kept = s.ask(LAN + "?")
        s.close()
    finally:
        again.stop()
    if check(kept == '"010.009.008.006"', "%s: a new start has %s, not the last change" % (what, kept)):
        print("ok: %s: both changes taken and written, the last one kept" % what, flush=True)
    return "judged"


def main(binary):
    top = tempfile.mkdtemp(prefix="kz-held-")
    try:
        need = need_of(binary, [])
        outcomes = [start_flooded(binary, limit, run) for limit in (need, 40) for run in (1, 2)]
        outcomes.append(stored_change(binary, top))
    finally:
        shutil.rmtree(top, ignore_errors=True)
    return judged(outcomes, "the sanitizer's own type checks ended every run before it could be judged")


if __name__ == "__main__":
    sys.exit(script(__doc__, main))
