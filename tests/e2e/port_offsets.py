#!/usr/bin/env python3
"""The port offsets the tests' receivers take (tests/e2e/common/ports.py), in real time:

- a port is free when kz720 could listen on it: one whose only connections wait out TIME_WAIT
  (left by a receiver stopped a moment ago) is free, and kz720 starts on it again; one another
  socket listens on, or holds bound without SO_REUSEADDR, is taken;
- KZ_PORT_OFFSETS=LOW-HIGH chooses the range, a range of one offset included; a value that is
  no range, or a range with no usable offset, is refused with its reason (status 2 of ports.py);
- an offset claimed by another process is not handed out while it holds it, and a test that
  finds every offset of its range claimed waits for one and takes it once it is given back;
- the low offsets of ports_taken.py (the web port below 1024) are claimed as the others are:
  two processes never get the same one.

    port_offsets.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "common"))
import ports  # noqa: E402
from kzproc import Receiver  # noqa: E402

PY = "/usr/bin/python3"
PORTS_PY = os.path.join(HERE, "common", "ports.py")
# A loaded host may take seconds to start a process.
SLOW = 60


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def time_wait_on(port):
    """Whether a TCP connection with the local port waits out TIME_WAIT on this host."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if int(fields[1].split(":")[1], 16) == port and fields[3] == "06":
                return True
    return False


def left_in_time_wait(binary, offset):
    """A receiver on the offset, asked for a web page (the server closes first, so its port keeps
    the connection in TIME_WAIT), then stopped. The web port."""
    with Receiver(binary, offset=offset) as rx:
        rx.wait_ready()
        rx.wait_ready(rx.http)
        with socket.create_connection(("127.0.0.1", rx.http), timeout=SLOW) as c:
            c.sendall(b"GET / HTTP/1.0\r\n\r\n")
            while c.recv(65536):
                pass
    return 80 + offset


def in_child(code, env=None):
    """A Python process running code with ports imported; it prints a line, then waits for its
    stdin to close."""
    return subprocess.Popen([PY, "-c", "import sys; sys.path.insert(0, %r)\nimport ports\n" % os.path.join(HERE, "common")
                             + code + "\nprint('ready', flush=True)\nsys.stdin.read()"],
                            env=dict(os.environ, **(env or {})), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)


def first_line(p, what):
    """The offset the child printed first."""
    line = p.stdout.readline().decode().strip()
    if not line.isdigit():
        p.stdin.close()
        fail("%s printed no offset: %s" % (what, line + "\n" + p.stdout.read().decode()))
    return int(line)


def held_ports(offset):
    """How other programs hold a port, each with whether kz720 could take it."""
    port = 5555 + offset

    def listening(reuse):
        s = socket.socket()
        if reuse:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        s.listen()
        return s

    def bound_plain():
        s = socket.socket()
        s.bind(("127.0.0.1", port))
        return s

    def bound_reuse():
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        return s

    return port, [
        ("nobody", lambda: None, True),
        ("a listener", lambda: listening(False), False),
        ("a listener with SO_REUSEADDR", lambda: listening(True), False),
        ("a socket bound without SO_REUSEADDR", bound_plain, False),
        ("a socket bound with SO_REUSEADDR, not listening", bound_reuse, True),
    ]


