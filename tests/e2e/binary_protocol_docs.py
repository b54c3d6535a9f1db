#!/usr/bin/env python3
"""docs/binary-protocol.md works as written: its first example, run twice in a row (the second
session after the first has closed), prints what the page shows, and so do all its examples run
as one program; the start-up line names the port as the page says; a second client is refused
while a session is up; text and frames whose length word is out of range close the connection
without an answer, a frame before the announcement is dropped and the connection stays; the fault
log holds what the page names; a link that would join another link of the node is refused with
the codes the page gives; the time manager lists as many drivers as the page says and refuses
the next one in the fault log; the routing table holds as many rows as the page says, passes on
each indication it takes and refuses the next one in the fault log; the next session finds
what the page says of the one before; and the front end's table names every object the receiver
serves, each with the services it offers, the smallest and largest value of those that tell them,
and the answers to a value above and below its range; the examples leave nothing registered (routes,
links, report addresses, data modes, time drivers, log settings) and no fault but those they show.

    binary_protocol_docs.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import re
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(HERE, "common"))
import korvo  # noqa: E402
from kzproc import Receiver, expect, fail, script  # noqa: E402

PY = "/usr/bin/python3"
# How long an answer, or the end of a connection, may take on a loaded host.
SLOW = 60
FAULT_LOG = 0x02020103


def examples(page, port):
    """The page's examples with the receiver's port, and what the page shows each prints."""
    code = re.findall(r"```(\w*)\n(.*?)```", page, re.S)
    out = []
    for at, (lang, body) in enumerate(code):
        if lang == "python":
            if at + 1 >= len(code) or code[at + 1][0] != "":
                fail("no output shown after the example:\n%s" % body)
            out.append((body.replace('("127.0.0.1", 3579)', '("127.0.0.1", %d)' % port), code[at + 1][1]))
    if len(out) < 4:
        fail("the page has %d examples, not the identification, the front end, the link and the time service"
             % len(out))
    return out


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
    # The faults a session's frames leave; the section on what only the receiver's components send
    # names the refusals of a client's copies, which the frames here do not make.
    own = re.search(r"## What only the receiver's components send\n.*?\n## ", page, re.S)
    if own is None:
        fail("the page's section \"What only the receiver's components send\" is gone")
    text = " ".join(page.replace(own.group(0), "## ").split())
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


MASTER, TIMEMAN, TIMEDRV = 130, 0x7FFFFF9D, 0x111
OPEN, CLOSE, LINK_LIST = 0x02100000, 0x02100001, 0x02100003
ARM, REGISTER, POLLING = 0x02020200, 0x02020203, 0x02020204
ROUTE_INDICATION, ROUTING_TABLE = 0x02020001, 0x02020007
BITE_EMPTY, BITE_CONFIGURE = 0x02020105, 0x02020106
LOOPBACK = 0x7F000001
ANY = [0xFFFFFF00, 0xFFFFFFF1, 0xFFFFFF, 0xFFFFFF, 0xFFFF, 0, 0, 0, 0, 0, 0]
ROUTE = [korvo.PARENT, korvo.CLIENT, 0x4711, 0x22, 6, 0, 0, 0, 0, 0, 0xFFFFFFFF]
# How long a message that must not come is waited for once the reply sent after it has come.
QUIET = 1.0


def session(port, na):
    """A new session with the node at address na."""
    link = korvo.connect(port)
    hs, _, ok = link.start(na)
    if hs is None or not ok:
        fail("a session with the node at 0x%08X did not open" % na)
    return link


def open_link(link, role, address, port, transport):
    """(the link's component or None, the reply's error word)."""
    record = struct.pack(">28I", 0, role, address, port, transport, *ROUTE, 0, *ANY)
    r = link.request(MASTER, OPEN, 3, OPEN, record, timeout=SLOW)
    if r is None:
        fail("no reply to a link's open")
    return (struct.unpack(">I", r.data)[0] if r.w[7] == 0 and len(r.data) == 4 else None), r.w[7]


def close_link(link, component):
    r = link.request(MASTER, CLOSE, 3, OPEN, struct.pack(">I", component), timeout=SLOW)
    return None if r is None else r.w[7]


def free_link_port(offset):
    """A port that a server link of the node can take, with the offset, for TCP and UDP alike."""
    for port in range(4000, 4500):
        tcp, udp = socket.socket(), socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            tcp.bind(("127.0.0.1", port + offset))
            udp.bind(("127.0.0.1", port + offset))
            return port
        except OSError:
            continue
        finally:
            tcp.close()
            udp.close()
    fail("no free port for a link")


def faults(link, component, code):
    """How many faults of the component with the code the log holds (the log is emptied)."""
    r = link.request(korvo.BITEMAN, FAULT_LOG, 0, data=struct.pack(">I", 1), timeout=SLOW)
    if r is None:
        fail("the fault log: no reply")
    return sum(1 for rec in korvo.fault_records(r.data)[1] if rec[1] == component and rec[2] == code)


def joined_links(page, port, offset):
    """Each link that would join another link of the node is refused with the page's code, and
    only the first link is open."""
    text = " ".join(page.split())
    to_server, to_client = re.search(
        r"a TCP or UDP client link to the port where a server link of the node with the same transport listens "
        r"\(that port plus the offset\) answers (0x[0-9A-F]{8}), and a UDP server link at the port where a UDP "
        r"client link of the node sends answers (0x[0-9A-F]{8})", text).groups()
    link = session(port, 0x44)
    at = free_link_port(offset)
    cases = (("a TCP client link to the node's TCP server link", (0, 0, at, 1), (1, LOOPBACK, at + offset, 1),
              to_server),
             ("a UDP client link to the node's UDP server link", (0, 0, at, 2), (1, LOOPBACK, at + offset, 2),
              to_server),
             ("a UDP server link where the node's UDP client link sends", (1, LOOPBACK, at + offset, 2),
              (0, 0, at, 2), to_client))
    for what, first, second, code in cases:
        opened, err = open_link(link, *first)
        if opened is None:
            fail("%s: the first link did not open (%08X)" % (what, err))
        refused, err = open_link(link, *second)
        if refused is not None or "0x%08X" % err != code:
            fail("%s: answered %08X (link %s), the page says %s" % (what, err, refused, code))
        r = link.request(MASTER, 0, 0, LINK_LIST, timeout=SLOW)
        expect(struct.unpack_from(">I", r.data, 12)[0], 1, "open links after %s" % what)
        expect(close_link(link, opened) in (0, 0x02100408), True, "the first link of %s closes" % what)
    link.close()


def time_drivers(page, port):
    """The page's number of time drivers, the node's own among them: an arm sends one message to
    each of the client's; one more registration is refused in the fault log with the page's code."""
    text = " ".join(page.split())
    most, code = re.search(r"The time manager lists at most (\d+) time drivers, the node's own among them: a "
                           r"registration beyond them is dropped and puts fault (0x[0-9A-F]{8}) of the time manager "
                           r"in the fault log", text).groups()
    link = session(port, 0x45)
    faults(link, TIMEMAN, int(code, 16))
    first = 0x1000
    for i in range(int(most)):   # the node's own is listed: the last one is too many
        link.send([link.na, TIMEMAN, korvo.PARENT, first + i, 0, 0, REGISTER, 0, 6, i, korvo.END], struct.pack(">I", 0))
    link.send([link.na, TIMEMAN, korvo.PARENT, korvo.CLIENT, 0, 0, ARM, 0, 2, 0x777, korvo.END], bytes(8))
    armed = []
    reply = link.wait_for(lambda m: m.w[6] == ARM and m.w[9] == 0x777 and m.w[8] == 9, timeout=SLOW, others=armed)
    if reply is None:
        fail("no reply to an arm")
    later = []
    link.wait_for(lambda m: False, timeout=QUIET, others=later)
    drivers = sorted(m.w[1] for m in armed + later if m.w[6] == ARM and m.w[8] == 2)
    expect(drivers, list(range(first, first + int(most) - 1)), "the client's drivers an arm reaches")
    expect(faults(link, TIMEMAN, int(code, 16)), 1, "refused registrations in the fault log")
    link.close()


def routing_rows(link):
    r = link.request(korvo.COMMAN, ROUTING_TABLE, 0, timeout=SLOW)
    if r is None:
        fail("no reply to the routing table's query")
    return [struct.unpack_from(">4I", r.data, 4 + 16 * i) for i in range(r.word(0))], r


def routing_table(page, port):
    """The table after the open is the page's one row; it takes routes up to the page's number of
    rows and refuses the next one in the fault log; the next session finds the one row again."""
    text = " ".join(page.split())
    first_row = re.search(r"After the open it holds one row, the route to the client \{(0x[0-9A-F]+), (0x[0-9A-F]+), "
                          r"(\d+), (\d+)\}", text).groups()
    rows, code = re.search(r"The table holds ([\d,]+) rows, as many as one reply carries: a route beyond them is "
                           r"dropped and puts fault (0x[0-9A-F]{8}) of the communication manager", text).groups()
    rows = int(rows.replace(",", ""))
    first_row = [tuple(int(x, 0) for x in first_row)]
    link = session(port, 0x46)
    expect(routing_rows(link)[0], first_row, "the routing table after the open")

    def indicate(na, invocation):
        return korvo.frame([link.na, korvo.COMMAN, korvo.PARENT, korvo.CLIENT, 0, 0, ROUTE_INDICATION, 0, 6, invocation,
                            korvo.END], struct.pack(">I", na))

    link.s.sendall(b"".join(indicate(0x00100000 + i, i) for i in range(rows - 1)))
    table, reply = routing_rows(link)
    expect((len(table), len(reply.data)), (rows, 4 + 16 * rows), "rows of the full routing table and its reply")
    # The LAN driver reports each indication passed on to it (they name this node): once it has
    # answered after them, their faults are in the log before it is emptied.
    link.request(korvo.LAN, 0, 0, timeout=SLOW)
    faults(link, korvo.COMMAN, int(code, 16))
    link.s.sendall(indicate(0x00200000, 0x999))
    expect(len(routing_rows(link)[0]), rows, "rows after one route more")
    expect(faults(link, korvo.COMMAN, int(code, 16)), 1, "refused routes in the fault log")
    link.close()
    link = session(port, 0x47)
    expect(routing_rows(link)[0], first_row, "the routing table in the next session")
    link.close()


def session_end(page, port, offset):
    """What a session leaves: its time driver and routes go; its link stays open and sends its
    frames to the next client; the polling setting, the fault log's report setting and the clock
    stay."""
    text = " ".join(page.split())
    for said in ("gone: the routes it added", "and the time drivers it registered", "as it was: the links of the link "
                 "driver", "the time manager's polling setting (object 0x02020204)", "the fault log and its report "
                 "setting (object 0x02020106", "the front end's settings, its report addresses among them "
                 "(0x02830079 and the others", "and the receiver's clock"):
        if said not in text:
            fail("the page no longer says %r of a session's end" % said)
    at = free_link_port(offset)
    link = session(port, 0x48)
    link.send([link.na, TIMEMAN, korvo.PARENT, 0x300, 0, 0, REGISTER, 0, 6, 1, korvo.END], struct.pack(">I", 0))
    link.send([link.na, korvo.COMMAN, korvo.PARENT, korvo.CLIENT, 0, 0, ROUTE_INDICATION, 0, 6, 2, korvo.END],
              struct.pack(">I", 0x00300000))
    kept, _ = open_link(link, 0, 0, at, 2)
    states_to = struct.pack(">2I", korvo.PARENT, 0x301)
    r = link.request(FRONT, 0x02830079, 2, data=states_to, timeout=SLOW)
    expect(r is not None and r.w[7] == 0, True, "a report address is taken")
    polling = (0, 7, 0x55, TIMEMAN)
    r = link.request(TIMEMAN, POLLING, 2, data=struct.pack(">4I", *polling), timeout=SLOW)
    expect(r is not None and r.w[7] == 0, True, "the polling setting is taken")
    report = (korvo.PARENT, korvo.CLIENT)
    r = link.request(korvo.BITEMAN, BITE_CONFIGURE, 2, data=struct.pack(">8I", *report, 0, 0, 0, 0, 0, 4) + bytes(104),
                     timeout=SLOW)
    expect(r is not None and r.w[7] == 0, True, "the fault log's report setting is taken")
    link.close()
    link = session(port, 0x49)
    expect(routing_rows(link)[0], [(korvo.PARENT, korvo.LAN, 0, 2)], "the routing table in the next session")
    r = link.request(MASTER, 0, 0, LINK_LIST, timeout=SLOW)
    expect(struct.unpack_from(">2I", r.data, 12)[0], 1, "links open in the next session")
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        peer.sendto(struct.pack(">2I", 0xFB746572, 6) + b"to the next one!", ("127.0.0.1", at + offset))
    finally:
        peer.close()
    frame = link.wait_for(lambda m: m.w[6] == 0x4711, timeout=SLOW)
    expect(frame is not None and frame.w[3] == kept and frame.data[8:] == b"to the next one!", True,
           "the kept link's frame reaches the next client")
    expect(link.request(FRONT, 0x02830079, 0, timeout=SLOW).data, states_to, "the report address in the next session")
    r = link.request(FRONT, 0x02830079, 2, data=struct.pack(">2I", 0xFFFFFF00, 0xFFFFFFF1), timeout=SLOW)
    expect(r is not None and r.w[7] == 0, True, "the report address set back")
    r = link.request(TIMEMAN, 0, 0, 2, timeout=SLOW)
    expect(struct.unpack_from(">4I", r.data, 16), polling, "the polling setting in the next session")
    r = link.request(korvo.BITEMAN, 0, 0, 2, timeout=SLOW)
    expect(struct.unpack_from(">2I", r.data, 20), report, "the fault log's report address in the next session")
    r = link.request(TIMEDRV, 0, 0, 1, timeout=SLOW)
    low, high = struct.unpack_from(">2I", r.data, 4)
    expect(time.gmtime(((high << 32) | low) / 1e6).tm_year, 2031, "the year on the clock the examples set")
    link.send([link.na, TIMEMAN, korvo.PARENT, korvo.CLIENT, 0, 0, ARM, 0, 2, 0x778, korvo.END], bytes(8))
    seen = []
    link.wait_for(lambda m: m.w[6] == ARM and m.w[9] == 0x778 and m.w[8] == 9, timeout=SLOW, others=seen)
    link.wait_for(lambda m: False, timeout=QUIET, others=seen)
    expect([m.w[1] for m in seen if m.w[6] == ARM and m.w[8] == 2], [], "arms for the ended session's driver")
    expect(close_link(link, kept), 0, "the kept link closes")
    link.close()



FRONT = 0x02830000
SERVICES = {"get": 0, "set": 2, "action": 3}
WRONG_SERVICE, UNKNOWN_OBJECT, TOO_HIGH, TOO_LOW = 0x02834C3F, 0x02834E3F, 0x02830323, 0x02830223
LIMITS = {"i16": (-0x8000, 0x7FFF), "u16": (0, 0xFFFF), "i32": (-0x80000000, 0x7FFFFFFF), "u32": (0, 0xFFFFFFFF)}


def front_rows(page):
    """{object: (services, data, range, refused)} of the front end's table."""
    rows = {}
    for line in page.split("\n"):
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 6 and re.fullmatch(r"0x0283[0-9A-F]{4}", cells[0]):
            if int(cells[0], 16) in rows:
                fail("the front end's table names %s twice" % cells[0])
            rows[int(cells[0], 16)] = cells[2:]
    if len(rows) < 100:
        fail("the front end's table has %d objects" % len(rows))
    return rows


