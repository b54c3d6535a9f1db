#!/usr/bin/env python3
"""End to end with measured-data destinations and memory functions: starts kz720 on the default
scene, tuned to the beacon (433.92 MHz, 45 dBuV).

- A UDP destination registered with TRACe:UDP:TAG and FLAG receives the CW rows of INITiated
  measurements, whose level is the beacon's (decoded with tools/dgdecode.py), one sequence counter running; TRACe:UDP? lists
  the slot with address, port, tag and function, TRACe:UDP? n the slot alone; TRACe:UDP:DELete
  ends the rows and frees the slot; a foreign address is refused.
- A TCP connection to the trace port (SCPI port + 10) registered with TRACe:TCP:TAG and FLAG
  receives the same rows as a stream; TRACe:TCP? and TRACe:TCP:SOCKet? list it.
- MEMory:CLEar, MEMory:COPY and MEMory:EXCHange on channels written with MEMory:CONTents.

    scpi_trace.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
# The decoder users run on captured datagrams.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import dgdecode  # noqa: E402
from kzproc import Scpi, expect, fail, run  # noqa: E402

BEACON = (433920000, 45.0)
TOLERANCE_DB = 1.0
CW_TAG = 801
LEVEL = 0x1


def levels(datagrams):
    out = []
    for d in datagrams:
        if d["tag"] == CW_TAG and LEVEL in d.get("columns", {}):
            out += [v / 10.0 for v in d["columns"][LEVEL]]
    return out


def measure(s, count):
    """Fixed-frequency measurements: one row each."""
    for _ in range(count):
        s.send("INIT")
        time.sleep(0.2)


# Rows of measurements come in their own time on a loaded host: they are waited for up to this.
ROWS_S = 30


def udp_rows(sock, seconds, rows=0):
    """The datagrams that come within the seconds; with rows, until that many level rows have
    come (at most ROWS_S), and then the seconds more."""
    got = []
    end = time.monotonic() + ROWS_S
    while rows and len(levels(got)) < rows and time.monotonic() < end:
        try:
            got.append(dgdecode.decode(sock.recv(70000)))
        except socket.timeout:
            continue
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            got.append(dgdecode.decode(sock.recv(70000)))
        except socket.timeout:
            continue
    return got


def udp_quiet(sock, seconds):
    """Takes what comes until nothing has come for the seconds (at most ROWS_S)."""
    end = time.monotonic() + ROWS_S
    while udp_rows(sock, seconds) and time.monotonic() < end:
        pass


def tcp_rows(sock, seconds, rows):
    """The datagrams of the stream once it holds rows level rows (at most ROWS_S) and then the
    seconds more."""
    buf = b""
    end = time.monotonic() + ROWS_S
    more = None
    while True:
        now = time.monotonic()
        if more is None:
            items, rest = dgdecode.split_stream(buf)
            got = [dgdecode.decode(b) for kind, b in items if kind == "datagram"]
            if len(levels(got)) >= rows or now > end:
                more = now + seconds
        if more is not None and now > more:
            break
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            fail("the trace connection closed")
        buf += chunk
    items, rest = dgdecode.split_stream(buf)
    if rest:
        fail("the trace stream ends inside a datagram")
    return [dgdecode.decode(b) for kind, b in items if kind == "datagram"]


def slot_lines(s, query):
    s.send(query)
    return [s.line() for _ in range(8)]


def check_level(rows, what):
    lv = levels(rows)
    if not lv:
        fail("%s: no CW rows with a level (%d datagrams)" % (what, len(rows)))
    if len(lv) < 3:
        fail("%s: %d rows for five measurements" % (what, len(lv)))
    for v in lv:
        if abs(v - BEACON[1]) > TOLERANCE_DB:
            fail("%s: level %.1f dBuV, the scene has %.1f" % (what, v, BEACON[1]))


def udp_destination(kz, s):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 0))
    u.settimeout(0.2)
    port = u.getsockname()[1]
    s.send('TRAC:UDP:TAG "127.0.0.1",%d,CW' % port)
    s.send('TRAC:UDP:FLAG "127.0.0.1",%d,"VOLT:AC"' % port)
    s.send('TRAC:UDP:TAG "10.1.2.3",%d,CW' % port)
    expect(s.errors(), ['-151,"Invalid string data;TRAC:UDP:TAG "10.1.2.3",%d,CW"' % port],
           "registration errors")
    # The log names the refused address, the rule and the option, once however often it is tried.
    s.send('TRAC:UDP:FLAG "10.1.2.3",%d,"VOLT:AC"' % port)
    s.errors()
    kz.wait_log(r"destination 10\.1\.2\.3 refused: .*own or a loopback address.*--any-destination")
    if kz.log.count("destination 10.1.2.3 refused") != 1:
        fail("the refused destination is not named once:\n" + kz.log)
    lines = slot_lines(s, "TRAC:UDP?")
    mine = [l for l in lines if '"127.0.0.1", %d,' % port in l]
    if len(mine) != 1 or not mine[0].endswith(', CW, "VOLT:AC"'):
        fail("TRAC:UDP? lines %r" % lines)
    slot = int(mine[0][:3])
    expect(lines[0][:3], "DEF", "slot 0 line")
    expect(s.ask("TRAC:UDP? %d" % slot), mine[0], "TRAC:UDP? n")
    expect(s.ask("TRAC:TCP? %d" % slot), "%03d" % slot, "the UDP slot in TRAC:TCP? n")

    measure(s, 5)
    rows = udp_rows(u, 1.0, 3)
    check_level(rows, "UDP")
    seqs = [d["seq"] for d in rows]
    if any((b - a) % 65536 != 1 for a, b in zip(seqs, seqs[1:])):
        fail("sequence numbers %r" % seqs[:20])

    s.send('TRAC:UDP:DEL "127.0.0.1",%d' % port)
    expect(s.errors(), [], "delete errors")
    expect(s.ask("TRAC:UDP? %d" % slot), "%03d" % slot, "the freed slot")
    udp_quiet(u, 0.5)
    measure(s, 3)
    if udp_rows(u, 1.0):
        fail("rows after TRAC:UDP:DEL")
    u.close()


def tcp_destination(kz, s):
    kz.wait_ready(kz.trace)
    t = socket.create_connection(("127.0.0.1", kz.trace), timeout=30)
    t.settimeout(0.2)
    port = t.getsockname()[1]
    # The listener hands the connection on in its own time.
    deadline = time.monotonic() + 30
    pending = s.ask("TRAC:TCP:SOCK?")
    while '"127.0.0.1",%d' % port not in pending and time.monotonic() < deadline:
        time.sleep(0.05)
        pending = s.ask("TRAC:TCP:SOCK?")
    if '"127.0.0.1",%d' % port not in pending:
        fail("TRAC:TCP:SOCK? %r within 30 s" % pending)
    s.send('TRAC:TCP:TAG "127.0.0.1",%d,CW' % port)
    s.send('TRAC:TCP:FLAG "127.0.0.1",%d,"VOLT:AC"' % port)
    expect(s.errors(), [], "TCP registration errors")
    lines = slot_lines(s, "TRAC:TCP?")
    if not any(l.endswith('"127.0.0.1", %d, CW, "VOLT:AC"' % port) for l in lines):
        fail("TRAC:TCP? lines %r" % lines)
    measure(s, 5)
    check_level(tcp_rows(t, 1.0, 3), "TCP")
    s.send("TRAC:TCP:DEL ALL")
    expect(s.errors(), [], "TCP delete errors")
    t.close()


def memories(s):
    s.send("MEM:CONT MEM1,100000000,20,FM,15000,(@3),0,1,1,0,1")
    s.send("MEM:CONT MEM3,200000000,10,AM,6000,(@1),0,0,0,0,1")
    expect(s.errors(), [], "MEM:CONT")
    one = s.ask("MEM:CONT? MEM1")
    three = s.ask("MEM:CONT? MEM3")
    expect(one, "100000000,20,FM,15000,#14(@3),0,1,1,0,1", "memory 1")
    s.send("MEM:COPY MEM1,MEM2")
    expect(s.ask("MEM:CONT? MEM2"), one, "MEM:COPY")
    s.send("MEM:EXCH MEM1,MEM3")
    expect((s.ask("MEM:CONT? MEM1"), s.ask("MEM:CONT? MEM3")), (three, one), "MEM:EXCH")
    s.send("MEM:CLE MEM2,2")
    expect(s.errors(), [], "memory functions")
    for n in (2, 3):
        # An empty memory is refused: its message ends with an empty line.
        expect(s.ask("MEM:CONT? MEM%d" % n), "", "an empty memory's answer")
        expect(s.errors(), ['1,"Device dependent error;Memory empty"'], "MEM:CLE of memory %d" % n)
    expect(s.ask("MEM:CONT? MEM1"), three, "memory 1 after MEM:CLE 2,2")
    s.send("MEM:CLE MEM1")
    s.send("MEM:CLE RX")
    expect(len(s.errors()), 1, "MEM:CLE RX")


def scenario(kz):
    kz.wait_ready()
    s = Scpi(kz.scpi)
    s.send("FREQ %d" % BEACON[0])
    s.send("FUNC:OFF 'VOLT:AC','FREQ:OFFS','AM','FM'")
    s.send("FUNC 'VOLT:AC'")
    expect(s.errors(), [], "setup")
    udp_destination(kz, s)
    tcp_destination(kz, s)
    memories(s)
    s.close()


if __name__ == "__main__":
    sys.exit(run(__doc__, scenario))
