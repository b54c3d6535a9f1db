#!/usr/bin/env python3
"""The line "running ..., web pages at ..." comes only once every port of the receiver takes
connections, with --quiet too: a client that connects the moment it reads the line, on any of
the ports (web pages, SCPI, measured data, binary protocol, replay), is not refused, and the SCPI
session answers. Several starts, each port tried first in one of them.

    ready_line.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from ports import PORTS, free_offset  # noqa: E402

START_S = 90
READY = re.compile(rb"^kz720: running \(bus clock \d+ Hz\), web pages at http://127\.0\.0\.1:(\d+)/; stop with Ctrl-C$")
SCPI = 5555


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def start_and_connect(binary, first, quiet):
    """Starts kz720; on the ready line connects to every port at once, `first` before the others."""
    offset = free_offset()
    args = [binary, "--port-offset", str(offset)] + (["--quiet"] if quiet else [])
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    what = "%s, %s first" % ("--quiet" if quiet else "logging", first)
    log = []
    try:
        deadline = time.monotonic() + START_S
        ready = None
        for line in iter(proc.stderr.readline, b""):
            log.append(line.decode("latin-1"))
            ready = READY.match(line.rstrip(b"\n"))
            if ready or time.monotonic() > deadline:
                break
        if not ready:
            fail("%s: no ready line within %d s:\n%s" % (what, START_S, "".join(log)))
        if int(ready.group(1)) != 80 + offset:
            fail("%s: the line names web port %s, not %d" % (what, ready.group(1), 80 + offset))
        order = [first] + [p for p in PORTS if p != first]
        socks = []
        for port in order:
            try:
                socks.append(socket.create_connection(("127.0.0.1", port + offset), timeout=10))
            except OSError as e:
                fail("%s: port %d refused right after the ready line: %s" % (what, port, e))
        scpi = socks[order.index(SCPI)]
        scpi.sendall(b"*IDN?\n")
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = scpi.recv(4096)
            if not chunk:
                fail("%s: the SCPI session closed without an answer" % what)
            answer += chunk
        if b",KZ720," not in answer:
            fail("%s: *IDN? answered %r" % (what, answer))
        for s in socks:
            s.close()
        if quiet and len(log) != 1:
            fail("%s: more than the ready line before it:\n%s" % (what, "".join(log)))
    finally:
        proc.terminate()
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    if proc.returncode not in (0, -15):
        fail("%s: kz720 ended with %s" % (what, proc.returncode))


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    for i, first in enumerate(PORTS):
        start_and_connect(sys.argv[1], first, quiet=i % 2 == 1)
    print("%d passed, 0 failed" % len(PORTS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
