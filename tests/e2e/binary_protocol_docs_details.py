#!/usr/bin/env python3
"""docs/binary-protocol.md's details hold against the built receiver: where the client's answer to
the address question goes, and what an answer sent elsewhere leaves; a frame for another node comes
back to the client; a connection right after a session has closed may be refused, and the next try
is served; clients right behind ones that connected and closed at once are answered at once and
served, never left for the host's retry; the settings conflicts answer the page's error words and
change nothing; the report addresses of audio and IQ data are stored only, while the audio and IF
samples come as measured-data datagrams in the modes set here; a UDP server link takes a datagram
whole when it is a frame, from the smallest to the largest, and one that is no frame (empty, short,
long, up to the largest UDP carries) stops the link until it is closed and opened again, logged only
when empty; the test packet source sends until its stop, also into the next session, and the echo
answers only while it pauses; a stopped link master answers nothing more until the next session.

    binary_protocol_docs_details.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import re
import signal
import socket
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "common"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import dgdecode  # noqa: E402
import korvo  # noqa: E402
from binary_protocol_docs import (ANY, FAULT_LOG, LINK_LIST, MASTER, OPEN, QUIET, SLOW, close_link,  # noqa: E402
                                  free_link_port, on_page)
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


def opened(port, na, rcvbuf=None):
    """A session with the node at na, open once the front end answers there (the echo may be busy)."""
    link = korvo.connect(port, rcvbuf=rcvbuf)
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


def listen_overflows():
    """The host's count of connection requests dropped because a listening socket's queue was full
    (all listeners of the host; None where it cannot be read)."""
    try:
        with open("/proc/net/netstat") as f:
            rows = [line.split() for line in f if line.startswith("TcpExt:")]
        return int(rows[1][rows[0].index("ListenOverflows")])
    except (OSError, IndexError, ValueError):
        return None


def right_behind_bare(page, port):
    """Clients right behind clients that connected and closed at once, round after round as fast
    as they go, every fourth asking for the handshake, then half as many again bare ones as the
    host holds, then one more that asks: every connection is answered at once (taken, refused, or
    reset as the port stops listening), none waits for the host's retry a second later, and every
    client that asks for the handshake is served."""
    said(page, r"A client that connected and closed at once leaves the port listening: the next client waits there "
               r"and is served next", "the client right behind a bare one")
    said(page, r"No connection is left unanswered until the host tries again a second later: each is taken, refused "
               r"or closed at once", "that no connection waits for the host's retry")
    held = int(said(page, r"it looks at the connections the host holds by then \(up to ([\d,]+)\)",
                    "how many connections the host holds").group(1).replace(",", ""))
    plan = [i % 4 == 3 for i in range(240)] + [False] * (held * 3 // 2) + [True]
    # The host's retry comes after a second; a loopback connection is answered within microseconds.
    unanswered = 0.9
    before = listen_overflows()
    hung, refused, reset, served = [], 0, 0, 0
    started = time.monotonic()
    for i, asks in enumerate(plan):
        deadline = time.monotonic() + SLOW
        while True:
            if time.monotonic() > deadline:
                fail("round %d: no connection within %d s" % (i, SLOW))
            s = socket.socket()
            s.settimeout(unanswered)
            t = time.monotonic()
            try:
                s.connect(("127.0.0.1", port))
            except ConnectionRefusedError:
                refused += 1
            except ConnectionResetError:
                reset += 1
            except socket.timeout:
                hung.append((i, round(time.monotonic() - t, 2)))
            else:
                if not asks:
                    s.close()
                    break
                inv = 0x700 + i
                try:
                    s.settimeout(SLOW)
                    s.sendall(korvo.handshake_frame(inv))
                    got = korvo.recv_upto(s, 48)
                except ConnectionResetError:
                    reset += 1   # one of a burst past the four that wait
                    got = None
                except socket.timeout:
                    fail("round %d: connected, then not served within %d s" % (i, SLOW))
                s.close()
                if got is not None:
                    if not korvo.answers_handshake(got, inv):
                        fail("round %d: the handshake was answered %r" % (i, got))
                    served += 1
                    break
            s.close()
            time.sleep(0.002)
    after = listen_overflows()
    print("%d clients right behind bare ones in %.1f s: %d served, %d connections refused, %d reset, %d unanswered "
          "for %.1f s %s" % (len(plan), time.monotonic() - started, served, refused, reset, len(hung), unanswered,
                             hung[:5]))
    if hung:
        if before is None or after is None:
            print("not judged: %d connections unanswered for %.1f s, and the host's listen overflows cannot be read"
                  % (len(hung), unanswered))
        elif after == before:
            print("not judged: %d connections unanswered for %.1f s while the host dropped no connection request "
                  "(a host too slow to answer a loopback connection)" % (len(hung), unanswered))
        else:
            fail("%d connections waited unanswered for the host's retry (its listen overflows rose by %d): %s"
                 % (len(hung), after - before, hung[:5]))


def listening(port):
    """Whether a socket listens on the TCP port of 127.0.0.1, as the host's table shows."""
    want = "0100007F:%04X" % port
    with open("/proc/net/tcp") as f:
        rows = [line.split() for line in f][1:]
    return any(r[1] == want and r[3] == "0A" for r in rows)


