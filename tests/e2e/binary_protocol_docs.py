#!/usr/bin/env python3
"""docs/binary-protocol.md works as written: its example, run twice in a row (the second
session after the first has closed), prints what the page shows; the start-up line names the
port as the page says; a second client is refused while a session is up; text and frames whose
length word is out of range close the connection without an answer, a frame before the
announcement is dropped and the connection stays; and the fault log holds what the page names.

    binary_protocol_docs.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import re
import socket
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(HERE, "common"))
import korvo  # noqa: E402
from kzproc import Receiver, expect, fail  # noqa: E402

PY = "/usr/bin/python3"
# How long an answer, or the end of a connection, may take on a loaded host.
SLOW = 60
FAULT_LOG = 0x02020103


def example(page, port):
    """The page's example with the receiver's port, and what the page shows it prints."""
    code = re.findall(r"```(\w*)\n(.*?)```", page, re.S)
    at = [lang for lang, _ in code].index("python")
    program = code[at][1].replace('("127.0.0.1", 3579)', '("127.0.0.1", %d)' % port)
    return program, code[at + 1][1]


def run_example(program, shown, what):
    try:
        p = subprocess.run([PY, "-c", program], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=SLOW)
    except subprocess.TimeoutExpired as e:
        fail("%s: no end within %d s; it printed:\n%s" % (what, SLOW, (e.stdout or b"").decode()))
    if p.returncode != 0 or p.stdout.decode().strip() != shown.strip():
        fail("%s printed:\n%s\nthe page shows:\n%s" % (what, p.stdout.decode(), shown))


def closed_without_answer(port, data, what):
    """The receiver closes the connection that sent data and sends nothing on it."""
    link = korvo.connect(port)
    link.s.sendall(data)
    link.s.settimeout(SLOW)
    try:
        got = link.s.recv(100)
    except socket.timeout:
        fail("%s: the connection was still open %d s later" % (what, SLOW))
    except ConnectionResetError:
        got = b""
    finally:
        link.close()
    if got:
        fail("%s: the receiver answered %r" % (what, got))


def bad_frames(page, port):
    """Each case closes its connection without an answer; returns how many did."""
    text = " ".join(page.split())
    word, value = re.search(r"\(`([^`]+)` is (0x[0-9A-F]{8})\)", text).groups()
    expect("0x%08X" % struct.unpack(">I", word.encode())[0], value, "the length that %s reads as" % word)
    low, high = (int(x) for x in re.search(r"A length word below (\d+) or above (\d+) closes", text).groups())
    cases = [
        (b"*IDN?\n", "SCPI text"),
        (b"GET / HTTP/1.0\r\n\r\n", "an HTTP request"),
        (struct.pack(">I", low - 1) + bytes(low - 1), "a length word of %d" % (low - 1)),
        (struct.pack(">I", high + 1), "a length word of %d" % (high + 1)),
    ]
    for data, what in cases:
        closed_without_answer(port, data, what)
    return len(cases)


def dropped_before_announcement(port):
    """A frame for the node before the announcement gets nothing; the connection stays and takes
    the announcement. A second client is refused meanwhile. Returns the link, announced."""
    link = korvo.connect(port)
    link.send([0x42, 0x02830000, korvo.PARENT, korvo.CLIENT, 0, 0, 0x020F0001, 0, 0, 9, korvo.END])
    m = link.recv(2.0)
    if m is not None:
        fail("a frame before the announcement was answered: %s" % m)
    hs = link.handshake()
    if hs is None or hs.w[8] != 10:
        fail("the announcement after a dropped frame: %s" % hs)
    # The receiver has taken this connection: the port no longer listens.
    try:
        socket.create_connection(("127.0.0.1", port), timeout=SLOW).close()
        fail("a second client was accepted while a session was up")
    except ConnectionRefusedError:
        pass
    return link


def fault_log(page, link, closed):
    """The faults the page names are in the log, read as the page says."""
    text = " ".join(page.split())
    lan = int(re.search(r"fault (0x[0-9A-F]{8}) of the LAN driver, component (0x[0-9A-F]+)", text).group(2), 16)
    seen = link.open_node(0x43)
    if not any(m.w[6] == 0x02020001 for m in seen) or not link.wait_open():
        fail("the node did not open after the bad frames: %s" % seen)
    # A driver command to the handshake's address, once the node is open: no answer.
    link.send([0x43, 0xFFFFFFF0, korvo.PARENT, korvo.CLIENT, 0, 0, 0, 1, 0, 77, korvo.END])
    m = link.recv(2.0)
    if m is not None and m.w[9] == 77:
        fail("a driver command to 0xFFFFFFF0 after the handshake was answered: %s" % m)
    r = link.request(korvo.BITEMAN, FAULT_LOG, 0, data=struct.pack(">I", 0), timeout=SLOW)
    if r is None or r.w[7] != 0:
        fail("the fault log: %s" % r)
    _lost, recs = korvo.fault_records(r.data)
    # The layout the page gives: time, lost, n, then n records of 104 bytes.
    if "n fault records of 104 bytes each" not in text or len(r.data) != 16 + 104 * len(recs):
        fail("the fault log's reply: %d bytes for %d records" % (len(r.data), len(recs)))
    if any(rec[0] != 0xFFFFFF10 for rec in recs):
        fail("faults of the receiver with another network address: %s" % recs)
    names = re.findall(r"\"([^\"]+)\"(?: and \"([^\"]+)\")? \(fault (0x[0-9A-F]{8})", text)
    want = {}
    for first, second, code in names:
        for name in (first, second):
            if name:
                want[name] = int(code, 16)
    expect(sorted(want), ["bad frame length", "connection lost", "delivery failed", "received packet not accepted"],
           "faults named")
    for name, code in want.items():
        got = [rec for rec in recs if rec[4].endswith(name) and rec[2] == code]
        if not got:
            fail("no fault %08X %r in the log: %s" % (code, name, recs))
        if code in (0x02040011, 0x02010005) and any(rec[1] != lan for rec in got):
            fail("%r reported by another component: %s" % (name, got))
    bad = [rec for rec in recs if rec[4].endswith("bad frame length")]
    if len(bad) < closed:
        fail("%d connections closed for their length word, %d faults in the log" % (closed, len(bad)))


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    with open(os.path.join(TOP, "docs", "binary-protocol.md"), encoding="utf-8") as f:
        page = f.read()
    with Receiver(sys.argv[1]) as rx:
        rx.wait_ready()
        port = korvo.PORT + rx.offset
        line = re.search(r"the start-up line \"inet: listening on \.\.\. (for [^\"]+)\"", " ".join(page.split()))
        rx.wait_log(r"inet: listening on 127\.0\.0\.1:%d %s\n" % (port, line.group(1)))
        program, shown = example(page, port)
        run_example(program, shown, "the example")
        run_example(program, shown, "the example in a second session")
        closed = bad_frames(page, port)
        link = dropped_before_announcement(port)
        fault_log(page, link, closed)
        link.close()
        if re.search(r"bad frame length|connection lost|not accepted", rx.log):
            fail("the start-up log names the bad frames:\n%s" % rx.log)
    if rx.proc.returncode not in (0, -15):
        fail("kz720 ended with %s:\n%s" % (rx.proc.returncode, rx.log[-3000:]))
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
