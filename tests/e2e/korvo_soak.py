#!/usr/bin/env python3
"""Soak over the binary protocol: starts kz720 and runs many sessions on port 3579 one after the
other (open the node, echoes, a full list of time drivers armed again and again with half the
arms answered, then a clean close, a close in the middle of a frame or a bad length word in
turn), then checks that the resident memory and the number of threads of kz720 come back to
where they were after a warm-up.

    korvo_soak.py PATH/TO/kz720 [--sessions N] [--echoes N] [--arms N] [--rss-slack-mb N]

The defaults are the short run of the ordinary tests; `bash scripts/soak` runs the long one.
Under AddressSanitizer freed memory would wait in the sanitizer's quarantine (up to 256 MB) and
look like growth, so the sanitizer runs without it here; the leak check at the end finds nothing.
Only 127.0.0.1 is used. Exit 0 on success, 1 on failure.
"""
import argparse
import os
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from korvo import ECHO, END, PARENT, CLIENT, PORT, connect, frame, running  # noqa: E402
from ports import free_offset  # noqa: E402
from soak import soak, without_quarantine  # noqa: E402


TIMEMAN, ARM = 0x7FFFFF9D, 0x02020200
DRIVERS = 63   # a full list beside the node's own


def arms(link, n):
    """A full list of time drivers armed n times in a row; the messages of every other arm are
    answered, the others run out. False when an arm was not answered."""
    for d in range(DRIVERS):
        link.send([link.na, TIMEMAN, PARENT, 0x10000 + d, 0, 0, 0x02020203, 0, 6, d, END], struct.pack(">I", 0))
    link.s.sendall(b"".join(frame([link.na, TIMEMAN, PARENT, CLIENT, 0, 0, ARM, 0, 2, k, END], bytes(8))
                            for k in range(n)))
    replies, answers = 0, []
    while replies < n:
        m = link.recv(timeout=30)
        if m is None:
            return False
        if m.w[6] == ARM and m.w[8] == 2 and replies % 2 == 0:
            answers.append(frame([link.na, TIMEMAN, PARENT, m.w[1], 0, 0, ARM, 0, 9, m.w[9], END]))
        replies += m.w[6] == ARM and m.w[8] == 9
    link.s.sendall(b"".join(answers))
    return True


def session(port, i, echoes, n_arms):
    link = connect(port, 100, 0.05)
    hs, seen, ok = link.start(0x00020000 + (i & 0xFFFF))
    if hs is None or not ok:
        return False
    data = bytes(range(200))
    for k in range(echoes):
        link.send([link.na, ECHO, PARENT, CLIENT, 0, 0, 0, 0, 6, k, END], data)
        if link.wait_for(lambda m: m.w[9] == k and m.w[3] == ECHO) is None:
            return False
    if n_arms and not arms(link, n_arms):
        return False
    end = i % 3
    if end == 1:
        link.s.sendall(frame([link.na, ECHO, PARENT, CLIENT, 0, 0, 0, 0, 6, 1, END], data)[:40])
    elif end == 2:
        link.s.sendall(struct.pack(">I", 0xFFFFFFFF))
        time.sleep(0.05)
    link.close()
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kz720")
    ap.add_argument("--sessions", type=int, default=60)
    ap.add_argument("--echoes", type=int, default=10)
    ap.add_argument("--arms", type=int, default=5)
    ap.add_argument("--rss-slack-mb", type=int, default=6)
    a = ap.parse_args()
    offset = free_offset()
    port = PORT + offset
    without_quarantine()
    with running(a.kz720, offset) as proc:
        every = max(1, a.sessions // 20) if a.sessions >= 1000 else 0
        if not soak(proc.pid, lambda i: session(port, i, a.echoes, a.arms), a.sessions, a.rss_slack_mb, "session", every):
            return 1
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
