#!/usr/bin/env python3
"""End to end over the binary protocol on port 3579: long self tests queued back to back (object
0x02830056) run one at a time in the receiver's main process. Meanwhile a session already open
answers its queries at once (*IDN?, the error queue, the status registers, with the self-test bit
set), and a new SCPI session's first answer waits for the running test at most, never for the
tests queued behind it. A client that queues a test and a frequency and leaves at once has both
carried out after it left, and the receiver's descriptors come back to where they were.

    korvo_selftest_queue.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from korvo import CLIENT, END, PARENT, PORT, SCPI_PORT, check, connect, frame, run  # noqa: E402
from watcher import scpi_idn  # noqa: E402

FRONT = 0x02830000
LONG_TEST, TEST_RESULT, FREQUENCY = FRONT + 0x56, FRONT + 0x57, FRONT + 0x0A
NA = 0x00010003
QUEUED = 3
ANSWER_MOST = 1.0     # an open session's query while the tests run
SLACK = 1.0           # a new session's first answer beyond the longest test of the run
SELF_TEST_BIT = 256   # STAT:OPER: a self test runs
LEFT_FREQUENCY = 123456000


class Scpi:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.f = self.s.makefile("rb")

    def ask(self, text):
        """The answer and how long it took."""
        t0 = time.monotonic()
        self.s.sendall(text.encode() + b"\n")
        return self.f.readline().decode().strip(), time.monotonic() - t0

    def close(self):
        self.s.close()


def request(words, data):
    return frame([NA, FRONT, PARENT, CLIENT, 0, 0] + words + [END], data)


def long_test(inv):
    return request([LONG_TEST, 0, 2, inv], struct.pack(">I", 1))


def descriptors(proc):
    return len(os.listdir("/proc/%d/fd" % proc.pid))


def until(what, cond, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.1)
    check(False, "%s within %.0f s" % (what, seconds))
    return False


def body(proc, offset):
    kept = Scpi(SCPI_PORT + offset)
    kept.ask("*CLS;*IDN?")
    time.sleep(0.5)
    before = descriptors(proc)
    link = connect(PORT + offset)
    hs, _, ok = link.start(NA)
    check(hs is not None and ok, "the session opens")

    # Confirmations and results as they come, in the order they come.
    got = []

    def read():
        while True:
            try:
                m = link.recv(60)
            except OSError:
                return
            if m is None:
                return
            got.append((time.monotonic(), m))
            if sum(1 for _, x in got if x.w[6] == TEST_RESULT) == QUEUED:
                return

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    sent = time.monotonic()
    link.s.sendall(b"".join(long_test(0x5600 + i) for i in range(QUEUED)))

    until("the self-test bit", lambda: int(kept.ask("STAT:OPER:COND?")[0]) & SELF_TEST_BIT, 10)
    for query in ("*IDN?", "SYST:ERR?", "*STB?", "STAT:OPER:COND?"):
        answer, took = kept.ask(query)
        check(took < ANSWER_MOST, "%s on the open session answered in %.2f s (%s)" % (query, took, answer))
    waits = [scpi_idn(offset, 60) for _ in range(2)]
    check(None not in waits, "new sessions answered *IDN?: %s" % waits)

    reader.join(60 * QUEUED)
    results = [(t, m) for t, m in got if m.w[6] == TEST_RESULT]
    confirmed = [m for _, m in got if m.w[6] == LONG_TEST and m.w[8] == 9]
    check(len(confirmed) == QUEUED and all(m.w[7] == 0 for m in confirmed),
          "every test confirmed: %s" % confirmed)
    check(len(results) == QUEUED and [m.w[9] for _, m in results] == [0x5600 + i for i in range(QUEUED)],
          "the results in order: %s" % [m for _, m in results])
    ends = [sent] + [t for t, _ in results]
    longest = max(b - a for a, b in zip(ends, ends[1:])) if len(ends) > 1 else 0.0
    print("tests end at %s s; new sessions waited %s s" % (
        [round(t - sent, 2) for t in ends[1:]], [None if w is None else round(w, 2) for w in waits]))
    for w in waits:
        if w is not None:
            check(w < longest + SLACK, "a new session waited %.2f s, no more than the running test (%.2f s)"
                  % (w, longest))

    # A test and a frequency, and gone before either is served.
    # (It reads what comes until the receiver closes too: a close with answers unread would reset
    # the connection, and the stack would drop what the receiver had not read yet.)
    link.s.sendall(long_test(0x5610) + request([FREQUENCY, 0, 2, 0x5611], struct.pack(">I", LEFT_FREQUENCY)))
    link.s.shutdown(socket.SHUT_WR)
    link.s.settimeout(10)
    try:
        while link.s.recv(1 << 16):
            pass
    except OSError:
        pass
    link.close()
    seen = []

    def frequency_set():
        seen.append(int(kept.ask("STAT:OPER:COND?")[0]) & SELF_TEST_BIT)
        return kept.ask("FREQ?")[0] == str(LEFT_FREQUENCY)

    until("the frequency of the client that left", frequency_set, 2 * longest + 10)
    check(any(seen), "the left client's self test ran")
    check(kept.ask("SYST:ERR?")[0].startswith("0,"), "no error on the open session")
    until("the descriptors back to %d" % before, lambda: descriptors(proc) <= before, longest + 10)
    kept.close()


if __name__ == "__main__":
    sys.exit(run(__doc__, body))
