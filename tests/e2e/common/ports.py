"""Helpers the end-to-end scripts share.

Run as a program (`ports.py [PID]`), prints a free port offset for a shell script and keeps it
claimed until the process PID (the shell: pass $$) ends."""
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
LOWEST, HIGHEST = 10000, 27000
EPHEMERAL = 32768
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


def free_offset(extra=()):
    """A port offset whose ports nobody uses now, claimed for this process: kz720's own and the
    extra ones a test opens (its links, say), all below the host's ephemeral range, where an
    outgoing connection of another program could take them at any time."""
    ports = PORTS + tuple(extra)
    for _ in range(1000):
        offset = STEP * random.randint(LOWEST // STEP + 1, HIGHEST // STEP)
        if not all(port + offset < EPHEMERAL for port in ports) or not _claim(offset):
            continue
        if all(port_free(port + offset) for port in ports):
            return offset
        release_offset(offset)
    raise RuntimeError("no free port offset for the ports %s after 1000 tries" % (ports,))


def port_free(port):
    """Whether nobody holds the TCP port on loopback now."""
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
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
    print(free_offset(), flush=True)
    _hold_for(int(sys.argv[1]) if len(sys.argv) > 1 else os.getppid())
