#!/usr/bin/env python3
"""docs/clients.md, the sections that client_docs.py leaves to this script, work as written: the
Python it names (Debian's three packages, /usr/bin/python3) has the clients; pyvisa's read
termination behaves as the page says for the versions it names; the RDS fields read as it says and
are cleared when RDS is switched on; a parameter set that does not read is refused whole; its table
of headers after ";" answers as printed; the IF panorama takes the spans it lists and no other; the
scans' dwell times and counts are as it gives them; its panorama, scan, squelched scan and
memory-scan examples, run as one Python session, print what the page shows; every name of its table
of TRAC:UDP:FLAG is taken and adds to a row the bit and column the table gives, another is refused;
its replay example prints what the page shows; a destination with a tag and no flags gets no rows
(the panorama's tag excepted); ABOR stops a scan without an end row; the IF and video datagrams
carry the time of their first sample as the page says; a running IF or video stream keeps its old
time base after a clock setting until it is switched off and on in two messages; with TV
demodulation on, the video stream switched off and on again after the wait the page gives starts a
new run; nine SCPI sessions run at once, a tenth connection is closed unanswered (reset when it has
sent a command) and a closed session's place is taken by the next connection.

    client_docs_sections.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import calendar
import contextlib
import os
import re
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "common"))
from client_docs import (PY, SLOW, TOP, blocks, ended_cleanly, fail, free_udp_port, hertz, nothing_left,  # noqa: E402
                         page_text, tables)
import docrun  # noqa: E402
import dgdecode  # noqa: E402  (client_docs puts tools/ on the path)
from kzproc import Receiver, Scpi, expect  # noqa: E402

# How long a check that nothing comes watches: a row, when it comes, comes within about 0.5 s.
QUIET_S = 5


def section(page, title):
    """The text of a section, from its title to the next title of its level or above."""
    level = title.split()[0]
    at = page.index(title + "\n")
    stop = re.compile(r"^#{1,%d} " % len(level), re.M)
    m = stop.search(page, at + len(title))
    return page[at:m.start() if m else len(page)]


def installed(package):
    """The Debian version of an installed package, without its Debian revision; None if missing."""
    p = subprocess.run(["dpkg-query", "-W", "-f", "${Status} ${Version}", package], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
    words = p.stdout.decode().split()
    if p.returncode != 0 or words[:3] != ["install", "ok", "installed"]:
        return None
    return re.sub(r"-[^-]+$", "", words[3])


def which_python(page):
    """The packages the page names are the ones it installs, installed, and the interpreter it
    names imports them."""
    text = section(page, "### Which Python")
    named = re.findall(r"`(python3-[a-z-]+)`", text)
    apt = re.search(r"apt-get install ([^\n]+)", text).group(1).split()
    expect(sorted(named), sorted(apt), "the packages the page names and the ones it installs")
    expect(sorted(named), ["python3-pyvisa", "python3-pyvisa-py", "python3-serial"], "the packages")
    for package in named:
        if installed(package) is None:
            fail("%s, which the page names, is not installed" % package)
    interpreter = re.search(r"Debian's own interpreter, `([^`]+)`", text).group(1)
    expect(interpreter, PY, "the interpreter the page names")
    p = subprocess.run([interpreter, "-c", "import pyvisa, pyvisa_py, serial"], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT)
    if p.returncode != 0:
        fail("%s does not import the clients: %s" % (interpreter, p.stdout.decode()))


VISA = """
import pyvisa
rm = pyvisa.ResourceManager("@py")
rx = rm.open_resource("TCPIP::127.0.0.1::%d::SOCKET", timeout=2000)
print(repr(rx.read_termination), repr(rx.write_termination))
try:
    print(repr(rx.query("*IDN?")))
except pyvisa.errors.VisaIOError as e:
    print(e.abbreviation)
