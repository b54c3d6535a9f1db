#!/usr/bin/env python3
"""End to end over the binary protocol on port 3579: the time manager's list of time drivers. A
client registers more drivers of its own than the list holds; one arm sends it one message for
each listed driver and no more, the rest are refused in the fault log. Hundreds of arms in a row
are all answered, and the time manager answers promptly also while their queries run out. After
the session has closed, a new client that registered nothing arms and gets no message for the
earlier drivers.

    korvo_timeman.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from korvo import BITEMAN, END, PARENT, PORT, check, connect, fault_records, frame, run  # noqa: E402

TIMEMAN = 0x7FFFFF9D
ARM, REGISTER = 0x02020200, 0x02020203
TABLE_FULL = 0x02010006
BOUND = 64           # the list, the node's own time driver among them
CLIENT_DRIVERS = BOUND - 1
EXTRA = 40           # registrations beyond the bound
FIRST = 0x10000      # the client's driver components
# An arm of the full list answers and sends its messages within this, also on a loaded host
# under sanitizers; a list without bound (or arms that wait on each other) takes far longer.
ARM_MOST = 10.0
QUIET = 1.0          # nothing more after the arm's reply for this long: all its messages came
BURST = 400          # arms in a row
ARM_QUERY = 2.0      # how long the manager waits for a driver's answer to an arm
ANSWER_MOST = 1.0    # a status query of the manager, whatever it has to do meanwhile


def register(link, i, master=0):
    link.send([link.na, TIMEMAN, PARENT, FIRST + i, 0, 0, REGISTER, 0, 6, i, END], struct.pack(">I", master))


def arm(link, inv):
    """Arms; returns (seconds until the reply, components the arm messages were for) or (None, ...)."""
    t0 = time.monotonic()
    link.send([link.na, TIMEMAN, PARENT, 0x100, 0, 0, ARM, 0, 2, inv, END], struct.pack(">2I", 0, 1000))
    arms, took = [], None
    deadline = t0 + ARM_MOST
    while time.monotonic() < deadline:
        m = link.recv(timeout=QUIET if took is not None else deadline - time.monotonic())
        if m is None:
            break
        if m.w[6] == ARM and m.w[8] == 2:
            arms.append(m.w[1])
        elif m.w[6] == ARM and m.w[8] == 9 and m.w[9] == inv:
            took = time.monotonic() - t0
            check(m.w[7] == 0, "the arm is answered without error (%08X)" % m.w[7])
    return took, arms


def arm_burst(link):
    """BURST arms in one go, each answered with its messages; the manager's status answered
    promptly until every arm's queries have run out."""
    t0 = time.monotonic()
    link.s.sendall(b"".join(frame([link.na, TIMEMAN, PARENT, 0x100, 0, 0, ARM, 0, 2, 0x8000 + i, END],
                                  struct.pack(">2I", 0, i)) for i in range(BURST)))
    arms = replies = 0
    while replies < BURST:
        m = link.recv(timeout=ARM_MOST)
        if m is None:
            break
        arms += m.w[6] == ARM and m.w[8] == 2
        replies += m.w[6] == ARM and m.w[8] == 9
    check(replies == BURST and arms == BURST * CLIENT_DRIVERS,
          "%d arms in a row: %d answered, %d arm messages (%.1f s)" % (BURST, replies, arms, time.monotonic() - t0))
    slowest = 0.0
    while time.monotonic() < t0 + 2 * ARM_QUERY + 1:
        t = time.monotonic()
        r = link.request(TIMEMAN, 0, 0, timeout=10)
        slowest = max(slowest, time.monotonic() - t if r else 99)
    check(slowest < ANSWER_MOST, "the manager's status answered within %.0f s while the arms' queries ran out (%.2f s)"
          % (ANSWER_MOST, slowest))


def refusals(link):
    r = link.request(BITEMAN, 0x02020103, 0, data=struct.pack(">I", 1))
    if r is None:
        return None
    return sum(1 for rec in fault_records(r.data)[1] if rec[1] == TIMEMAN and rec[2] == TABLE_FULL)


def session(_proc, offset):
    link = connect(PORT + offset)
    hs, _, ok = link.start(0x00010002)
    check(hs is not None and ok, "session opens")
    refusals(link)   # an empty log
    for i in range(CLIENT_DRIVERS + EXTRA):
        register(link, i)
    register(link, 0, master=1)   # again: updated in place
    took, arms = arm(link, 0x4001)
    check(took is not None and took < ARM_MOST, "the arm of a full list is answered within %.0f s (%s)"
          % (ARM_MOST, took))
    check(sorted(arms) == list(range(FIRST, FIRST + CLIENT_DRIVERS)),
          "one arm message for each listed driver, %d in all: %d for %s..%s"
          % (CLIENT_DRIVERS, len(arms), hex(min(arms)) if arms else None, hex(max(arms)) if arms else None))
    # the log keeps its newest records only
    check(refusals(link), "registrations beyond the bound are refused in the fault log")
    arm_burst(link)
    link.close()

    link = connect(PORT + offset)
    hs, _, ok = link.start(0x00010003)
    check(hs is not None and ok, "a new session opens")
    took, arms = arm(link, 0x4002)
    check(took is not None and took < ARM_MOST, "the new client's arm is answered (%s)" % took)
    check(arms == [], "the new client gets no arm for the drivers of the closed session: %d" % len(arms))
    link.close()


if __name__ == "__main__":
    sys.exit(run(__doc__, session))
