#!/usr/bin/env python3
"""End to end over the binary protocol on port 3579: a client that makes every fault report the
whole BITE log (some 64 KB) and then pours faults at the receiver. Arms of the time manager for
drivers it cannot reach, with the client's interface halted, make thousands of such reports that
the communication manager only drops: the receiver runs on and serves the client again. A client
that reads gets every report of a burst, each with the whole log.

    korvo_report_pour.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from korvo import (BITEMAN, CLIENT, COMMAN, END, LAN, PARENT, PORT, check, connect, fault_records,  # noqa: E402
                   frame, opens, run)

TIMEMAN, OTHER_NODE = 0x7FFFFF9D, 0x00050006
UNSET_NA, UNSET_CPT = 0xFFFFFF00, 0xFFFFFFF1
LOG_MOST = 629   # records one report carries
DRIVERS = 63     # time drivers besides the node's own
ARMS = 60        # each a fault and a full-log report per driver: 3,780 reports, 240 MB at once


def words(*ws):
    return struct.pack(">%dI" % len(ws), *ws)


def configure_log(link, na, cpt, every_fault):
    """A count trigger that never fires raises the log's maximum to LOG_MOST; every_fault: each
    fault reports the whole log to na/cpt."""
    cfg = words(na, cpt, 0, 1, 0, 1 if every_fault else 0, 0xFFFFFFFF, 0) + bytes(104)
    r = link.request(BITEMAN, 0x02020106, 2, data=cfg)
    check(r is not None and r.w[7] == 0, "log configured")


def fill_log(link):
    configure_log(link, UNSET_NA, UNSET_CPT, False)
    rec = words(0, CLIENT, 0, 0, 0x0ABC0001, 1) + bytes(80)
    link.s.sendall(b"".join(frame([link.na, BITEMAN, PARENT, CLIENT, 0, 0, 0x02020104, 0, 6, i, END], rec)
                            for i in range(LOG_MOST + 10)))
    r = link.request(BITEMAN, 0, 0, group=2)
    check(r is not None and struct.unpack_from(">I", r.data, 8)[0] == LOG_MOST, "the log holds its most")


def set_interface(link, halted):
    """Halts or resumes the client's own interface (a halted one carries nothing to the client)."""
    link.send([link.na, COMMAN, PARENT, CLIENT, 0, 0, 0x02020002 if halted else 0x02020003, 0, 2, 0x7777, END],
              words(LAN))


def pour_at_halted_interface(proc, link):
    fill_log(link)
    for i in range(DRIVERS):
        link.send([link.na, TIMEMAN, OTHER_NODE, 0x1000 + i, 0, 0, 0x02020203, 0, 6, 0x9000 + i, END], words(0))
    r = link.request(TIMEMAN, 0, 0, group=2)
    check(r is not None, "the time manager answers after the registrations")
    configure_log(link, UNSET_NA, UNSET_CPT, True)
    set_interface(link, True)
    link.s.sendall(b"".join(frame([link.na, TIMEMAN, PARENT, CLIENT, 0, 0, 0x02020200, 0, 2, 0x20000 + i, END],
                                  words(0, 1)) for i in range(ARMS)))
    # Nothing comes back while the interface is halted; the resume goes behind the arms.
    time.sleep(2.0)
    set_interface(link, False)
    r = link.request(BITEMAN, 0, 0, timeout=120.0)
    check(proc.poll() is None, "the receiver runs after the pour")
    check(r is not None, "the BITE manager answers after the pour")
    r = link.request(BITEMAN, 0x02020103, 0, data=words(1), timeout=60.0)
    recs = fault_records(r.data)[1] if r is not None else []
    check(any(rec[1] == COMMAN and rec[4].endswith("IF halted") for rec in recs),
          "the forwards that failed are logged: %s" % [rec[4] for rec in recs[-3:]])


def reading_client_gets_every_report(link):
    fill_log(link)
    configure_log(link, PARENT, CLIENT, True)
    n = 100
    # a wrong service for the time manager's arm: a fault each
    link.s.sendall(b"".join(frame([link.na, TIMEMAN, PARENT, CLIENT, 0, 0, 0x02020200, 0, 0, 0x30000 + i, END],
                                  words(0, 1)) for i in range(n)))
    sizes = []
    while len(sizes) < n:
        m = link.wait_for(lambda x: x.w[6] == 0x02020103 and x.w[8] == 6, timeout=60.0)
        if m is None:
            break
        sizes.append(len(fault_records(m.data)[1]))
    check(len(sizes) == n and set(sizes) == {LOG_MOST},
          "a client that reads gets all %d reports, each with the whole log: %d, sizes %s"
          % (n, len(sizes), sorted(set(sizes))))
    configure_log(link, UNSET_NA, UNSET_CPT, False)


def session(proc, offset):
    port = PORT + offset
    link = connect(port)
    hs, _, ok = link.start(0x00010002)
    check(hs is not None and ok, "session opens")
    try:
        pour_at_halted_interface(proc, link)
        reading_client_gets_every_report(link)
    except OSError as e:
        check(False, "the connection ended: %s" % e)
        return
    link.close()
    check(opens(port, 0x00010003), "the next session opens")


if __name__ == "__main__":
    sys.exit(run(__doc__, session))