rx.close()
rx = rm.open_resource("TCPIP::127.0.0.1::%d::SOCKET", timeout=5000, read_termination="\\n")
print(repr(rx.query("*IDN?")))
"""


def visa_termination(page, rx):
    """With the versions the page names: no read termination of its own (a query times out),
    CR LF written, and an answer read up to LF keeps its CR."""
    text = " ".join(section(page, "### pyvisa").split())
    m = re.search(r"python3-pyvisa ([\d.]+), python3-pyvisa-py ([\d.]+)", text)
    want = {"python3-pyvisa": m.group(1), "python3-pyvisa-py": m.group(2)}
    have = {package: installed(package) for package in want}
    if have != want:
        print("pyvisa's defaults not checked: the page names %s, installed are %s" % (want, have))
        return
    p = subprocess.run([PY, "-c", VISA % (rx.scpi, rx.scpi)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=60)
    lines = p.stdout.decode().splitlines()
    error = re.search(r"fails with `(\w+)`", text).group(1)
    expect(lines, ["None '\\r\\n'", error, repr("VELTRONA,KZ720,100.318/001,V01.93-4218.3305.00\r")],
           "pyvisa's terminations, a query without a read termination, and one read up to LF")


HEADERS = "| message | answer | then `SYST:ERR?` |"


def header_paths(page, s):
    """Each row of the table of headers after ";", after *RST, and what the text says of the
    settings before an undefined header."""
    text = section(page, "### Headers after `;`")
    rows = []
    for line in text[text.index(HEADERS):].splitlines()[2:]:
        if not line.startswith("|"):
            break
        rows.append([c.strip().strip("`") for c in line.strip("|").split("|")])
    if len(rows) < 4:
        fail("the table of headers after \";\" has %d rows" % len(rows))
    registered = docrun.registered(s)
    s.send("*RST;*CLS")
    before = s.ask("FREQ?;:FREQ:SPAN?;:BAND?").split(";")
    for message, answer, error in rows:
        if answer:
            expect(s.ask(message), answer, "the answer to %r" % message)
        else:
            s.send(message)
        expect(s.ask("SYST:ERR?"), error, "the error queue after %r" % message)
        if message.endswith(";BAND 10 MHz"):
            # The frequency and the span are set, the bandwidth is not.
            expect(s.ask("FREQ?;:FREQ:SPAN?;:BAND?"), "97300000;2400000;%s" % before[2],
                   "the settings after %r" % message)
    s.send(re.search(r"`(FREQ 97.3 MHz;DEM FM)` works as\s+it is", text).group(1))
    expect(s.errors(), [], "errors after FREQ 97.3 MHz;DEM FM")
    nothing_left(s, registered, "the table of headers after \";\"")


def spans(page, s):
    """The spans the panorama section lists are taken and are all: FREQ:SPAN MIN and MAX are the
    first and the last, a value between two of them is refused, and *RST sets the one it names."""
    text = " ".join(section(page, "### The IF panorama").split())
    listed = [t.strip() for t in re.search(r"The spans it takes: ([^.]+(?:\.\d[^.]+)*)\.", text).group(1).split(",")]
    count = int(re.search(r"These (\d+) spans are all", text).group(1))
    if len(listed) != count:
        fail("the page lists %d spans and says %d" % (len(listed), count))
    s.send("*RST;*CLS")
    expect(s.ask("FREQ:SPAN?"), str(hertz(re.search(r"after `\*RST` the span is ([\d.]+ \w?Hz)", text).group(1))),
           "the span after *RST")
    for span in listed:
        s.send("FREQ:SPAN %s" % span)
        got = s.ask("FREQ:SPAN?")
        if got != str(hertz(span)):
            fail("FREQ:SPAN %s: FREQ:SPAN? answers %r; errors %s" % (span, got, s.errors()))
    expect(s.ask("FREQ:SPAN MIN;:FREQ:SPAN?"), str(hertz(listed[0])), "FREQ:SPAN MIN")
    expect(s.ask("FREQ:SPAN MAX;:FREQ:SPAN?"), str(hertz(listed[-1])), "FREQ:SPAN MAX")
    refused = re.search(r"any other value, ([\d.]+ \w?Hz) too, is refused with (-\d+) \"([^\"]+)\"", text)
    s.send("FREQ:SPAN %s" % refused.group(1))
    expect(s.ask("SYST:ERR?"), '%s,"Data out of range;%s"' % (refused.group(2), refused.group(3)),
           "FREQ:SPAN %s" % refused.group(1))
    expect(s.ask("FREQ:SPAN?"), str(hertz(listed[-1])), "the span after a refused one")
    expect(s.errors(), [], "errors after the spans")


def scan_settings(page, s):
    """The dwell time and the count of both scans as the frequency scan section gives them: after
    *RST 0.5 s and endless; counts from 1 to 1000; an endless count answered as the page says."""
    text = " ".join(section(page, "### The frequency scan").split())
    dwell = re.search(r"([\d.]+) s after `\*RST`", text).group(1)
    low, high, inf = re.search(r"the number of sweeps \((\d+) to (\d+), or `INF`, which `\*RST` sets; `SWE:COUN\?` "
                               r"answers `INF` as `([^`]+)`\)", text).groups()
    s.send("*RST;*CLS")
    for scan in ("SWE", "MSC"):
        expect(s.ask("%s:DWEL?;COUN?" % scan), "%.3f;%s" % (float(dwell), inf),
               "%s dwell time and count after *RST" % scan)
        for count in (low, high):
            expect(s.ask("%s:COUN %s;COUN?" % (scan, count)), count, "%s:COUN %s" % (scan, count))
        s.send("%s:COUN %d" % (scan, int(high) + 1))
        expect(s.ask("SYST:ERR?"), '-222,"Data out of range;Value too high"', "%s:COUN %d" % (scan, int(high) + 1))
        expect(s.ask("%s:COUN INF;COUN?" % scan), inf, "%s:COUN INF" % scan)
    expect(s.errors(), [], "errors of the scan settings")


def same_output(got, want):
    """Printed lines as the page shows them; a number with one decimal (a level) within 1.5 dB."""
    g, w = got.split(), want.split()
    if len(g) != len(w):
        return False
    for a, b in zip(g, w):
        if re.fullmatch(r"-?\d+\.\d", b) and re.fullmatch(r"-?\d+\.\d", a):
            if abs(float(a) - float(b)) > 1.5:
                return False
        elif a != b:
            return False
    return True


def examples(page, rx):
    """The section's examples, the first part and each one after it, as one Python session,
    print what the page shows."""
    text = section(page, "## Spectra and scans")
    code = blocks(text)
    session, shown = [], []
    for i, (lang, body) in enumerate(code):
        if lang != "python":
            continue
        session.append(body)
        if "def datagrams" not in body:
            if i + 1 >= len(code) or code[i + 1][0] != "":
                fail("no output shown after the example:\n%s" % body)
            shown.append(code[i + 1][1])
    if len(session) != 5:
        fail("the section has %d Python parts, not the first and four examples" % len(session))
    port = free_udp_port()
    program = "\n".join(session).replace('("127.0.0.1", 5555)', '("127.0.0.1", %d)' % rx.scpi)
    program = program.replace("19001", str(port))
    try:
        p = subprocess.run([PY, "-c", program], cwd=TOP, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=SLOW)
    except subprocess.TimeoutExpired as e:
        fail("the examples did not end within %d s; they printed:\n%s" % (SLOW, (e.stdout or b"").decode()))
    out = p.stdout.decode()
    want = "".join(shown)
    if p.returncode != 0 or not same_output(out, want):
        fail("the examples printed:\n%s\nthe page shows:\n%s" % (out, want))


FLAGS = "| name | bit | what it adds to a datagram |"


def flag_names(page, s):
    """Each name of the table of TRAC:UDP:FLAG is taken and listed by TRAC:UDP?; a fixed-frequency
    row for a destination with the level and that name carries the bit the table gives (a
    measured value while this session asks for it), and, where the table says so, a column of
    that width; a name the table lacks is refused with -151 and changes nothing."""
    text = section(page, "## Measured data (traces)")
    rows = []
    for line in text[text.index(FLAGS):].splitlines()[2:]:
        if not line.startswith("|"):
            break
        names, bit, what = [c.strip() for c in line.strip("|").split("|")]
        for name in re.findall(r'`"([^"]+)"`', names):
            rows.append((name, 0 if bit == "none" else int(bit, 16), what))
    width = {"i16": 2, "i32": 4, "u32": 4}
    expect(len(rows), 19, "names in the table")
    measured = [name for name, bit, _ in rows if 0 < bit < 0x10000]
    s.send("*RST;*CLS;FREQ 97.3 MHz")
    s.send("FUNC " + ",".join("'%s'" % name for name in measured))
    expect(s.errors(), [], "errors of FUNC with the measured values of the table")
    time.sleep(0.5)   # a measurement with them all
    for name, bit, what in rows:
        with destination(s) as (sock, port):
            s.send('TRAC:UDP:TAG "127.0.0.1",%d,CW' % port)
            s.send('TRAC:UDP:FLAG "127.0.0.1",%d,"VOLT:AC","%s"' % (port, name))
            slots = [s.ask("TRAC:UDP? %d" % n) for n in range(1, 8)]
            listed = [x.split('"127.0.0.1", %d, CW, ' % port) for x in slots]
            listed = [x[1].split(", ") for x in listed if len(x) == 2]
            if len(listed) != 1 or '"%s"' % name not in listed[0]:
                fail("TRAC:UDP? does not list %r: %r" % (name, slots))
            s.send("INIT")
            d = first_datagram(sock, "fixed-frequency row with %r" % name, lambda d: d["tag"] == 801)
            expect(d["flags"], 0x1 | bit, "the flags of a row with %r" % name)
            m = re.search(r"\b(i16|i32|u32)\b", what)
            columns = 2 + (width[m.group(1)] if m and bit != 0x1 else 0)
            expect(d["length"] - 8 - d["optlen"], columns, "the data bytes of a row with %r" % name)
    expect(s.errors(), [], "errors of the names of the table")
    with destination(s) as (sock, port):
        s.send('TRAC:UDP:TAG "127.0.0.1",%d,CW' % port)
        s.send('TRAC:UDP:FLAG "127.0.0.1",%d,"DFL"' % port)
        err = s.ask("SYST:ERR?")
        if not err.startswith("-151,") or "-151" not in text:
            fail("a name the table lacks: %r" % err)
        slot = [x for x in (s.ask("TRAC:UDP? %d" % n) for n in range(1, 8)) if '"127.0.0.1", %d,' % port in x]
        expect(slot[0].endswith(", CW") if slot else False, True, "the destination after a refused name: %s" % slot)
    # Two destination commands in one message: the last one alone takes effect.
    if "of several destination commands in one message only the last takes effect" not in " ".join(text.split()):
        fail("the page no longer says what two destination commands in one message do as this test checks it")
    with destination(s) as (sock, port):
        s.send('TRAC:UDP:TAG "127.0.0.1",%d,CW;:TRAC:UDP:FLAG "127.0.0.1",%d,"FREQ:RX"' % (port, port))
        slot = [x for x in (s.ask("TRAC:UDP? %d" % n) for n in range(1, 8)) if '"127.0.0.1", %d,' % port in x]
        expect([x.split(", ", 2)[2] for x in slot], ['"FREQ:RX"'], "the destination of TAG and FLAG in one message")
    s.send("FUNC:OFF " + ",".join("'%s'" % name for name in measured[1:]))
    expect(s.errors(), [], "errors of FUNC:OFF")


def replay(page, rx):
    """The replay section's example prints what the page shows; its frame table gives the sync
    word and the limits of the length word that the example keeps to."""
    text = section(page, "## The replay input")
    code = blocks(text)
    at = [lang for lang, _ in code].index("python")
    program = code[at][1]
    shown = code[at + 1][1]
    sync = re.search(r"\| 0 \.\. 3 \| (0x[0-9A-F]{8}), the frame's sync word", text).group(1)
    expect("SYNC = %s" % sync in program, True, "the example's sync word is the table's")
    program = program.replace('("127.0.0.1", 5555)', '("127.0.0.1", %d)' % rx.scpi)
    program = program.replace('("127.0.0.1", 5566)', '("127.0.0.1", %d)' % (5566 + rx.offset))
    try:
        p = subprocess.run([PY, "-c", program], cwd=TOP, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=SLOW)
    except subprocess.TimeoutExpired as e:
        fail("the replay example did not end within %d s; it printed:\n%s" % (SLOW, (e.stdout or b"").decode()))
    if p.returncode != 0 or p.stdout.decode().split("\n") != shown.split("\n"):
        fail("the replay example printed:\n%s\nthe page shows:\n%s" % (p.stdout.decode(), shown))


def datagrams_within(sock, seconds):
    """The datagrams that come within the seconds, decoded."""
    got = []
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return got
        sock.settimeout(left)
        try:
            got.append(dgdecode.decode(sock.recv(70000)))
        except socket.timeout:
            return got


def first_datagram(sock, what, pred=lambda d: True):
    """The first datagram that pred takes, waited for up to SLOW seconds."""
    end = time.monotonic() + SLOW
    while time.monotonic() < end:
        sock.settimeout(max(0.05, end - time.monotonic()))
        try:
            d = dgdecode.decode(sock.recv(70000))
        except socket.timeout:
            break
        if pred(d):
            return d
    fail("no %s came within %d s" % (what, SLOW))


@contextlib.contextmanager
def destination(s):
    """A UDP socket of the test and its port, deleted as a trace destination at the end."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    port = sock.getsockname()[1]
    try:
        yield sock, port
    finally:
        s.send('TRAC:UDP:DEL "127.0.0.1",%d' % port)
        sock.close()


