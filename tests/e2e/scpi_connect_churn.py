#!/usr/bin/env python3
"""Connections opened and dropped one after another, as fast as a client can: none may wait for
the host's SYN retry (a second), on the SCPI port (bare close, and *IDN? then close unread), the
measured-data port, the web pages (bare close, and GET / then close unread), the replay input and
the binary protocol. A listener that takes connections slower than the client makes them lets
its queue overflow; the host then drops the next SYN and the client's connect waits a second.
Afterwards a SCPI session still answers.

    scpi_connect_churn.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from kzproc import Receiver, Scpi, kill_at_exit  # noqa: E402

ROUNDS = 1000
# The host's first SYN retry comes after a second; a connect the host answers at once takes
# well under a millisecond, whatever kz720 is doing meanwhile.
RETRY_S = 0.9


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def queued(port):
    """Connections the host holds on the listening port, not yet taken by kz720."""
    with open("/proc/net/tcp") as f:
        for line in f.read().splitlines()[1:]:
            field = line.split()
            if field[3] == "0A" and int(field[1].split(":")[1], 16) == port:
                return int(field[4].split(":")[1], 16)
    return 0


def drained(port):
    """Waits until kz720 has taken what the last round left queued: each round starts from an
    empty queue, as a client's first round would."""
    end = time.monotonic() + 60
    while queued(port) > 0:
        if time.monotonic() > end:
            fail("port %d still holds %d connections after a minute" % (port, queued(port)))
        time.sleep(0.05)


def churn(port, payload):
    """The connects, of ROUNDS, that took the host's retry: (index, seconds), the first three."""
    slow = []
    for i in range(ROUNDS):
        t = time.monotonic()
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError as e:
            fail("connect %d to port %d: %s" % (i, port, e))
        took = time.monotonic() - t
        if payload:
            s.sendall(payload)
        s.close()
        if took >= RETRY_S:
            slow.append((i, round(took, 2)))
            if len(slow) == 3:   # the fault is shown; a queue of one would take minutes more
                break
    return slow


def main():
    rx = Receiver(sys.argv[1])
    kill_at_exit([rx])
    rx.wait_ready()
    rx.wait_ready(rx.http)
    rx.wait_log(r"for the replay input")
    rx.wait_log(r"for the binary protocol")
    cases = [
        ("SCPI, bare close", rx.scpi, b""),
        ("SCPI, *IDN? left unread", rx.scpi, b"*IDN?\n"),
        ("measured data", rx.trace, b""),
        ("web pages, bare close", rx.http, b""),
        ("web pages, GET / left unread", rx.http, b"GET / HTTP/1.0\r\n\r\n"),
        ("replay input", 5566 + rx.offset, b""),
        ("binary protocol", 3579 + rx.offset, b""),
    ]
    faults = []
    for name, port, payload in cases:
        drained(port)
        slow = churn(port, payload)
        print("%s: %d connects, waited for the SYN retry: %s" % (name, ROUNDS, slow or "none"))
        if slow:
            faults.append(name)
    s = Scpi(rx.scpi, timeout=30)
    idn = s.ask("*IDN?")
    if "," not in idn:
        fail("*IDN? after the churn: %r" % idn)
    s.sock.close()
    if rx.stop() != 0:
        fail("kz720 did not end cleanly:\n" + rx.log[-2000:])
    if "Sanitizer" in rx.log or "runtime error:" in rx.log:
        fail("sanitizer output:\n" + rx.log[-4000:])
    if faults:
        fail("connects waited for the host's SYN retry: " + ", ".join(faults))
    print("PASS")


main()
