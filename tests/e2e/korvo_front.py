#!/usr/bin/env python3
"""End to end with the binary-protocol front end (component 0x02830000) over port 3579: presence,
identification, plain and composite objects and their refusals, common commands, notifications
and self tests, settings shared with an SCPI session, and requests with a service above 5 (no
component answers them as a reply, also where + 7 would wrap past 2^32), all in real time against
kz720.

    korvo_front.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from korvo import (BITEMAN, CLIENT, COMMAN, DEBUGMAN, LAN, PARENT, PORT, SCPI_PORT, Link, check, connect,  # noqa: E402
                   run, unpack_string)

FRONT = 0x02830000
NA = 0x00010002


def words(*ws):
    return b"".join(struct.pack(">I", w & 0xFFFFFFFF) for w in ws)


class Scpi:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.f = self.s.makefile("rb")

    def send(self, text):
        self.s.sendall(text.encode() + b"\n")

    def ask(self, text):
        self.send(text)
        return self.f.readline().decode().strip()

    def close(self):
        self.s.close()


def ask(link, obj, service, group=0, data=b""):
    return link.request(FRONT, obj, service, group, data)


def err(m):
    return None if m is None else m.w[7]


def dispatch_tests(link):
    for svc in range(6):
        r = ask(link, 1, svc)
        check(r is not None and r.w[7] == 0 and r.data == b"" and r.w[8] == svc + 7, "presence, service %d" % svc)
    r = ask(link, 0, 0, 0)
    check(r is not None and r.data == words(0), "identification datagroup 0")
    r = ask(link, 0, 0, 1)
    ok = r is not None and len(r.data) == 96 and r.word(0) == 0
    text = unpack_string(r.data[16:96]) if ok else ""
    check(ok and text.startswith("VLT#KZ720#") and len(text) == 18 and text[10:].isdigit(),
          "identification datagroup 1: %r" % (text,))
    check(ok and r.word(3) >> 16 != 0, "version word %08X" % (r.word(3) if ok else 0))
    # The reply comes from the front end, back to the client's component, same invocation.
    check(r is not None and r.w[1] == CLIENT and r.w[3] == FRONT and r.w[6] == 0, "reply header %s" % (r,))
    refusals = [(0x02830101, 0, 0, b"", 0x02834E3F), (0x02830002, 0, 0, b"", 0x02834E3F),
                (0x01000000, 0, 0, b"", 0x02834E3F), (0x02830006, 2, 0, words(5), 0x02834C3F),
                (0x0283000A, 1, 0, words(1), 0x02834C3F), (0x0283000A, 0, 5, b"", 0x02834D3F),
                (0x0283000A, 2, 0, words(3600000001), 0x02830323), (0x0283000A, 2, 0, words(19999999), 0x02830223),
                (0x0283000A, 2, 0, b"\x01", 0x0283001C), (0x02830075, 3, 0, b"", 0x02834C3F)]
    before = ask(link, 0x0283000A, 0, 0)
    for obj, svc, grp, data, want in refusals:
        r = ask(link, obj, svc, grp, data)
        check(err(r) == want, "refusal %08X/%d/%d: %s" % (obj, svc, grp, r and "%08X" % r.w[7]))
    after = ask(link, 0x0283000A, 0, 0)
    check(before is not None and after is not None and before.data == after.data, "refusals changed nothing")


def value_tests(link, scpi):
    r = ask(link, 0x0283000A, 2, 0, words(145000000))
    check(err(r) == 0 and r.data == b"", "frequency set")
    check(scpi.ask("FREQ?") == "145000000", "set over 3579, read over SCPI")
    scpi.send("FREQ 123.4 MHZ")
    scpi.ask("FREQ?")   # the session has taken the setting
    r = ask(link, 0x0283000A, 0, 0)
    check(r is not None and r.word(0) == 123400000, "set over SCPI, read over 3579")
    check(ask(link, 0x0283000A, 0, 1).word(0) == 20000000, "frequency minimum")
    check(ask(link, 0x0283000A, 0, 2).word(0) == 3600000000, "frequency maximum")
    step = ask(link, 0x0283000B, 0, 0).word(0)
    check(err(ask(link, 0x0283000A, 2, 3)) == 0, "frequency step up")
    check(ask(link, 0x0283000A, 0, 0).word(0) == 123400000 + step, "frequency stepped by %d" % step)
    # Receiver parameters with a bad bandwidth: nothing of the message applies.
    params = [0, 99000000, 2, 20000000, 0, 10, 0, 0, 0, 0, 0, 50, 0, 20]
    check(err(ask(link, 0x02830012, 2, 0, words(*params))) == 0x02830323, "receiver parameters refused")
    check(ask(link, 0x0283000A, 0, 0).word(0) == 123400000 + step, "refused parameters changed nothing")
    # Memory channel 10000 does not exist.
    r = ask(link, 0x02830014, 0, 0, words(10000))
    check(err(r) == 0x02830023 and len(r.data) == 48 and r.data[4:] == bytes(44), "memory channel 10000")
    # Suppression list with too little data.
    check(err(ask(link, 0x0283002F, 2, 0, words(3, 1, 2))) == 0x0283141C, "short suppression list")
    # Transition matrix.
    check(err(ask(link, 0x02830078, 2, 0, words(2, 1, 2, 2, 1))) == 0, "transition matrix set")
    r = ask(link, 0x02830078, 0, 0)
    check(r is not None and r.data == words(2, 1, 2, 2, 1), "transition matrix get")
    check(err(ask(link, 0x02830078, 2, 0, words(1, 0, 5))) == 0x02830023, "transition matrix bad state")
    # Level marker while the level is not on display, LAN configuration as simulated.
    r = ask(link, 0x02830099, 0, 0)
    check(r is not None and len(r.data) == 16, "LAN configuration")
    r = ask(link, 0x02830044, 0, 0, words(0))
    check(r is not None and err(r) == 0 and len(r.data) == 24, "module text 0")


def common_tests(link):
    r = link.request(FRONT, 0x020F0001, 0)
    check(r is not None and r.w[7] == 0 and len(r.data) == 168 and unpack_string(r.data[:80]) == "Veltrona"
          and unpack_string(r.data[80:160]) == "KZ720", "common identification")
    for obj, svc, grp, data, code in [(0x020F0000, 0, 0, b"", 0x020F0002), (0x020F000A, 0, 0, b"", 0x020F0002),
                                      (0x020F0001, 2, 0, b"", 0x020F0003), (0x020F0002, 0, 0, b"", 0x020F0001),
                                      (0x020F0004, 2, 0, words(100), 0x020F0006),
                                      (0x020F0006, 2, 0, words(1, 1, 3, 0, 1, 0), 0x020F0009),
                                      (0x020F0006, 2, 0, words(2, 0, 3), 0x020F0006)]:
        r = link.request(FRONT, obj, svc, grp, data)
        check(r is not None and r.w[7] == code, "common %08X/%d: %s" % (obj, svc, r and "%08X" % r.w[7]))
    r = link.request(FRONT, 0x020F0006, 2, 0, words(1, 0, 3, 0, 5, 0))
    check(r is not None and r.w[7] == 0, "crosspoint route")
    r = link.request(FRONT, 0x020F0007, 0, 0)
    check(r is not None and r.word(0) == 0 and r.word(1) >= 1, "crosspoint list")


def collect(link, seconds, done=lambda got: False):
    """The frames that come within the seconds, or until done(frames so far)."""
    got = []
    deadline = time.monotonic() + seconds
    while not done(got):
        m = link.recv(timeout=max(0.0, deadline - time.monotonic()))
        if m is None:
            return got
        got.append(m)
    return got


def notification_tests(link):
    # Notifications reach the client before the reply of the set that caused them.
    Link._inv = getattr(Link, "_inv", 0x100) + 1
    link.send([link.na, FRONT, PARENT, CLIENT, 0, 0, 0x028300CE, 0, 2, Link._inv, 0xFFFFFFFF], words(PARENT, CLIENT))
    want = {0x02830075, 0x02830076, 0x02830077, 0x02830074, 0x028300E6, 0x028300F9, 0x028300F2}
    # Everything comes with the reply or before it; a little more time shows nothing more comes.
    got = collect(link, 30, lambda got: any(m.w[9] == Link._inv and m.w[8] == 9 for m in got))
    got += collect(link, 0.5)
    replies = [m for m in got if m.w[9] == Link._inv and m.w[8] == 9]
    check(len(replies) == 1 and replies[0].w[7] == 0, "error-state address set")
    notes = [m for m in got if m.w[8] == 6 and m.w[3] == FRONT]
    check(sorted(m.w[6] for m in notes) == sorted(want) and all(m.w[1] == CLIENT and len(m.data) == 4 for m in notes),
          "alarm states sent to the new address: %s" % [hex(m.w[6]) for m in notes])
    check(err(ask(link, 0x028300CE, 2, 0, words(0xFFFFFF00, 0xFFFFFFF1))) == 0, "alarms switched off")
    Link._inv += 1
    link.send([link.na, FRONT, PARENT, CLIENT, 0, 0, 0x028300CE, 0, 2, Link._inv, 0xFFFFFFFF],
              words(0xFFFFFF00, CLIENT))
    check(all(m.w[8] != 6 for m in collect(link, 0.5)), "no alarms to the unset address")


def selftest_tests(link):
    Link._inv = getattr(Link, "_inv", 0x100) + 1
    inv = Link._inv
    link.send([link.na, FRONT, PARENT, CLIENT, 0, 0, 0x02830056, 0, 2, inv, 0xFFFFFFFF], words(1))
    first = link.wait_for(lambda m: m.w[9] == inv)
    check(first is not None and first.w[8] == 9 and first.w[7] == 0, "long test confirmed at once: %s" % (first,))
    note = link.wait_for(lambda m: m.w[9] == inv and m.w[8] == 6, timeout=120)
    check(note is not None and note.w[6] == 0x02830057 and len(note.data) == 4, "long-test result: %s" % (note,))


HIGH_SERVICES = (6, 7, 12, 0x7FFFFFFF) + tuple(range(0xFFFFFFF9, 0x100000000))
TIMEMAN, TIMEDRV, MASTER = 0x7FFFFF9D, 0x111, 130


def high_service_tests(link):
    """A request with a service above 5 gets no reply from the front end, the basic services and the
    LAN driver (0xFFFFFFF9 + 7 would be a get's reply 0, 0xFFFFFFFE + 7 a stop's 5); the link master
    refuses it as a notification (service 6). Nothing changes, and every component goes on serving."""
    # (component, object, datagroup, data): an object row, an action, the presence check, the
    # identification and a common command of the front end; a command of each other component.
    targets = [(FRONT, 0x0283000A, 0, words(100000000)), (FRONT, 0x0283001A, 0, b""), (FRONT, 1, 0, b""),
               (FRONT, 0, 1, b""), (FRONT, 0x020F0001, 0, b""), (COMMAN, 0x02020007, 0, b""),
               (BITEMAN, 0x02020103, 0, words(1)), (TIMEMAN, 0x02020202, 0, b""), (DEBUGMAN, 0x02020300, 0, b""),
               (TIMEDRV, 0x02020200, 0, words(0, 0)), (COMMAN, 1, 0, b""), (LAN, 0, 0x02040000, b""),
               (LAN, 1, 0, b""), (MASTER, 0, 0x02100003, b"")]
    before = ask(link, 0x0283000A, 0, 0)
    sent = {}
    inv = 0x9000
    for cpt, obj, group, data in targets:
        for svc in HIGH_SERVICES:
            inv += 1
            sent[inv] = (cpt, obj, svc)
            link.send([link.na, cpt, PARENT, CLIENT, 0, 0, obj, group, svc, inv, 0xFFFFFFFF], data)
    # Each component serves its messages in order: a get behind them is answered after them.
    fences = {}
    for cpt in sorted({t[0] for t in targets}):
        inv += 1
        fences[inv] = cpt
        link.send([link.na, cpt, PARENT, CLIENT, 0, 0, 1 if cpt == FRONT else 0, 0, 0, inv, 0xFFFFFFFF])
    got = collect(link, 60, lambda got: set(fences) <= {m.w[9] for m in got if m.w[8] == 7})
    check(set(fences) <= {m.w[9] for m in got if m.w[8] == 7},
          "components that serve after the requests: %s" % sorted(hex(fences[m.w[9]]) for m in got if m.w[9] in fences))
    got += collect(link, 0.5)
    answers = [m for m in got if m.w[9] in sent]
    master = [m for m in answers if sent[m.w[9]][0] == MASTER]
    others = [m for m in answers if sent[m.w[9]][0] != MASTER]
    check(not others, "answered a service above 5: %s"
          % ["%X object %X service %X: service %X" % (sent[m.w[9]] + (m.w[8],)) for m in others[:12]])
    check(len(master) == len(HIGH_SERVICES) and all(m.w[8] == 6 and m.w[7] == 0x02100000 for m in master),
          "the link master's refusals: %s" % master)
    after = ask(link, 0x0283000A, 0, 0)
    check(before is not None and after is not None and before.data == after.data, "a service above 5 changed nothing")


def session(proc, offset):
    link = connect(PORT + offset)
    _hs, _seen, ok = link.start(NA)
    check(ok, "node open")
    scpi = Scpi(SCPI_PORT + offset)
    dispatch_tests(link)
    high_service_tests(link)
    value_tests(link, scpi)
    common_tests(link)
    notification_tests(link)
    selftest_tests(link)
    check(proc.poll() is None, "kz720 still running")
    scpi.close()
    link.close()


if __name__ == "__main__":
    sys.exit(run(__doc__, session))
