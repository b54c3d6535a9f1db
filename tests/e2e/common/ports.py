"""Helpers the end-to-end scripts share.

Run as a program, prints a free port offset (for the shell scripts)."""
import random
import socket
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


def free_offset(extra=()):
    """A port offset whose ports nobody uses now: kz720's own and the extra ones a test opens
    (its links, say), all below the host's ephemeral range, where an outgoing connection of
    another program could take them at any time."""
    ports = PORTS + tuple(extra)
    offset = 0
    for _ in range(100):
        offset = STEP * random.randint(LOWEST // STEP + 1, HIGHEST // STEP)
        if all(port + offset < EPHEMERAL and port_free(port + offset) for port in ports):
            return offset
    return offset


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


if __name__ == "__main__":
    print(free_offset())
