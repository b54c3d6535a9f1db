#!/usr/bin/env python3
"""End to end over the binary protocol on port 3579: no link can take the protocol's own port
over, a link outlives the session that opened it, the next client is served once the first has
left, and a flood of connections does not grow the log.

    korvo_takeover.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from korvo import CLIENT, PARENT, PORT, SCPI_PORT, check, connect, outcome, stop_kz720  # noqa: E402
from ports import free_offset  # noqa: E402

MASTER = 130
LOOPBACK = 0x7F000001
ANY_FILTER = [0xFFFFFF00, 0xFFFFFFF1, 0xFFFFFF, 0xFFFFFF, 0xFFFF, 0, 0, 0, 0, 0, 0]
ROUTE = [PARENT, CLIENT, 0x4711, 0x22, 6, 0, 0, 0, 0, 0, 0xFFFFFFFF]
LINK_PORT = 7313


def words(*ws):
    return struct.pack(">%dI" % len(ws), *ws)


def open_link(link, role, addr, port, transport):
    """(link component or None, error word)."""
    rec = words(0, role, addr, port, transport, *ROUTE, 0, *ANY_FILTER)
    r = link.request(MASTER, 0x02100000, 3, 0x02100000, rec)
    if r is None:
        return None, None
    return (struct.unpack(">I", r.data)[0] if r.w[7] == 0 and len(r.data) == 4 else None), r.w[7]


def link_list(link):
    r = link.request(MASTER, 0, 0, 0x02100003)
    return struct.unpack(">%dI" % (len(r.data) // 4), r.data) if r else ()


def first_session(port, offset):
    a = connect(port)
    hs, _, ok = a.start(0x00010002)
    check(hs is not None and ok, "first session opens")
    for role, addr, lport, transport, want in ((0, 0, 3579, 1, 0x0210041D), (0, 0, 3579, 2, 0x0210041D),
                                               (1, LOOPBACK, 3579 + offset, 1, 0x0210041E),
                                               (1, LOOPBACK, 3579 + offset, 2, 0x0210041E)):
        cpt, err = open_link(a, role, addr, lport, transport)
        check(cpt is None and err == want, "link on the protocol's port %d (role %d, transport %d) refused: %s, %s"
              % (lport, role, transport, cpt, err and hex(err)))
    check(link_list(a)[3] == 0, "no link open")
    cpt, err = open_link(a, 0, 0, LINK_PORT, 1)
    check(cpt == 131, "a server link on another port opens: %s, %s" % (cpt, err))
    a.close()


def second_session(port, offset):
    b = connect(port)
    hs, _, ok = b.start(0x00010003)
    check(hs is not None and ok, "the next client is served on 3579 after the first left")
    lst = link_list(b)
    check(len(lst) > 5 and lst[3] == 1 and lst[5] == 131, "the link outlives the session that opened it: %s" % (lst,))
    c = socket.create_connection(("127.0.0.1", LINK_PORT + offset), timeout=30)
    est = b.wait_for(lambda m: m.w[6] == 0x02100002 and m.w[8] == 6 and m.w[3] == 131)
    check(est is not None, "the link takes a client and tells its opener's address")
    r = b.request(MASTER, 0x02100001, 3, 0x02100000, words(131))
    check(r is not None and r.w[7] == 0, "the link closes on its stop")
    c.close()
    b.close()


def flood(port):
    """Connections that come and go; how many the driver took."""
    taken = 0
    for _ in range(60):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=1)
            taken += 1
            s.close()
        except OSError:
            pass
        time.sleep(0.02)
    return taken


def served_after_flood(port, seconds=90.0, tries=10):
    """Whether a session on the port opens after the flood, and how the tries went. The driver
    closes its listener when it accepts a connection, so a client that waited in that listener's
    backlog behind the flood's last connections is reset: that client tries again. Only the few
    connections the backlog held can be ahead of it, hence the cap on tries."""
    t0 = time.monotonic()
    deadline = t0 + seconds
    resets = []
    while len(resets) < tries and time.monotonic() < deadline:
        c = connect(port, max(1.0, deadline - time.monotonic()))
        try:
            hs, _, ok = c.start(0x00010004)
            return hs is not None and ok, "handshake %s, node open %s after %d resets" % (hs, ok, len(resets))
        except OSError as e:   # reset, or closed before the handshake's answer
            resets.append(repr(e))
        finally:
            c.close()
        time.sleep(0.1)
    return False, "no session in %d tries over %.1f s, each reset or closed: %s" % (
        len(resets), time.monotonic() - t0, resets[-3:])


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    offset = free_offset((LINK_PORT,))
    port = PORT + offset
    with tempfile.NamedTemporaryFile(prefix="kz720-log-") as log:
        # not quiet: the listener's lines are what is counted
        proc = subprocess.Popen([sys.argv[1], "--port-offset", str(offset), "--listen", "127.0.0.1"],
                                stdout=subprocess.DEVNULL, stderr=log)
        try:
            deadline = time.monotonic() + 90
            while True:
                try:
                    socket.create_connection(("127.0.0.1", SCPI_PORT + offset), timeout=1).close()
                    break
                except OSError:
                    if proc.poll() is not None:
                        raise RuntimeError("kz720 ended with %s at its start" % proc.returncode)
                    if time.monotonic() > deadline:
                        raise RuntimeError("no SCPI port %d within 90 s" % (SCPI_PORT + offset))
                    time.sleep(0.1)
            first_session(port, offset)
            second_session(port, offset)
            taken = flood(port)
            check(taken >= 20, "the flood's connections are taken one after another (%d)" % taken)
            ok, how = served_after_flood(port)
            check(ok, "a client after the flood is served: " + how)
            time.sleep(0.3)
            with open(log.name, encoding="latin-1") as f:
                lines = [ln for ln in f if "listening on 127.0.0.1:%d" % port in ln]
            check(len(lines) == 1,
                  "the listener's line is told once, not again after every client: %d lines %s"
                  % (len(lines), lines[:3]))
        finally:
            stop_kz720(proc)
    if proc.returncode not in (0, -15):
        check(False, "kz720 ended with %s" % proc.returncode)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
