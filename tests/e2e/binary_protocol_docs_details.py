#!/usr/bin/env python3
"""docs/binary-protocol.md's details hold against the built receiver: where the client's answer to
the address question goes, and what an answer sent elsewhere leaves; a frame for another node comes
back to the client; a connection right after a session has closed may be refused, and the next try
is served; the settings conflicts answer the page's error words and change nothing; the report
addresses of audio and IQ data are stored only, while the audio and IF samples come as
measured-data datagrams in the modes set here; one datagram that is no frame stops a UDP server
link until it is closed and opened again; the test packet source sends until its stop, also into
the next session, and the echo answers only while it pauses.

    binary_protocol_docs_details.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import re
import socket
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "common"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import dgdecode  # noqa: E402
import korvo  # noqa: E402
from binary_protocol_docs import (ANY, FAULT_LOG, MASTER, OPEN, QUIET, SLOW, close_link, free_link_port,  # noqa: E402
                                  on_page)
from korvo import COMMAN, ECHO, END, LAN, PARENT, UNASSIGNED  # noqa: E402
from kzproc import Scpi, expect, fail, script  # noqa: E402

FRONT = 0x02830000
CLIENT = korvo.CLIENT
ADDRESS_QUERY, ROUTE_INDICATION, OPEN_NODE = 0x02020000, 0x02020001, 0x02020004
NOT_ACCEPTED = 0x02040000
SOURCE = 60


def flat(page):
    return " ".join(page.split())


def said(page, pattern, what):
    m = re.search(pattern, flat(page))
    if m is None:
        fail("the page no longer says %s" % what)
    return m


def opened(port, na):
    """A session with the node at na, open once the front end answers there (the echo may be busy)."""
    link = korvo.connect(port)
    hs = link.handshake()
    seen = link.open_node(na, timeout=SLOW)
    if hs is None or not any(m.w[6] == ROUTE_INDICATION for m in seen):
        fail("the node at 0x%08X did not open: %s %s" % (na, hs, seen))
    deadline = time.monotonic() + SLOW
    while time.monotonic() < deadline:
        if link.request(FRONT, 1, 0, timeout=0.5) is not None:
            return link
    fail("the node at 0x%08X does not answer" % na)


def log_records(link, empty):
    r = link.request(korvo.BITEMAN, FAULT_LOG, 0, data=struct.pack(">I", 1 if empty else 0), timeout=SLOW)
    if r is None:
        fail("the fault log: no reply")
    return korvo.fault_records(r.data)[1]


def address_answer(page, port):
    """An answer to the address question sent elsewhere than the page says is dropped and logged;
    the open's reply comes, the route indication does not, frames for the node are dropped; the
    question comes again after the page's time, and answered where the page says, from another
    component of the client's, the node opens."""
    na, cpt = (int(x, 16) for x in said(page, r"to where the question came from: \((0x[0-9A-F]+), (0x[0-9A-F]+)\), "
                                              r"from any component of its own", "where the answer goes").groups())
    again = int(said(page, r"the reply to the open comes all the same but the route indication does not, and the "
                           r"receiver asks again (\d+) s later", "when the question comes again").group(1))
    link = korvo.connect(port)
    if link.handshake() is None:
        fail("no answer to the announcement")
    link.send([UNASSIGNED, COMMAN, PARENT, COMMAN, 0, 0, OPEN_NODE, 0, 3, 0x61, END], struct.pack(">2I", COMMAN, PARENT))
    first = link.wait_for(lambda m: m.w[6] == ADDRESS_QUERY and m.w[8] == 0, timeout=SLOW)
    if first is None:
        fail("no address question")
    asked = time.monotonic()
    link.send([0x51, COMMAN, korvo.PARENT, COMMAN, 0, 0, ADDRESS_QUERY, 0, 7, first.w[9], END], struct.pack(">I", 0x51))
    seen = []
    reply = link.wait_for(lambda m: m.w[6] == OPEN_NODE and m.w[8] == 10, timeout=SLOW, others=seen)
    if reply is None or reply.w[7] != 0:
        fail("the open's reply after an answer sent elsewhere: %s" % reply)
    link.send([0x51, FRONT, PARENT, CLIENT, 0, 0, 1, 0, 0, 0x62, END])
    second = link.wait_for(lambda m: m.w[6] == ADDRESS_QUERY and m.w[8] == 0, timeout=again + SLOW, others=seen)
    waited = time.monotonic() - asked
    if second is None:
        fail("the question did not come again within %d s" % (again + SLOW))
    if waited < again - 1:
        fail("the question came again after %.1f s, the page says %d s" % (waited, again))
    if [m for m in seen if m.w[6] == ROUTE_INDICATION or m.w[9] == 0x62]:
        fail("before the address was answered where the page says: %s" % seen)
    link.send([na, cpt, PARENT, 0x555, 0, 0, ADDRESS_QUERY, 0, 7, second.w[9], END], struct.pack(">I", 0x52))
    ind = link.wait_for(lambda m: m.w[6] == ROUTE_INDICATION, timeout=SLOW)
    if ind is None or struct.unpack(">I", ind.data)[0] != 0x52:
        fail("the route indication after the answer: %s" % ind)
    link.na = 0x52
    if not link.wait_open():
        fail("the node did not open at the address answered")
    records = log_records(link, True)
    # The answer sent elsewhere and the request to the node; the echoes of wait_open may add more.
    dropped = sum(1 for r in records if r[1] == LAN and r[2] == NOT_ACCEPTED)
    if dropped < 2:
        fail("%d frames logged as dropped before the address, not the answer sent elsewhere and the request" % dropped)
    link.close()
    print("address answer: the question came again after %.1f s" % waited)


