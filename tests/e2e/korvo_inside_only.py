#!/usr/bin/env python3
"""End to end over the binary protocol: what only a component of the receiver sends, a client
sends in that component's name. Each row is a reply, confirmation, stop reply or notification
that the receiver's own components send to each other (a link's stop reply to the link master,
the same reply made by a link's own frames routed to the master, a link's notifications, a time
driver's answer, a time reference's answer, the test source's final message and the answers it
waits for, the front end's notifications, frames for the replay link source), sent by the client
with the component's word as its source. After each row nothing has changed that the row looks
at, the link driver still opens, carries and closes a link, the front end answers, and kz720
holds as many descriptors as before.

    korvo_inside_only.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from korvo import BITEMAN, CLIENT, COMMAN, END, LAN, LOCAL, PARENT, PORT, check, scpi_query, connect, \
    fault_records, run  # noqa: E402

MASTER = 130
TIMEMAN, TIMEDRV = 0x7FFFFF9D, 0x111
SOURCE, COUNTER = 60, 61
FRONT, REPLAY = 0x02830000, 0x02830010
SYNC = 0xFB746572
ANY_FILTER = [0xFFFFFF00, 0xFFFFFFF1, 0xFFFFFF, 0xFFFFFF, 0xFFFF, 0, 0, 0, 0, 0, 0]
TO_CLIENT = [PARENT, CLIENT, 0x4711, 0x22, 6, 0, 0, 0, 0, 0, 0xFFFFFFFF]
LINK_PORT = 7401   # a row's links; the check of a usable driver takes the ports after them
WAIT = 30.0        # generous for a sanitizer build on a loaded machine


def words(*ws):
    return struct.pack(">%dI" % len(ws), *[w & 0xFFFFFFFF for w in ws])


def udp_server_record(port, rt=TO_CLIENT):
    return words(0, 0, 0, port, 2, *rt, 0, *ANY_FILTER)


class Client:
    def __init__(self, offset, proc):
        self.offset = offset
        self.pid = proc.pid
        self.link = connect(PORT + offset)
        self.link.start(0x42)
        self.kept = []
        self.inv = 0x5000

    def send_as(self, cpt, src_cpt, obj, group, svc, data=b"", inv=0, w10=END):
        self.link.send([self.link.na, cpt, PARENT, src_cpt, 0, 0, obj, group, svc, inv, w10], data)

    def request(self, cpt, obj, svc, group=0, data=b""):
        self.inv += 1
        inv = self.inv
        self.link.send([self.link.na, cpt, PARENT, CLIENT, 0, 0, obj, group, svc, inv, END], data)
        return self.wait(lambda m: m.w[9] == inv and m.w[3] == cpt and m.w[8] in (7, 9, 10, 12))

    def wait(self, pred, timeout=WAIT):
        for i, m in enumerate(self.kept):
            if pred(m):
                return self.kept.pop(i)
        return self.link.wait_for(pred, timeout=timeout, others=self.kept)

    def drain(self, seconds=0.3):
        while self.link.wait_for(lambda m: False, timeout=seconds, others=self.kept):
            pass

    def open(self, rec):
        r = self.request(MASTER, 0x02100000, 3, 0x02100000, rec)
        if r is None:
            return None, None
        return (r.word(0) if r.w[7] == 0 and len(r.data) == 4 else None), r.w[7]

    def close(self, cpt):
        r = self.request(MASTER, 0x02100001, 3, 0x02100000, words(cpt))
        return None if r is None else r.w[7]

    def links(self):
        r = self.request(MASTER, 0, 0, 0x02100003)
        if r is None:
            return None
        n = r.word(3)
        return sorted(r.word(5 + i) for i in range(n))

    def frames(self, n):
        """The link frames (object 0x4711) as (link, payload): n of them, each waited for, and any
        that follow within a moment."""
        out = []
        while True:
            m = self.wait(lambda x: x.w[6] == 0x4711, timeout=WAIT if len(out) < n else 0.3)
            if m is None:
                return out
            out.append((m.w[3], m.data[8:]))

    def time_status(self):
        r = self.request(TIMEMAN, 0x02020202, 0)
        return None if r is None else struct.unpack(">4I", r.data[:16])

    def faults(self):
        r = self.request(BITEMAN, 0x02020103, 0, data=words(1))
        return [] if r is None else fault_records(r.data)[1]

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))


def datagram(offset, port, payload):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.sendto(words(SYNC, 2 + len(payload) // 4) + payload, ("127.0.0.1", port + offset))
    u.close()


def scpi(offset, command):
    return scpi_query(offset, command, WAIT)


# ---- the rows: each sends what only the receiver's components send, and says what it saw -------

def stop_reply(c):
    """A link's stop reply to the master (object 1, service 12), in the link's name."""
    cpt, err = c.open(udp_server_record(LINK_PORT))
    if not check(cpt is not None, "a UDP server link opens (%s)" % err):
        return
    for inv in (0, 9, cpt - MASTER - 1):
        c.send_as(MASTER, cpt, 1, 0, 12, inv=inv)
    c.drain()
    check(c.links() == [cpt], "the link is still open after the forged stop replies: %s" % c.links())
    datagram(c.offset, LINK_PORT, b"still-running-00")
    check(c.frames(1) == [(cpt, b"still-running-00")], "the link still carries its datagrams")
    check(c.close(cpt) == 0, "the link closes with error word 0")
    check(c.links() == [], "no link open")


def stop_reply_routed(c):
    """The same reply made by a link's own frames: its route leads to the master."""
    rt = [LOCAL, MASTER, 1, 0, 12, 0, 0, 0, 0, 0, 0xFFFFFFFF]
    cpt, err = c.open(udp_server_record(LINK_PORT, rt))
    if not check(cpt is not None, "a UDP server link routed to the master opens (%s)" % err):
        return
    for i in range(5):
        datagram(c.offset, LINK_PORT, b"stop-reply-%05d" % i)
    time.sleep(0.5)
    check(c.links() == [cpt], "the link whose frames look like its stop reply is still open: %s" % c.links())
    check(c.close(cpt) == 0, "it closes with error word 0")
    check(c.links() == [], "no link open")


