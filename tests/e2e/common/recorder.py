"""A recorder that streams IF data frames to the receiver's replay port (5566 + the port offset),
the capture file that kz720 --replay-capture writes of what its replay input took, and the replay
run that takes what the last recorder left."""
import os
import select
import socket
import struct
import time

SYNC = 0xFB746572
PORT = 5566
# STATus:OPERation: a test runs (a filter calibration, a self test); the replay does not start
# beside it (-221 "Not during BITE").
TESTING = 0x0100
# A 10000-byte replay buffer rounded up to the DMA's transfer size: the receiver passes the stream
# on in pieces of this size.
BUF = 10080


def frame(payload, seq=0):
    """An IF data frame: sync word, length in 32-bit words, sequence number, payload (a multiple
    of four bytes)."""
    assert len(payload) % 4 == 0
    return struct.pack(">III", SYNC, (12 + len(payload)) // 4, seq) + payload


def frames(buffers, seq=0):
    """Whole buffers of frames of 2520 bytes (four to a buffer) with random payload; the bytes and
    the number of frames."""
    out = bytearray()
    n = 0
    for _ in range(buffers * 4):
        out += frame(os.urandom(2520 - 12), seq + n)
        n += 1
    return bytes(out), n


def connect(offset, timeout=10):
    return socket.create_connection(("127.0.0.1", PORT + offset), timeout=timeout)


def pour(sock, data, stall=1.0):
    """Sends data on sock until all of it is sent or sending stalls for `stall` seconds (nothing on
    the receiver's side reads, and both hosts' buffers are full); the bytes sent. Leaves sock
    non-blocking."""
    sock.setblocking(False)
    sent = 0
    while sent < len(data):
        try:
            sent += sock.send(data[sent:sent + 65536])
        except BlockingIOError:
            if not select.select([], [sock], [], stall)[1]:
                break
    return sent


def closed_by_peer(sock, seconds=30):
    """Whether the peer closes the connection within the time, without sending anything."""
    sock.settimeout(seconds)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except OSError:
        return False


class Capture:
    """The file kz720 writes every byte of its replay input to."""

    def __init__(self, path):
        self.path = path

    def size(self):
        try:
            return os.path.getsize(self.path)
        except OSError:
            return 0

    def wait(self, n, seconds=30):
        """The size once it has reached n bytes, or what it is at the deadline."""
        end = time.monotonic() + seconds
        while self.size() < n and time.monotonic() < end:
            time.sleep(0.02)
        return self.size()

    def still(self, n, seconds=1.0):
        """Whether the size stays at n for the time (nothing more arrives)."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if self.size() != n:
                return False
            time.sleep(0.05)
        return self.size() == n

    def read(self):
        with open(self.path, "rb") as f:
            return f.read()


def take_what_is_left(s, events, seconds=30):
    """Starts a replay run (FREQ:MODE REPL;:INIT) on the SCPI session s, once a test that runs has
    ended (waited for up to `seconds`), to take what the last recorder left: one that left while no
    replay ran keeps its connection, with the bytes it sent and its end behind them (in its own
    host when it sent more than the receiver takes in), until a replay takes them. The errors
    that refused the run, [] when it runs; events: the starts of the errors every session is told
    whoever caused them (the replay running dry, a calibration that ended), which are not the
    run's."""
    end = time.monotonic() + seconds
    while int(s.ask("STAT:OPER:COND?")) & TESTING and time.monotonic() < end:
        time.sleep(0.2)
    s.errors()
    s.send("FREQ:MODE REPL;:INIT")
    return [e for e in s.errors() if not e.startswith(events)]