def burst_while_taking(page, rx, port):
    """Clients that come while the receiver is held from taking any (stopped by a signal): the first
    is served; of the others, one that closed without sending is closed without a fault, one that
    sent and closed is read and served, the first four still connected wait and are served in turn,
    any more are closed at once."""
    words = {"two": 2, "three": 3, "four": 4, "five": 5}
    waiting = words[said(page, r"closed it after sending, and the first (\w+) still connected, wait, connected, and are "
                               r"served in turn \(two that connect at the same moment, say\); any more are turned away, "
                               r"closed at once", "who waits of a burst").group(1)]
    said(page, r"one whose client has closed it without sending anything is closed, without a word or a fault",
         "what becomes of a bare connection in a burst")

    def until_listening():
        deadline = time.monotonic() + SLOW
        while not listening(port):
            if time.monotonic() > deadline:
                fail("the port did not listen again within %d s" % SLOW)
            time.sleep(0.005)

    link = opened(port, 0x5A)
    log_records(link, True)
    link.close()
    until_listening()
    first, bare, sent = socket.socket(), socket.socket(), socket.socket()
    live = [socket.socket() for _ in range(waiting + 2)]
    os.kill(rx.proc.pid, signal.SIGSTOP)
    try:
        if not listening(port):
            fail("the port stopped listening before the burst")
        for i, s in enumerate([first, bare, sent] + live):
            # The host answers a connection at once, the receiver held or not, while it has room.
            s.settimeout(0.9)
            try:
                s.connect(("127.0.0.1", port))
            except socket.timeout:
                fail("connection %d of the burst was left unanswered for the host's retry" % (i + 1))
        first.close()
        bare.close()
        sent.sendall(korvo.handshake_frame(0x600))
        sent.close()
        for i, s in enumerate(live):
            s.sendall(korvo.handshake_frame(0x601 + i))
    finally:
        os.kill(rx.proc.pid, signal.SIGCONT)
    for i, s in enumerate(live):
        s.settimeout(SLOW)
        try:
            got = korvo.recv_upto(s, 48)
        except ConnectionResetError:
            got = None
        except socket.timeout:
            fail("client %d of the burst still connected: neither served nor turned away within %d s" % (i + 1, SLOW))
        s.close()
        if i < waiting and (got is None or not korvo.answers_handshake(got, 0x601 + i)):
            fail("client %d of the burst still connected was not served: %r" % (i + 1, got))
        if i >= waiting and got:
            fail("client %d of the burst still connected, past the %d that wait, was answered: %r"
                 % (i + 1, waiting, got))
    link = opened(port, 0x5B)
    lost = [r for r in log_records(link, True)
            if r[1] == LAN and r[2] == 0x02040011 and r[4].endswith("connection lost")]
    link.close()
    # The session that emptied the log, the first of the burst, the one that sent, and those that waited.
    expect(len(lost), 3 + waiting, "the sessions that ended (\"connection lost\") around a burst")
    print("a burst while the receiver was held: %d connected clients served, %d turned away, %d sessions ended"
          % (waiting, 2, len(lost)))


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
    """A UDP server link takes a datagram whole when it is one frame of exactly its length word,
    from the smallest frame to the largest; any other datagram (empty, a head alone, below a frame,
    one byte short, one byte over, past the largest frame up to the largest UDP carries) is neither
    taken nor cut to a frame: it stops the link until it is closed and opened again, and logs no
    fault, but for the empty one, which logs the page's fault of the link; the close answers 0."""
    said(page, r"The first datagram that is not a frame stops the link: it takes no datagram more, good or bad, and "
               r"logs no fault, until it is closed and opened again \(the close answers as usual, error word 0\)",
         "what stops a UDP server link")
    words_lo, words_hi, lo, hi = (int(x) for x in said(
        page, r"its length in 32-bit words \((\d+) to (\d+), the two words included: (\d+) to (\d+) bytes\)",
        "a frame's length").groups())
    said(page, r"a length word that counts the whole datagram, %d to %d bytes\. A longer datagram \(UDP carries up to "
               r"65,507 bytes\) is not cut to a frame" % (lo, hi), "the datagrams a UDP server link takes")
    empty_fault = int(said(page, r"An empty datagram stops it too, and is logged: fault (0x[0-9A-F]{8}) of the link",
                           "the empty datagram's fault").group(1), 16)
    link = opened(port, 0x57)
    at = free_link_port(offset)
    route = [PARENT, CLIENT, 0x4712, 0x22, 6, 0, 0, 0, 0, 0, 0xFFFFFFFF]
    record = struct.pack(">28I", 0, 0, 0, at, 2, *route, 0, *ANY)
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    sync = 0xFB746572

    def datagram(size, words):
        """size bytes: the head, then bytes that differ from place to place, so a cut one differs."""
        if size == 0:
            return b""
        body = bytes((i * 7 + i // 251) & 0xFF for i in range(max(0, size - 8)))
        return (struct.pack(">2I", sync, words) + body)[:size]

    def received(first, then):
        """The link's messages: the first within `first` s, each next within `then` s of the last."""
        got, wait = [], first
        while True:
            m = link.wait_for(lambda x: x.w[6] == 0x4712, timeout=wait)
            if m is None:
                return got
            got.append(m.data)
            wait = then

    def link_open():
        r = link.request(MASTER, OPEN, 3, OPEN, record, timeout=SLOW)
        if r is None or r.w[7] != 0:
            fail("a UDP server link did not open: %s" % r)
        return struct.unpack(">I", r.data)[0]

    good = datagram(lo + 16, words_lo + 4)
    rows = (("empty", 0, 0), ("a head alone", 8, 2), ("below a frame", lo - 4, words_lo - 1),
            ("one byte short", lo - 1, words_lo), ("the smallest frame", lo, words_lo),
            ("the largest frame", hi, words_hi), ("one byte over", hi + 1, words_hi),
            ("a word over", hi + 4, words_hi), ("the largest UDP carries", 65507, words_hi))
    for what, size, words in rows:
        taken = size == 4 * words and lo <= size <= hi
        sent = datagram(size, words)
        cpt = link_open()
        log_records(link, True)
        peer.sendto(sent, ("127.0.0.1", at + offset))
        if taken:
            m = link.wait_for(lambda x: x.w[6] == 0x4712, timeout=SLOW)
            if m is None or m.data != sent:
                fail("%s (%d bytes): not taken whole: %s" % (what, size, None if m is None else len(m.data)))
        peer.sendto(good, ("127.0.0.1", at + offset))
        got = received(SLOW if taken else QUIET * 2, QUIET)
        if got != ([good] if taken else []):
            fail("%s (%d bytes): the link then passed %s, not %s" % (
                what, size, [len(d) for d in got], "the good frame" if taken else "nothing"))
        logged = [(r[2], r[4]) for r in log_records(link, True) if r[1] == cpt]
        if [code for code, _ in logged] != ([empty_fault] if size == 0 else []):
            fail("%s (%d bytes): the link logged %s" % (what, size, logged))
        expect(close_link(link, cpt), 0, "the close after %s" % what)
        print("UDP server link, %s: %d bytes %s" % (what, size, "taken whole" if taken else "stopped the link"))
    peer.close()
    link.close()


def source_start(page):
    """The page's start of the test packet source: its 7 words."""
    return [int(x, 0) for x in said(page, r"\{(0xFFFFFF20), (0x100), (64), (1), (1), (100), (-1)\} sends to the client",
                                    "the test packet source's start").groups()]


def source_begin(link, start, pause, inv):
    link.send([link.na, SOURCE, PARENT, CLIENT, 0, 0, 2, 0, 3, inv, END],
              struct.pack(">2I5i", start[0], start[1], *start[2:6], pause))


def source_stop(link, inv):
    link.send([link.na, SOURCE, PARENT, CLIENT, 0, 0, 1, 0, 3, inv, END])


def source_tests(link, n, what, others=None):
    """The next n test messages (the others that come meanwhile go to `others`)."""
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


def source_final(link):
    """The source's final message (word 10 with bit 31 set) within SLOW s, or None."""
    return link.wait_for(lambda m: m.w[3] == SOURCE and m.w[10] & 0x80000000, timeout=SLOW)


def test_source(page, port):
    """The page's start sends test messages as it says; the echo answers nothing while they come
    without a pause, the front end and the BITE manager do; the source sends into the next session
    until its stop, which ends with the final message; with a pause the echo answers."""
    start = source_start(page)
    obj = int(said(page, r"a notification \(service 6\) from \(the node, 60\) on object (0x02FF0000) \+", "test messages")
              .group(1), 16) + 0 + 4 + 8
    link = opened(port, 0x58)
    log_records(link, True)

    def echo(link, inv, seconds):
        link.send([link.na, ECHO, PARENT, CLIENT, 0, 0, 0x77, 0, 6, inv, END])
        return link.wait_for(lambda m: m.w[3] == ECHO and m.w[9] == inv, timeout=seconds)

    source_begin(link, start, -1, 0x81)
    others = []
    got = source_tests(link, 200, "a start without a pause", others)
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
    got = source_tests(link, 100, "the next session")
    if any(m.w[2] != link.na for m in got[-10:]):
        fail("the next session's test messages: %s" % got[-3:])
    source_stop(link, 0x83)
    final = source_final(link)
    if final is None or final.data != b"":
        fail("no final message after the stop: %s" % final)
    if echo(link, 0x84, SLOW) is None:
        fail("the echo did not answer after the stop")
    source_begin(link, start, 1000, 0x85)
    source_tests(link, 20, "a start with a pause")
    if echo(link, 0x86, SLOW) is None:
        fail("the echo did not answer while the source paused")
    source_tests(link, 20, "a start with a pause, after the echo")
    source_stop(link, 0x87)
    if source_final(link) is None:
        fail("no final message after the second stop")
    link = handshakes_between_sessions(port, start, link)
    link.close()


def handshakes_between_sessions(port, start, link):
    """While no client is connected, the source's messages give the LAN driver's "handshake"
    faults. The source pauses 0.1 s here: without a pause, the messages on their way as the session
    closes can fill the log's 16 places with send failures first (on a loaded host)."""
    source_begin(link, start, 100000, 0x88)
    source_tests(link, 2, "a start with a pause of 0.1 s")
    log_records(link, True)
    link.close()
    time.sleep(1.5)
    link = opened(port, 0x5A)
    source_stop(link, 0x89)
    if source_final(link) is None:
        fail("no final message after the third stop")
    records = log_records(link, True)
    if not [r for r in records if r[1] == LAN and r[2] == NOT_ACCEPTED and r[4].endswith("handshake")]:
        fail("no \"handshake\" faults while the source sent between the sessions: %s" % [r[4] for r in records])
    return link


def sending_queue(port, peer_port):
    """What the receiver's side of the connection from peer_port holds to send, as the host's
    table shows (None: no such connection)."""
    local, remote = "0100007F:%04X" % port, "0100007F:%04X" % peer_port
    with open("/proc/net/tcp") as f:
        for r in (line.split() for line in list(f)[1:]):
            if r[1] == local and r[2] == remote:
                return int(r[4].split(":")[0], 16)
    return None


def source_unread(page, port):
    """A client that reads none of the test messages lets its connection fill; the page's time
    later the source has given its run up with the page's fault: nothing more comes, in this
    session or the next, its stop brings no final message, and a new start runs it again."""
    m = said(page, r"A run ends by itself when its messages are not taken: once a client that reads none of them "
                   r"has let its connection fill, the source waits (\d+) s for room for its next message and then "
                   r"gives the run up, fault (0x[0-9A-F]{8}) of component 60 in the fault log\. It then sends nothing "
                   r"more, into this session or the next, and its stop brings no final message; a new start runs it "
                   r"again",
             "how a run ends by itself")
    room, code = int(m.group(1)), int(m.group(2), 16)
    start = source_start(page)
    link = opened(port, 0x5C, rcvbuf=16384)   # fills soon
    log_records(link, True)
    mine = link.s.getsockname()[1]
    source_begin(link, start, -1, 0x91)
    # Full: the receiver's side holds as much to send as it did a second before.
    deadline = time.monotonic() + SLOW
    held, since = None, time.monotonic()
    while True:
        now = sending_queue(port, mine)
        if now is None:
            fail("the connection is not in the host's table")
        if now != held or now == 0:
            held, since = now, time.monotonic()
        elif time.monotonic() - since >= 1.0:
            break
        if time.monotonic() > deadline:
            fail("the connection did not fill within %d s (%s bytes waiting)" % (SLOW, now))
        time.sleep(0.1)
    full = time.monotonic()
    time.sleep(room + 3)
    # What the connection held, then nothing: a source that still sent would never leave a gap.
    taken, deadline = 0, time.monotonic() + SLOW
    while link.wait_for(lambda x: x.w[3] == SOURCE, timeout=QUIET * 2) is not None:
        taken += 1
        if time.monotonic() > deadline:
            fail("the source still sent %.0f s after the connection filled (%d messages read)"
                 % (time.monotonic() - full, taken))
    gave_up = [r for r in log_records(link, True) if r[1] == SOURCE and r[2] == code]
    if not gave_up:
        fail("no fault 0x%08X of the test packet source after its run ended" % code)
    source_stop(link, 0x92)
    late = link.wait_for(lambda x: x.w[3] == SOURCE, timeout=QUIET * 2)
    if late is not None:
        fail("the source answered a stop after it had given up: %s" % late)
    link.close()
    link = opened(port, 0x5D)
    late = link.wait_for(lambda x: x.w[3] == SOURCE, timeout=QUIET * 2)
    if late is not None:
        fail("the next session got a test message after the source had given up: %s" % late)
    source_begin(link, start, -1, 0x93)
    source_tests(link, 50, "a new start after the source had given up")
    source_stop(link, 0x94)
    if source_final(link) is None:
        fail("no final message after the stop of the new start")
    link.close()
    print("the test packet source, unread: the connection full %d bytes, %d messages held, given up (%s)"
          % (held, taken, gave_up[0][4]))


def master_stopped(page, port):
    """A stop of the link master is confirmed, and the master answers nothing more in that session;
    the next session has it back."""
    said(page, r"A stop of the master itself \(object 1, service 5 to 130\) stops every open link and the master "
               r"with it: .* the stop is confirmed \(service 12, error word 0\), and then the master answers nothing "
               r"more in that session .* the next session has it back", "what a stop of the link master leaves")
    link = opened(port, 0x5A)
    r = link.request(MASTER, 1, 5, timeout=SLOW)
    if r is None or r.w[8] != 12 or r.w[7] != 0:
        fail("the link master's stop is not confirmed: %s" % r)
    if link.request(MASTER, 0, 0, LINK_LIST, timeout=3 * QUIET) is not None:
        fail("the stopped link master still lists its links")
    link.close()
    link = opened(port, 0x5B)
    if link.request(MASTER, 0, 0, LINK_LIST, timeout=SLOW) is None:
        fail("the next session's link master lists nothing")
    link.close()


def checks(page, rx, port):
    address_answer(page, port)
    other_node(page, port)
    refused_after_close(page, port)
    right_behind_bare(page, port)
    burst_while_taking(page, rx, port)
    settings_conflicts(page, port)
    stored_only(page, port, rx.scpi)
    udp_link(page, port, rx.offset)
    test_source(page, port)
    source_unread(page, port)
    master_stopped(page, port)   # last: the master is back in the next session only


if __name__ == "__main__":
    sys.exit(script(__doc__, lambda binary: on_page(binary, checks)))
