"""End to end: kz720 under an address-space limit (ulimit -v).

- Too low for the start: 50 MiB, 100 MiB and one MiB below what it names end it at once with
  status 3 and "the address-space limit (ulimit -v) of N kB is too low: the receiver needs M kB
  ...", the same M each time, no port opened.
- At M it starts and takes every client place at once: nine SCPI sessions that answer *IDN?,
  sixteen web requests begun from two client addresses (each holds a connection process until
  it is answered), 140 more web connections (those beyond the waiting places answered 503 by
  processes of their own), a binary-protocol connection and ten measured-data connections.
  Nobody is turned away, every web connection is answered, and it stops with status 0.
- The limit lowered after the start to what it holds and a little more: SCPI sessions and web
  connections it cannot give a process are turned away (the session closed unanswered, the page
  503), each kind told in the log once however many come, and it runs on: the session it served
  still answers. With the limit raised again new ones are served; lowered once more, the next one
  turned away is told again.
- The limit lowered during the start (while it waits for its scene on a FIFO) to 30, 50, 70 and
  90 MiB: it ends with status 3 and a line that names the limit, never with a signal.

The sanitizer build reserves terabytes of address space for its shadow memory before kz720's own
code runs, so it cannot start under any limit here: that run is not judged (status 77). The test
command runs this script on the optimised kz720 too (e2e_address_space_release), where it judges.

    address_space.py PATH/TO/kz720

Exit 0 on success, 1 on failure, 77 when the binary cannot start under a limit at all.
"""
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from korvo import check, judged  # noqa: E402
from kzproc import Receiver, Scpi, kill_at_exit, sanitizer_report, script  # noqa: E402

END_S = 90.0
TOO_LOW = re.compile(r"^kz720: the address-space limit \(ulimit -v\) of (\d+) kB is too low: the receiver needs "
                     r"(\d+) kB for its processes, its memory and its clients; start it with ulimit -v (\d+) or more$",
                     re.M)
# What a start that the host refuses memory, a thread or a stack says, with the limit.
REFUSED = re.compile(r"^kz720: (?:the host refused (?:memory|a thread) under the address-space limit \(ulimit -v\) "
                     r"of (\d+) kB; stopping|no process \w+: the host gives no memory for a process's stack "
                     r"\([^;]+; its address-space limit, ulimit -v, is (\d+) kB\))$", re.M)
SCPI_AWAY = re.compile(r"^kz720: scpi: a connection from 127\.0\.0\.1 port \d+ is turned away, as are the next until "
                       r"a session can be made again: the host gives no memory for a process's stack", re.M)
WEB_AWAY = re.compile(r"^kz720: ose_websi: a connection from 127\.0\.0\.1 is turned away \(503\), as are the next "
                      r"until a connection process can be made again: the host gives no memory", re.M)
IDN = re.compile(r"^VELTRONA,KZ720,")
SCENE = b"noise -27\nemitter 97.3M 62 bw=200k mod=FM dev=75k rate=1k name=broadcast\n"
RECEIVERS = []
kill_at_exit(RECEIVERS)


def limited(kib):
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (kib * 1024, kib * 1024))


def held_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^VmSize:\s+(\d+) kB", f.read(), re.M).group(1))


def ended(rx):
    """The status once kz720 has ended, None when it still runs after END_S."""
    try:
        return rx.proc.wait(END_S)
    except subprocess.TimeoutExpired:
        return None


def starts_at_all(binary):
    """Whether the binary starts under a limit of 1 GiB (a sanitizer build does not get that far)."""
    p = subprocess.run([binary, "--version"], capture_output=True, preexec_fn=limited(1 << 20), timeout=60)
    return p.returncode == 0


def too_low(binary, kib):
    """A start under the limit: the need it names, or None when it did not end as it should."""
    rx = Receiver(binary, preexec_fn=limited(kib))
    RECEIVERS.append(rx)
    rc = ended(rx)
    rx.stop()
    m = TOO_LOW.search(rx.log)
    ok = check(rc == 3, "ulimit -v %d: status %s, not 3:\n%s" % (kib, rc, rx.log))
    ok &= check(m is not None and int(m.group(1)) == kib and m.group(2) == m.group(3),
                "ulimit -v %d: no line that names the limit and the need:\n%s" % (kib, rx.log))
    ok &= check("listening on" not in rx.log, "ulimit -v %d: ports opened before the refusal:\n%s" % (kib, rx.log))
    return int(m.group(2)) if ok else None


