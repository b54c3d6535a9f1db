#!/usr/bin/env python3
"""Soak of the link driver: starts kz720, opens one session on port 3579 and then, cycle after
cycle, opens, uses and closes links in each of the four socket modes (a server that a host
client connects to, a client link to a host listener, a UDP server and a UDP client), then checks
that the resident memory and the number of threads of kz720 come back to where they were after a
warm-up.

    link_soak.py PATH/TO/kz720 [--cycles N] [--rss-slack-mb N]

The defaults are the short run of the ordinary tests; `bash scripts/soak-link` runs the long one.
Only 127.0.0.1 is used. Exit 0 on success, 1 on failure.
"""
import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from korvo import END, PORT, connect, running  # noqa: E402
from korvo_links import LOOPBACK, Session, frame_bytes, host_listen, host_udp, open_record, route  # noqa: E402
from ports import free_offset  # noqa: E402
from soak import cycle_arguments, without_quarantine, soak  # noqa: E402


def cycle(ses, offset, i):
    """One use of each mode; False on the first thing that goes wrong."""
    cpt, _ = ses.open(open_record(0, 0, 7501, 1, route()))
    if cpt is None:
        return False
    c = socket.create_connection(("127.0.0.1", 7501 + offset), timeout=30)
    # the link sends once it has taken the connection
    if ses.wait(lambda m: m.w[6] == 0x02100002 and m.w[3] == cpt) is None:
        return False
    for k in range(5):
        ses.to_link(cpt, b"x" * 100, w10=k)
    got = b""
    c.settimeout(30)
    while len(got) < 500:
        chunk = c.recv(1000)
        if not chunk:
            break
        got += chunk
    c.close()
    if len(got) != 500 or ses.close(cpt) != 0:
        return False
    ls, hp = host_listen()
    cpt, _ = ses.open(open_record(1, LOOPBACK, hp, 1, route()))
    if cpt is None:
        return False
    h, _ = ls.accept()
    for k in range(5):
        h.sendall(frame_bytes(1000, k))
    ok = len(ses.frames(5)) == 5
    h.close()
    ls.close()
    if not ok or ses.close(cpt) != 0:
        return False
    cpt, _ = ses.open(open_record(0, 0, 7502, 2, route()))
    if cpt is None:
        return False
    u, _ = host_udp()
    for k in range(5):
        u.sendto(frame_bytes(200, k), ("127.0.0.1", 7502 + offset))
    ok = len(ses.frames(5)) == 5
    u.close()
    if not ok or ses.close(cpt) != 0:
        return False
    u, hp = host_udp()
    cpt, _ = ses.open(open_record(1, LOOPBACK, hp, 2, route()))
    if cpt is None:
        return False
    ses.to_link(cpt, b"a" * 300, w10=0)
    ses.to_link(cpt, b"b" * 300, w10=END)
    try:
        d = u.recv(1000)
    except OSError:
        d = b""
    u.close()
    # drop what the session collected meanwhile (notifications)
    ses.kept.clear()
    return len(d) == 600 and ses.close(cpt) == 0


def main():
    a = cycle_arguments(30)
    without_quarantine()
    offset = free_offset((7501, 7502))
    with running(a.kz720, offset) as proc:
        link = connect(PORT + offset)
        hs, _, ok = link.start(0x00010002)
        if hs is None or not ok:
            print("FAIL: session")
            return 1
        ses = Session(link)
        if not soak(proc.pid, lambda i: cycle(ses, offset, i), a.cycles, a.rss_slack_mb, "cycle", a.every):
            return 1
        link.close()
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