def other_node(page, port):
    """Once the node is open, a frame for another node comes back as it was sent, unlogged."""
    said(page, r"Once the node is open, a frame for another node \(a network address other than the node's\) is not "
               r"dropped: .* the frame comes back to the client as it was sent, unlogged", "a frame for another node")
    link = opened(port, 0x53)
    log_records(link, True)
    for words, data in (([0x99, FRONT, PARENT, CLIENT, 0, 0, 0x020F0001, 0, 0, 0x71, END], b""),
                        ([0x12345678, 0x7777, PARENT, 0x4444, 0, 0, 0x5555, 3, 2, 0x72, END], b"abcdefg")):
        link.send(words, data)
        back = link.wait_for(lambda m: m.w[9] == words[9], timeout=SLOW)
        if back is None or back.w != words or back.data != data:
            fail("a frame for 0x%08X: came back as %s %r" % (words[0], back, back and back.data))
    left = [r for r in log_records(link, True) if r[1] == LAN]
    if left:
        fail("frames for another node were logged: %s" % left)
    link.close()


def refused_after_close(page, port):
    """Right after a session has closed, a connection may be refused; the next try is served."""
    said(page, r"The port listens again a few tens of milliseconds after the close: a client that connects in between "
               r"is refused, and connects again", "the refusal after a close")
    link = opened(port, 0x54)
    link.close()
    started, refused = time.monotonic(), 0
    while True:
        try:
            nxt = korvo.Link(port)
            break
        except ConnectionRefusedError:
            refused += 1
            if time.monotonic() - started > SLOW:
                fail("the port did not listen again within %d s" % SLOW)
            time.sleep(0.001)
    took = time.monotonic() - started
    hs = nxt.handshake()
    if hs is None or hs.w[8] != 10:
        fail("the connection after the refusals is not served: %s" % hs)
    nxt.close()
    print("after a close: %d connections refused in %.0f ms%s" % (refused, took * 1000,
                                                                    "" if refused else " (the window was not met)"))


