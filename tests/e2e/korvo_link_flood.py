#!/usr/bin/env python3
"""End to end: a TCP client link (master 130, role 1) to a peer that pours bytes without a sync
word, impossible lengths or frames over 65000 bytes. While it pours, SCPI and the web pages
answer, and the link closes on request.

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
from korvo_links import LOOPBACK, SYNC, Session, host_listen, open_record, route, words  # noqa: E402

WEB_PORT = 80
# A hang lasts as long as the pour: every answer must come while the peer still pours, and the
# pour goes on this long at most.
POUR_MOST = 60.0

POURS = [
    ("bytes without a sync word", bytes([0x11, 0xFB, 0x74, 0x65]) * 16384),
    ("impossible lengths", (words(SYNC, 5) + words(SYNC, 0) + words(SYNC, 0xFFFFFFFF)) * 4096),
    ("frames over 65000 bytes", (words(SYNC, 16251) + bytes(65000)) * 2),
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
        self.conn.settimeout(1.0)
        while not self.stop.is_set():
            if time.monotonic() > until:
                self.ended = "time"
                return
            try:
                self.sent += self.conn.send(self.chunk)
            except socket.timeout:
                continue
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


def session(_proc, offset):
    link = connect(PORT + offset)
    hs, _, ok = link.start(0x00010002)
    check(hs is not None and ok, "session opens")
    ses = Session(link)
    for what, chunk in POURS:
        ls, hp = host_listen()
        cpt, err = ses.open(open_record(1, LOOPBACK, hp, 1, route()))
        check(cpt is not None, "%s: client TCP link opens (%s)" % (what, err))
        if cpt is None:
            ls.close()
            continue
        c, _ = ls.accept()
        pour = Pour(c, chunk)
        pour.start()
        # The receiver is reading the pour before the clients ask.
        deadline = time.monotonic() + POUR_MOST
        while pour.sent < 4 * len(chunk) and pour.pouring() and time.monotonic() < deadline:
            time.sleep(0.01)
        check(pour.sent >= 4 * len(chunk), "%s: the receiver reads the pour (%d bytes taken)" % (what, pour.sent))
        for name, asker in (("SCPI *IDN?", scpi_idn), ("web page", web_page), ("SCPI *IDN? again", scpi_idn)):
            took = asker(offset)
            check(took is not None and pour.pouring(),
                  "%s: %s answered while the peer poured (%s s; pour %s)" % (what, name, took, pour.ended))
            print("%s: %s in %.3f s" % (what, name, took if took is not None else -1))
        t0 = time.monotonic()
        m = ses.master(0x02100001, 3, 0x02100000, words(cpt), timeout=POUR_MOST)
        r = None if m is None else m.w[7]
        check(r == 0, "%s: the link closes on request (%s after %.2f s, pour %s)"
              % (what, r, time.monotonic() - t0, pour.ended))
        pour.stop.set()
        pour.join()
        c.close()
        ls.close()
    # The session still serves.
    r = ses.master(0, 0, 0x02100003)
    check(r is not None and r.w[7] == 0, "the master answers after the pours")
    link.close()


if __name__ == "__main__":
    sys.exit(run(__doc__, session))