def bounds(rng):
    """The smallest and largest value of a range cell ("a to b" or "0 FM, 1 AM, ..."), or None."""
    m = re.fullmatch(r"(-?\d+) to (-?\d+)", rng)
    if m:
        return int(m.group(1)), int(m.group(2))
    choices = re.findall(r"(?:^|, )(-?\d+) ", rng)
    if choices and rng.startswith(choices[0] + " "):
        return int(choices[0]), int(choices[-1])
    return None


def front_table(page, port):
    """Every object of the table answers the services it lists and only those, every other
    object of the front end is unknown; values beyond a listed range answer the page's codes and
    change nothing; min/max objects tell the range's ends."""
    rows = front_rows(page)
    link = session(port, 0x4C)

    def ask(obj, service, group=0, data=b""):
        r = link.request(FRONT, obj, service, group, data, timeout=SLOW)
        if r is None:
            fail("0x%08X service %d: no reply" % (obj, service))
        return r

    for row in range(0x100):
        obj = FRONT + row
        if obj not in rows:
            for service in (0, 2, 3):
                if ask(obj, service).w[7] != UNKNOWN_OBJECT:
                    fail("0x%08X is not in the table, but service %d knows it" % (obj, service))
            continue
        services, data, rng, refused = rows[obj]
        offered = {name for name in SERVICES if re.search(r"\b%s\b" % name, services.split(";")[0])}
        if services.startswith("none"):
            offered = set()
        for name, service in SERVICES.items():
            if name not in offered and ask(obj, service).w[7] != WRONG_SERVICE:
                fail("0x%08X: the table does not offer %s, the receiver does" % (obj, name))
        kind = data.split(",")[0]
        ends = bounds(rng)
        if "min/max" in services and ends:
            got = [ask(obj, 0, group).data for group in (1, 2)]
            fmt = ">i" if kind.startswith("i") else ">I"
            if [struct.unpack(fmt, d)[0] if len(d) == 4 else None for d in got] != list(ends):
                fail("0x%08X: the smallest and largest value are not %r" % (obj, ends))
        if not refused.startswith("R") or kind not in LIMITS or not ends:
            continue
        before = ask(obj, 0).data if "get" in offered else None
        low, high = LIMITS[kind]
        for value, want in ((ends[1] + 1, TOO_HIGH), (ends[0] - 1, TOO_LOW)):
            if value < low or value > high:
                continue
            r = ask(obj, 2, 0, struct.pack(">I", value & 0xFFFFFFFF))
            if r.w[7] != want:
                fail("0x%08X set to %d answered 0x%08X, the page says 0x%08X" % (obj, value, r.w[7], want))
        if before is not None and ask(obj, 0).data != before:
            fail("0x%08X: a refused value changed it" % obj)
    link.close()


