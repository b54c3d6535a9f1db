#!/usr/bin/env python3
"""Clients that ask for a large file and never read do not keep the web pages from others, on the
built kz720:

- A SCPI client stores a 6 MB file in the RAM volume with MMEMory:DATA.
- Waves of sixteen clients ask for it and never read, twelve from 127.0.0.1 and four from
  127.0.0.2, so every connection slot of the server is held by a write that waits; each wave comes
  while the one before still holds its slots.
- Beside each wave, page requests from 127.0.0.3, 127.0.0.1 and 127.0.0.2, one after another and
  six at once, are answered whole within 5 s each. Without the mend they waited for a stalled
  write's 10 s time-out, and a request waits for a slot only up to its 3 s deadline, then 503.
- The receiver still answers SCPI and pages once the readers are gone, and its memory and threads
  after the last wave are where they were after the first two.

    http_stalled.py PATH/TO/kz720 [--waves N] [--rss-slack-mb N]

The defaults are the short run of the ordinary tests; `bash scripts/soak` runs a long one.
Exit 0 on success, 1 on failure.
"""
import argparse
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from kzproc import Receiver, Scpi, block, expect, fail, http_get  # noqa: E402
from soak import status, without_quarantine  # noqa: E402

FILE_SIZE = 6 * 1024 * 1024
WARM_WAVES = 2
# A stalled write holds its slot for the send time-out (10 s); a page served before half of it
# came through a slot that was given up.
BOUND_S = 5.0
SMALL_BUFFER = 64 * 1024


def connect(port, source, rcvbuf=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(30)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def get(port, source, path):
    """(status line, body, seconds) of one request from a source address."""
    t0 = time.monotonic()
    status, body = http_get(port, path, source)
    return status, body, time.monotonic() - t0


def wave(port):
    """Sixteen clients that ask for the large file and never read."""
    held = []
    for source in ["127.0.0.1"] * 12 + ["127.0.0.2"] * 4:
        s = connect(port, source, SMALL_BUFFER)
        s.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
        held.append(s)
    return held


def check(what, status, body, took, page):
    if status != "HTTP/1.0 200 OK" or body != page:
        fail("%s: %r (%d bytes) after %.1f s" % (what, status, len(body), took))
    if took > BOUND_S:
        fail("%s took %.1f s beside clients that take nothing" % (what, took))


def at_rest(kz, port, page):
    """Memory and threads once the connections of the closed readers have ended."""
    status_line, body, took = get(port, "127.0.0.3", "/index.html")
    check("a page once the readers are gone", status_line, body, took, page)
    time.sleep(1)
    end = time.monotonic() + 30
    last = status(kz.proc.pid)
    while time.monotonic() < end:
        time.sleep(0.5)
        now = status(kz.proc.pid)
        if now == last:
            return now
        last = now
    return last


def scenario(kz, waves_wanted, slack_mb):
    kz.wait_ready()
    kz.wait_ready(kz.http)
    port = kz.http
    s = Scpi(kz.scpi, timeout=60)
    content = bytes((i * 7 + i // 4096) & 0xFF for i in range(FILE_SIZE))
    s.send(b'MMEM:DATA "big.bin",' + block(content) + b"\n")
    expect(s.errors(), [], "MMEM:DATA of the large file")
    status, page, _ = get(port, "127.0.0.3", "/index.html")
    expect(status, "HTTP/1.0 200 OK", "the page before the readers")

    waves = []
    slowest = 0.0
    rest = None
    for n in range(waves_wanted):
        if n == WARM_WAVES:
            for w in waves:
                for c in w:
                    c.close()
            waves = []
            rest = at_rest(kz, port, page)
            print("after %d waves: VmRSS %d kB, %d threads" % (n, *rest))
        waves.append(wave(port))
        for source in ("127.0.0.3", "127.0.0.1", "127.0.0.2"):
            status, body, took = get(port, source, "/index.html")
            check("wave %d, a page from %s" % (n + 1, source), status, body, took, page)
            slowest = max(slowest, took)
        results = [None] * 6

        def one(i):
            results[i] = get(port, "127.0.0.3", "/index.html")

        threads = [threading.Thread(target=one, args=(i,)) for i in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        for i, r in enumerate(results):
            if r is None:
                fail("wave %d, page %d of six at once never came" % (n + 1, i + 1))
            check("wave %d, page %d of six at once" % (n + 1, i + 1), *r, page)
            slowest = max(slowest, r[2])
        if len(waves) > 2:
            for c in waves.pop(0):
                c.close()
    for w in waves:
        for c in w:
            c.close()
    print("slowest page beside the stalled readers: %.2f s" % slowest)
    if rest is not None:
        end = at_rest(kz, port, page)
        print("after %d waves: VmRSS %d kB, %d threads" % (waves_wanted, *end))
        if end[0] - rest[0] > slack_mb * 1024 or end[1] != rest[1]:
            fail("memory or threads grew over %d waves: %r then %r" % (waves_wanted - WARM_WAVES, rest, end))

    status, body, took = get(port, "127.0.0.1", "/big.bin")
    expect((status, body == content), ("HTTP/1.0 200 OK", True), "the large file read whole")
    expect(s.ask("*IDN?").count(","), 3, "*IDN? after the readers")
    s.close()
    if kz.proc.poll() is not None:
        fail("kz720 ended:\n" + kz.log)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kz720")
    ap.add_argument("--waves", type=int, default=4)
    ap.add_argument("--rss-slack-mb", type=int, default=8)
    a = ap.parse_args()
    without_quarantine()
    kz = Receiver(a.kz720)
    try:
        scenario(kz, a.waves, a.rss_slack_mb)
    finally:
        rc = kz.stop()
    if rc != 0:
        fail("kz720 ended with %s:\n%s" % (rc, kz.log))
    print("OK")


if __name__ == "__main__":
    main()
