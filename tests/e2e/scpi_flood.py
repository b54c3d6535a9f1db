#!/usr/bin/env python3
"""End to end on the built kz720: two SCPI clients pour 100,000 *IDN? each at the receiver
while it must go on serving everybody else. During the floods the web server answers a page,
the binary-protocol port answers a link handshake and a new SCPI session answers *IDN?, each
within a second, several times over; both floods are still being answered when the last of
these answers. Then the flooding clients drop their connections, and the receiver goes on.

    scpi_flood.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import socket
import struct
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from korvo import Link  # noqa: E402
from kzproc import Scpi, expect, fail, run  # noqa: E402

QUERIES = 100000
LIMIT_S = 1.0
ROUNDS = 3


class Flood:
    """One client sending its queries at once and reading the answers as they come."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=600)
        self.answers = 0
        self.ended = threading.Event()
        threading.Thread(target=self._send, daemon=True).start()
        threading.Thread(target=self._read, daemon=True).start()

    def _send(self):
        try:
            self.sock.sendall(b"*IDN?\n" * QUERIES)
        except OSError:
            pass

    def _read(self):
        try:
            while True:
                chunk = self.sock.recv(1 << 16)
                if not chunk:
                    break
                self.answers += chunk.count(b"\n")
        except OSError:
            pass
        self.ended.set()

    def drop(self):
        """Gone at once, with its queries still unread (a reset)."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()


def timed(what, fn):
    t0 = time.monotonic()
    try:
        result = fn()
    except OSError as e:
        fail("%s during the floods: %s after %.3f s" % (what, e, time.monotonic() - t0))
    took = time.monotonic() - t0
    print("%s: %.3f s" % (what, took))
    if took > LIMIT_S:
        fail("%s took %.3f s during the floods" % (what, took))
    return result


def web_page(kz):
    with urllib.request.urlopen("http://127.0.0.1:%d/index.html" % kz.http, timeout=10) as r:
        return r.status, len(r.read())


def handshake(kz):
    link = Link(3579 + kz.offset, timeout=10)
    try:
        return link.handshake()
    finally:
        link.close()


def new_session(kz):
    s = Scpi(kz.scpi, timeout=10)
    try:
        return s.ask("*IDN?")
    finally:
        s.close()


def body(kz):
    kz.wait_ready()
    kz.wait_ready(kz.http)
    idn = new_session(kz)
    if not idn:
        fail("no identity before the floods")
    floods = [Flood(kz.scpi), Flood(kz.scpi)]
    # Both sessions are well into their input before the first check.
    end = time.monotonic() + 60
    while min(f.answers for f in floods) < 2000:
        if any(f.ended.is_set() for f in floods):
            fail("a flood ended after %s answers" % [f.answers for f in floods])
        if time.monotonic() > end:
            fail("the floods got %s answers within 60 s, not 2000 each" % [f.answers for f in floods])
        time.sleep(0.01)
    for i in range(ROUNDS):
        status, size = timed("web page %d" % i, lambda: web_page(kz))
        if status != 200 or size == 0:
            fail("web page: status %s, %d bytes" % (status, size))
        if timed("binary-protocol handshake %d" % i, lambda: handshake(kz)) is None:
            fail("no handshake reply")
        expect(timed("new SCPI session %d" % i, lambda: new_session(kz)), idn, "*IDN? of a new session")
        time.sleep(0.2)
    # The checks proved something only while both floods were still being served.
    before = [f.answers for f in floods]
    time.sleep(0.5)
    after = [f.answers for f in floods]
    print("answers at the end of the checks: %s, half a second later: %s" % (before, after))
    if any(f.ended.is_set() for f in floods) or any(a <= b for a, b in zip(after, before)) or max(after) >= QUERIES:
        fail("the floods were not running throughout the checks: %s, %s" % (before, after))
    for f in floods:
        f.drop()
    expect(timed("new SCPI session after the floods", lambda: new_session(kz)), idn, "*IDN? after the floods")


if __name__ == "__main__":
    sys.exit(run(__doc__, body))