SCAN = "FREQ:STAR 433.72 MHz;STOP 434.12 MHz;:SWE:STEP 100 kHz;DWEL 0.2;COUN INF"


def tag_alone(s):
    """With tags and no flags: no fixed-frequency row, no scan row, no error; the panorama comes.
    With the level flag the rows come."""
    with destination(s) as (sock, port):
        s.send("*RST;*CLS")
        s.send('TRAC:UDP:TAG "127.0.0.1",%d,CW,FSCan,MSCan' % port)
        s.send("INIT")
        if datagrams_within(sock, QUIET_S):
            fail("datagrams came to a destination with tags and no flags after INIT")
        s.send(SCAN)
        s.send("FREQ:MODE SWE")
        s.send("INIT")
        if datagrams_within(sock, QUIET_S):
            fail("datagrams of a scan came to a destination with tags and no flags")
        s.send("ABOR")
        s.send("FREQ:MODE CW")
        expect(s.errors(), [], "errors of a destination with tags and no flags")
        s.send('TRAC:UDP:TAG "127.0.0.1",%d,IFPan' % port)
        first_datagram(sock, "panorama to a destination with the tag IFPan alone", lambda d: d["tag"] == 501)
        s.send('TRAC:UDP:FLAG "127.0.0.1",%d,"VOLT:AC"' % port)
        s.send("INIT")
        first_datagram(sock, "fixed-frequency row once the level flag is set", lambda d: d["tag"] == 801)