def link_notifications(c):
    """A link's notifications (connected, link event) sent to the master in the link's name."""
    for cpt in (131, 135):
        c.send_as(MASTER, cpt, 0x02100002, 0, 6, words(0, 0, LINK_PORT, 2))
        c.send_as(MASTER, cpt, 0x02100005, 0x0210040F, 6)
    c.drain()
    check(c.links() == [], "no link open after the link notifications: %s" % c.links())


def driver_answers(c):
    """The node's time driver's answers to arms, to the time manager."""
    before = c.time_status()
    for inv in range(64):
        c.send_as(TIMEMAN, TIMEDRV, 0x02020200, 0, 9, inv=inv)
    c.drain()
    after = c.time_status()
    check(before is not None and after is not None and before[2:] == after[2:],
          "the time status stays %s after forged driver answers: %s" % (before, after))


def reference_answers(c):
    """A time reference of this node that does not answer (the time driver), and a client's answers
    in its name: the time is not taken from them."""
    before = c.time_status()
    r = c.request(TIMEMAN, 0x02020204, 2, data=words(1, 0, LOCAL, TIMEDRV))
    check(r is not None and r.w[7] == 0, "polling of this node's time driver set")
    when = 1900000000 * 1000000
    stamp = words(when & 0xFFFFFFFF, when >> 32, 1, 1)
    end = time.monotonic() + 1.5   # the poll is sent about 10 ms after the setting, waits 500 ms
    while time.monotonic() < end:
        for inv in range(256):
            c.send_as(TIMEMAN, TIMEDRV, 0x02020202, 0, 7, stamp, inv=inv)
        c.drain(0.05)
    r = c.request(TIMEMAN, 0x02020204, 2, data=words(0, 0, 0xFFFFFF00, TIMEMAN))
    check(r is not None and r.w[7] == 0, "polling off again")
    after = c.time_status()
    check(before is not None and after is not None and after[2] == before[2],
          "the time-set flag stays %s after forged reference answers: %s" % (before, after))


