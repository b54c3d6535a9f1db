#!/usr/bin/env python3
"""The web server under ordinary parallel use, all from one address: 8 clients fetching pages
and pictures in a loop (a few thousand requests) are never refused; 60 clients at once are all
answered; clients that keep their requests incomplete (more of them than the server serves at
once) hold up a whole request of the same address for at most the header deadline (3 s), and
each answer comes whole.

    http_parallel.py PATH/TO/kz720 [--requests N]

Exit 0 on success, 1 on failure.
"""
import argparse
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from kzproc import Receiver, http_get  # noqa: E402

HEADER_DEADLINE_S = 3.0
PAGES = ["/index.html", "/tv.html", "/grnball.gif", "/vtlogo2.gif", "/dir.cgi", "/jresetup.html"]


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def parallel(n, work):
    errors = []
    threads = [threading.Thread(target=lambda i=i: errors.extend(work(i))) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    return errors


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--requests", type=int, default=2000)
    a = ap.parse_args()
    with Receiver(a.binary) as rx:
        rx.wait_ready(rx.http)
        port = rx.http
        want = {p: http_get(port, p)[1] for p in PAGES if p != "/dir.cgi"}

        # Eight clients in a loop.
        per = a.requests // 8

        def loop(i):
            bad = []
            for k in range(per):
                path = PAGES[(i + k) % len(PAGES)]
                status, body = http_get(port, path)
                if status != "HTTP/1.0 200 OK" or (path in want and body != want[path]):
                    bad.append("%s: %s" % (path, status))
            return bad

        t0 = time.monotonic()
        errors = parallel(8, loop)
        took = time.monotonic() - t0
        if errors:
            fail("%d of %d requests of 8 parallel clients not answered whole, first %r"
                 % (len(errors), per * 8, errors[:3]))
        print("8 clients: %d requests in %.1f s" % (per * 8, took))

        # Sixty at once.
        start = threading.Barrier(60)

        def once(i):
            start.wait()
            status, body = http_get(port, PAGES[i % 4])
            return [] if status == "HTTP/1.0 200 OK" and body == want[PAGES[i % 4]] else [status]

        errors = parallel(60, once)
        if errors:
            fail("%d of 60 clients at once not answered, first %r" % (len(errors), errors[:3]))

        # Twenty clients that send half a request and wait: a whole request of the same address
        # is answered within the header deadline.
        held = []
        t0 = time.monotonic()
        for _ in range(20):
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            s.sendall(b"GET /tv.html HTTP/1.0\r\nUser-Agent: slow")
            held.append(s)
        time.sleep(0.5)
        status, body = http_get(port, "/tv.html")
        took = time.monotonic() - t0
        for s in held:
            s.close()
        if status != "HTTP/1.0 200 OK" or body != want["/tv.html"]:
            fail("beside incomplete requests: %s" % status)
        # Served once the holders' deadline has passed; held up for a second round of deadlines,
        # it would take twice the deadline.
        if took > 2 * HEADER_DEADLINE_S - 1.0:
            fail("beside incomplete requests the answer took %.1f s" % took)
        if rx.proc.poll() is not None:
            fail("kz720 ended:\n" + rx.log)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
