#!/usr/bin/env python3
"""End to end over the binary protocol on port 3579: clients that send much at once, read late,
or name a component of the receiver as their sender. Bursts of echo requests, front-end queries
and workload notifications after the receiver was idle are all taken; echoes of large requests
whose client starts reading seconds later all come back; data-less and largest frames for links
that were never opened are refused and keep no later client out; frames whose sender is the
receiver itself (the link master's and the time manager's exchanges with the echo task), or an
address that the client made the receiver route to its echo task, start no endless exchange: the
receiver is idle again within a second and serves a new client.

    korvo_pressure.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from korvo import (BITEMAN, CLIENT, COMMAN, ECHO, END, LAN, LOCAL, PARENT, PORT, check, connect,  # noqa: E402
                   fault_records, frame, run)
from soak import cpu_share  # noqa: E402

FRONT, MASTER, TIMEMAN = 0x02830000, 0x82, 0x7FFFFF9D
NO_COMPONENT, NOT_ACCEPTED = 0x02010005, 0x02040000
QUIET = 20.0   # no reply for this long: the rest never comes


def words(*ws):
    return struct.pack(">%dI" % len(ws), *ws)


def new_client(port, na):
    link = connect(port, 60, 0.1)
    _hs, _seen, ok = link.start(na)
    check(ok, "a new client opens the node (%08X)" % na)
    return link


def collect(link, invs, pred, quiet=QUIET):
    """The invocation ids among invs that came back in a reply pred accepts, until all came or
    none came for `quiet` seconds."""
    want, got = set(invs), set()
    while want - got:
        m = link.recv(quiet)
        if m is None:
            break
        if pred(m) and m.w[9] in want:
            got.add(m.w[9])
    return got


def workload_count(link):
    r = link.request(BITEMAN, 0x02020107, 0)
    return r.word(2) if r is not None and len(r.data) >= 12 else None


def bursts(port):
    link = new_client(port, 0x00090001)
    na = link.na
    echo = (lambda inv: frame([na, ECHO, PARENT, CLIENT, 0, 0, 0x1234, 0, 6, inv, END], bytes(range(16))),
            lambda m: m.w[3] == ECHO and m.w[6] == 0x1234)
    query = (lambda inv: frame([na, FRONT, PARENT, CLIENT, 0, 0, 0x0283000A, 0, 0, inv, END]),
             lambda m: m.w[3] == FRONT and m.w[8] == 7)
    inv = 0x10000
    for what, (make, pred), n in (("echo requests", echo, 200), ("echo requests", echo, 300),
                                  ("echo requests", echo, 600), ("echo requests", echo, 1000),
                                  ("front-end queries", query, 200), ("front-end queries", query, 600)):
        time.sleep(2.0)   # the receiver idle
        invs = list(range(inv, inv + n))
        inv += n
        link.s.sendall(b"".join(make(i) for i in invs))
        got = collect(link, invs, pred)
        check(len(got) == n, "a burst of %d %s after 2 s idle: %d answered" % (n, what, len(got)))
    # notifications have no answer: the workload table shows what was taken
    before = workload_count(link)
    time.sleep(2.0)
    n = 600
    key0 = 0x5A000000 + int(time.time()) % 0x10000 * 0x1000
    link.s.sendall(b"".join(frame([na, BITEMAN, PARENT, CLIENT, 0, 0, 0x02020108, 0, 6, i, END],
                                  words(1, 2, 3, 4, key0 + i)) for i in range(n)))
    deadline = time.monotonic() + 60
    after = workload_count(link)
    while before is not None and after is not None and after < before + n and time.monotonic() < deadline:
        time.sleep(0.2)
        after = workload_count(link)
    check(before is not None and after == before + n,
          "a burst of %d workload notifications after 2 s idle: table %s -> %s" % (n, before, after))
    link.close()


def late_readers(port):
    """400 echo requests of 65,000 bytes, sent at once; the client reads only after a while."""
    for i, delay in enumerate((1.5, 2.0, 5.0)):
        link = new_client(port, 0x00090010 + i)
        na, n = link.na, 400
        data = bytes((7 * k) & 0xFF for k in range(65000))
        out = link.s.dup()   # a sender of its own, with a time-out of its own
        out.settimeout(120)
        failed = []

        def send():
            try:
                for inv in range(n):
                    out.sendall(frame([na, ECHO, PARENT, CLIENT, 0, 0, 0x1234, 0, 6, inv, END], data))
            except OSError as e:
                failed.append(e)

        t = threading.Thread(target=send)
        t.start()
        time.sleep(delay)
        got = collect(link, range(n), lambda m: m.w[3] == ECHO and len(m.data) == len(data))
        t.join(120)
        out.close()
        check(not failed and len(got) == n,
              "400 echoes of 65,000 bytes read from %.1f s on: %d came back%s" %
              (delay, len(got), " (sending failed: %s)" % failed[0] if failed else ""))
        link.close()


def never_opened_links(port):
    rows = (("130 data-less frames to each of the links 0x83..0x86", (0x83, 0x84, 0x85, 0x86), 130, 0),
            ("70 largest frames to each of the links 0x83 and 0x84", (0x83, 0x84), 70, 65460))
    for i, (what, links, count, size) in enumerate(rows):
        link = new_client(port, 0x00090020 + 2 * i)
        link.request(BITEMAN, 0x02020103, 0, data=words(1))   # an empty log
        body = bytes(size)
        for cpt in links:
            link.s.sendall(b"".join(frame([link.na, cpt, PARENT, CLIENT, 0, 0, 0x1234, 0, 6, 0, END], body)
                                    for _ in range(count)))
        # the refusals are logged by the LAN driver, which delivered nothing
        deadline = time.monotonic() + 30
        refused = False
        while not refused and time.monotonic() < deadline:
            r = link.request(BITEMAN, 0x02020103, 0, data=words(0), timeout=5)
            recs = fault_records(r.data)[1] if r is not None else []
            refused = any(rec[1] == LAN and rec[2] == NO_COMPONENT for rec in recs)
            time.sleep(0.1)
        check(refused, "%s: refused with %08X" % (what, NO_COMPONENT))
        link.close()
        nxt = connect(port, 30, 0.1)
        hs, _seen, ok = nxt.start(0x00090021 + 2 * i)
        check(hs is not None and ok, "after %s and a close, a new client is served" % what)
        nxt.close()


def spoofed_senders(port, proc):
    idle = cpu_share(proc.pid)
    # An endless exchange keeps a core busy (on a host loaded beside it, more than half of one).
    bound = idle + 0.25
    print("kz720 idle: %.2f cores" % idle)
    elsewhere = 0x00330033   # a node the client says it reaches

    def master(na, src, cpt=ECHO):
        return frame([na, MASTER, src, cpt, 0, 0, 0, 0, 6, 0x777, END])

    def timeman(na, src):
        reg = frame([na, TIMEMAN, src, ECHO, 0, 0, 0x02020203, 0, 6, 0x778, END], words(0))
        arm = frame([na, TIMEMAN, PARENT, CLIENT, 0, 0, 0x02020200, 0, 2, 0x779, END], words(0, 1))
        return reg + reg + arm

    def routed_to_echo(na, _src):
        # a route indication that names the echo as the interface, then the master from there
        return (frame([na, COMMAN, PARENT, ECHO, 0, 0, 0x02020001, 0, 6, 0x77A, END], words(elsewhere)) +
                master(na, elsewhere, CLIENT))

    def primary_to_echo(na, _src):
        # the default route deleted and opened again with the echo as the primary interface
        return (frame([na, COMMAN, PARENT, CLIENT, 0, 0, 0x02020006, 0, 6, 0x77B, END], words(1, PARENT)) +
                frame([na, COMMAN, PARENT, ECHO, 0, 0, 0x02020004, 0, 3, 0x77C, END], words(COMMAN, PARENT)) +
                master(na, PARENT, CLIENT))

    local, own, client = "this node", "the node's own address", "the client's address"
    rows = (("the link master from the echo", master, local, True),
            ("the link master from the echo", master, own, True),
            ("the link master from the echo", master, client, False),
            ("time-driver registrations from the echo, then an arm", timeman, local, True),
            ("time-driver registrations from the echo, then an arm", timeman, own, True),
            ("time-driver registrations from the echo, then an arm", timeman, client, False),
            ("a route to the echo, then the link master", routed_to_echo, "a node routed to the echo", False),
            ("the primary interface moved to the echo, then the link master", primary_to_echo, client, False))
    for k, (what, make, where, refused) in enumerate(rows):
        link = new_client(port, 0x00090041 + k)
        src = {local: LOCAL, own: link.na, client: PARENT}.get(where)
        link.request(BITEMAN, 0x02020103, 0, data=words(1))   # an empty log
        link.s.sendall(make(link.na, src))
        time.sleep(1.0)
        share = cpu_share(proc.pid)
        check(share < bound, "%s, sent as %s: kz720 idle within a second (%.2f cores, bound %.2f)" %
              (what, where, share, bound))
        if refused:
            r = link.request(BITEMAN, 0x02020103, 0, data=words(1), timeout=10)
            recs = fault_records(r.data)[1] if r is not None else []
            check(any(rec[1] == LAN and rec[2] == NOT_ACCEPTED for rec in recs),
                  "%s, sent as %s: refused with %08X" % (what, where, NOT_ACCEPTED))
        link.close()
    link = new_client(port, 0x00090050)
    check(link.request(BITEMAN, 0, 0) is not None, "a new client is served after the spoofed senders")
    link.close()


def body(proc, offset):
    port = PORT + offset
    t0 = time.monotonic()
    for section in (bursts, late_readers, never_opened_links, lambda p: spoofed_senders(p, proc)):
        try:
            section(port)
        except (OSError, ConnectionError) as e:
            check(False, "%s: %s" % (getattr(section, "__name__", "spoofed_senders"), e))
    print("took %.1f s" % (time.monotonic() - t0))


if __name__ == "__main__":
    sys.exit(run(__doc__, body))
