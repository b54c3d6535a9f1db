"""Helpers the end-to-end scripts share.

Run as a program (`ports.py [PID]`), prints a free port offset for a shell script and keeps it
claimed until the process PID (the shell: pass $$) ends; `ports.py --check` only checks the range
(status 2 with the reason when it cannot be used).

The offsets come from 10008 to 27000; KZ_PORT_OFFSETS=LOW-HIGH (for example 12000-12600 on a
shared host) chooses another range, which then bounds the low offsets some tests take too."""
import fcntl
import os
import random
import socket
import sys
import tempfile
import time

# The TCP ports kz720 listens on, before the offset: web pages, binary protocol, SCPI, measured
# data over TCP, replay.
PORTS = (80, 3579, 5555, 5565, 5566)
# Offsets are multiples of STEP: no two receivers started side by side can then share a port
# (no difference between two of their ports, the fake trace server's 700..702 included, is a
# multiple of 12), and the highest port stays below the host's ephemeral range (32768 up).
STEP = 12
LOWEST, HIGHEST = 10008, 27000
# Offsets that keep the web port below 1024 (the tests of a host that refuses such ports).
LOW = (120, 936)
RANGE_VARIABLE = "KZ_PORT_OFFSETS"
# How long a test waits for an offset while every one of its range is claimed or taken.
WAIT = 300
# An offset handed out is claimed by a lock on a file of its own here, until release_offset() or
# the end of the process that holds it: scripts running side by side, and two receivers of one
# script, never get the same offset while the first receiver may still be starting.
CLAIMS = os.path.join(tempfile.gettempdir(), "kz720-port-offsets")
_claimed = {}


def _claim(offset):
    """True when this process now holds the offset's lock (and did not hold it before)."""
    if offset in _claimed:
        return False
    os.makedirs(CLAIMS, exist_ok=True)
    fd = os.open(os.path.join(CLAIMS, "%d.lock" % offset), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _claimed[offset] = fd
    return True


def release_offset(offset):
    """Gives a claimed offset back once its receiver has stopped."""
    fd = _claimed.pop(offset, None)
    if fd is not None:
        os.close(fd)


class OffsetRangeError(ValueError):
    """KZ_PORT_OFFSETS cannot be used, or holds no offset a test asked for."""


def offset_range(low=False):
    """(lowest, highest) of the offsets handed out: KZ_PORT_OFFSETS when set, else the default
    range, or for low offsets LOW. Low offsets within KZ_PORT_OFFSETS stay within LOW."""
    text = os.environ.get(RANGE_VARIABLE, "").strip()
    if not text:
        return LOW if low else (LOWEST, HIGHEST)
    parts = text.split("-")
    if len(parts) != 2 or not all(p.strip().isdigit() for p in parts):
        raise OffsetRangeError("%s=%s: give the range of port offsets as LOW-HIGH, for example %d-%d"
                               % (RANGE_VARIABLE, text, LOWEST, HIGHEST))
    lowest, highest = (int(p) for p in parts)
    if lowest > highest or highest > 50000:
        raise OffsetRangeError("%s=%s: LOW-HIGH with LOW up to HIGH, HIGH up to 50000 (kz720's largest offset)"
                               % (RANGE_VARIABLE, text))
    return (max(lowest, LOW[0]), min(highest, LOW[1])) if low else (lowest, highest)


def ephemeral_range():
    """The host's range of ports for outgoing connections, which another program may take at any
    time."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            lo, hi = (int(x) for x in f.read().split())
            return lo, hi
    except (OSError, ValueError):
        return 32768, 60999


def candidates(ports, low=False):
    """The offsets of the range, multiples of STEP, whose ports all lie outside the ephemeral range
    and below 65536, and from 1024 up unless low (a port below needs privileges: kz720 would move
    it 8000 up)."""
    lowest, highest = offset_range(low)
    eph_lo, eph_hi = ephemeral_range()
    out = [o for o in range(-(-lowest // STEP) * STEP, highest + 1, STEP)
           if all(p + o <= 65535 and not eph_lo <= p + o <= eph_hi and (low or p + o >= 1024) for p in ports)]
    if not out:
        given = os.environ.get(RANGE_VARIABLE, "").strip()
        raise OffsetRangeError("%s holds no offset%s that is a multiple of %d and keeps the ports %s outside the "
                               "host's ephemeral ports %d-%d%s"
                               % ("%s=%s" % (RANGE_VARIABLE, given) if given else "the range %d-%d" % (lowest, highest),
                                  " from %d to %d" % LOW if low else "", STEP, ports, eph_lo, eph_hi,
                                  ", the web port below 1024" if low else ", all from 1024 up"))
    return out


def free_offset(extra=(), low=False, wait=WAIT):
    """A port offset whose ports nobody uses now, claimed for this process: kz720's own and the
    extra ones a test opens (its links, say), outside the host's ephemeral range, where an
    outgoing connection of another program could take them at any time. low: an offset that keeps
    the web port below 1024. While every offset of the range is claimed or taken, waits for one
    up to `wait` seconds."""
    ports = PORTS + tuple(extra)
    offsets = candidates(ports, low)
    deadline = time.monotonic() + wait
    while True:
        random.shuffle(offsets)
        for offset in offsets:
            if not _claim(offset):
                continue
            if all(port_free(port + offset) for port in ports):
                return offset
            release_offset(offset)
        if time.monotonic() > deadline:
            raise RuntimeError("no free port offset in %d-%d for the ports %s within %d s: every one claimed by "
                               "another test (%s) or its ports taken" % (min(offsets), max(offsets), ports, wait,
                                                                         CLAIMS))
        time.sleep(0.5)


def port_free(port):
    """Whether kz720 could listen on the TCP port on loopback now. It binds as kz720 does, with
    SO_REUSEADDR: a port whose only connections wait out TIME_WAIT (a receiver stopped a moment
    ago) is free for it, a port another socket listens on or holds without that option is not."""
    s = socket.socket()
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        s.listen(1)
        return True
    except OSError:
        return False
    finally:
        s.close()


def wait_port(port, proc, seconds):
    """True once the TCP port on loopback takes connections; False when proc (a Popen) ended
    first or the time ran out."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            if time.monotonic() > deadline or proc.poll() is not None:
                return False
            time.sleep(0.1)


def _hold_for(pid):
    """Keeps this process's claims, in a child of its own, until the process pid has ended."""
    if os.fork():
        os._exit(0)
    os.setsid()
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)  # the shell's $(...) waits for its output to close
    while True:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            break
        except PermissionError:
            pass
        time.sleep(1)
    os._exit(0)


if __name__ == "__main__":
    try:
        if sys.argv[1:] == ["--check"]:
            candidates(PORTS)
            sys.exit(0)
        print(free_offset(), flush=True)
    except (OffsetRangeError, RuntimeError) as e:
        print("ports.py: %s" % e, file=sys.stderr)
        sys.exit(2)
    _hold_for(int(sys.argv[1]) if len(sys.argv) > 1 else os.getppid())