def settings_conflicts(page, port):
    """Each conflict the page lists answers its error word, whichever of the pair is set, and
    changes nothing; the pair set together in 0x02830012 is taken."""
    rows = dict((text, int(code, 16)) for code, text in re.findall(
        r"\| (0x0283[0-9A-F]{2}22) \| \"Settings conflict, ([^\"]+)\"", page))
    expect(sorted(rows), ["Bandwidth too high with CW", "Bandwidth too high with SSB", "Bandwidth too small with ISB",
                          "Stop freq lower than start freq"], "the settings conflicts on the page")
    said(page, r"CW, USB and LSB take the bandwidths up to 9 kHz, ISB those from 1.5 kHz", "which bandwidths fit")
    link = opened(port, 0x55)

    def ask(obj, service, words=(), group=0):
        r = link.request(FRONT, obj, service, group, b"".join(struct.pack(">I", w & 0xFFFFFFFF) for w in words),
                         timeout=SLOW)
        if r is None:
            fail("0x%08X: no reply" % obj)
        return r

    def get(obj):
        return ask(obj, 0).data

    def refused(obj, words, code, watched, what, group=0):
        before = [get(o) for o in watched]
        r = ask(obj, 2, words, group)
        if r.w[7] != code:
            fail("%s answered 0x%08X, the page says 0x%08X" % (what, r.w[7], code))
        if [get(o) for o in watched] != before:
            fail("%s changed a setting" % what)

    def taken(obj, words, what):
        r = ask(obj, 2, words)
        if r.w[7] != 0:
            fail("%s answered 0x%08X" % (what, r.w[7]))

    stop_start = rows["Stop freq lower than start freq"]
    scan = (0x02830024, 0x02830025, 0x02830026)
    taken(0x02830024, (100000000, 400000000, 25000), "a frequency scan range")
    refused(0x02830025, (500000000,), stop_start, scan, "a start above the stop")
    refused(0x02830026, (90000000,), stop_start, scan, "a stop below the start")
    refused(0x02830024, (200000000, 100000000, 25000), stop_start, scan, "a range whose start is above its stop")
    expect(struct.unpack(">3I", get(0x02830024)), (100000000, 400000000, 25000), "the scan range after the refusals")

    bw, dem = 0x02830008, 0x02830009
    pair = (bw, dem, 0x02830007, 0x02830012)
    original = [get(o) for o in pair]
    for demod, fits, too, code in ((6, 9000, 12000, rows["Bandwidth too high with CW"]),
                                   (7, 9000, 12000, rows["Bandwidth too high with SSB"]),
                                   (8, 9000, 12000, rows["Bandwidth too high with SSB"]),
                                   (5, 1500, 600, rows["Bandwidth too small with ISB"])):
        taken(dem, (0,), "FM")
        taken(bw, (too,), "%d Hz with FM" % too)
        refused(dem, (demod,), code, pair, "demodulation %d with %d Hz" % (demod, too))
        taken(bw, (fits,), "%d Hz with FM" % fits)
        taken(dem, (demod,), "demodulation %d with %d Hz" % (demod, fits))
        refused(bw, (too,), code, pair, "%d Hz with demodulation %d" % (too, demod))
        # a step of the bandwidth index into the conflict: up from 9 kHz, down from 1.5 kHz
        refused(0x02830007, (), code, pair, "a bandwidth step with demodulation %d" % demod, 3 if too > fits else 4)
        settings = list(struct.unpack(">14i", get(0x02830012)))
        settings[2], settings[3] = demod, too
        refused(0x02830012, settings, code, pair, "demodulation %d with %d Hz at once" % (demod, too))
        taken(dem, (0,), "FM")
        settings[3] = fits
        taken(0x02830012, settings, "demodulation %d with %d Hz at once, from FM" % (demod, fits))
        expect((struct.unpack(">i", get(dem))[0], struct.unpack(">i", get(bw))[0]), (demod, fits), "the pair set at once")
    taken(dem, (0,), "FM")
    taken(bw, (struct.unpack(">i", original[0])[0],), "the bandwidth before")
    taken(dem, (struct.unpack(">i", original[1])[0],), "the demodulation before")
    link.close()