def abort(page, s):
    """ABOR stops a running scan where it is: no end row, no row after it; the mode stays and the
    next INIT starts at FREQ:STAR."""
    text = " ".join(section(page, "### The frequency scan").split())
    if "`ABOR` stops it where it is (no end row comes; the next `INIT` starts from `FREQ:STAR` again)" not in text:
        fail("the frequency scan section no longer says what ABOR does as this test checks it")
    with destination(s) as (sock, port):
        s.send("*RST;*CLS")
        s.send('TRAC:UDP:TAG "127.0.0.1",%d,FSCan' % port)
        s.send('TRAC:UDP:FLAG "127.0.0.1",%d,"VOLT:AC","FREQ:RX"' % port)
        s.send(SCAN)
        s.send("FREQ:MODE SWE")
        s.send("INIT")
        rows = [first_datagram(sock, "scan row"), first_datagram(sock, "second scan row")]
        s.send("ABOR")
        expect(s.ask("FREQ:MODE?"), "SWE", "the mode after ABOR")
        # Rows on their way when ABOR came may still arrive; after a second nothing does.
        late = datagrams_within(sock, 1)
        rows += late
        ends = [d for d in rows if d["columns"][0x20000][-1] == 0]
        if ends:
            fail("an end row came with ABOR: %s" % [dgdecode.describe(d) for d in ends])
        after = datagrams_within(sock, QUIET_S)
        if after:
            fail("rows came %d s after ABOR: %s" % (QUIET_S, [dgdecode.describe(d) for d in after]))
        s.send("INIT")
        d = first_datagram(sock, "scan row after INIT again")
        expect(d["columns"][0x20000][0], 433720000, "the first row after ABOR and INIT")
        s.send("ABOR")
        s.send("FREQ:MODE CW")
        expect(s.errors(), [], "errors of the ABOR check")


