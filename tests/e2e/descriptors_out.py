#!/usr/bin/env python3
"""End to end: kz720 under a descriptor limit of 64. It starts within it; with its descriptors
used up, clients waiting on the SCPI, measured-data and replay ports leave it idle; once
descriptors are free again (the host allows more, or clients go) it serves the clients that waited
and new ones. A web page asked for while no descriptor is free comes as soon as a socket closes,
or within the listeners' pause of 100 ms once the host allows more: well before a pause of a
second after the request could have ended.

    descriptors_out.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import resource
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from korvo import SCPI_PORT, check, run  # noqa: E402
from soak import cpu_share  # noqa: E402

LIMIT = 64
WEB_PORT, DATA_PORT, REPLAY_PORT = 80, 5565, 5566
# A listener that spins burns what the host gives it, a core when it can; idling it costs what
# the receiver costs when nobody asks. Between the two, by this much of a core at least.
SPIN_OVER_IDLE = 0.25
WAIT = 60.0   # generous for a sanitizer build on a loaded machine
PAGE_S = 0.5   # a page waiting for a descriptor: a pause of 100 ms against one of a second


def limit_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT))


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def wait_until(cond, seconds=WAIT):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def idn(s):
    """*IDN? on a connected SCPI socket: the answer line, or None."""
    try:
        s.settimeout(WAIT)
        s.sendall(b"*IDN?\n")
        got = b""
        while not got.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                return None
            got += chunk
        return got
    except OSError:
        return None


def connect(port, offset):
    try:
        return socket.create_connection(("127.0.0.1", port + offset), timeout=5)
    except OSError:
        return None


def page_when_descriptors_return(pid, offset, free):
    """Seconds from a page request made with no descriptor free to the whole page, when `free`
    (called 50 ms after the request) gives descriptors back; None when no page came."""
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (descriptors(pid), LIMIT))
    asked = time.monotonic()
    web = connect(WEB_PORT, offset)
    if web is None:
        return None
    try:
        web.settimeout(WAIT)
        web.sendall(b"GET / HTTP/1.0\r\n\r\n")
        time.sleep(0.05)
        free()
        got = b""
        while True:
            chunk = web.recv(65536)
            if not chunk:
                break
            got += chunk
    except OSError:
        return None
    finally:
        web.close()
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (LIMIT, LIMIT))
    return time.monotonic() - asked if got.startswith(b"HTTP/1.0 200 OK") else None


def web_pages_when_descriptors_return(pid, offset, rounds=3):
    """The listener tried the request once as it came and found no descriptor free: a listener
    that pauses a second then serves it a second after the request (a little less where the
    board's clock has skipped ahead), one that waits for a closed socket or 100 ms in a tenth.
    Each way the descriptors come back, the fastest of a few rounds must come within half a
    second."""
    for what in ("a socket closes", "the host allows more"):
        times = []
        for _ in range(rounds):
            before = descriptors(pid)
            if what == "a socket closes":
                held = connect(WEB_PORT, offset)   # a client that asks nothing holds a connection
                if held is None or not wait_until(lambda: descriptors(pid) > before):
                    check(False, "a web client's connection takes a descriptor")
                    return
                free = held.close
            else:
                def free():
                    resource.prlimit(pid, resource.RLIMIT_NOFILE, (LIMIT, LIMIT))
            took = page_when_descriptors_return(pid, offset, free)
            if took is None:
                check(False, "a web page asked for with no descriptor free comes once %s" % what)
                return
            times.append(took)
            check(wait_until(lambda: descriptors(pid) <= before), "the receiver closes the web connections")
        print("web page with no descriptor free, %s: %s s" % (what, ", ".join("%.3f" % t for t in times)))
        check(min(times) < PAGE_S, "the web page came %.3f s after the request at best once %s: the "
              "listener paused for longer" % (min(times), what))


def session(proc, offset):
    pid = proc.pid
    check(proc.poll() is None, "kz720 starts under a limit of %d descriptors" % LIMIT)
    if proc.poll() is not None:
        return
    first = connect(SCPI_PORT, offset)
    check(first is not None and idn(first) is not None, "SCPI answers under the limit")
    if first is not None:
        first.close()
    time.sleep(1.0)
    idle = cpu_share(pid, 3.0)
    used = descriptors(pid)
    print("%d descriptors in use after start-up, %.0f %% of a core idle" % (used, idle * 100))
    # The host allows a few more, and web clients take them.
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (used + 3, LIMIT))
    web = [c for c in (connect(WEB_PORT, offset) for _ in range(3)) if c is not None]
    check(wait_until(lambda: descriptors(pid) >= used + 3), "web clients take the last descriptors (%d in use)"
          % descriptors(pid))
    waiting = {port: connect(port, offset) for port in (SCPI_PORT, DATA_PORT, REPLAY_PORT)}
    check(all(c is not None for c in waiting.values()), "clients wait on the SCPI, measured-data and replay ports")
    time.sleep(0.5)
    starved = cpu_share(pid, 3.0)
    print("%.0f %% of a core with no descriptor left and clients waiting" % (starved * 100))
    check(starved < idle + SPIN_OVER_IDLE, "out of descriptors, the listeners wait (%.0f %% of a core, %.0f %% idle)"
          % (starved * 100, idle * 100))
    # The host allows as many as at the start again: the listeners serve once their pause is over.
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (LIMIT, LIMIT))
    scpi = waiting[SCPI_PORT]
    check(scpi is not None and idn(scpi) is not None, "the SCPI client that waited is served once the host allows more")
    for c in waiting.values():
        if c is not None:
            c.close()
    check(wait_until(lambda: descriptors(pid) <= used + len(web)), "the receiver closes the waiting clients' ends")
    # Out of descriptors again; they come free as clients go. The clients that hold them are SCPI
    # sessions, which stay however long they are quiet: the web connections, which asked nothing,
    # are closed at their request deadline, on a loaded host before the limit is lowered, and then
    # nothing would come free. (The sanitizers need two descriptors of their own now and then: all
    # three go.)
    holders = [connect(SCPI_PORT, offset) for _ in range(3)]
    check(all(c is not None and idn(c) is not None for c in holders), "three SCPI sessions hold descriptors")
    for c in web:
        c.close()
    check(wait_until(lambda: descriptors(pid) <= used + len(holders)), "the receiver closes the web connections "
          "(%d descriptors in use, %d after start-up)" % (descriptors(pid), used))
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (descriptors(pid), LIMIT))
    late = connect(SCPI_PORT, offset)
    time.sleep(0.5)
    for c in holders:
        if c is not None:
            c.close()
    check(late is not None and idn(late) is not None, "an SCPI client that waited is served once descriptors are closed")
    if late is not None:
        late.close()
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (LIMIT, LIMIT))
    fresh = None

    def served():
        nonlocal fresh
        fresh = connect(SCPI_PORT, offset)
        ok = fresh is not None and idn(fresh) is not None
        if fresh is not None:
            fresh.close()
        return ok

    check(wait_until(served), "a new SCPI client is served")
    again = cpu_share(pid, 3.0)
    print("%.0f %% of a core idle again" % (again * 100))
    check(again < idle + SPIN_OVER_IDLE, "idle again (%.0f %% of a core)" % (again * 100))
    web_pages_when_descriptors_return(pid, offset)


if __name__ == "__main__":
    sys.exit(run(__doc__, session, preexec_fn=limit_descriptors))
