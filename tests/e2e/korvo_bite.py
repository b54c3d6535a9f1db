#!/usr/bin/env python3
"""End to end over the binary protocol on port 3579: the BITE manager's immediate reports, its
runtime BITE started with bad data, a report address whose client has left, the test source's
start-form-0 pattern, indexed gets of the front end without their index word, and the workload
table at its bound.

    korvo_bite.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from korvo import (BITEMAN, CLIENT, COMMAN, END, IFACE, LAN, PARENT, PORT, UNASSIGNED, check, connect,  # noqa: E402
                   fault_records, frame, run)

FRONT = 0x02830000
SOURCE = 60


def words(*ws):
    return struct.pack(">%dI" % len(ws), *ws)


def configure_log(link, severity_threshold, na=PARENT, cpt=CLIENT):
    """Reports to na/cpt for every fault of the given severity or more (0: no trigger)."""
    trig = 1 if severity_threshold else 0
    cfg = words(na, cpt, 0, 0, 0, trig, 0, severity_threshold or 4) + bytes(104)
    r = link.request(BITEMAN, 0x02020106, 2, data=cfg)
    check(r is not None and r.w[7] == 0, "log configured (threshold %d)" % severity_threshold)


def fault(link, code, severity):
    rec = words(0, CLIENT, 0, 0, code, severity) + bytes(80)
    link.send([link.na, BITEMAN, PARENT, CLIENT, 0, 0, 0x02020104, 0, 6, code & 0xFFFF, END], rec)


def read_log(link, empty=False):
    r = link.request(BITEMAN, 0x02020103, 0, data=words(1 if empty else 0))
    return fault_records(r.data) if r else (None, [])


def immediate_reports(link):
    configure_log(link, 2)
    read_log(link, empty=True)
    for code in (0x0ABC0001, 0x0ABC0002, 0x0ABC0003):
        fault(link, code, 2)
    # Reports held back would come as one a second later, carrying the later faults together.
    reports = []
    deadline = time.monotonic() + 30
    while len(reports) < 3 and time.monotonic() < deadline:
        m = link.wait_for(lambda x: x.w[6] == 0x02020103 and x.w[8] == 6, timeout=deadline - time.monotonic())
        if m is None:
            break
        reports.append([rec[2] for rec in fault_records(m.data)[1]])
    check(reports == [[0x0ABC0001], [0x0ABC0001, 0x0ABC0002], [0x0ABC0001, 0x0ABC0002, 0x0ABC0003]],
          "three severity-triggered faults, three immediate reports: %s" % reports)
    configure_log(link, 0)


def status_config(link):
    r = link.request(BITEMAN, 0, 0, group=2)
    return [struct.unpack_from(">I", r.data, 4 * i)[0] for i in range(len(r.data) // 4)] if r else []


def queried(link, seconds):
    """Whether a runtime-BITE status query reaches the client within the time."""
    m = link.wait_for(lambda x: x.w[6] == 0 and x.w[8] == 0 and x.w[3] == BITEMAN, timeout=seconds)
    return m is not None


def runtime_bite_bad_start(link):
    good = words(1, 1, 0, PARENT, CLIENT, PARENT, CLIENT)
    for seconds, n, want in ((5, 0, 0x02020008), (3601, 1, 0x0202000E)):
        r = link.request(BITEMAN, 0x02020100, 2, data=good)
        check(r is not None and r.w[7] == 0, "runtime BITE started")
        check(queried(link, 30.0), "the client is polled")
        r = link.request(BITEMAN, 0x02020100, 2, data=words(seconds, n, 1, PARENT, 0x4321, PARENT, CLIENT))
        check(r is not None and r.w[7] == want, "start with t=%d, n=%d answered %s" % (seconds, n, r and hex(r.w[7])))
        cfg = status_config(link)
        check(len(cfg) == 48 and cfg[39] == 1 and cfg[41] == seconds and cfg[43] == 1 and cfg[45] == 0x4321,
              "active with the new settings after t=%d, n=%d: %s" % (seconds, n, cfg[39:46]))
        check(not queried(link, 2.5), "no entries left after t=%d, n=%d" % (seconds, n))
    r = link.request(BITEMAN, 0x02020101, 2)
    check(r is not None and r.w[7] == 0, "runtime BITE stopped")


def start_form_0(link):
    link.send([link.na, SOURCE, PARENT, CLIENT, 0, 0, 0, 0, 6, 1, END], words(PARENT, CLIENT, LAN, 16, 1))
    first = []
    while len(first) < 20:
        m = link.wait_for(lambda x: x.w[3] == 60 and x.w[6] == 0)
        if m is None:
            break
        first.append(m)
    check(len(first) == 20, "test messages arrive")
    check(all(m.data == words(0, 1, 2, 3) for m in first), "start form 0: the words of every message are 0, 1, 2, 3")
    check([m.w[9] for m in first] == list(range(20)) and all(m.w[10] == END for m in first), "message numbers")
    link.send([link.na, SOURCE, PARENT, CLIENT, 0, 0, 1, 0, 6, 2, END])
    n = len(first)
    # Between interval polls the source goes on, however slowly a loaded host lets it.
    while link.wait_for(lambda x: x.w[3] == 60, timeout=1.0 if n % 10000 == 0 else 30.0) is not None:
        n += 1
    check(n % 10000 == 0, "the source stops at an interval poll (%d messages)" % n)


def indexed_gets(link):
    for obj in (0x02830014, 0x02830044, 0x02830054, 0x028300F0):
        r = link.request(FRONT, obj, 0)
        check(r is not None and r.w[7] == 0x0283001C and r.data == b"",
              "get %08X without its index refused with no data: %s" % (obj, r))
        r = link.request(FRONT, obj, 0, data=words(0))
        check(r is not None and r.w[7] != 0x0283001C and len(r.data) >= 4, "get %08X with its index answers" % obj)


WORKLOAD_MOST = 3272   # entries one table reply (12 + 20 each) can carry


def workload_report(link, key, value):
    link.send([link.na, BITEMAN, PARENT, CLIENT, 0, 0, 0x02020108, 0, 6, key & 0xFFFF, END],
              words(value, value + 1, value + 2, value + 3, key))


def workload_table(link):
    """[(key, first word)] of the table reply, or None when none came."""
    r = link.request(BITEMAN, 0x02020107, 0, timeout=30.0)
    if r is None or len(r.data) < 12:
        return None
    (m,) = struct.unpack_from(">I", r.data, 8)
    if len(r.data) != 12 + 20 * m:
        return None
    return [(struct.unpack_from(">I", r.data, 12 + 20 * i + 16)[0], struct.unpack_from(">I", r.data, 12 + 20 * i)[0])
            for i in range(m)]


def workload_bound(link):
    """More distinct workload keys than a reply can carry: the table keeps the newest, in arrival
    order, and its query is always answered."""
    base, extra = 0x5000, 40
    sent = 0
    for key in range(base, base + WORKLOAD_MOST + extra):
        workload_report(link, key, key * 4)
        sent += 1
        if sent % 100 == 0:
            # the manager has taken what came before its answer
            check(link.request(BITEMAN, 0, 0) is not None, "the BITE manager answers after %d reports" % sent)
    want = [(k, k * 4) for k in range(base + extra, base + WORKLOAD_MOST + extra)]
    table = workload_table(link)
    check(table is not None, "the full workload table is answered")
    check(table == want, "the newest %d keys in arrival order: %s .. %s"
          % (WORKLOAD_MOST, table and table[:2], table and table[-2:]))
    # A known key takes the new words in its place; a new key pushes out the oldest.
    workload_report(link, base + extra + 5, 7)
    workload_report(link, 0x9999, 9)
    want[5] = (base + extra + 5, 7)
    want = want[1:] + [(0x9999, 9)]
    check(workload_table(link) == want, "update in place, then the oldest entry removed for a new key")


def abandoned_report_address(port):
    """The client that configured the report address leaves; faults afterwards do not report
    themselves in a loop, and the log keeps them."""
    link = connect(port)
    hs, _, ok = link.start(0x00010005)
    check(hs is not None and ok, "session opens")
    read_log(link, empty=True)
    configure_log(link, 1)
    link.close()
    time.sleep(0.5)
    # a peer that gets the handshake wrong and leaves: two faults of the LAN driver
    s = socket.create_connection(("127.0.0.1", port), timeout=3)
    s.sendall(frame([UNASSIGNED, IFACE, PARENT, IFACE, 0, 0, 0x02040000, 0x02040099, 3, 1, END]))
    time.sleep(0.5)
    s.close()
    time.sleep(5.0)
    link = connect(port)
    hs, _, ok = link.start(0x00010006)
    check(hs is not None and ok, "next session opens")
    lost, recs = read_log(link)
    faults = [(r[1], r[2]) for r in recs]
    failed = [r for r in recs if r[1] == COMMAN]
    check(lost == 0 and len(recs) < 12, "the log holds a few records, none lost: %d, %d lost" % (len(recs), lost))
    check((LAN, 0x02040000) in faults and (LAN, 0x02040011) in faults, "the real faults are kept: %s" % faults)
    check(0 < len(failed) <= 4, "each failed report logged once: %s" % [r[4] for r in failed])
    configure_log(link, 0)
    link.close()


def session(_proc, offset):
    port = PORT + offset
    link = connect(port)
    hs, _, ok = link.start(0x00010002)
    check(hs is not None and ok, "session opens")
    immediate_reports(link)
    runtime_bite_bad_start(link)
    start_form_0(link)
    indexed_gets(link)
    workload_bound(link)
    link.close()
    abandoned_report_address(port)


if __name__ == "__main__":
    sys.exit(run(__doc__, session))