def main():
    binary = sys.argv[1]
    os.environ.pop(ports.RANGE_VARIABLE, None)

    # How other programs hold a port: free exactly where kz720 could listen.
    offset = ports.free_offset()
    port, cases = held_ports(offset)
    for what, hold, free in cases:
        holder = hold()
        try:
            if ports.port_free(port) != free:
                fail("a port held by %s counts as %s" % (what, "taken" if free else "free"))
        finally:
            if holder is not None:
                holder.close()
        print("a port held by %s: %s" % (what, "free" if free else "taken"))

    # TIME_WAIT alone: free, for the checker as for kz720.
    web = left_in_time_wait(binary, offset)
    if not time_wait_on(web):
        print("not judged: TIME_WAIT: the stopped receiver left no connection in TIME_WAIT on port %d" % web)
    else:
        if not ports.port_free(web):
            fail("port %d, whose only connection waits out TIME_WAIT, counts as taken" % web)
        # The only offset of the range: handed out at once, although its web port is in TIME_WAIT.
        ports.release_offset(offset)
        os.environ[ports.RANGE_VARIABLE] = "%d-%d" % (offset, offset)
        try:
            got = ports.free_offset(wait=5)
        except RuntimeError as e:
            fail("KZ_PORT_OFFSETS=%d-%d with its web port in TIME_WAIT: %s" % (offset, offset, e))
        finally:
            del os.environ[ports.RANGE_VARIABLE]
        if got != offset:
            fail("KZ_PORT_OFFSETS=%d-%d handed out %d" % (offset, offset, got))
        if not time_wait_on(web):
            print("not judged: kz720 on a port in TIME_WAIT: the connection's TIME_WAIT ended meanwhile")
        else:
            with Receiver(binary, offset=offset) as rx:
                rx.wait_ready(rx.http)
            print("a port whose only connection waits out TIME_WAIT: free, and kz720 listens on it again")

    # The range, from the environment: bad values refused with their reason.
    eph = ports.ephemeral_range()[0]
    for value, reason in (("x", "give the range of port offsets as LOW-HIGH"), ("27000-10008", "LOW up to HIGH"),
                          ("13-23", "holds no offset"), ("10008-60000", "HIGH up to 50000"),
                          ("%d-%d" % (eph - 3000, eph - 2900), "outside the host's ephemeral ports")):
        p = subprocess.run([PY, PORTS_PY, str(os.getpid())], env=dict(os.environ, **{ports.RANGE_VARIABLE: value}),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=SLOW)
        err = p.stderr.decode()
        if p.returncode != 2 or reason not in err or p.stdout:
            fail("KZ_PORT_OFFSETS=%s: status %d, %r %r, not refused for %r" % (value, p.returncode, p.stdout, err, reason))
        print("KZ_PORT_OFFSETS=%s: refused (%s)" % (value, reason))

    # Claims between processes, on a range of two offsets: the two go to two processes, a third
    # waits until one is given back, and takes it then.
    pair = ports.free_offset()
    other = pair + ports.STEP
    both = {ports.RANGE_VARIABLE: "%d-%d" % (pair, other)}
    # Both held here until the children ask: no other test takes them meanwhile, but for a moment.
    mine = ports._claim(other)
    ports.release_offset(pair)
    ports.release_offset(other)
    if not mine or not all(ports.port_free(p + other) for p in ports.PORTS):
        print("not judged: claims: offset %d, beside the free %d, is in use" % (other, pair))
    else:
        a = in_child("print(ports.free_offset(wait=%d), flush=True)" % SLOW, both)
        b = in_child("print(ports.free_offset(wait=%d), flush=True)" % SLOW, both)
        got = sorted(first_line(x, "a process asking for an offset") for x in (a, b))
        if got != [pair, other]:
            fail("two processes on the range %d-%d got %s" % (pair, other, got))
        started = time.monotonic()
        c = in_child("print(ports.free_offset(wait=%d), flush=True)" % SLOW, both)
        time.sleep(2)
        a.stdin.close()    # a gives its offset back as it ends
        a.wait(SLOW)
        taken = first_line(c, "the waiting process")
        waited = time.monotonic() - started
        if taken != got[0] and taken != got[1]:
            fail("the waiting process got %d, outside %d-%d" % (taken, pair, other))
        if waited < 2:
            fail("the third process got offset %d after %.1f s, while both were still claimed" % (taken, waited))
        for x in (b, c):
            x.stdin.close()
            x.wait(SLOW)
        print("claims: two offsets to two processes, a third waited %.1f s for the one given back" % waited)

        # ports_taken.py's low offsets are claimed too, and come from the low range within
        # KZ_PORT_OFFSETS.
        low = {ports.RANGE_VARIABLE: "120-132"}
        take_low = "sys.path.insert(0, %r)\nimport ports_taken\nprint(ports_taken.low_offset(), flush=True)" % HERE
        mine = [ports._claim(o) for o in (120, 132)]
        for o in (120, 132):
            ports.release_offset(o)
        if not all(mine) or not all(ports.port_free(p + o) for o in (120, 132) for p in ports.PORTS + (8080,)):
            print("not judged: low offsets: 120 or 132 is claimed by another test or its ports are in use")
        else:
            a, b = in_child(take_low, low), in_child(take_low, low)
            lows = sorted(first_line(x, "ports_taken.low_offset") for x in (a, b))
            for x in (a, b):
                x.stdin.close()
                x.wait(SLOW)
            if lows != [120, 132]:
                fail("ports_taken.py's low offsets of two processes on KZ_PORT_OFFSETS=120-132: %s" % lows)
            print("ports_taken.py's low offsets: claimed, one each")
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
