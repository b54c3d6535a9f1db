#!/usr/bin/env python3
"""End to end over the binary protocol on port 3579: the link driver's master (130) and links
(131-135) in their four socket modes, routed to this client; frames and their numbering,
flow-control acknowledgements, UDP joining, resynchronisation, refusals and the link list; two
links of the node that would be joined to each other are refused and pass nothing round, nor does
a link with a component of the node that answers it.

    korvo_links.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from korvo import CLIENT, ECHO, END, LOCAL, PARENT, PORT, check, connect, run  # noqa: E402
from soak import cpu_share  # noqa: E402

MASTER = 130
SYNC = 0xFB746572
LOOPBACK = 0x7F000001
ANY_FILTER = [0xFFFFFF00, 0xFFFFFFF1, 0xFFFFFF, 0xFFFFFF, 0xFFFF, 0, 0, 0, 0, 0, 0]


def words(*ws):
    return struct.pack(">%dI" % len(ws), *ws)


def route(mode=0, c1=0, c2=0):
    return [PARENT, CLIENT, 0x4711, 0x22, 6, mode, c1, c2, 0, 0, 0xFFFFFFFF]


def open_record(role, addr, port, transport, rt, budget=0, flt=ANY_FILTER):
    return words(0, role, addr, port, transport, *rt, budget, *flt)


def frame_bytes(length, seed=0):
    return words(SYNC, length // 4) + bytes((seed + i) & 0xFF for i in range(length - 8))


class Session:
    def __init__(self, link):
        self.link = link
        self.kept = []

    def master(self, obj, svc, group, data=b"", timeout=30.0):
        return self.link.request(MASTER, obj, svc, group, data, timeout=timeout)

    def open(self, rec):
        r = self.master(0x02100000, 3, 0x02100000, rec)
        if r is None:
            return None, None
        return (r.word(0) if r.w[7] == 0 and len(r.data) == 4 else None), r.w[7]

    def close(self, cpt):
        r = self.master(0x02100001, 3, 0x02100000, words(cpt))
        return None if r is None else r.w[7]

    def to_link(self, cpt, data, obj=0x1234, w10=END, svc=6, w9=0, group=0):
        self.link.send([self.link.na, cpt, PARENT, CLIENT, 0, 0, obj, group, svc, w9, w10], data)

    def wait(self, pred, timeout=30.0):
        for i, m in enumerate(self.kept):
            if pred(m):
                return self.kept.pop(i)
        return self.link.wait_for(pred, timeout=timeout, others=self.kept)

    def frames(self, n, timeout=30.0):
        out = []
        for _ in range(n):
            m = self.wait(lambda x: x.w[6] == 0x4711, timeout)
            if m is None:
                break
            out.append(m)
        return out


def host_listen():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(2)
    s.settimeout(30)
    return s, s.getsockname()[1]


def host_udp():
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 0))
    u.settimeout(30)
    return u, u.getsockname()[1]


def recv_exactly(s, n, timeout=30.0):
    s.settimeout(timeout)
    buf = b""
    try:
        while len(buf) < n:
            chunk = s.recv(n - len(buf))
            if not chunk:
                break
            buf += chunk
    except OSError:
        pass
    return buf


def server_tcp(ses, offset):
    cpt, err = ses.open(open_record(0, 0, 7301, 1, route()))
    check(cpt == 131, "server TCP link opens as 131 (%s, %s)" % (cpt, err))
    c = socket.create_connection(("127.0.0.1", 7301 + offset), timeout=30)
    est = ses.wait(lambda m: m.w[6] == 0x02100002 and m.w[8] == 6)
    check(est is not None and est.w[3] == 131 and est.data == words(0, 0, 7301, 1), "connection established")
    expect = b""
    for n in range(6):
        part = b"packet %d;" % n
        expect += part
        ses.to_link(131, part, obj=0x02170000, w10=n, w9=9, group=0x33)
    check(recv_exactly(c, len(expect)) == expect, "messages leave the server link as their data")
    acks = []
    want = [(9, 0x33, 9, words(4))] * 3
    while True:
        # The acknowledgements that are due, however slowly they come; then none more.
        m = ses.wait(lambda x: x.w[6] == 0x02170001, timeout=30.0 if len(acks) < len(want) else 0.5)
        if m is None:
            break
        acks.append((m.w[8], m.w[7], m.w[9], m.data))
    check(acks == want, "packets 0..5 acknowledged after 0, 1 and 5: %s" % acks)
    ses.to_link(131, b"fin", obj=0x02170000, w10=END, svc=5, w9=9)
    check(recv_exactly(c, 3) == b"fin", "closing packet sent")
    m = ses.wait(lambda x: x.w[6] == 0x02170001)
    check(m is not None and m.w[8] == 12 and m.data == b"", "closing packet acknowledged")
    check(ses.close(131) == 0, "server link closes")
    c.close()


def client_tcp_numbering(ses):
    cases = [(0, 0, [(5, 8)] * 3), (1, 0, [(0, 7), (1, 7), (2, 7)]), (2, 48, [(5, 0), (5, END)]),
             (3, 48, [(5, 0), (5, 0x80000001)])]
    for mode, budget, want in cases:
        ls, hp = host_listen()
        cpt, err = ses.open(open_record(1, LOOPBACK, hp, 1, route(mode, 5, 7), budget))
        check(cpt is not None, "client TCP link mode %d opens (%s)" % (mode, err))
        if cpt is None:
            continue
        c, _ = ls.accept()
        for i in range(3):
            c.sendall(frame_bytes(24, i))
        got = ses.frames(len(want))
        check([(m.w[9], m.w[10]) for m in got] == want, "mode %d numbering %s" % (mode, [(m.w[9], m.w[10]) for m in got]))
        check(all(m.data == frame_bytes(24, i) and m.w[7] == 0x22 and m.w[3] == cpt for i, m in enumerate(got)),
              "mode %d frames arrive whole with the route's words" % mode)
        if budget:
            check(not ses.frames(1, timeout=0.3), "mode %d: nothing past the budget" % mode)
        check(ses.close(cpt) == 0, "client link mode %d closes" % mode)
        c.close()
        ls.close()


def resync(ses):
    ls, hp = host_listen()
    cpt, _ = ses.open(open_record(1, LOOPBACK, hp, 1, route()))
    c, _ = ls.accept()
    f1, f2 = frame_bytes(32, 1), frame_bytes(28, 2)
    stream = words(SYNC, 5) + f1 + bytes(range(8)) + bytes([0xFB, 0xFB, 0x74, 0x65, 0x72, 0, 0, 0, 6]) + f2
    c.sendall(stream)
    got = ses.frames(2)
    check([m.data for m in got] == [f1, f2], "resynchronisation after length word 5 and FB FB 74 65 72")
    check(not ses.frames(1, timeout=0.3), "the missed head delivers nothing")
    ses.close(cpt)
    c.close()
    ls.close()


def udp(ses, offset):
    cpt, _ = ses.open(open_record(0, 0, 7302, 2, route()))
    check(cpt is not None, "server UDP link opens")
    u, _ = host_udp()
    u.sendto(frame_bytes(40, 1), ("127.0.0.1", 7302 + offset))
    got = ses.frames(1)
    check(len(got) == 1 and got[0].data == frame_bytes(40, 1) and got[0].w[10] == 0, "datagram arrives as a message")
    u.sendto(frame_bytes(40, 2) + b"XXXX", ("127.0.0.1", 7302 + offset))
    time.sleep(0.1)
    u.sendto(frame_bytes(24, 3), ("127.0.0.1", 7302 + offset))
    check(not ses.frames(1, timeout=0.5), "after a mismatched datagram nothing more is read")
    check(ses.close(cpt) == 0, "server UDP link closes")
    u.close()
    # client UDP: parts joined into one datagram of exactly their length
    u, hp = host_udp()
    cpt, _ = ses.open(open_record(1, LOOPBACK, hp, 2, route()))
    check(cpt is not None, "client UDP link opens")
    for i, part in enumerate([b"abcde", b"fghijkl"]):
        ses.to_link(cpt, part, w10=i)
    ses.to_link(cpt, b"mno", w10=END)
    try:
        d = u.recv(70000)
    except OSError:
        d = b""
    check(d == b"abcdefghijklmno", "UDP parts joined exactly: %r" % d[:40])
    check(ses.close(cpt) == 0, "client UDP link closes")
    u.close()


def master_commands(ses):
    r = ses.master(0, 0, 0x02100003)
    check(r is not None and r.data == words(1, 5000000, 5000000, 0, 5, 131, 132, 133, 134, 135), "link list, all free")
    _, err = ses.open(open_record(1, 0x0A010203, 7303, 1, route()))
    check(err == 0x02100000, "client link to a foreign address refused (%s)" % err)
    _, err = ses.open(open_record(0, 0, 7303, 1, route())[:100])
    check(err == 0x02100000, "short open record refused")
    opened = []
    for i in range(5):
        cpt, _ = ses.open(open_record(0, 0, 7310 + i, 2, route()))
        opened.append(cpt)
    check(opened == [131, 132, 133, 134, 135], "five links open")
    _, err = ses.open(open_record(0, 0, 7320, 2, route()))
    check(err == 0x02100106, "sixth open refused with 0x02100106 (%s)" % err)
    r = ses.master(0, 0, 0x02100003)
    check(r is not None and r.data == words(1, 5000000, 5000000, 5, 0, 131, 132, 133, 134, 135), "link list, all open")
    r = ses.link.request(132, 0, 0, 0x02100005)
    check(r is not None and r.w[7] == 0x02100407, "link status 0x02100407")
    check(ses.close(0x999) == 0x02100100, "close of a link that is not open")
    for cpt in opened:
        check(ses.close(cpt) == 0, "link %d closes" % cpt)
    # transmit filter refusals: object, then datagroup
    u, hp = host_udp()
    flt = [0xFFFFFF00, 0xFFFFFFF1, 0x1234, 7, 0xFFFF, 0, 0, 0, 0, 0, 0]
    cpt, _ = ses.open(open_record(1, LOOPBACK, hp, 2, route(), 0, flt))
    ses.to_link(cpt, b"no", obj=0x9999, group=7)
    ses.to_link(cpt, b"no", obj=0x1234, group=8)
    ses.to_link(cpt, b"yes", obj=0x1234, group=7)
    try:
        d = u.recv(100)
    except OSError:
        d = b""
    check(d == b"yes", "the filter passes only its messages (%r)" % d)
    check(ses.close(cpt) == 0, "filtered link closes")
    u.close()
    # a TCP server that never had a client
    cpt, _ = ses.open(open_record(0, 0, 7304, 1, route()))
    check(ses.close(cpt) == 0x02100408, "closing a server that never had a client")


def own_links(ses, proc, offset):
    """A client link to where a server link of the node listens (TCP or UDP), or a UDP server
    bound where a UDP client link of the node sends, would pass every frame round between them
    for ever: the second open answers an error and nothing goes round. A route to a component
    that answers the link (the echo, the master) passes no answers to and fro."""
    idle = cpu_share(proc.pid)
    # link A's receive route leads to link B's component (132), B's to A's (131)
    to_b, to_a = [LOCAL, 132] + route()[2:], [LOCAL, 131] + route()[2:]
    rows = (("a TCP client to the node's TCP server", 7311, 1, True, 0x0210041E),
            ("a UDP client to the node's UDP server", 7312, 2, True, 0x0210041E),
            ("a UDP server where the node's UDP client sends", 7313, 2, False, 0x0210041D))
    for what, port, transport, server_first, code in rows:
        server = open_record(0, 0, port, transport, to_b)
        client = open_record(1, LOOPBACK, port + offset, transport, to_a)
        first, err = ses.open(server if server_first else client)
        check(first == 131, "%s: the first link opens (%s)" % (what, err))
        second, err = ses.open(client if server_first else server)
        check(second is None and err == code, "%s: refused with %08X (%s, %s)" % (what, code, second, err))
        # one frame as data to the first link
        ses.to_link(131, words(SYNC, 8) + bytes(24))
        time.sleep(1.0)
        share = cpu_share(proc.pid)
        check(share < idle + 0.25, "%s: kz720 stays idle (%.2f cores, idle %.2f)" % (what, share, idle))
        r = ses.master(0, 0, 0x02100003)
        check(r is not None and r.data[12:16] == words(1), "%s: only the first link is open" % what)
        check(ses.close(131) in (0, 0x02100408), "%s: the first link closes" % what)
        if second is not None:
            ses.close(second)
    # a route that leads to a component of this node that answers the link: one answer each way
    for what, dst, obj in (("a route to the echo", ECHO, 1), ("a route to the link master", MASTER, 0)):
        ls, hp = host_listen()
        cpt, err = ses.open(open_record(1, LOOPBACK, hp, 1, [LOCAL, dst, obj] + route()[3:]))
        check(cpt is not None, "%s: the link opens (%s)" % (what, err))
        if cpt is None:
            ls.close()
            continue
        c, _ = ls.accept()
        c.sendall(words(SYNC, 8) + bytes(24))
        time.sleep(1.0)
        share = cpu_share(proc.pid)
        check(share < idle + 0.25, "%s: kz720 idle after a frame (%.2f cores, idle %.2f)" % (what, share, idle))
        check(ses.close(cpt) == 0, "%s: the link closes" % what)
        c.close()
        ls.close()
    # another loopback address at the server's port is no socket of this node
    cpt, _ = ses.open(open_record(0, 0, 7312, 2, to_b))
    other, err = ses.open(open_record(1, LOOPBACK + 1, 7312 + offset, 2, to_a))
    check(other is not None, "a UDP client to 127.0.0.2 at the node's UDP server port opens (%s)" % err)
    for c in (other, cpt):
        if c is not None:
            check(ses.close(c) == 0, "link %d closes" % c)


def session(proc, offset):
    link = connect(PORT + offset)
    hs, _, ok = link.start(0x00010002)
    check(hs is not None and ok, "session opens")
    ses = Session(link)
    own_links(ses, proc, offset)
    server_tcp(ses, offset)
    client_tcp_numbering(ses)
    resync(ses)
    udp(ses, offset)
    master_commands(ses)
    # a stop of the master holds for this session; the next session finds it serving again
    cpt, _ = ses.open(open_record(0, 0, 7305, 2, route()))
    r = ses.master(1, 5, 0)
    check(r is not None and r.w[8] == 12 and r.w[7] == 0, "master stop confirmed")
    check(ses.master(0, 0, 0x02100003, timeout=1.0) is None, "a stopped master answers nothing in this session")
    link.close()
    link = connect(PORT + offset)
    hs, _, ok = link.start(0x00010003)
    check(hs is not None and ok, "next session opens")
    ses = Session(link)
    r = ses.master(0, 0, 0x02100003)
    check(r is not None and r.data == words(1, 5000000, 5000000, 0, 5, 131, 132, 133, 134, 135),
          "master serves again, its links closed by the stop")
    link.close()


if __name__ == "__main__":
    sys.exit(run(__doc__, session, ports=[7301, 7302, 7303, 7304, 7305, 7320] + list(range(7310, 7315))))
