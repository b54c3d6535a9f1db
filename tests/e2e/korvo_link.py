#!/usr/bin/env python3
"""End to end over the binary protocol on port 3579: the link handshake and the opening of the
node against golden frames, the echo task, the managers' and the driver's commands, and the
session rules (one client at a time, clean state after every close, bad length words).

    korvo_link.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from korvo import (BITEMAN, CLIENT, COMMAN, DEBUGMAN, ECHO, END, IFACE, LAN, LOCAL, PARENT, PORT,  # noqa: E402
                   UNASSIGNED, check, connect, fault_records, frame, run, unpack_string)


def hexwords(*words):
    return b"".join(struct.pack(">I", w) for w in words)


def golden_session(port, na):
    link = connect(port)
    hs = link.handshake(inv=0x1234)
    check(hs is not None and link.raw[-1] == hexwords(44, PARENT, IFACE, UNASSIGNED, IFACE, 0, 0, 0x02040000, 0, 10,
                                                      0x1234, END), "handshake reply frame")
    seen = link.open_node(na, inv=0x55)
    by = {(m.w[6], m.w[8]): m for m in seen}
    q = by.get((0x02020000, 0))
    check(q is not None and q.w == [PARENT, COMMAN, UNASSIGNED, COMMAN, 0, 0, 0x02020000, 0, 0, q.w[9], END]
          and q.data == b"", "address query frame")
    ri = by.get((0x02020001, 6))
    check(ri is not None and ri.w[:9] == [PARENT, COMMAN, UNASSIGNED, COMMAN, 0, 0, 0x02020001, 0, 6]
          and ri.w[10] == END and ri.data == struct.pack(">I", na), "route indication frame")
    rp = by.get((0x02020004, 10))
    check(rp is not None and rp.w == [PARENT, COMMAN, UNASSIGNED, COMMAN, 0, 0, 0x02020004, 0, 10, 0x55, END]
          and rp.data == b"", "open reply frame")
    check(link.wait_open(), "node opens (echo answers)")
    return link


def routing_table(link):
    r = link.request(COMMAN, 0x02020007, 0)
    if r is None:
        return None
    n = r.word(0)
    return [struct.unpack_from(">4I", r.data, 4 + 16 * i) for i in range(n)]


def read_log(link, empty=False):
    r = link.request(BITEMAN, 0x02020103, 0, data=struct.pack(">I", 1 if empty else 0))
    return fault_records(r.data) if r else (None, [])


def log_once(link, done, seconds=30):
    """The log once done(lost, records) holds (faults of other components come in their own
    time), or as it is after the seconds; emptied after the reading."""
    deadline = time.monotonic() + seconds
    while not done(*read_log(link)) and time.monotonic() < deadline:
        time.sleep(0.05)
    return read_log(link, empty=True)


def echo_tests(link, na):
    payload = bytes(range(256)) * 4
    link.send([na, ECHO, PARENT, CLIENT, 0, 0, 0x0ABC, 0, 6, 77, END], payload)
    m = link.wait_for(lambda x: x.w[9] == 77)
    check(m is not None and link.raw[-1] == frame([PARENT, CLIENT, na, ECHO, 0, 0, 0x0ABC, 0, 6, 77, END], payload),
          "echo with addresses swapped")
    link.send([na, ECHO, PARENT, CLIENT, 0, 0, 0, 0, 6, 78, END])
    m = link.wait_for(lambda x: x.w[9] == 78)
    check(m is not None and len(link.raw[-1]) == 48, "data-less echo is a 48-byte frame")
    big = bytes((i * 7) & 0xFF for i in range(65460))
    link.send([na, ECHO, PARENT, CLIENT, 0, 0, 0, 0, 6, 79, END], big)
    m = link.wait_for(lambda x: x.w[9] == 79, timeout=5)
    check(m is not None and m.data == big, "echo of 65460 data bytes")
    # the length word in two segments
    f = frame([na, ECHO, PARENT, CLIENT, 0, 0, 0, 0, 6, 80, END], b"abcd")
    link.s.sendall(f[:2])
    time.sleep(0.2)
    link.s.sendall(f[2:])
    m = link.wait_for(lambda x: x.w[9] == 80)
    check(m is not None and m.data == b"abcd", "length word split across segments")
    # A request whose sender the echo cannot reach (a local component that does not exist): the
    # failed send is logged and the echo goes on, or one such request would end it for everyone.
    link.send([na, ECHO, LOCAL, 0x777, 0, 0, 0, 0, 6, 81, END], b"lost")
    link.send([na, ECHO, PARENT, CLIENT, 0, 0, 0, 0, 6, 82, END], b"next")
    m = link.wait_for(lambda x: x.w[9] == 82, timeout=5)
    check(m is not None and m.data == b"next", "the echo answers after a send it could not make")


def status_tests(link, na):
    for cpt, ident, cfg in ((COMMAN, "VLT#BAS DECOMMAN#20020725", None), (BITEMAN, "VLT#BAS DEBITEMAN#20021211", 192),
                            (DEBUGMAN, "VLT#BAS DEBUGMAN#200200515", 156)):
        r0 = link.request(cpt, 0, 0, group=0)
        check(r0 is not None and len(r0.data) == 4 and r0.w[7] == 0, "status dg 0 of %08X" % cpt)
        r1 = link.request(cpt, 0, 0, group=1)
        check(r1 is not None and len(r1.data) == 96 and r1.word(3) == 0x01300200
              and unpack_string(r1.data[16:]) == ident, "status dg 1 of %08X" % cpt)
        r2 = link.request(cpt, 0, 0, group=2, timeout=0.5)
        if cfg is None:
            check(r2 is None, "comman has no datagroup 2")
        else:
            check(r2 is not None and len(r2.data) == cfg, "status dg 2 of %08X" % cpt)
    d0 = link.request(LAN, 0, 0, group=0)
    check(d0 is not None and len(d0.data) == 4 and d0.w[3] == LAN and d0.w[2] == na, "driver status dg 0")
    d1 = link.request(LAN, 0, 0, group=1)
    check(d1 is not None and unpack_string(d1.data[16:]) == "CDR#VLT#20010628", "driver status dg 1")
    di = link.request(LAN, 0, 0, group=0x02040001)
    check(di is not None and di.word(3) == 0x1001 and di.data[16:36] == b"CST#VLT#20010322\0\0\0\0"
          and di.data[36:] == bytes(60), "driver identification, unwritten bytes zero")
    ds = link.request(LAN, 0, 0, group=0x02040002)
    check(ds is not None and len(ds.data) == 36 and ds.word(0) == LAN and ds.word(1) == na
          and ds.word(2) == 0x02040003, "driver statistics")
    bad = link.request(LAN, 0, 0, group=7)
    check(bad is not None and bad.w[7] == 0x02040002, "driver wrong datagroup")
    short = link.request(LAN, 0x02040001, 3, group=0x02040000)
    check(short is not None and short.w[7] == 0x02040002, "driver set-address without data refused")
    table = routing_table(link)
    check(table == [(PARENT, LAN, 0, 2)], "routing table holds one default route: %s" % table)


def bite_tests(link):
    link.request(BITEMAN, 0x02020105, 2)   # empty the log
    link.send([link.na, BITEMAN, PARENT, CLIENT, 0, 0, 0x0202FFFF, 0, 0, 1, END])         # unknown command
    link.send([link.na, BITEMAN, PARENT, CLIENT, 0, 0, 0x02020103, 0, 2, 2, END])         # wrong service
    link.send([link.na, COMMAN, PARENT, CLIENT, 0, 0, 0, 5, 0, 3, END])                   # wrong datagroup
    r = link.request(BITEMAN, 0x02020106, 2, data=b"\0\0\0\1")                            # short data
    check(r is not None and r.w[7] == 0x02020008, "short configuration refused with 0x02020008")
    wanted = ((BITEMAN, 0x02020000), (BITEMAN, 0x0202000A), (COMMAN, 0x0202000B), (BITEMAN, 0x02020008))
    lost, recs = log_once(link, lambda _lost, got: all(w in [(c[1], c[2]) for c in got] for w in wanted))
    codes = [(c[1], c[2]) for c in recs]
    for want in wanted:
        check(want in codes, "fault %08X of %08X in the BITE log within 30 s: %s" % (want[1], want[0], codes))
    check(all(rec[0] == 0xFFFFFF10 for rec in recs), "records carry the sender's address")
    check(any(rec[4].startswith("biteman.cpp") or rec[4].startswith("bs.cpp") for rec in recs), "fault texts")
    # 20 faults into an unconfigured log of 16: 4 lost
    for i in range(20):
        link.send([link.na, BITEMAN, PARENT, CLIENT, 0, 0, 0x0202FFFF, 0, 0, 100 + i, END])
    lost, recs = log_once(link, lambda lost, got: len(got) == 16 and lost is not None and lost >= 4)
    check(len(recs) == 16 and lost >= 4, "lost count: %s records, %s lost" % (len(recs), lost))
    # a severity trigger reports the log to the client
    cfg = struct.pack(">8I", PARENT, CLIENT, 1, 0, 0, 1, 0, 1) + bytes(104)
    r = link.request(BITEMAN, 0x02020106, 2, data=cfg)
    check(r is not None and r.w[7] == 0, "configure the log")
    link.send([link.na, BITEMAN, PARENT, CLIENT, 0, 0, 0x0202FFFF, 0, 0, 0x300, END])
    rep = link.wait_for(lambda m: m.w[6] == 0x02020103 and m.w[8] == 6)
    check(rep is not None and any(x[2] == 0x02020000 for x in fault_records(rep.data)[1]), "severity trigger report")
    cfg = struct.pack(">8I", 0xFFFFFF00, 0xFFFFFFF1, 0, 0, 0, 0, 0, 4) + bytes(104)
    r = link.request(BITEMAN, 0x02020106, 2, data=cfg)
    check(r is not None and r.w[7] == 0, "triggers off again")


def debug_tests(link):
    cfg = struct.pack(">6I", 0xFFFFFF00, 0xFFFFFFF1, 0, 0, 1, 0) + bytes(104) + struct.pack(">3I", 0xFFFFFFF1, 200, 100)
    r = link.request(DEBUGMAN, 0x02020303, 2, data=cfg)
    check(r is not None and r.w[7] == 0, "debug filter configured")
    link.request(DEBUGMAN, 0x02020302, 2)
    for code in (99, 150, 201):
        rec = struct.pack(">6I", 0, 5, 0, 0, code, 1) + bytes(80)
        link.send([link.na, DEBUGMAN, PARENT, CLIENT, 0, 0, 0x02020301, 0, 6, 0x400 + code, END], rec)
    time.sleep(0.2)
    r = link.request(DEBUGMAN, 0x02020300, 0)
    lost, recs = fault_records(r.data) if r else (None, [])
    check(lost == 2 and [x[2] for x in recs] == [150], "debug filter: %s lost, %s" % (lost, recs))


def stop_test(link):
    r = link.request(DEBUGMAN, 1, 5)
    check(r is not None and r.w[8] == 12 and r.data == b"", "stop answered with an empty reply")
    r = link.request(DEBUGMAN, 0, 0, timeout=0.5)
    check(r is None, "a stopped service answers nothing for the rest of the session")


def bad_lengths(port, offset_na):
    for i, lw in enumerate((0, 43, 65505, 0xFFFFFFC4, 0xFFFFFFFF)):
        link = connect(port)
        link.handshake()
        link.s.sendall(struct.pack(">I", lw) + bytes(44))
        try:
            closed = link.recv(timeout=30) is None and False
        except ConnectionError:
            closed = True
        except OSError:
            closed = True
        check(closed, "length word %08X closes the connection" % lw)
        link.close()
        nxt = connect(port)
        hs, seen, ok = nxt.start(offset_na + i)
        check(hs is not None and ok, "session after length word %08X: %s %s %s" % (lw, hs, seen, ok))
        nxt.close()


def session(_proc, offset):
    port = PORT + offset
    link = golden_session(port, 0x00010002)
    echo_tests(link, 0x00010002)
    status_tests(link, 0x00010002)
    bite_tests(link)
    debug_tests(link)
    stop_test(link)
    # a second client is not served while the first goes on
    try:
        second = socket.create_connection(("127.0.0.1", port), timeout=1)
        second.sendall(frame([UNASSIGNED, IFACE, PARENT, IFACE, 0, 0, 0x02040000, 0x02040000, 3, 9, END]))
        second.settimeout(0.5)
        try:
            got = second.recv(64)
        except OSError:
            got = b""
        check(got == b"", "second client not served")
        second.close()
    except OSError:
        pass
    check(link.request(COMMAN, 0, 0) is not None, "first client undisturbed")
    link.close()
    # after a clean close: a new address, one default route, every service running again
    link = golden_session(port, 0x00010003)
    check(routing_table(link) == [(PARENT, LAN, 0, 2)], "one default route after reconnect")
    r = link.request(DEBUGMAN, 0, 0)
    check(r is not None, "stopped service runs again in the next session")
    ds = link.request(LAN, 0, 0, group=0x02040002)
    check(ds is not None and ds.word(1) == 0x00010003, "driver took the new address")
    # close in the middle of a frame
    link.s.sendall(frame([0x00010003, ECHO, PARENT, CLIENT, 0, 0, 0, 0, 6, 1, END], bytes(100))[:30])
    link.close()
    link = golden_session(port, 0x00010004)
    check(routing_table(link) == [(PARENT, LAN, 0, 2)], "one default route after a close mid-frame")
    # a terminate of the driver is confirmed, ends the session, and the next one is served
    r = link.request(LAN, 1, 5)
    check(r is not None and r.w[8] == 12 and r.w[7] == 0, "terminate confirmed")
    try:
        closed = link.recv(timeout=30) is None and False
    except OSError:
        closed = True
    check(closed, "terminate ends the session")
    link.close()
    link = golden_session(port, 0x00010005)
    link.close()
    bad_lengths(port, 0x00010010)


if __name__ == "__main__":
    sys.exit(run(__doc__, session))