def source_answers(c):
    """The answers the test source waits for (routing table, interface status), in the names of
    the communication manager and the LAN driver, and the source's own final message to the
    counter."""
    c.faults()   # the log emptied: it holds 16 faults, and later ones are lost
    table = words(1, PARENT, LAN, 0, 2)
    c.send_as(SOURCE, COMMAN, 0x02020007, 0, 7, table, inv=1)
    c.send_as(SOURCE, LAN, 0, 0, 7, words(0, 0x42, 1, 0), inv=1)
    c.drain()
    log = [f for f in c.faults() if f[1] == SOURCE]
    check(len(log) == 2 and all(f[2] == 0x02FF0000 and f[3] == 1 for f in log),
          "the forged answers are refused as invalid messages (0x02FF0000, severity 1), not taken: %s" % log)
    # A run of the node's source to the counter, reported to the client.
    c.send_as(COUNTER, CLIENT, 0x02FF8000, 0, 6, words(PARENT, CLIENT))
    c.send_as(SOURCE, CLIENT, 2, 0, 6, words(LOCAL, COUNTER, 16, 1, 1, 100, 1000))
    first = c.wait(lambda m: m.w[6] == 0x02FF8000 and m.w[3] == COUNTER)
    if not check(first is not None and not first.w[10] & 0x80000000, "the counter reports the run: %s" % first):
        return
    for seq in (0, 1, 100, 0x7FFFFFFF):
        c.send_as(COUNTER, SOURCE, 0x02FF0004, 0, 6, inv=0, w10=seq | 0x80000000)
    ended = c.wait(lambda m: m.w[6] == 0x02FF8000 and m.w[10] & 0x80000000, timeout=1.0)
    check(ended is None, "a final message in the source's name ends no run: %s" % ended)
    c.send_as(SOURCE, CLIENT, 1, 0, 6)
    ended = c.wait(lambda m: m.w[6] == 0x02FF8000 and m.w[10] & 0x80000000)
    check(ended is not None, "the source's own stop ends the run with its final report")
    c.send_as(COUNTER, CLIENT, 0x02FF8000, 0, 6, words(0xFFFFFF00, 0xFFFFFFF1))
    c.drain()


def front_notifications(c):
    """The front end's own notifications, sent to the front end in its name."""
    before = scpi(c.offset, "FREQ?")
    for obj, data in ((0x0283007A, words(0, 1)), (0x02830074, words(1)), (0x02830075, words(1)),
                      (0x02830076, words(1)), (0x02830077, words(1)), (0x028300E6, words(1)),
                      (0x028300F9, words(1)), (0x028300F2, words(1)), (0x02830057, words(1)),
                      (0x02830000, words(433920000))):
        c.send_as(FRONT, FRONT, obj, 0, 6, data, inv=obj & 0xFFFF)
    answered = c.link.wait_for(lambda m: m.w[3] == FRONT, timeout=1.0, others=c.kept)
    check(answered is None, "no answer to a notification: %s" % answered)
    check(scpi(c.offset, "FREQ?") == before, "the frequency stays %s" % before)


def replay_frames(c):
    """Frames for the replay link source, sent to it in a link's name."""
    for i in range(20):
        c.send_as(REPLAY, 131, 0x4711, 0x22, 6, words(SYNC, 1000) + bytes(3992), inv=i)
    c.drain()


ROWS = [stop_reply, stop_reply_routed, link_notifications, driver_answers, reference_answers,
        source_answers, front_notifications, replay_frames]


def usable(c, port):
    """The link driver opens, carries and closes a link; the front end answers."""
    cpt, err = c.open(udp_server_record(port))
    if not check(cpt is not None, "a link opens at port %d (%s)" % (port, err)):
        return
    datagram(c.offset, port, b"usable-%09d" % port)
    got = c.frames(1)
    check(got == [(cpt, b"usable-%09d" % port)], "it carries a datagram: %s" % got)
    check(c.close(cpt) == 0, "it closes again")
    check(c.links() == [], "no link open")
    r = c.request(FRONT, 0x020F0001, 0)
    check(r is not None, "the front end answers")


def body(proc, offset):
    c = Client(offset, proc)
    c.drain()
    usable(c, LINK_PORT + 20)
    base = c.descriptors()
    for i, row in enumerate(ROWS):
        print("row:", row.__doc__.splitlines()[0], flush=True)
        row(c)
        usable(c, LINK_PORT + 21 + i)
        # A closed socket leaves the table a moment after the close's reply.
        end = time.monotonic() + 5.0
        while c.descriptors() != base and time.monotonic() < end:
            time.sleep(0.1)
        check(c.descriptors() == base, "%s: descriptors %d, %d before" % (row.__name__, c.descriptors(), base))
    # Every link the rows opened is free: five open at once and close again.
    got = [c.open(udp_server_record(LINK_PORT + 40 + i)) for i in range(5)]
    check([g[0] for g in got] == [131, 132, 133, 134, 135], "five links open: %s" % got)
    for cpt, _ in got:
        if cpt:
            check(c.close(cpt) == 0, "link %d closes" % cpt)
    c.link.close()


if __name__ == "__main__":
    sys.exit(run(__doc__, body, ports=tuple(range(LINK_PORT, LINK_PORT + 45))))
