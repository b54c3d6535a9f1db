#!/usr/bin/env python3
"""The line "running ..., web pages at ..." comes only once every port of the receiver takes
connections, with --quiet too: a client that connects the moment it reads the line, on any of
the ports (web pages, SCPI, measured data, binary protocol, replay), is not refused, and the SCPI
session answers. Several starts, each port tried first in one of them; and a binary-protocol
client that connects before the line (its server then listens no more) does not hold it back.

    ready_line.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import queue
import re
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from ports import PORTS, free_offset  # noqa: E402

START_S = 90
READY = re.compile(rb"^kz720: running \(bus clock \d+ Hz\), web pages at http://127\.0\.0\.1:(\d+)/(, SCPI at 127\.0\.0\.1:\d+, serial line at \S+)?; stop with Ctrl-C$")
SCPI = 5555
PROTOCOL = 3579


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def stop(proc):
    """Stops kz720 as Ctrl-C would; killed if it does not end within 30 s."""
    proc.terminate()
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def log_lines(proc):
    """The lines of the process's stderr as they come, on a queue; None at its end."""
    q = queue.Queue()

    def read():
        for line in iter(proc.stderr.readline, b""):
            q.put(line)
        q.put(None)

    threading.Thread(target=read, daemon=True).start()
    return q


def ready_line(lines, deadline, log):
    """The match of the ready line, waiting for it until the deadline; None if it never came."""
    while True:
        try:
            line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            return None
        if line is None:
            return None
        log.append(line.decode("latin-1"))
        ready = READY.match(line.rstrip(b"\n"))
        if ready:
            return ready


def start_and_connect(binary, first, quiet):
    """Starts kz720; on the ready line connects to every port at once, `first` before the others."""
    offset = free_offset()
    args = [binary, "--port-offset", str(offset)] + (["--quiet"] if quiet else [])
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    what = "%s, %s first" % ("--quiet" if quiet else "logging", first)
    log = []
    try:
        ready = ready_line(log_lines(proc), time.monotonic() + START_S, log)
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
        stop(proc)
    if proc.returncode not in (0, -15):
        fail("%s: kz720 ended with %s" % (what, proc.returncode))


def protocol_client_first(binary):
    """A client holds the binary-protocol port from the moment it opens: the line comes all the same."""
    offset = free_offset()
    proc = subprocess.Popen([binary, "--port-offset", str(offset), "--quiet"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    held = None
    lines = log_lines(proc)
    try:
        deadline = time.monotonic() + START_S
        while held is None:
            if proc.poll() is not None or time.monotonic() > deadline:
                fail("the binary-protocol port never took a connection")
            try:
                held = socket.create_connection(("127.0.0.1", PROTOCOL + offset), timeout=1)
            except OSError:
                time.sleep(0.005)
        # The line may have come before the connection did; either way it comes.
        log = []
        if not ready_line(lines, deadline, log):
            fail("with a protocol client there first, no ready line within %d s: %s" % (START_S, log))
    finally:
        if held is not None:
            held.close()
        stop(proc)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    for i, first in enumerate(PORTS):
        start_and_connect(sys.argv[1], first, quiet=i % 2 == 1)
    protocol_client_first(sys.argv[1])
    print("%d passed, 0 failed" % (len(PORTS) + 1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