def run_holding(rx, what, body):
    """Runs body(held) once rx is ready, closes the connections it left in held, stops rx and
    returns its status; a failure on the way is told as what's."""
    held = []
    try:
        rx.wait_ready()
        body(held)
    except (OSError, RuntimeError) as e:
        check(False, "%s: %s:\n%s" % (what, e, rx.log))
    finally:
        for s in held:
            s.close()
    return rx.stop()


def every_place(binary, need):
    """At the need, every client place taken at once; True when it ran on."""
    rx = Receiver(binary, preexec_fn=limited(need))
    RECEIVERS.append(rx)

    def take_every_place(held):
        scpi = [Scpi(rx.scpi) for _ in range(9)]
        held += [s.sock for s in scpi]
        # Requests begun and not ended take the web server's places: twelve from one address,
        # four from another, and beyond them the waiting places and the 503 answers.
        partial = []
        for source in ["127.0.0.1"] * 12 + ["127.0.0.2"] * 4:
            s = socket.socket()
            s.settimeout(30)
            s.bind((source, 0))
            s.connect(("127.0.0.1", rx.http))
            s.sendall(b"GET / HTTP/1.0\r\nHost: receiver\r\n")
            partial.append(s)
        held += partial
        beyond = [socket.create_connection(("127.0.0.1", rx.http), timeout=30) for _ in range(140)]
        held += beyond
        for s in beyond:
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        held.append(socket.create_connection(("127.0.0.1", rx.offset + 3579), timeout=30))
        held += [socket.create_connection(("127.0.0.1", rx.trace), timeout=30) for _ in range(10)]
        answers = [s.ask("*IDN?") for s in scpi]
        check(all(IDN.match(a) for a in answers), "at the need: *IDN? answers %s" % answers)
        for s in partial:
            s.sendall(b"\r\n")
        # The test's own connections queue at the listener's backlog for seconds: a request not
        # ended within the server's read time-out (3 s) is answered 408, or closed unanswered
        # when nothing of it had come.
        statuses = set()
        for s in partial + beyond:
            try:
                statuses.add(s.recv(12).decode("latin-1"))
            except OSError as e:
                statuses.add(str(e))
        check(statuses <= {"HTTP/1.0 200", "HTTP/1.0 408", "HTTP/1.0 503", ""},
              "at the need: the web connections got %s" % statuses)
        check(IDN.match(scpi[0].ask("*IDN?")) is not None, "at the need: the first session no longer answers")

    rc = run_holding(rx, "at the need", take_every_place)
    ok = check(rc == 0, "at the need: status %s at the stop:\n%s" % (rc, rx.log))
    ok &= check("turned away" not in rx.log and "refused" not in rx.log and not sanitizer_report(rx.log),
                "at the need: a client turned away or the host refused something:\n%s" % rx.log)
    return ok


def told(rx, pattern, n):
    """Whether the log tells pattern n times, waiting for the n-th (the log is written by a thread
    of its own) and a moment for one more."""
    end = time.monotonic() + 10
    while len(pattern.findall(rx.log)) < n and time.monotonic() < end:
        time.sleep(0.1)
    time.sleep(0.5)
    return len(pattern.findall(rx.log)) == n


def new_session(port, held):
    """"served" when a new session answers *IDN? (it is kept open in held), "closed" when it is
    closed unanswered."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    held.append(s)
    try:
        s.sendall(b"*IDN?\n")
        got = s.recv(200)
        return "served" if IDN.match(got.decode("latin-1")) else "closed" if not got else repr(got)
    except ConnectionResetError:
        return "closed"


def new_page(port, held):
    """The status line of a page asked for on a connection kept open in held until it ends."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    held.append(s)
    s.sendall(b"GET / HTTP/1.0\r\n\r\n")
    try:
        return s.recv(100).split(b"\r\n", 1)[0].decode("latin-1")
    except ConnectionResetError:
        return "reset"


