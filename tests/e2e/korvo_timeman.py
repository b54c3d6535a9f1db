#!/usr/bin/env python3
"""End to end over the binary protocol on port 3579: the time manager's list of time drivers and
the queries of its arms. A client registers more drivers of its own than the list holds; one arm
sends it one message for each listed driver and no more, the rest are refused in the fault log.
Each arm's messages are answered for 2 s without a fault, also after the next arm; only a late
answer is unknown. Hundreds of arms in a row are all answered, and the time manager answers
promptly also while their queries run out. After the session has closed, a new client that
registered nothing arms and gets no message for the earlier drivers. Then a client with a full
list pours 2,000 arms: a watcher's web page and *IDN? every half second are answered within a
second meanwhile, and kz720 stops on SIGTERM within 2 s right after.

    korvo_timeman.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from korvo import BITEMAN, END, PARENT, PORT, check, connect, fault_records, frame, run  # noqa: E402
from watcher import Watcher, watched  # noqa: E402

TIMEMAN = 0x7FFFFF9D
ARM, REGISTER = 0x02020200, 0x02020203
TABLE_FULL, UNKNOWN = 0x02010006, 0x02020008
BOUND = 64           # the list, the node's own time driver among them
CLIENT_DRIVERS = BOUND - 1
EXTRA = 40           # registrations beyond the bound
FIRST = 0x10000      # the client's driver components
# An arm of the full list answers and sends its messages within this, also on a loaded host
# under sanitizers; a list without bound (or arms that wait on each other) takes far longer.
ARM_MOST = 10.0
QUIET = 1.0          # nothing more after the arm's reply for this long: all its messages came
BURST = 400          # arms in a row
POUR = 2000          # arms in a row while a watcher asks for pages and *IDN?
ARM_QUERY = 2.0      # how long the manager waits for a driver's answer to an arm
ANSWER_MOST = 1.0    # a status query of the manager, a page or *IDN?, whatever it has to do meanwhile
STOP_MOST = 2.0      # SIGTERM to the end of kz720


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


def send_arms(link, n, first_inv):
    link.s.sendall(b"".join(frame([link.na, TIMEMAN, PARENT, 0x100, 0, 0, ARM, 0, 2, first_inv + i, END],
                                  struct.pack(">2I", 0, i)) for i in range(n)))


def arm_replies(link, n):
    """Reads until n arms are answered; returns the invocation ids of the arm messages, by arm
    (an arm's messages come before its reply)."""
    by_arm, current = [], []
    while len(by_arm) < n:
        m = link.recv(timeout=ARM_MOST)
        if m is None:
            break
        if m.w[6] == ARM and m.w[8] == 2:
            current.append((m.w[1], m.w[9]))
        elif m.w[6] == ARM and m.w[8] == 9:
            by_arm.append(current)
            current = []
    return by_arm


def arms_in_a_row(link, n, first_inv):
    """n arms sent in one go, each answered with a message for every listed driver; the
    invocation ids of the messages, by arm."""
    t0 = time.monotonic()
    send_arms(link, n, first_inv)
    by_arm = arm_replies(link, n)
    arms = sum(len(a) for a in by_arm)
    check(len(by_arm) == n and arms == n * CLIENT_DRIVERS,
          "%d arms in a row: %d answered, %d arm messages (%.1f s)" % (n, len(by_arm), arms, time.monotonic() - t0))
    return by_arm


def answer(link, arms):
    """Answers arm messages {(driver component, invocation id)} as those drivers."""
    link.s.sendall(b"".join(frame([link.na, TIMEMAN, PARENT, cpt, 0, 0, ARM, 0, 9, inv, END]) for cpt, inv in arms))


def unknown_answers(link):
    """The time manager's unknown answers in the fault log (emptied), None when it is not read."""
    # the manager answers in turn: what it logged for the answers before is in the log now
    link.request(TIMEMAN, 0, 0)
    r = link.request(BITEMAN, 0x02020103, 0, data=struct.pack(">I", 1))
    if r is None:
        return None
    lost, recs = fault_records(r.data)
    return lost + sum(1 for rec in recs if rec[1] == TIMEMAN and rec[2] == UNKNOWN)


def late_answers(link):
    """Two arms; every driver answers the second, then the first, within their 2 s: nothing is
    unknown. An answer after the 2 s is."""
    unknown_answers(link)
    send_arms(link, 2, 0x6000)
    t0 = time.monotonic()
    first, second = (arm_replies(link, 2) + [[], []])[:2]
    check(len(first) == len(second) == CLIENT_DRIVERS, "two arms, %d messages each: %d, %d"
          % (CLIENT_DRIVERS, len(first), len(second)))
    answer(link, second)
    answer(link, first)
    took = time.monotonic() - t0
    unknown = unknown_answers(link)
    # the answers came late only when the host was too slow to send them within the 2 s
    check(unknown == 0 or took > ARM_QUERY, "every answer to either arm is taken without a fault: %s unknown (%.2f s)"
          % (unknown, took))
    time.sleep(ARM_QUERY + 0.5)
    answer(link, first[:1])
    n = unknown_answers(link)
    check(n == 1, "an answer after 2 s is unknown: %s" % n)


def arm_burst(link):
    """BURST arms in one go, each answered with its messages; the manager's status answered
    promptly until every arm's queries have run out, and then they are gone."""
    by_arm = arms_in_a_row(link, BURST, 0x8000)
    # every query was made before the last reply came
    slowest, asked, t1 = 0.0, 0, time.monotonic()
    while time.monotonic() < t1 + ARM_QUERY + 0.5:
        t = time.monotonic()
        r = link.request(TIMEMAN, 0, 0, timeout=10)
        slowest = max(slowest, time.monotonic() - t if r else 99)
        asked += 1
    check(slowest < ANSWER_MOST, "the manager's status answered %d times within %.0f s while the arms' queries ran "
          "out (%.2f s)" % (asked, ANSWER_MOST, slowest))
    if by_arm:
        unknown_answers(link)
        answer(link, by_arm[-1][-3:])
        check(unknown_answers(link) == 3, "the burst's queries have run out")


def refusals(link):
    r = link.request(BITEMAN, 0x02020103, 0, data=struct.pack(">I", 1))
    if r is None:
        return None
    return sum(1 for rec in fault_records(r.data)[1] if rec[1] == TIMEMAN and rec[2] == TABLE_FULL)


def session(proc, offset):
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
    # an unconfigured log keeps its first records and only counts the later ones as lost
    check(refusals(link), "registrations beyond the bound are refused in the fault log")
    late_answers(link)
    arm_burst(link)
    link.close()

    link = connect(PORT + offset)
    hs, _, ok = link.start(0x00010003)
    check(hs is not None and ok, "a new session opens")
    took, arms = arm(link, 0x4002)
    check(took is not None and took < ARM_MOST, "the new client's arm is answered (%s)" % took)
    check(arms == [], "the new client gets no arm for the drivers of the closed session: %d" % len(arms))
    pour(proc, offset, link)


def pour(proc, offset, link):
    """POUR arms of a full list in a row, watched; a stop right after."""
    for i in range(CLIENT_DRIVERS):
        register(link, i)
    _, arms = arm(link, 0x4003)
    check(len(arms) == CLIENT_DRIVERS, "the list is full again: %d arm messages" % len(arms))
    watcher = Watcher(offset, 10 * ANSWER_MOST)
    watcher.start()
    arms_in_a_row(link, POUR, 0x10000)
    # the last arms' queries still wait
    t = time.monotonic()
    while watcher.asked < 4 and time.monotonic() < t + ARM_QUERY:
        time.sleep(0.05)
    watched("%d arms in a row" % POUR, watcher, ANSWER_MOST)
    t = time.monotonic()
    proc.terminate()
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        pass
    took = time.monotonic() - t
    link.close()
    print("stopped %.2f s after SIGTERM" % took)
    check(proc.returncode is not None and took < STOP_MOST, "kz720 stops on SIGTERM within %.0f s after %d arms "
          "(%.2f s, %s)" % (STOP_MOST, POUR, took, proc.returncode))


if __name__ == "__main__":
    sys.exit(run(__doc__, session))
