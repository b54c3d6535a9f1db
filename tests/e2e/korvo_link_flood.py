#!/usr/bin/env python3
"""End to end: TCP client links (master 130, role 1) to peers that pour bytes without a sync
word, impossible lengths, frames over 65000 bytes, or junk that hides a valid frame in every
600,000 bytes; from one link or from all five at once. While they pour, SCPI and the web pages
answer within ANSWER_MOST, and each link closes on request as promptly.

    korvo_link_flood.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from korvo import PORT, SCPI_PORT, check, connect, run  # noqa: E402
from korvo_links import LOOPBACK, SYNC, Session, frame_bytes, host_listen, open_record, route, words  # noqa: E402

WEB_PORT = 80
# A hang lasts as long as the pour: every answer must come while the peer still pours, and the
# pour goes on this long at most.
POUR_MOST = 60.0
# The links rest 10 ms after every 614,400 bytes their searches passed over: an answer takes tens
# of milliseconds then, a few hundred on a loaded host under sanitizers. A search that never
# rests keeps the web server and SCPI from the processor for seconds at a time, or for good.
ANSWER_MOST = 2.0
LINKS = 5   # every link the driver has
# Frames found in a pour are dropped at once, without a fault (a byte budget of 1: only the first
# reaches this client): nothing downstream holds the link back.
BUDGET = 1

# The junk ends in zeros: a partial sync word just before the frame would cost the frame its head.
JUNK_WITH_FRAMES = bytes([0x11, 0xFB, 0x74, 0x65]) * 149999 + bytes(4) + frame_bytes(24)
POURS = [
    ("bytes without a sync word", bytes([0x11, 0xFB, 0x74, 0x65]) * 16384, 1),
    ("impossible lengths", (words(SYNC, 5) + words(SYNC, 0) + words(SYNC, 0xFFFFFFFF)) * 4096, 1),
    ("frames over 65000 bytes", (words(SYNC, 16251) + bytes(65000)) * 2, 1),
    ("a frame in every 600,000 bytes of junk", JUNK_WITH_FRAMES, 1),
    ("bytes without a sync word on every link", bytes([0x11, 0xFB, 0x74, 0x65]) * 16384, LINKS),
    ("a frame in every 600,000 bytes of junk on every link", JUNK_WITH_FRAMES, LINKS),
]


class Pour(threading.Thread):
    """Sends `chunk` into the accepted connection again and again until told to stop, the
    receiver closes it, or POUR_MOST passes."""

    def __init__(self, conn, chunk):
        super().__init__(daemon=True)
        self.conn, self.chunk = conn, chunk
        self.stop = threading.Event()
        self.sent = 0
        self.ended = None   # why it ended

    def run(self):
        until = time.monotonic() + POUR_MOST
        # Whole chunks, each sent inside one call: a peer that keeps the link's socket full.
        self.conn.settimeout(POUR_MOST)
        while not self.stop.is_set():
            if time.monotonic() > until:
                self.ended = "time"
                return
            try:
                self.conn.sendall(self.chunk)
                self.sent += len(self.chunk)
            except socket.timeout:
                self.ended = "not read for %d s" % POUR_MOST
                return
            except OSError:
                self.ended = "closed"
                return
        self.ended = "stopped"

    def pouring(self):
        return self.is_alive()


def ask(port, request, ends):
    """Sends request to the port on loopback; returns the time until the answer's end came (None:
    none while the peer poured)."""
    t0 = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=POUR_MOST)
        s.settimeout(POUR_MOST)
        s.sendall(request)
        got = b""
        while not ends(got):
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        s.close()
    except OSError:
        return None
    return time.monotonic() - t0 if ends(got) else None


def scpi_idn(offset):
    return ask(SCPI_PORT + offset, b"*IDN?\n", lambda b: b.endswith(b"\n"))


def web_page(offset):
    return ask(WEB_PORT + offset, b"GET / HTTP/1.0\r\n\r\n", lambda b: b"\r\n\r\n" in b)


def pour_row(ses, offset, what, chunk, nlinks):
    """Opens nlinks client links to peers that pour chunk; asks while they pour; closes them."""
    links = []   # (component, listener, connection, pour)
    for i in range(nlinks):
        ls, hp = host_listen()
        cpt, err = ses.open(open_record(1, LOOPBACK, hp, 1, route(), BUDGET))
        check(cpt is not None, "%s: client TCP link %d opens (%s)" % (what, i, err))
        if cpt is None:
            ls.close()
            continue
        c, _ = ls.accept()
        links.append((cpt, ls, c, Pour(c, chunk)))
    for _, _, _, pour in links:
        pour.start()
    # The receiver is reading every pour before the clients ask.
    deadline = time.monotonic() + POUR_MOST
    while (any(p.sent < 4 * len(chunk) and p.pouring() for _, _, _, p in links)
           and time.monotonic() < deadline):
        time.sleep(0.01)
    for cpt, _, _, pour in links:
        check(pour.sent >= 4 * len(chunk), "%s: the receiver reads link %d's pour (%d bytes taken)"
              % (what, cpt, pour.sent))
        if chunk == JUNK_WITH_FRAMES:
            # the first frame found reaches this client (the budget drops the others)
            got = ses.wait(lambda m, c=cpt: m.w[6] == 0x4711 and m.w[3] == c, timeout=POUR_MOST)
            check(got is not None and len(got.data) == 24, "%s: link %d finds the frames in the junk" % (what, cpt))
    askers = (("SCPI *IDN?", scpi_idn), ("web page", web_page), ("web page again", web_page),
              ("SCPI *IDN? again", scpi_idn))
    for name, asker in askers:
        took = asker(offset)
        pouring = all(p.pouring() for _, _, _, p in links)
        check(took is not None and took < ANSWER_MOST and pouring,
              "%s: %s answered within %.1f s while the peers poured (%s s; pours %s)"
              % (what, name, ANSWER_MOST, took, [p.ended for _, _, _, p in links]))
        print("%s: %s in %.3f s" % (what, name, took if took is not None else -1))
    for cpt, ls, c, pour in links:
        t0 = time.monotonic()
        m = ses.master(0x02100001, 3, 0x02100000, words(cpt), timeout=POUR_MOST)
        took = time.monotonic() - t0
        r = None if m is None else m.w[7]
        check(r == 0 and took < ANSWER_MOST, "%s: link %d closes on request within %.1f s (%s after %.2f s, pour %s)"
              % (what, cpt, ANSWER_MOST, r, took, pour.ended))
        print("%s: link %d closed in %.3f s" % (what, cpt, took))
        pour.stop.set()
        pour.join()
        c.close()
        ls.close()


def session(_proc, offset):
    link = connect(PORT + offset)
    hs, _, ok = link.start(0x00010002)
    check(hs is not None and ok, "session opens")
    ses = Session(link)
    for what, chunk, nlinks in POURS:
        pour_row(ses, offset, what, chunk, nlinks)
    # The session still serves.
    r = ses.master(0, 0, 0x02100003)
    check(r is not None and r.w[7] == 0, "the master answers after the pours")
    link.close()


if __name__ == "__main__":
    sys.exit(run(__doc__, session))