def stream_time(d):
    """The time of an IF or video datagram's first sample, in seconds since 1970."""
    o = d["opt"]
    return o["start"] / 1e9 + o["count"] / float(o["rate"])


STREAMS = {901: "IF", 1001: "video"}
# A stream that the host cannot keep up with starts again by itself, on the new time; a check of
# the old time base that met one is tried again.
TRIES = 10
# How long the streams are watched after the switch in one message, and how far past the switch
# (in the stream's own time) samples of the run from before it must reach: a switch that ended
# the run would leave none.
WATCH_S = 2.0
# How long a row is waited for before INIT is sent again.
ROW_S = 10
PAST_S = 0.3


class Streams:
    """The IF and video datagrams that come to a destination: (arrival, tag, the run's start,
    the first sample's time), in seconds."""

    def __init__(self, sock):
        self.sock = sock
        self.seen = []

    def take(self, seconds, until=lambda d: False):
        """Reads for the seconds, or until a datagram that until() takes (returned); keeps the
        streams' datagrams."""
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                d = dgdecode.decode(self.sock.recv(70000))
            except socket.timeout:
                return None
            # A datagram sent before the optional header was asked for comes without it.
            if d["tag"] in STREAMS and d["items"] > 0 and d["opt"]:
                self.seen.append((time.monotonic(), d["tag"], d["opt"]["start"] / 1e9, stream_time(d)))
            if until(d):
                return d

    def latest(self, tag, before):
        """(start, stamp, arrival) of the last datagram of the stream stamped before `before`."""
        for arrival, t, begun, stamp in reversed(self.seen):
            if t == tag and stamp < before:
                return begun, stamp, arrival
        return None


def counts_follow(sock, tag, name):
    """The next datagrams of a stream: within a run (the same `start`) each one's count is at
    least the one before plus its samples, and at least once exactly that (datagrams may be lost
    on the way): the count is the samples of the run before the datagram."""
    pairs = []
    last = None
    while len(pairs) < 8:
        d = first_datagram(sock, "%s datagram" % name, lambda d: d["tag"] == tag and d["items"] > 0 and d["opt"])
        if last is not None and last["opt"]["start"] == d["opt"]["start"]:
            pairs.append((d["opt"]["count"] - last["opt"]["count"], last["items"]))
        last = d
    if any(step < items for step, items in pairs) or not any(step == items for step, items in pairs):
        fail("the %s stream's counts do not count the samples before each datagram: (step, samples) %s"
             % (name, pairs))