def lower(pid, kib):
    """The soft limit only: the hard one stays, so that it can be raised again."""
    resource.prlimit(pid, resource.RLIMIT_AS, (kib * 1024 if kib else resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def lowered_after_start(binary):
    rx = Receiver(binary)
    RECEIVERS.append(rx)

    def lower_and_raise(held):
        first = Scpi(rx.scpi)
        check(IDN.match(first.ask("*IDN?")) is not None, "before the limit: no answer")
        # What it holds, the room the kernel keeps beside a client's process (16 MiB), and 6 MiB:
        # a session or two more, no more.
        limit = held_kib(rx.proc.pid) + 22 * 1024
        lower(rx.proc.pid, limit)
        sessions = [new_session(rx.scpi, held) for _ in range(8)]
        pages = [new_page(rx.http, held) for _ in range(20)]
        check("closed" in sessions and set(sessions) <= {"served", "closed"},
              "under %d kB: the sessions were %s" % (limit, sessions))
        check("HTTP/1.0 503 Service Unavailable" in pages and set(pages) <= {
            "HTTP/1.0 200 OK", "HTTP/1.0 503 Service Unavailable"}, "under %d kB: the pages came as %s" % (limit, pages))
        check(IDN.match(first.ask("*IDN?")) is not None, "under %d kB: the session it served no longer answers" % limit)
        check(told(rx, SCPI_AWAY, 1) and told(rx, WEB_AWAY, 1),
              "under %d kB: not one line for each kind turned away:\n%s" % (limit, rx.log))
        for s in held:
            s.close()
        held.clear()
        lower(rx.proc.pid, 0)
        check(new_session(rx.scpi, held) == "served" and new_page(rx.http, held) == "HTTP/1.0 200 OK",
              "the limit raised again: a new session or page not served")
        lower(rx.proc.pid, held_kib(rx.proc.pid) + 8 * 1024)
        check(new_session(rx.scpi, held) == "closed", "lowered once more: a new session was not turned away")
        check(told(rx, SCPI_AWAY, 2), "lowered once more: the session turned away not told again:\n%s" % rx.log)
        check(IDN.match(first.ask("*IDN?")) is not None, "lowered once more: the first session no longer answers")
        first.close()

    rc = run_holding(rx, "limit lowered after the start", lower_and_raise)
    check(rc == 0 and not sanitizer_report(rx.log), "limit lowered after the start: status %s:\n%s" % (rc, rx.log))


def lowered_during_start(binary, fifo, mib):
    rx = Receiver(binary, "--scene", fifo)
    RECEIVERS.append(rx)
    writer = os.open(fifo, os.O_WRONLY)
    lower(rx.proc.pid, mib * 1024)
    os.write(writer, SCENE)
    os.close(writer)
    rc = ended(rx)
    rx.stop()
    m = REFUSED.search(rx.log)
    named = m is not None and int(m.group(1) or m.group(2)) == mib * 1024
    check(rc == 3 and named, "lowered to %d MiB during the start: status %s (not 3), or no line naming the limit:\n%s"
          % (mib, rc, rx.log))


def main(binary):
    if not starts_at_all(binary):
        print("SKIP: %s does not start under an address-space limit of 1 GiB (a sanitizer build reserves its shadow "
              "memory first); the optimised kz720's run judges" % binary)
        return 77
    need = None
    for kib in (50 * 1024, 100 * 1024):
        said = too_low(binary, kib)
        if said is not None:
            check(need is None or said == need, "needs %d kB at one limit, %s at another" % (said, need))
            need = need or said
    if need is None:
        return 1
    # The receiver's memory is modest: far below the gigabyte 8 MiB stacks took.
    check(128 * 1024 < need <= 400 * 1024, "needs %d kB" % need)
    if too_low(binary, need - 1024) is not None:
        print("ok: 50 MiB, 100 MiB and %d kB refused with status 3, naming %d kB" % (need - 1024, need), flush=True)
    if every_place(binary, need):
        print("ok: at %d kB every client place served, nobody turned away" % need, flush=True)
    lowered_after_start(binary)
    top = tempfile.mkdtemp(prefix="kz-vmem-")
    try:
        fifo = os.path.join(top, "scene")
        os.mkfifo(fifo)
        for mib in (30, 50, 70, 90):
            lowered_during_start(binary, fifo, mib)
    finally:
        shutil.rmtree(top, ignore_errors=True)
    return judged(["judged"], "")


if __name__ == "__main__":
    sys.exit(script(__doc__, main))
