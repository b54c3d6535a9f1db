"""A watcher that asks kz720 for its web page and *IDN? every half second while a test attacks
another of its inputs, and keeps the longest wait and what went unanswered."""
import socket
import threading
import time

from korvo import SCPI_PORT, check

WEB_PORT = 80


def ask(port, request, ends, patience):
    """Sends request to the port on loopback; returns the time until the answer's end came (None:
    none within patience)."""
    t0 = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=patience)
        s.settimeout(patience)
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


def scpi_idn(offset, patience):
    return ask(SCPI_PORT + offset, b"*IDN?\n", lambda b: b.endswith(b"\n"), patience)


def web_page(offset, patience):
    return ask(WEB_PORT + offset, b"GET / HTTP/1.0\r\n\r\n", lambda b: b"\r\n\r\n" in b, patience)


# An answer slower than this is kept with its time, for a test to say what ran meanwhile.
SLOW = 1.0


class Watcher(threading.Thread):
    """Asks for the web page and *IDN? every half second until stopped, each waited for at most
    patience seconds; keeps (time.monotonic() at the request, its wait or None, what) of every
    answer slower than SLOW or missing."""

    def __init__(self, offset, patience):
        super().__init__(daemon=True)
        self.offset = offset
        self.patience = patience
        self.stop = threading.Event()
        self.longest = 0.0
        self.asked = 0
        self.missed = []
        self.slow = []

    def run(self):
        while not self.stop.wait(0.5):
            for name, asker in (("web page", web_page), ("SCPI *IDN?", scpi_idn)):
                t0 = time.monotonic()
                took = asker(self.offset, self.patience)
                self.asked += 1
                if took is None or took > SLOW:
                    self.slow.append((t0, took, name))
                if took is None:
                    self.missed.append(name)
                else:
                    self.longest = max(self.longest, took)


def watched(what, watcher, most):
    """Stops the watcher; every one of its requests was answered within most seconds."""
    watcher.stop.set()
    watcher.join()
    check(not watcher.missed and watcher.longest < most,
          "%s: the watcher's %d requests answered within %.1f s (longest %.2f s, unanswered %s)"
          % (what, watcher.asked, most, watcher.longest, watcher.missed))
    print("%s: the watcher's longest wait %.3f s of %d requests" % (what, watcher.longest, watcher.asked))