REPORT_ADDRESSES = (0x02830079, 0x02830081, 0x02830089, 0x0283008A, 0x028300CE, 0x028300DA)
DATA_MODES = (0x0283007F, 0x02830083, 0x02830084, 0x02830078)
DEBUGMAN = 0x7FFFFF9E


def registrations(port, na):
    """What a session may leave registered, as the next session finds it: the routes, the open
    links, the front end's report addresses and data modes, the time manager's polling and its
    driver that sets the clock, the fault and event logs' settings, the time drivers an arm
    reaches; and the faults in the log (not emptied)."""
    link = session(port, na)
    got = {"routes": routing_rows(link)[0]}
    r = link.request(MASTER, 0, 0, LINK_LIST, timeout=SLOW)
    got["open links"] = struct.unpack_from(">I", r.data, 12)[0]
    for obj in REPORT_ADDRESSES + DATA_MODES:
        got["0x%08X" % obj] = link.request(FRONT, obj, 0, timeout=SLOW).data
    status = link.request(TIMEMAN, 0, 0, 2, timeout=SLOW).data
    got["time manager"] = struct.unpack_from(">5I", status, 12)   # after the time-set flag
    for name, cpt in (("fault log", korvo.BITEMAN), ("event log", DEBUGMAN)):
        data = link.request(cpt, 0, 0, 2, timeout=SLOW).data
        words = list(struct.unpack(">%dI" % (len(data) // 4), data))
        got[name + " settings"] = words[2:3] + words[4:]   # less the time and the lost count
    link.send([link.na, TIMEMAN, korvo.PARENT, korvo.CLIENT, 0, 0, ARM, 0, 2, 0x779, korvo.END], bytes(8))
    seen = []
    link.wait_for(lambda m: m.w[6] == ARM and m.w[9] == 0x779 and m.w[8] == 9, timeout=SLOW, others=seen)
    link.wait_for(lambda m: False, timeout=QUIET, others=seen)
    got["time drivers armed"] = [m.w[1] for m in seen if m.w[6] == ARM and m.w[8] == 2]
    r = link.request(korvo.BITEMAN, FAULT_LOG, 0, data=struct.pack(">I", 0), timeout=SLOW)
    link.close()
    return got, korvo.fault_records(r.data)[1]


def nothing_left(before, after, page):
    """The examples left nothing registered; the faults they left are the refused volume of the
    front end's example, the read that the link example's close ended, and the LAN driver's ends of
    sessions and frames dropped before the node's address was taken."""
    for key in before[0]:
        if before[0][key] != after[0][key]:
            fail("the examples left %s: %r, before them %r" % (key, after[0][key], before[0][key]))
    volume = int(re.search(r"volume 101: error word (0x[0-9A-F]{8})", page).group(1), 16)
    closed = int(re.search(r"The close of a TCP client link ends the read it was waiting in, and the link logs that as "
                           r"fault (0x[0-9A-F]{8})", " ".join(page.split())).group(1), 16)
    allowed = {(FRONT, volume), (korvo.LAN, 0x02040011), (korvo.LAN, 0x02040000)}
    allowed |= {(link, closed) for link in range(MASTER + 1, MASTER + 6)}
    left = {(rec[1], rec[2]) for rec in after[1]}
    if (FRONT, volume) not in left or not left <= allowed:
        fail("the faults the examples left: %s" % after[1])


def on_page(binary, body):
    """Runs body(page, rx, port): docs/binary-protocol.md, the kz720 binary started and ready, its
    binary-protocol port; the script's exit status, 0 once kz720 has ended cleanly."""
    with open(os.path.join(TOP, "docs", "binary-protocol.md"), encoding="utf-8") as f:
        page = f.read()
    with Receiver(binary) as rx:
        rx.wait_ready()
        body(page, rx, korvo.PORT + rx.offset)
    if rx.proc.returncode not in (0, -15):
        fail("kz720 ended with %s:\n%s" % (rx.proc.returncode, rx.log[-3000:]))
    print("1 passed, 0 failed")
    return 0


def checks(page, rx, port):
    line = re.search(r"the start-up line \"inet: listening on \.\.\. (for [^\"]+)\"", " ".join(page.split()))
    rx.wait_log(r"inet: listening on 127\.0\.0\.1:%d %s\n" % (port, line.group(1)))
    code = examples(page, port)
    before = registrations(port, 0x4E)
    run_example(code[0][0], code[0][1], "the first example")
    run_example(code[0][0], code[0][1], "the first example in a second session")
    run_example("\n".join(c for c, _ in code), "".join(s for _, s in code), "the examples as one program")
    nothing_left(before, registrations(port, 0x4F), page)
    # An unconfigured log keeps its first 16 faults only: the examples' go before the checks'.
    link = session(port, 0x4A)
    link.request(korvo.BITEMAN, BITE_EMPTY, 2, timeout=SLOW)
    link.close()
    closed = bad_frames(page, port)
    link = dropped_before_announcement(port)
    fault_log(page, link, closed)
    link.close()
    joined_links(page, port, rx.offset)
    time_drivers(page, port)
    routing_table(page, port)
    session_end(page, port, rx.offset)
    front_table(page, port)
    if re.search(r"bad frame length|connection lost|not accepted", rx.log):
        fail("the start-up log names the bad frames:\n%s" % rx.log)


if __name__ == "__main__":
    sys.exit(script(__doc__, lambda binary: on_page(binary, checks)))
