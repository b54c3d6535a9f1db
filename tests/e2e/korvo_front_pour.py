#!/usr/bin/env python3
"""End to end over the binary protocol on port 3579: a client that pours requests back to back,
reading the answers, leaves the web server and SCPI their turn. The pours: volume sets and level
gets to the front end, its identification (a common command), and along the LAN driver's own
paths frames for another node, frames that name this node as their source, status queries to the
LAN driver, and frames before the handshake. Beside each, a watcher asks for the web page and
*IDN? every half second: every one is answered within a second, and a new client is served after.

    korvo_front_pour.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from korvo import CLIENT, ECHO, END, LAN, PARENT, PORT, check, connect, frame, run  # noqa: E402
from watcher import Watcher, watched  # noqa: E402

FRONT = 0x02830000
POUR_S = 4.0         # each pour
ANSWER_MOST = 1.0    # a page or *IDN? beside a pour
NA = 0x00000042


class Drain(threading.Thread):
    """Reads and counts whatever the receiver sends until stopped."""

    def __init__(self, s):
        super().__init__(daemon=True)
        self.s = s
        self.stop = False
        self.bytes = 0

    def run(self):
        self.s.settimeout(0.2)
        while not self.stop:
            try:
                chunk = self.s.recv(1 << 16)
            except socket.timeout:
                continue
            except OSError:
                return
            if not chunk:
                return
            self.bytes += len(chunk)


# name, header words (None: the node's address), data, whether the session opens first
POURS = (
    ("front-end volume sets", [None, FRONT, PARENT, CLIENT, 0, 0, FRONT + 0x0C, 0, 2, 1, END], bytes([0, 0, 0, 50]), True),
    ("front-end level gets", [None, FRONT, PARENT, CLIENT, 0, 0, FRONT + 0x6A, 0, 0, 1, END], b"", True),
    ("front-end identification", [None, FRONT, PARENT, CLIENT, 0, 0, 0x020F0001, 0, 0, 1, END], b"", True),
    ("frames for another node", [0x99, ECHO, PARENT, CLIENT, 0, 0, 1, 0, 6, 1, END], bytes(64), True),
    ("frames from this node", [None, ECHO, None, CLIENT, 0, 0, 1, 0, 6, 1, END], bytes(64), True),
    ("LAN driver status queries", [None, LAN, PARENT, CLIENT, 0, 0, 0, 1, 0, 1, END], b"", True),
    ("frames before the handshake", [NA, ECHO, PARENT, CLIENT, 0, 0, 1, 0, 6, 1, END], bytes(64), False),
)


def pour(port, offset, name, words, data, opened):
    link = connect(port)
    if opened:
        hs, _, ok = link.start(NA)
        check(hs is not None and ok, "%s: the session opens" % name)
    drain = Drain(link.s)
    drain.start()
    block = frame([NA if w is None else w for w in words], data) * 200
    watcher = Watcher(offset, 10 * ANSWER_MOST)
    watcher.start()
    sent, end = 0, time.monotonic() + POUR_S
    link.s.settimeout(2)
    while time.monotonic() < end:
        try:
            link.s.sendall(block)
            sent += 200
        except socket.timeout:
            pass
        except OSError as e:
            check(False, "%s: the connection ended after %d frames: %s" % (name, sent, e))
            break
    watched(name, watcher, ANSWER_MOST)
    drain.stop = True
    drain.join()
    link.close()
    print("%s: %d frames, %d bytes back" % (name, sent, drain.bytes))


def body(proc, offset):
    port = PORT + offset
    for name, words, data, opened in POURS:
        pour(port, offset, name, words, data, opened)
        check(proc.poll() is None, "kz720 lives after %s" % name)
    link = connect(port)
    hs, _, ok = link.start(0x43)
    check(hs is not None and ok, "a new client is served after the pours")
    link.close()


if __name__ == "__main__":
    sys.exit(run(__doc__, body))