def stream_stamps(page, s):
    """A datagram of either stream carries the fields the page names, under the tags it names,
    and its count is the samples of the run before it (so that the first sample's time is as the
    page gives it, which stream_time() computes). After a clock setting the running streams stamp
    from their old start while a trace row shows the new time; switched off and on in one message
    they go on so; switched off and on in two messages, as the page says, they stamp from the new
    time."""
    text = " ".join(section(page, "### The IF and video streams after a clock setting").split())
    tags = re.search(r"A datagram of either \(tag (\d+) IF, (\d+) video\) carries its time in the optional "
                     r"header, so only with `\"OPT\"` among the flags", text)
    expect({int(tags.group(1)): "IF", int(tags.group(2)): "video"}, STREAMS, "the streams' tags")
    fields = re.search(r"Its first sample is at `(\w+)` \+ `(\w+)` / `(\w+)`", text).groups()
    expect(fields, ("start", "count", "rate"), "the fields of the first sample's time (stream_time reads them)")
    expect(re.search(r"`start`, the time the stream's run started \(ns since 1970\), `count`, the samples of the "
                     r"run before this datagram, and `rate`, the samples a second", text) is not None, True,
           "the page names start, count and rate as this test checks them")
    off, on = re.search(r"switch it off and on in two messages: `(SYST:IF:REM:MODE OFF)`, then `([^`]+)`",
                        text).groups()
    video = re.search(r"the same with `(SYST:VID:REM:MODE)`", text).group(1)
    restart = [off, on, off.replace("SYST:IF:REM:MODE", video), on.replace("SYST:IF:REM:MODE", video)]
    one_message = [off + ";" + on.split(":")[-1], restart[2] + ";" + restart[3].split(":")[-1]]
    # Answered once the settings before it have taken effect.
    modes = "SYST:IF:REM:MODE?;:SYST:VID:REM:MODE?"
    with destination(s) as (sock, port):
        streams = Streams(sock)
        # A narrow bandwidth keeps the streams slow enough for a loaded host.
        s.send("*RST;*CLS;SYST:TZON 0,0;:BAND 9 kHz")
        s.send('TRAC:UDP:TAG "127.0.0.1",%d,IF,VIDeo,CW' % port)
        s.send('TRAC:UDP:FLAG "127.0.0.1",%d,"VOLT:AC","OPT"' % port)
        s.send(on)
        s.send(restart[3])
        checked = set()
        for attempt in range(TRIES):
            new = calendar.timegm((2030 + attempt, 1, 1, 12, 0, 0, 0, 0, 0))
            streams.seen = []
            streams.take(0.5)
            s.send("SYST:TIME 12,0,0;:SYST:DATE %d,1,1" % (2030 + attempt))
            # The streams' datagrams may crowd a row out of a slow reader's socket: INIT again then.
            end = time.monotonic() + SLOW
            row = None
            while row is None and time.monotonic() < end:
                s.send("INIT")
                row = streams.take(ROW_S, lambda d: d["tag"] == 801)
            if row is None:
                fail("no fixed-frequency row came within %d s of the clock setting" % SLOW)
            if not new <= row["opt"]["time"] / 1e9 < new + SLOW:
                fail("a trace row after the clock setting is stamped %.3f, not from %d" % (row["opt"]["time"] / 1e9,
                                                                                          new))
            before = {tag: streams.latest(tag, new) for tag in STREAMS}
            for message in one_message:
                s.send(message)
            s.ask(modes)
            switched = time.monotonic()
            streams.take(WATCH_S)
            for tag in STREAMS:
                if before[tag] is None:
                    continue
                begun, stamp, arrival = before[tag]
                # The stream's time when the switch had taken effect, on the run's old base.
                then = stamp + (switched - arrival)
                if any(t == tag and b == begun and x >= then + PAST_S for _, t, b, x in streams.seen):
                    checked.add(tag)
            if len(checked) == len(STREAMS):
                break
        if len(checked) != len(STREAMS):
            fail("in %d tries the %s stream did not run on, on its old time base, through the clock setting and "
                 "the switch in one message" % (TRIES, " and ".join(STREAMS[t] for t in STREAMS if t not in checked)))
        for message in restart:
            s.send(message)
        host = time.time()
        for tag, name in STREAMS.items():
            d = first_datagram(sock, "%s datagram stamped from the new time after %s" % (name, restart),
                               lambda d, t=tag: (d["tag"] == t and d["items"] > 0 and d["opt"]
                                                 and stream_time(d) >= new))
            if stream_time(d) > new + SLOW + (time.time() - host):
                fail("the restarted %s stream stamps %.3f, later than the clock can be" % (name, stream_time(d)))
            counts_follow(sock, tag, name)
        s.send(off)
        s.send(restart[2])
        expect(s.errors(), [], "errors of the stream check")


