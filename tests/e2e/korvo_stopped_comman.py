#!/usr/bin/env python3
"""End to end over the binary protocol on port 3579: a client stops the communication manager and
then asks the link driver's master (130) far more than the master's 40 message buffers. Their
answers are for the client's node, so they go to the stopped manager, which drops
them for the rest of the session; each dropped answer gives its buffer back. The next session
finds the master answering at once, also a run of queries longer than its buffers.

    korvo_stopped_comman.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from korvo import CLIENT, COMMAN, END, PARENT, PORT, check, connect, run  # noqa: E402

MASTER = 130
MASTER_BUFFERS = 40   # the master's segment: the most of its answers on their way at a time
QUERIES = 3 * MASTER_BUFFERS
# A master that answers within this on a loaded host under sanitizers; one whose buffers are gone
# waits 5 s for each answer's buffer, twice, and then answers nothing.
ANSWER_MOST = 20.0


def session_stops_comman(port, na):
    link = connect(port)
    hs, _seen, ok = link.start(na)
    check(hs is not None and ok, "first session opens the node")
    r = link.request(COMMAN, 1, 5)
    check(r is not None and r.w[8] == 12, "the communication manager answers its stop: %s" % r)
    for i in range(QUERIES):
        link.send([na, MASTER, PARENT, CLIENT, 0, 0, 0, 0, 0, 0x3000 + i, END])
    # The stopped manager drops the answers; none comes.
    m = link.wait_for(lambda x: x.w[3] == MASTER, timeout=1.0)
    check(m is None, "no answer of the master passes the stopped manager: %s" % m)
    link.close()


def master_answers(port, na):
    link = connect(port)
    hs, _seen, ok = link.start(na)
    check(hs is not None and ok, "next session opens the node")
    t0 = time.monotonic()
    r = link.request(MASTER, 0, 0, timeout=ANSWER_MOST)
    check(r is not None and r.w[7] == 0 and len(r.data) == 4,
          "the master answers its status query (its buffers given back): %s after %.1f s"
          % (r, time.monotonic() - t0))
    for i in range(QUERIES):
        link.send([na, MASTER, PARENT, CLIENT, 0, 0, 0, 0, 0, 0x5000 + i, END])
    seen = set()
    deadline = time.monotonic() + ANSWER_MOST
    while len(seen) < QUERIES and time.monotonic() < deadline:
        m = link.wait_for(lambda x: x.w[3] == MASTER and 0x5000 <= x.w[9] < 0x5000 + QUERIES,
                          timeout=max(0.0, deadline - time.monotonic()))
        if m is None:
            break
        seen.add(m.w[9])
    check(len(seen) == QUERIES, "every one of %d queries in a row answered: %d" % (QUERIES, len(seen)))
    link.close()


def body(_proc, offset):
    port = PORT + offset
    session_stops_comman(port, 0x00010002)
    master_answers(port, 0x00010002)


if __name__ == "__main__":
    sys.exit(run(__doc__, body))