def stored_only(page, port, scpi_port):
    """The report addresses of audio and IQ data are stored and answered, and nothing comes to them;
    the audio and IF modes set over the protocol are SCPI's, and their samples come as measured-data
    datagrams."""
    said(page, r"The report addresses of audio and IQ data \(0x02830081, 0x02830089\) are stored and answered, and "
               r"nothing is sent to them; the audio mode and the IF mode \(0x0283007F, 0x02830083\) are those of SCPI's "
               r"`SYST:AUD:REM:MODE` and `SYST:IF:REM:MODE`, and the audio and IF samples come as measured-data "
               r"datagrams", "what becomes of the audio and IQ data")
    link = opened(port, 0x56)
    unset = struct.pack(">2I", 0xFFFFFF00, 0xFFFFFFF1)
    mine = struct.pack(">2I", PARENT, CLIENT)
    for obj in (0x02830081, 0x02830089):
        expect(link.request(FRONT, obj, 0, timeout=SLOW).data, unset, "0x%08X at first" % obj)
        expect(link.request(FRONT, obj, 2, data=mine, timeout=SLOW).w[7], 0, "0x%08X set" % obj)
        expect(link.request(FRONT, obj, 0, timeout=SLOW).data, mine, "0x%08X read back" % obj)
    data = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    data.bind(("127.0.0.1", 0))
    data.settimeout(1.0)
    at = data.getsockname()[1]
    scpi = Scpi(scpi_port, timeout=SLOW)
    scpi.run('TRAC:UDP:TAG "127.0.0.1",%d,AUDio' % at)
    scpi.run('TRAC:UDP:TAG "127.0.0.1",%d,IF' % at)
    scpi.run('TRAC:UDP:FLAG "127.0.0.1",%d,"OPT"' % at)
    expect(link.request(FRONT, 0x0283007F, 2, data=struct.pack(">I", 6), timeout=SLOW).w[7], 0, "audio mode 6")
    expect(link.request(FRONT, 0x02830083, 2, data=struct.pack(">I", 1), timeout=SLOW).w[7], 0, "IF mode 1")
    expect((scpi.ask("SYST:AUD:REM:MODE?"), scpi.ask("SYST:IF:REM:MODE?")), ("6", "SHOR"), "the modes over SCPI")
    came = set()
    frames = []
    deadline = time.monotonic() + SLOW
    while came != {401, 901} and time.monotonic() < deadline:
        try:
            d = dgdecode.decode(data.recv(65536))
        except socket.timeout:
            continue
        if d["tag"] == 401 and d["opt"].get("mode") == 6 or d["tag"] == 901 and d["opt"].get("format") == 1:
            came.add(d["tag"])
        m = link.recv(0)
        if m is not None:
            frames.append(m)
    expect(sorted(came), [401, 901], "audio and IF datagrams in the modes set over the protocol")
    frames += [m for m in iter(lambda: link.recv(QUIET), None)]
    if frames:
        fail("frames to the report addresses: %s" % frames)
    for obj in (0x0283007F, 0x02830083):
        expect(link.request(FRONT, obj, 2, data=struct.pack(">I", 0), timeout=SLOW).w[7], 0, "0x%08X off" % obj)
    for obj in (0x02830081, 0x02830089):
        expect(link.request(FRONT, obj, 2, data=unset, timeout=SLOW).w[7], 0, "0x%08X unset" % obj)
    scpi.run('TRAC:UDP:DEL "127.0.0.1",%d' % at)
    scpi.close()
    data.close()
    link.close()