def video_with_tv(page, s):
    """With TV demodulation on, the video stream switched off sends nothing more at once, and
    switched on again after the wait the page gives it starts a new run."""
    text = " ".join(section(page, "### The IF and video streams after a clock setting").split())
    m = re.search(r"To start the video stream again while TV demodulation is on, (switch it off, wait more than one "
                  r"frame \((\d+) s\), then switch it on)", text)
    if not m:
        fail("the page no longer says how to start the video stream again while TV demodulation is on")
    how, wait = m.group(1), float(m.group(2))
    with destination(s) as (sock, port):
        s.send("*RST;*CLS;FREQ 471.25 MHz;DEM TV;BAND 120 kHz")
        s.send('TRAC:UDP:TAG "127.0.0.1",%d,VIDeo' % port)
        s.send('TRAC:UDP:FLAG "127.0.0.1",%d,"OPT"' % port)
        s.send("SYST:VID:REM:MODE SHORt")
        video = lambda d: d["tag"] == 1001 and d["items"] > 0 and d["opt"]  # noqa: E731
        before = first_datagram(sock, "video datagram with TV demodulation on", video)["opt"]["start"]
        s.send("SYST:VID:REM:MODE OFF")
        s.ask("SYST:VID:REM:MODE?")
        # Datagrams on their way when the switch took effect may still come.
        datagrams_within(sock, 0.5)
        late = [d for d in datagrams_within(sock, wait) if d["tag"] == 1001]
        if late:
            fail("with TV demodulation on, %d video datagrams came after SYST:VID:REM:MODE OFF" % len(late))
        s.send("SYST:VID:REM:MODE SHORt")
        after = first_datagram(sock, "video datagram after the page's %r" % how, video)["opt"]["start"]
        if after == before:
            fail("with TV demodulation on, switched off for %g s and on again the video stream runs on from %d"
                 % (wait, before))
        s.send("SYST:VID:REM:MODE OFF;:DEM FM")
        expect(s.errors(), [], "errors of the video stream with TV demodulation")


def session_answers(port, what):
    """A new session whose *IDN? is answered; a connection closed for want of a place (a session
    closed before may still be ending) is tried again."""
    end = time.monotonic() + SLOW
    while True:
        c = Scpi(port, timeout=SLOW)
        try:
            if ",KZ720," in c.ask("*IDN?"):
                return c
        except (OSError, RuntimeError):
            pass
        c.close()
        if time.monotonic() > end:
            fail("%s: no session answered within %d s" % (what, SLOW))
        time.sleep(0.2)


def refused(port, send):
    """How a connection beyond the sessions ends: "end" or "reset"; "answered" if it is served."""
    c = socket.create_connection(("127.0.0.1", port), timeout=SLOW)
    try:
        if send:
            c.sendall(b"*IDN?\n")
        data = b""
        while True:
            chunk = c.recv(4096)
            if not chunk:
                return "answered" if data else "end"
            data += chunk
            if data.endswith(b"\r\n"):
                return "answered"
    except ConnectionResetError:
        return "reset"
    finally:
        c.close()


def session_limit(page, rx, s):
    """Nine sessions at once, s among them; the tenth connection is closed unanswered."""
    expect("Nine SCPI sessions over TCP run at once" in page, True, "the page's number of sessions")
    others = [session_answers(rx.scpi, "session %d" % (n + 2)) for n in range(8)]
    try:
        expect(refused(rx.scpi, False), "end", "a tenth connection that sends nothing")
        # The close meets the command unread: the connection is reset.
        expect(refused(rx.scpi, True) in ("reset", "end"), True, "a tenth connection that sends *IDN?")
        others.pop().close()
        others.append(session_answers(rx.scpi, "the connection after a session closed"))
    finally:
        for c in others:
            c.close()


def rds_fields(page, s):
    """The PI the page gives in decimal is its hex form; switched on, RDS answers the page's value
    in the five fields after the flags, later what the table shows, and again the page's value when
    switched off and on."""
    text = " ".join(page.split())
    decimal, hexa = re.search(r"the programme identification PI in decimal \((\d+) is ([0-9A-F]+)\)", text).groups()
    expect(int(hexa, 16), int(decimal), "the PI in decimal")
    off, on, cleared = re.search(r"`(SENS:FM:RDS OFF)`, then `([^`]+)` answers `([^`]+)` in the five fields after "
                                 r"the flags", text).groups()
    decoded = [a for _, c, a in tables(page)[0][1] if c == "SENS:FM:RDS:DATA?"][0]
    expect(decoded.split(", ")[1], decimal, "the PI the table shows")
    s.send("*RST;*CLS;FREQ 97.3 MHz;DEM FM")
    for attempt in ("the first time", "after decoding"):
        fields = s.ask(on).split(", ")
        if len(fields) != 6 or fields[1:] != [cleared] * 5:
            fail("%r %s answers %s, the page says %s after the flags" % (on, attempt, fields, cleared))
        end = time.monotonic() + SLOW
        while s.ask("SENS:FM:RDS:DATA?").split(", ")[1:] != decoded.split(", ")[1:]:
            if time.monotonic() > end:
                fail("RDS did not read %r within %d s" % (decoded, SLOW))
            time.sleep(0.2)
        s.send(off)
    expect(s.errors(), [], "errors of the RDS fields")


