#!/usr/bin/env python3
"""End to end over the binary protocol on port 3579: a route that a link's frame indicated (the
link's receive route leads to the communication manager's route indication, object 0x02020001)
goes with the link: once the link is closed the routing table no longer holds it, and a session
that ends with the link still open leaves it to nobody: the next session's table holds its own
row alone.

    korvo_link_routes.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import struct
import sys
import time

from korvo_inside_only import LINK_PORT, LOCAL, SYNC, WAIT, Client, datagram, udp_server_record
from korvo import COMMAN, check, run  # noqa: E402 (korvo_inside_only set the path)

TO_ROUTE_INDICATION = [LOCAL, COMMAN, 0x02020001, 0, 6, 0, 0, 0, 0, 0, 0xFFFFFFFF]


def table(c):
    r = c.request(COMMAN, 0x02020007, 0)
    if r is None:
        return None
    return [struct.unpack_from(">4I", r.data, 4 + 16 * i) for i in range(r.word(0))]


def indicate(c, port):
    """A link whose frame indicates a route (its sync word is the frame's first data word): the
    link, once the table holds the route."""
    cpt, err = c.open(udp_server_record(port, TO_ROUTE_INDICATION))
    if not check(cpt is not None, "the link opens (%s)" % err):
        return None
    datagram(c.offset, port, b"route-indication")
    end = time.monotonic() + WAIT
    while time.monotonic() < end:
        rows = table(c) or []
        if any(r[0] == SYNC for r in rows):
            check(rows[-1] == (SYNC, cpt, 2, 2), "the indicated route leads to the link: %s" % rows)
            return cpt
        time.sleep(0.05)
    check(False, "the link's route indication never reached the table")
    return None


def body(proc, offset):
    c = Client(offset, proc)
    c.drain()
    own = table(c)
    check(own is not None and len(own) == 1, "a session's table holds its own row: %s" % own)
    cpt = indicate(c, LINK_PORT)
    if cpt:
        check(c.close(cpt) == 0, "the link closes")
        check(table(c) == own, "the closed link's route is gone: %s" % table(c))
    cpt = indicate(c, LINK_PORT + 1)
    c.link.close()
    c = Client(offset, proc)
    c.drain()
    rows = table(c)
    check(rows is not None and len(rows) == 1 and rows[0][0] != SYNC,
          "the next session's table holds its own row alone: %s" % rows)
    if cpt:
        check(c.close(cpt) == 0, "the link the ended session left open closes")
    c.link.close()


if __name__ == "__main__":
    sys.exit(run(__doc__, body, ports=(LINK_PORT, LINK_PORT + 1)))