def udp_link(page, port, offset):
    """A datagram that is no frame stops a UDP server link, silently, until it is closed and opened
    again; the close answers 0."""
    said(page, r"The first datagram that is not stops the link: it takes no datagram more, good or bad, and logs no "
               r"fault, until it is closed and opened again \(the close answers as usual, error word 0\)",
         "what stops a UDP server link")
    link = opened(port, 0x57)
    at = free_link_port(offset)
    route = [PARENT, CLIENT, 0x4712, 0x22, 6, 0, 0, 0, 0, 0, 0xFFFFFFFF]
    record = struct.pack(">28I", 0, 0, 0, at, 2, *route, 0, *ANY)
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def frame(payload, words=None):
        return struct.pack(">2I", 0xFB746572, words or (8 + len(payload)) // 4) + payload

    def through(payload, wait):
        peer.sendto(frame(payload), ("127.0.0.1", at + offset))
        m = link.wait_for(lambda x: x.w[6] == 0x4712, timeout=wait)
        return m is not None and m.data[8:] == payload

    def link_open():
        r = link.request(MASTER, OPEN, 3, OPEN, record, timeout=SLOW)
        if r is None or r.w[7] != 0:
            fail("a UDP server link did not open: %s" % r)
        return struct.unpack(">I", r.data)[0]

    cpt = link_open()
    log_records(link, True)
    if not through(b"a frame, first..", SLOW):
        fail("a frame did not come through a new UDP server link")
    peer.sendto(frame(b"one word short.."[:12], 6), ("127.0.0.1", at + offset))
    if through(b"a good one after", QUIET * 2):
        fail("a frame came through after a datagram that is no frame")
    left = [r for r in log_records(link, True) if r[1] == cpt]
    if left:
        fail("the stopped link logged: %s" % left)
    expect(close_link(link, cpt), 0, "the close of a stopped link")
    cpt = link_open()
    if not through(b"after reopening.", SLOW):
        fail("a frame did not come through the link opened again")
    expect(close_link(link, cpt), 0, "the close")
    peer.close()
    link.close()


def test_source(page, port):
    """The page's start sends test messages as it says; the echo answers nothing while they come
    without a pause, the front end and the BITE manager do; the source sends into the next session
    until its stop, which ends with the final message; with a pause the echo answers."""
    start = [int(x, 0) for x in said(page, r"\{(0xFFFFFF20), (0x100), (64), (1), (1), (100), (-1)\} sends to the client",
                                     "the test packet source's start").groups()]
    obj = int(said(page, r"a notification \(service 6\) from \(the node, 60\) on object (0x02FF0000) \+", "test messages")
              .group(1), 16) + 0 + 4 + 8
    link = opened(port, 0x58)
    log_records(link, True)

    def begin(link, pause, inv):
        link.send([link.na, SOURCE, PARENT, CLIENT, 0, 0, 2, 0, 3, inv, END],
                  struct.pack(">2I5i", start[0], start[1], *start[2:6], pause))

    def tests(link, n, what, others=None):
        got = []
        deadline = time.monotonic() + SLOW
        while len(got) < n and time.monotonic() < deadline:
            m = link.recv(1.0)
            if m is None:
                continue
            if m.w[3] == SOURCE:
                got.append(m)
            elif others is not None:
                others.append(m)
        if len(got) < n:
            fail("%s: %d test messages within %d s" % (what, len(got), SLOW))
        return got

    def echo(link, inv, seconds):
        link.send([link.na, ECHO, PARENT, CLIENT, 0, 0, 0x77, 0, 6, inv, END])
        return link.wait_for(lambda m: m.w[3] == ECHO and m.w[9] == inv, timeout=seconds)

    begin(link, -1, 0x81)
    others = []
    got = tests(link, 200, "a start without a pause", others)
    bad = [m for m in got if m.w[:10] != [PARENT, CLIENT, link.na, SOURCE, 0, 0, obj, 0, 6, 0] or len(m.data) != 64]
    if bad:
        fail("test messages not as the page says: %s" % bad[:3])
    numbers = [m.w[10] for m in got]
    expect(numbers, list(range(numbers[0], numbers[0] + len(numbers))), "the test messages' sequence numbers")
    if [m for m in others if m.w[9] == 0x81]:
        fail("the start was answered: %s" % others)
    if echo(link, 0x82, 3.0) is not None:
        fail("the echo answered while the source sent without a pause")
    for cpt, obj_, what in ((FRONT, 1, "the front end"), (korvo.BITEMAN, 0, "the BITE manager")):
        if link.request(cpt, obj_, 0, timeout=SLOW) is None:
            fail("%s did not answer while the source sent" % what)
    link.close()
    time.sleep(0.5)
    link = opened(port, 0x59)
    got = tests(link, 100, "the next session")
    if any(m.w[2] != link.na for m in got[-10:]):
        fail("the next session's test messages: %s" % got[-3:])
    link.send([link.na, SOURCE, PARENT, CLIENT, 0, 0, 1, 0, 3, 0x83, END])
    final = link.wait_for(lambda m: m.w[3] == SOURCE and m.w[10] & 0x80000000, timeout=SLOW)
    if final is None or final.data != b"":
        fail("no final message after the stop: %s" % final)
    if echo(link, 0x84, SLOW) is None:
        fail("the echo did not answer after the stop")
    begin(link, 1000, 0x85)
    tests(link, 20, "a start with a pause")
    if echo(link, 0x86, SLOW) is None:
        fail("the echo did not answer while the source paused")
    tests(link, 20, "a start with a pause, after the echo")
    link.send([link.na, SOURCE, PARENT, CLIENT, 0, 0, 1, 0, 3, 0x87, END])
    if link.wait_for(lambda m: m.w[3] == SOURCE and m.w[10] & 0x80000000, timeout=SLOW) is None:
        fail("no final message after the second stop")
    handshakes = [r for r in log_records(link, True) if r[1] == LAN and r[2] == NOT_ACCEPTED and r[4].endswith("handshake")]
    if not handshakes:
        fail("no \"handshake\" faults while the source sent between the sessions")
    link.close()


def checks(page, rx, port):
    address_answer(page, port)
    other_node(page, port)
    refused_after_close(page, port)
    settings_conflicts(page, port)
    stored_only(page, port, rx.scpi)
    udp_link(page, port, rx.offset)
    test_source(page, port)


if __name__ == "__main__":
    sys.exit(script(__doc__, lambda binary: on_page(binary, checks)))