def parameter_set_refused(page, s):
    """Texts of each kind that the page's table of refused parameter sets names are refused with
    the error of their row and change nothing, their good records included; a record of an element
    number the receiver does not have is passed over and the rest taken."""
    sec = section(page, "### Parameter sets")
    rows = re.findall(r"^\| ([^|]+?) \| `([^`]+)` \|$", sec, re.M)
    good = b"10L000013:0:0 97400000;"
    kinds = [  # a word of the row, and texts of its kind, each after a good record
        ("500,000 bytes", [good + b"999L000006:0:0 1;" * 29412]),
        ("runs past the end", [good + b"9L000099:0:0 1", good + b"9x:0:0 1", good + b"9L0000x6:0:0 1", good + b"x",
                               good + b"-9L000006:0:0 1", good + b"4294967305L000006:0:0 1",
                               good + b"1234567890123456789012345678901234567890L000006:0:0 1"]),
        ("without a `;`", [good[:-1] + b" 9L000006:0:0 1", good[:-1] + b",9:0:0 1"]),
        ("does not read, or lies outside", [good + b"9L000006:0:0 X", good + b"9L000007:0:0 77",
                                            good + b"9:0:0 77", b"9L000006:0:0 1;10L000013:0:0 10000000",
                                            good + b"10L000016:0:0 88000000abc", good + b"10L000015:0:0 88000000.9",
                                            good + b"10L000015:0:0 88000000,5", good + b"10L000015:0:0 88000000\t1"]),
        ("may not write", [good + b"2L000006:0:0 1"]),
    ]
    if len(rows) != len(kinds):
        fail("the page's table of refused parameter sets: %s" % rows)
    s.send("*RST;*CLS")
    before = s.ask("FREQ?;:DEM?")
    for word, texts in kinds:
        error = [e for what, e in rows if word in what]
        if len(error) != 1:
            fail("no row of the page's table of refused parameter sets names %r: %s" % (word, rows))
        for text in texts:
            s.send(b"STAT:EXT:DATA " + b"#%d%d" % (len(str(len(text))), len(text)) + text + b"\n")
            expect(s.errors(), error, "the errors of a parameter set of the kind %r: %r" % (word, text[:60]))
            expect(s.ask("FREQ?;:DEM?"), before, "the settings after %r" % text[:60])
    s.send(b"STAT:EXT:DATA #2549L000006:0:0 1;" + good + b"999L000006:0:0 1\n")
    expect(s.errors(), [], "the errors of a parameter set with a record of element 999")
    expect(s.ask("FREQ?;:DEM?"), "97400000;AM", "the settings after a parameter set with a record of element 999")
    s.send("*RST")
    parameter_set_checks(page, s)


def parameter_set_checks(page, s):
    """The receiver's own picture is refused whole; elements' own checks give their own errors,
    element 95's refusing the whole text, 145's and 165's only their element, 165's four times."""
    sec = section(page, "### Parameter sets")
    errors = dict(re.findall(r"\(element (\d+)\)[^`]*?`([^`]+)`", sec.replace("\n", " ")))
    expect(sorted(errors), ["145", "165", "95"], "the elements whose own checks the page names")
    s.send("*RST;*CLS;STAT:EXT:DATA:ENAB ON")
    picture = s.ask_block("STAT:EXT:DATA?")
    s.send("STAT:EXT:DATA:ENAB OFF")
    s.send(b"STAT:EXT:DATA #%d%d" % (len(str(len(picture))), len(picture)) + picture + b"\n")
    expect(s.errors(), ['-221,"Settings conflict;Write protected"'], "the errors of the picture sent back whole")
    good = b"10L000013:0:0 97400000;"
    cases = [  # the record, how often its error comes, whether the good record is taken
        (b"95L000006:0:0 0", "95", 1, False),
        (b"145L000026:0:0 0/0/0/0/0/0/0/0/0/0/0", "145", 1, True),
        (b"165L000018:0:0 0,1 0,2 0,3 0", "165", 4, True),
    ]
    for record, element, times, taken in cases:
        if record + b";" not in picture + b";":
            fail("the picture has no record %r" % record)
        s.send("*RST;*CLS")
        before = s.ask("FREQ?")
        text = good + record
        s.send(b"STAT:EXT:DATA #%d%d" % (len(str(len(text))), len(text)) + text + b"\n")
        expect(s.errors(), [errors[element]] * times, "the errors of %r" % text)
        expect(s.ask("FREQ?"), "97400000" if taken else before, "the frequency after %r" % text)
    s.send("*RST")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    page = page_text("clients.md")
    which_python(page)
    with Receiver(sys.argv[1]) as rx:
        rx.wait_ready()
        s = Scpi(rx.scpi, timeout=SLOW)
        visa_termination(page, rx)
        header_paths(page, s)
        spans(page, s)
        scan_settings(page, s)
        rds_fields(page, s)
        parameter_set_refused(page, s)
        examples(page, rx)
        flag_names(page, s)
        replay(page, rx)
        tag_alone(s)
        abort(page, s)
        stream_stamps(page, s)
        video_with_tv(page, s)
        session_limit(page, rx, s)
        s.close()
    ended_cleanly(rx)
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
