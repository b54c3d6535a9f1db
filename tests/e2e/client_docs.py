#!/usr/bin/env python3
"""docs/clients.md works as written: its table of first commands runs in one SCPI session and
gives the answers as the page prints them (blanks included; levels within 1.5 dB), asking again
only where the page says to; the installed bandwidths it lists are taken and no other, and its
examples of a refused setting and of failed queries answer as shown; its table of refused units
gives the frequencies and errors shown, the two kinds of refusal as its text tells them apart;
each demodulation takes the bandwidths the page gives it and refuses the others with -221 and
its reason, changing nothing, and the page's table of them answers as shown; a failed query's
message ended with *OPC? answers, and the header it names as no query answers nothing; the lock
holds against another session, a setting refused for its value before its release keeps it, one
refused during a scan and a unit turned away alone do not; its other
tables (the LAN settings) give their answers in the same session, and its tables for a receiver
started with options (a faulty board, the service commands) on a receiver started with them;
every table leaves nothing registered or running; deleting a destination that is not registered
queues the error the page quotes and changes nothing; its pyvisa, pyserial, lxi, picocom and curl examples and the decoder example
(started first, as the page says) run against the receiver with the page's output, the ports
moved by this run's offset and the serial path its log names (lxi and picocom where installed,
from the packages the page names; lxi fails without --raw as the page says), the tv.bmp line
before the first picture too (curl's status, no file); the welcome page's RDS link, /dir.cgi on
a fresh start and the methods without an answer are as the page says; the trace slot and
columns behave as the trace section says; the reference oscillator's store and the web server's
request deadline are as docs/host.md says.

    client_docs.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import itertools
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(HERE, "common"))
import docrun  # noqa: E402
from kzproc import Receiver, Scpi, expect, http_get  # noqa: E402
from ports import port_free  # noqa: E402
sys.path.insert(0, os.path.join(TOP, "tools"))
import dgdecode  # noqa: E402

PY = "/usr/bin/python3"
# How long an answer that the page says to ask for again, a row, a datagram or the first TV
# picture may take.
SLOW = 120


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def page_text(name):
    """The text of a page of docs/."""
    with open(os.path.join(TOP, "docs", name), encoding="utf-8") as f:
        return f.read()


def ended_cleanly(rx, what="kz720"):
    """Fails when the receiver ended otherwise than by its stop, with a sanitizer's report from its
    start when there is one."""
    if rx.proc.returncode not in (0, -15):
        at = rx.log.find("ERROR: ")
        fail("%s ended with %s:\n%s" % (what, rx.proc.returncode, rx.log[at:at + 8000] if at >= 0 else rx.log[-3000:]))


def on_receiver(binary, options, page, steps):
    """Each step(page, rx, s) in turn, on one receiver started with the options, in one SCPI
    session; the receiver must end cleanly."""
    with Receiver(binary, *options) as rx:
        rx.wait_ready()
        s = Scpi(rx.scpi, timeout=SLOW)
        for step in steps:
            step(page, rx, s)
        s.close()
    ended_cleanly(rx, " ".join(("kz720",) + tuple(options)))


def blocks(page):
    """The fenced blocks of the page in order: (language, text)."""
    return [(m.group(1), m.group(2)) for m in re.finditer(r"```(\w*)\n(.*?)```", page, re.S)]


HEADER = "| what | command | answer |"


def tables(page):
    """Each command table of the page, in order: the text before it (back to the previous table)
    and its rows (what, command, answer); a row without a "what" belongs to the one above."""
    out = []
    start = 0
    while True:
        at = page.find(HEADER, start)
        if at < 0:
            return out
        rows = []
        what = ""
        for line in page[at:].splitlines()[2:]:
            if not line.startswith("|"):
                break
            cells = [c.strip() for c in line.strip("|").split("|")]
            what = cells[0] or what
            rows.append((what, cells[1].strip("`"), cells[2].strip("`") if len(cells) > 2 else ""))
        out.append((page[start:at], rows))
        start = at + len(HEADER)


def table(page):
    """(command, answer) of each row of the first-commands table."""
    return [(c, a) for _, c, a in tables(page)[0][1]]


def same(got, want):
    """The answer as the page prints it: the same text, blanks included, except that a field with
    a decimal point (a level) may differ by 1.5."""
    g = got.split(",")
    w = want.split(",")
    if len(g) != len(w):
        return False
    for a, b in zip(g, w):
        mb = re.fullmatch(r"(\s*)(-?\d+\.\d+)", b)
        ma = re.fullmatch(r"(\s*)(-?\d+(\.\d+)?)", a)
        if mb and ma:
            if ma.group(1) != mb.group(1) or abs(float(ma.group(2)) - float(mb.group(2))) > 1.5:
                return False
        elif a != b:
            return False
    return True


def same_clock(got, want):
    """A time of day as the page prints it, or up to a minute later: the clock runs on."""
    try:
        g = [int(x) for x in got.split(",")]
        w = [int(x) for x in want.split(",")]
    except ValueError:
        return False
    if len(g) != 3 or len(w) != 3 or got != ",".join(str(x) for x in g):
        return False
    ahead = (g[0] * 3600 + g[1] * 60 + g[2]) - (w[0] * 3600 + w[1] * 60 + w[2])
    return 0 <= ahead <= 60


def same_row(got, want):
    """A decoded line as the page prints it; the level (col0x1, tenths of a dB) within 0.5 dB."""
    g, w = got.split(), want.split()
    if len(g) != len(w):
        return False
    for a, b in zip(g, w):
        if b.startswith("col0x1=") and a.startswith("col0x1="):
            if abs(int(a[7:]) - int(b[7:])) > 5:
                return False
        elif a != b:
            return False
    return True


def trace_slot(s, rx):
    """What the trace section says of the slot the example used, freed and taken again: its
    sequence number goes on from the example's datagram, and a measured column other than the
    level comes only while a connected client asks for it with FUNC."""
    dest = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    dest.bind(("127.0.0.1", 0))
    dest.settimeout(SLOW)
    port = dest.getsockname()[1]
    s.send('TRAC:UDP:TAG "127.0.0.1",%d,CW' % port)
    s.send('TRAC:UDP:FLAG "127.0.0.1",%d,"VOLT:AC","FREQ:OFFS","FREQ:RX"' % port)
    expect(s.ask("TRAC:UDP? 1"), '001 "127.0.0.1", %d, CW, "VOLT:AC", "FREQ:OFFS", "FREQ:RX"' % port,
           "the example's slot taken again")

    def row():
        """(sequence number, flags) of the row one INIT gives, waited for as the page says."""
        s.send("INIT")
        try:
            d = dgdecode.decode(dest.recv(65536))
        except socket.timeout:
            fail("no row came within %d s of INIT" % SLOW)
        return d["seq"], d["flags"]

    try:
        seq, flags = row()
        expect((seq, flags & 0xFFFF), (2, 0x1), "sequence number and columns of the reused slot, no client asking")
        other = Scpi(rx.scpi, timeout=SLOW)
        other.send("FUNC 'VOLT:AC','FREQ:OFFS'")
        expect(other.ask("FUNC?"), '"VOLT:AC", "FREQ:OFFS"', "the other session's functions")
        expect(row(), (3, flags | 0x2), "sequence number and columns while a client asks for the offset")
        other.close()
        end = time.monotonic() + SLOW
        while row()[1] & 0x2:
            if time.monotonic() > end:
                fail("the offset column still came %d s after the client that asked for it left" % SLOW)
        s.send('TRAC:UDP:DEL "127.0.0.1",%d' % port)
    finally:
        dest.close()


def own_receiver(text):
    """The options of the receiver a table runs on, when the text before it names one ("On
    `kz720 OPTIONS`:"); None for a table of the usual receiver."""
    m = re.search(r"On\s+`kz720 ([^`]+)`:\s*$", text)
    return m.group(1).split() if m else None


def later_tables(s, rx, page):
    """Each command table after the first that runs on the usual receiver, in one session."""
    for text, rows in tables(page)[1:]:
        if own_receiver(text) is None:
            run_rows(s, rx, rows)


def faulty_boards(binary, page):
    """Each table for a receiver started with options (a faulty board, say), in one session on a
    receiver started with them."""
    for text, rows in tables(page)[1:]:
        options = own_receiver(text)
        if options is None:
            continue
        with Receiver(binary, *options) as rx:
            rx.wait_ready()
            s = Scpi(rx.scpi, timeout=SLOW)
            run_rows(s, rx, rows)
            s.close()


def no_query(s, page):
    """A header the page names as no query answers nothing and queues the error it names."""
    named = re.findall(r"`([^`]+)` is no\s+query: it answers nothing and puts `([^`]+)` in the error queue", page)
    if not named:
        fail("the page names no header that is no query")
    s.send("*CLS")
    for query, error in named:
        s.send(query)
        expect(s.ask("*OPC?"), "1", "the line after %r" % query)
        expect(s.errors(), [error], "the errors after %r" % query)


def is_query(command):
    return "?" in command.split(";")[-1].split()[0]


def nothing_left(s, before, what):
    """Fails when something registered or running (docrun.registered) differs from before."""
    left = docrun.left_behind(before, docrun.registered(s))
    if left:
        fail("%s left behind (before, after): %s" % (what, left))


def run_rows(s, rx, rows):
    """Sends each row's command as the page shows it: a command must leave the error queue empty
    (unless one of the queries after it asks the queue itself), a query must answer as the row
    says, at once or, where the row says to ask again, within SLOW seconds; the table leaves
    nothing registered or running."""
    before = docrun.registered(s)
    for i, (what, command, answer) in enumerate(rows):
        if not is_query(command):
            s.send(command)
            queries = [c for c in itertools.takewhile(is_query, (r[1] for r in rows[i + 1:]))]
            if any(c.startswith("SYST:ERR") for c in queries):
                continue
            err = s.ask("SYST:ERR?")
            if err != '0,"No error"':
                fail("%r: %s" % (command, err))
            continue
        got = s.ask(command)
        if command == "SYST:TIME?":
            if not same_clock(got, answer):
                fail("%r answers %r, the page says %r (or up to a minute later)" % (command, got, answer))
            continue
        if "ask again" in what:
            end = time.monotonic() + SLOW
            while not same(got, answer) and time.monotonic() < end:
                time.sleep(0.2)
                got = s.ask(command)
        if not same(got, answer):
            if command.startswith("DIAG:MOD") and re.search(r"module data at .* error 0x1000", rx.log):
                # A module EEPROM that a loaded host let time out at the start is missing.
                print("%r: %r (a module was not read at the start)" % (command, got))
                continue
            fail("%r answers %r, the page says %r%s" % (command, got, answer,
                                                      " (asked again for %d s)" % SLOW if "ask again" in what else ""))
    nothing_left(s, before, "the table from %r" % rows[0][1])


def hertz(text):
    number, unit = text.split()
    return round(float(number) * {"Hz": 1, "kHz": 1e3, "MHz": 1e6}[unit])


def bandwidths(s, page):
    """The installed steps the page lists are taken and are all: BAND UP from BAND MIN to BAND MAX
    walks them in order, and the value the page names as refused is."""
    listed = re.search(r"The installed IF bandwidths \(`BAND`\): ([^.]+(?:\.\d+[^.]+)*)\.\n", page)
    steps = [t.strip() for t in listed.group(1).split(",")]
    count = int(re.search(r"These (\d+) steps are all", page).group(1))
    if len(steps) != count:
        fail("the page lists %d bandwidths and says %d" % (len(steps), count))
    s.send("*RST;*CLS")
    for step in steps:
        got = s.ask("BAND %s;BAND?" % step)
        if got != str(hertz(step)):
            fail("BAND %s: BAND? answers %r; errors %s" % (step, got, s.errors()))
    expect(s.errors(), [], "errors after the installed bandwidths")
    refused = re.search(r"any other value, ([\d.]+ \w?Hz) too, is refused with (-\d+) \"([^\"]+)\"", page)
    value, code, text = refused.group(1), refused.group(2), " ".join(refused.group(3).split())
    s.send("BAND 150 kHz")
    s.send("BAND %s" % value)
    err = s.ask("SYST:ERR?")
    if not (err.startswith(code + ",") and err.endswith(';%s"' % text)):
        fail("BAND %s: %r, the page says %s \"%s\"" % (value, err, code, text))
    expect(s.ask("BAND?"), "150000", "the bandwidth after a refused one")
    # Up from MIN to MAX, the receiver's own steps are the page's.
    hz = [str(hertz(step)) for step in steps]
    walk = [s.ask("BAND MIN;BAND?")]
    top = s.ask("BAND MAX;BAND?")
    s.send("BAND %s" % walk[0])
    while walk[-1] != top and len(walk) <= len(hz):
        walk.append(s.ask("BAND UP;BAND?"))
    expect(walk, hz, "the steps from BAND MIN up to BAND MAX")
    expect(s.ask("BAND DOWN;BAND?"), hz[-2], "BAND DOWN from the top")
    expect(s.errors(), [], "errors after BAND MIN, UP, MAX and DOWN")


def refused_message(s, page):
    """The page's message with a refused setting and two queries after it answers as shown."""
    m = re.search(r"so `([^`]+)` answers `([^`]+)`\s+alone", page)
    s.send("*RST;*CLS")
    before = s.ask("FREQ?")
    got = s.ask(m.group(1))
    if got != m.group(2):
        fail("%r answers %r, the page says %r" % (m.group(1), got, m.group(2)))
    expect(s.ask("FREQ?"), before, "the frequency after %r" % m.group(1))
    expect(s.errors(), ['-222,"Data out of range;Bandwidth not installed"'], "errors after %r" % m.group(1))


REFUSALS = "| message | answer | then `FREQ?` | then `SYST:ERR:ALL?` |"


def refusals(s, page):
    """The table of refused units, each message sent on its own after the reset the page names:
    its answer, the frequency and the error queue after it are as shown. A row whose settings did
    not take effect names one of the reasons that the text gives for a value refused; a row
    whose other settings took effect names the unit itself, in capitals. The text's examples are
    rows of the table, with the frequency and the error it says."""
    at = page.index(REFUSALS)
    text = " ".join(page[page.rindex("Settings take effect together", 0, at):at].split())
    first, each = re.search(r"After `([^`]+)`, each message sent on its own after `([^`]+)`:", text).groups()
    rows = []
    for line in page[at:].splitlines()[2:]:
        if not line.startswith("|"):
            break
        rows.append([c.strip().strip("`") for c in line.strip("|").split("|")])
    if len(rows) < 6:
        fail("the table of refused units has %d rows" % len(rows))
    reasons = re.search(r'Its error names the reason: -222 "([^"]+)", "([^"]+)" or "([^"]+)"', text).groups()
    before = docrun.registered(s)
    s.send(first)
    untouched = s.ask("FREQ?")
    for message, answer, frequency, errors in rows:
        s.send(each)
        if answer:
            expect(s.ask(message), answer, "the answer to %r" % message)
        else:
            s.send(message)
        expect(s.ask("FREQ?"), frequency, "the frequency after %r" % message)
        expect(s.ask("SYST:ERR:ALL?"), errors, "the error queue after %r" % message)
        said = errors.split(";", 1)[1].rstrip('"')
        if "?" in message:
            continue
        if frequency == untouched and said not in reasons:
            fail("%r changed nothing, and its error %r names none of the reasons %s" % (message, errors, reasons))
        if frequency != untouched and said != message.split(";")[-1].upper():
            fail("%r let the frequency take effect, and its error %r does not name the unit" % (message, errors))
    table = {r[0]: r for r in rows}
    taken, hz, error, refused = re.search(
        r"`([^`]+)` sets ([\d.]+ MHz) and puts `([^`]+)` in the error queue, while `([^`]+)`", text).groups()
    if taken not in table or refused not in table:
        fail("the examples %r and %r are not rows of the table" % (taken, refused))
    expect(table[taken][2:], [str(hertz(hz)), error], "the row of %r" % taken)
    expect(table[refused][2], untouched, "the frequency after %r" % refused)
    nothing_left(s, before, "the table of refused units")
    s.send("*CLS")


DEMODS = "| message | then `FREQ?;:DEM?;:BAND?` | then `SYST:ERR:ALL?` |"


def demodulation_bandwidths(s, page):
    """Each demodulation takes the installed steps the page gives it and no other: a message that
    sets the demodulation with a step it does not take, or that step while the demodulation is on,
    is refused with -221 and the page's reason and changes nothing, its frequency included; the
    page's table, one message after the other, answers as shown and leaves nothing behind."""
    text = " ".join(page.split())
    rule = re.search(r"The demodulation limits the bandwidth: (\w+), (\w+) and (\w+) take the steps up to "
                     r"([\d.]+ \w?Hz), (\w+) the steps from ([\d.]+ \w?Hz) on, and the other demodulations every "
                     r"step\.", text)
    reasons = re.search(r'-221 goes to the error queue with the reason, "([^"]+)", "([^"]+)" \(USB and LSB\) or '
                        r'"([^"]+)"', text)
    if not rule or not reasons:
        fail("the page no longer says which bandwidths each demodulation takes as this test checks it")
    narrow, top, wide, bottom = rule.group(1, 2, 3), hertz(rule.group(4)), rule.group(5), hertz(rule.group(6))
    reason = {narrow[0]: reasons.group(1), narrow[1]: reasons.group(2), narrow[2]: reasons.group(2),
              wide: reasons.group(3)}
    expect(sorted(reason), ["CW", "ISB", "LSB", "USB"], "the demodulations with limits")
    demods = re.search(r"\| demodulation \(([A-Z, ]+)\) \|", page).group(1).split(", ")
    listed = re.search(r"The installed IF bandwidths \(`BAND`\): ([^.]+(?:\.\d+[^.]+)*)\.\n", page)
    steps = [t.strip() for t in listed.group(1).split(",")]
    takes = lambda d, hz: hz <= top if d in narrow else hz >= bottom if d == wide else True  # noqa: E731
    before = docrun.registered(s)
    s.send("*RST;*CLS")
    home = "97300000;FM;120000"
    for d in demods:
        for step in steps if d in reason else (steps[0], steps[-1]):
            hz = hertz(step)
            s.send("FREQ 97.3 MHz;DEM FM;BAND 120 kHz")
            s.send("FREQ 433.92 MHz;DEM %s;BAND %s" % (d, step))
            if takes(d, hz):
                expect((s.ask("FREQ?;:DEM?;:BAND?"), s.errors()), ("433920000;%s;%d" % (d, hz), []),
                       "the settings and errors after DEM %s with BAND %s" % (d, step))
                continue
            error = '-221,"Settings conflict;%s"' % reason[d]
            expect((s.ask("FREQ?;:DEM?;:BAND?"), s.errors()), (home, [error]),
                   "the settings and errors after DEM %s with BAND %s" % (d, step))
            # The same step while the demodulation is on, with a step it takes.
            fits = [x for x in steps if takes(d, hertz(x))][0]
            s.send("DEM %s;BAND %s" % (d, fits))
            s.send("FREQ 433.92 MHz;BAND %s" % step)
            expect((s.ask("FREQ?;:DEM?;:BAND?"), s.errors()), ("97300000;%s;%d" % (d, hertz(fits)), [error]),
                   "the settings and errors after BAND %s in %s" % (step, d))
    at = page.index(DEMODS)
    first = re.search(r"After `([^`]+)`, one message after the other:\s*$", page[:at]).group(1)
    s.send(first)
    for line in page[at:].splitlines()[2:]:
        if not line.startswith("|"):
            break
        message, settings, errors = [c.strip().strip("`") for c in line.strip("|").split("|")]
        s.send(message)
        expect((s.ask("FREQ?;:DEM?;:BAND?"), s.ask("SYST:ERR:ALL?")), (settings, errors),
               "the settings and the error queue after %r" % message)
    nothing_left(s, before, "the table of demodulations and bandwidths")
    s.send("*RST;*CLS")


def newcomers(s, page):
    """The failed queries of the paragraph for newcomers put the errors it names in the queue (a
    query of the error queue in the same message answers, whether or not the failed one does)."""
    cases = [(m.group(1), m.group(2)) for m in
             re.finditer(r"`([^`]+)` alone answers nothing\s+and puts (-\d+) in the error queue", page)]
    cases += [(m.group(1), m.group(2)) for m in re.finditer(r"`([^`]+)` needs `ALL` or a module \(`V1`; without it\s+(-\d+)\)", page)]
    if len(cases) != 2:
        fail("the paragraph for newcomers names %d failed queries, not 2" % len(cases))
    s.send("*CLS")
    for query, code in cases:
        err = s.ask(query + ";:SYST:ERR?")
        if not err.startswith(code + ","):
            fail("%r: %r, the page says %s" % (query, err, code))
    expect(s.errors(), [], "errors after the failed queries")


def lock_release_after_refusal(rx, page):
    """The lock as "The lock" tells it, in two sessions of one client: the lock refused to the
    second, its settings refused -360 and reported, its release changing nothing; a setting refused
    for its value before the owner's release is reported and keeps the lock; then, while a panorama
    scan runs, the page's message that sets the frequency before the release answers as shown,
    reports the refusal and gives the lock back; a release of its own gives it back."""
    text = " ".join(page[page.index("### The lock"):page.index("### The bandwidth measurement")].split())
    locked = re.search(r"settings are refused with `([^`]+)`", text).group(1)
    value, too_high = re.search(r"One refused for its value as the message puts it together \(`([^`]+)`, above the "
                                r"receiver's range: `([^`]+)`\) takes the release with it: the lock stays taken\.",
                                text).groups()
    scan, message, answer, error = re.search(
        r"while a panorama scan runs \(`([^`]+)`\), `([^`]+)` answers `([^`]+)`, puts `([^`]+)` in the error "
        r"queue and gives the lock back\.", text).groups()
    alone = re.search(r"in a message of its own, `([^`]+)`, and it goes whatever came of the settings before it",
                      text).group(1)
    turned = re.search(r'A unit turned away alone \(see "The first commands": `([^`]+)`, .*? is reported and leaves '
                       r'the rest of its message to take effect, the release too', text).group(1)
    owner, other = Scpi(rx.scpi, timeout=SLOW), Scpi(rx.scpi, timeout=SLOW)
    try:
        owner.send("*RST;*CLS")
        expect(owner.ask("SYST:LOCK:REQ?"), "1", "the lock taken")
        expect(other.ask("SYST:LOCK:REQ?;:SYST:LOCK:OWN?"), '0;"127.0.0.1"', "the lock asked by another session")
        other.send("FREQ 100 MHz;:SYST:LOCK:REL")
        expect(other.errors(), [locked], "another session's setting under the lock")
        expect(other.ask("SYST:LOCK:OWN?"), '"127.0.0.1"', "the lock after another session's release")
        owner.send("%s;:SYST:LOCK:REL" % value)
        expect(owner.errors(), [too_high], "the errors of %r before the release" % value)
        expect(other.ask("SYST:LOCK:OWN?"), '"127.0.0.1"', "the lock after %r before the release" % value)
        owner.send(alone)
        expect(owner.ask("SYST:LOCK:OWN?"), '"NONE"', "the lock after %r" % alone)
        before = owner.ask("FREQ?")
        owner.send(scan)
        expect(owner.ask(message), answer, "the answer to %r during the scan" % message)
        expect(owner.errors(), [error], "the errors of %r during the scan" % message)
        expect(other.ask("SYST:LOCK:OWN?"), '"NONE"', "the lock after %r during the scan" % message)
        expect(owner.ask("FREQ?"), before, "the frequency after %r during the scan" % message)
        owner.send(alone)
        expect(other.ask("SYST:LOCK:OWN?"), '"NONE"', "the lock after %r" % alone)
        owner.send("ABOR;*RST")
        # A unit turned away alone before the release: reported, and the release goes on.
        expect(owner.ask("SYST:LOCK:REQ?;:%s;:SYST:LOCK:REL;:SYST:LOCK:OWN?" % turned), '1;"NONE"',
               "the lock after %r before the release" % turned)
        expect(owner.errors(), ['-222,"Data out of range;:%s"' % turned.upper()], "the errors of %r" % turned)
        expect(owner.errors() + other.errors(), [], "errors at the end")
    finally:
        owner.close()
        other.close()


def failed_queries(s, page):
    """The failed queries of the list of what a client sees: each queues an error; one the
    receiver refuses answers an empty line, one it cannot read sends nothing (the next line is
    the next message's)."""
    text = " ".join(page.split())
    refused = re.findall(r"`([^`]+)`", re.search(r"A query the receiver refuses once it has read it \((.*?)\) still "
                                                 r"ends", text).group(1))
    unread = re.findall(r"`([^`]+)`", re.search(r"A query the receiver cannot read \((.*?)\) sends nothing", text).group(1))
    same_error = re.search(r"\(`([^`]+)` and `([^`]+)` both put (-\d+) in the queue; the first answers an empty line, "
                           r"the second nothing\)", text)
    if len(refused) < 2 or len(unread) < 2 or not same_error:
        fail("the failed queries the page names: refused %r, not read %r" % (refused, unread))
    refused.append(same_error.group(1))
    unread.append(same_error.group(2))
    for query in same_error.group(1, 2):
        s.send("*CLS")
        s.send(query + ";*OPC?")
        s.line()
        expect(s.errors()[0].split(",")[0], same_error.group(3), "the error of %r" % query)
    s.send("*CLS")
    for query in refused + unread:
        if query in refused:
            expect(s.ask(query), "", "the answer to %r" % query)
        else:
            s.send(query)
            expect(s.ask("*OPC?"), "1", "the line after %r" % query)
        if len(s.errors()) != 1:
            fail("%r queued no error, or more than one" % query)
    # The page's way to be sure of a line: the failed query's message ends with *OPC?.
    end, example, answer = re.search(r"end its message with `(;\*OPC\?)`, which always answers \(`([^`]+)` answers "
                                     r"`([^`]+)`\)", text).groups()
    if not example.endswith(end):
        fail("the page's example %r does not end with %r" % (example, end))
    for query in refused + unread:
        expect(s.ask(query + end), answer, "the answer to %r" % (query + end))
        if len(s.errors()) != 1:
            fail("%r queued no error, or more than one" % (query + end))


def host_page_commands(s):
    """The commands docs/host.md gives with --state: the reference oscillator's store with its date
    in the same message is taken, alone it answers the error the page quotes."""
    text = " ".join(page_text("host.md").split())
    store, alone, error = re.search(r"stored with `([^`]+;:(CAL:ROSC:STOR))` \(synthesizer; the store takes only a "
                                    r"date set in the same message, and alone answers `([^`]+)`\)", text).groups()
    s.send("*CLS")
    s.send(store)
    expect(s.errors(), [], "errors of %r" % store)
    date = re.match(r"CAL:ROSC:DATE ([\d,]+);", store).group(1)
    expect(s.ask("CAL:ROSC:DATE?"), date, "the date after %r" % store)
    s.send(alone)
    expect(s.errors(), [error], "errors of %r alone" % alone)


def free_udp_port():
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def localise(text, rx, pts):
    text = text.replace("::5555::", "::%d::" % rx.scpi).replace("--port 5555", "--port %d" % rx.scpi)
    text = text.replace("127.0.0.1:5565", "127.0.0.1:%d" % rx.trace)
    text = text.replace("http://127.0.0.1/", "http://127.0.0.1:%d/" % rx.http)
    return text.replace("/dev/pts/3", pts)


def before_picture(page, line, rx, pts):
    """The page's tv.bmp line before the first picture: curl ends with the status the page names
    and the error it quotes, and writes no file; the plain `curl -o` it warns of saves the error
    page instead."""
    text = " ".join(page.split())
    status, said = re.search(r"with `-f` curl then ends with status (\d+) \(\"([^\"]+)\"\) and writes no tv.bmp",
                             text).groups()
    plain = re.search(r"where `(curl -o)` would save the error page as tv.bmp", text).group(1)
    cmd = localise(line.split("#")[0].strip(), rx, pts)
    if not cmd.startswith("curl -fo "):
        fail("the tv.bmp line is %r, not curl -fo" % line)
    where = tempfile.mkdtemp()
    try:
        p = subprocess.run(cmd, shell=True, cwd=where, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        if p.returncode != int(status) or said not in p.stderr.decode() or os.listdir(where):
            fail("%s before the first picture: status %d, %r, files %s" % (cmd, p.returncode, p.stderr.decode(),
                                                                            os.listdir(where)))
        cmd = cmd.replace("curl -fo", plain)
        p = subprocess.run(cmd, shell=True, cwd=where, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        with open(os.path.join(where, "tv.bmp"), "rb") as f:
            saved = f.read()
        if p.returncode != 0 or b"not found" not in saved:
            fail("%s before the first picture: status %d, saved %r" % (cmd, p.returncode, saved[:80]))
    finally:
        shutil.rmtree(where, ignore_errors=True)


def web_notes(page, rx):
    """What the page says of the welcome page's RDS link, of /dir.cgi on a fresh start (before a
    picture or a file is written) and of the methods that get no answer."""
    text = " ".join(page.split())
    link, frame = re.search(r'The welcome page\'s link "RDS" leads to `/([^`]+)`, a frame set that shows `/([^`]+)`',
                            text).groups()
    if ('href="%s"' % link).encode() not in http_get(rx.http, "/")[1]:
        fail("the welcome page does not link %s" % link)
    if ('src="%s"' % frame).encode() not in http_get(rx.http, "/" + link)[1]:
        fail("/%s does not show %s" % (link, frame))
    volumes = re.findall(rb"<TR><TD Align=left >(\d+)</TD>", http_get(rx.http, "/dir.cgi")[1])
    if "on a fresh start volume 1 is empty, so only rows of volume 0 show" not in text or set(volumes) != {b"0"}:
        fail("/dir.cgi on a fresh start lists volumes %s" % volumes)
    methods = re.search(r"another method \(([^)]*)\) gets no answer: the connection is closed", text).group(1)
    methods = re.findall(r"`([A-Z]+)`", methods)
    got = answers(rx.http, [("127.0.0.1", b"%s / HTTP/1.0\r\n\r\n" % m.encode()) for m in methods])
    for method, (raw, _took, _reset) in zip(methods, got):
        if raw:
            fail("%s got an answer: %r" % (method, raw[:80]))


def web_answer(port, source, data, got):
    """What one connection from the source that sends data and then waits receives: appends
    (bytes, seconds from the connection to its end, whether it was reset) to got."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    t0 = time.monotonic()
    raw, reset = b"", False
    try:
        s.settimeout(SLOW)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        t0 = time.monotonic()
        s.sendall(data)
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            raw += chunk
    except ConnectionResetError:
        reset = True
    except socket.timeout:
        raw += b"(no end within %d s)" % SLOW
    finally:
        s.close()
    got.append((raw, time.monotonic() - t0, reset))


def answers(port, cases):
    """web_answer for each (source, data), all at once; their results in the same order."""
    got = [[] for _ in cases]
    threads = [threading.Thread(target=web_answer, args=(port, source, data, out))
               for (source, data), out in zip(cases, got)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    return [g[0] for g in got]


def web_deadline(rx):
    """docs/host.md's request deadline of the web server, on this receiver: a connection served
    before its request came whole is, at the deadline, closed without an answer when it sent
    nothing and answered 408 when it sent part of a request; a connection waiting for a slot
    (every slot held by a download of tv.bmp that takes nothing) is answered 503 at the deadline
    whether it sent part of a request or nothing."""
    text = " ".join(page_text("host.md").split())
    served, per_address = (int(x) for x in re.search(
        r"The web server serves (\d+) connections at once, at most (\d+) of them from one client address",
        text).groups())
    busy = re.search(r"gets `(HTTP/1.0 503 [^`]+)` at once, and so does a waiting connection", text).group(1)
    m = re.search(r"waiting connection whose (\d+) s request deadline \(counted from its acceptance\) passes before "
                  r"it is served, whether it has sent part of its request or nothing\. A connection served before its "
                  r"request has come whole meets the same deadline: one that has sent part of a request then gets "
                  r"`([^`]+)`, one that has sent nothing is closed without an answer\.", text)
    if not m:
        fail("docs/host.md no longer says what the web server does at the request deadline as this test checks it")
    deadline, timeout = float(m.group(1)), m.group(2)
    part = b"GET / HTTP/1.0\r\n"
    silent, partial = answers(rx.http, [("127.0.0.1", b""), ("127.0.0.1", part)])
    expect(silent[0::2], (b"", False), "what a served connection that sent nothing gets")
    if not partial[0].startswith((timeout + "\r\n").encode()) or partial[2]:
        fail("a served connection that sent part of a request got %r" % (partial,))
    for what, (_, took, _) in (("nothing", silent), ("part of a request", partial)):
        if took < deadline - 0.2:
            fail("a served connection that sent %s was answered after %.2f s, before its deadline" % (what, took))
    # Every slot held by a download that takes nothing: 127.0.0.2 its share, 127.0.0.3 the rest.
    holders = []
    try:
        for source in ["127.0.0.2"] * per_address + ["127.0.0.3"] * (served - per_address):
            h = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            holders.append(h)
            h.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
            h.settimeout(SLOW)
            h.bind((source, 0))
            h.connect(("127.0.0.1", rx.http))
            h.sendall(b"GET /tv.bmp HTTP/1.0\r\n\r\n")
        for h in holders:
            if not h.recv(1):   # served: its answer has begun
                fail("a download of tv.bmp ended at once")
        waited = answers(rx.http, [("127.0.0.1", b""), ("127.0.0.1", part)])
    finally:
        for h in holders:
            h.close()
    for what, (raw, took, reset) in zip(("nothing", "part of a request"), waited):
        if raw != (busy + "\r\n\r\n").encode() or reset or took < deadline - 0.2:
            fail("a waiting connection that sent %s got %r (reset: %s) after %.2f s, not %r at its %g s deadline"
                 % (what, raw, reset, took, busy, deadline))


def packaged(page, command):
    """The command comes with one of the Debian packages that the page says to install."""
    named = re.findall(r"`sudo apt-get install ([\w.+-]+)`", page)
    p = subprocess.run(["dpkg-query", "-S", os.path.realpath(shutil.which(command))], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
    owner = p.stdout.decode().split(":")[0]
    if owner not in named:
        fail("%s comes with %r, and the page names %s" % (command, owner, named))


def picocom(words):
    """What picocom, started with the words (leaving after 3 s without traffic), shows when
    *IDN? and Enter are typed into it."""
    words = words[:-1] + ["-q", "-x", "3000", words[-1]]
    p = subprocess.Popen(words, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        time.sleep(1)
        p.stdin.write(b"*IDN?\r")
        p.stdin.flush()
        p.wait(60)   # the keys' pipe stays open: its end would end picocom before the answer
        return p.stdout.read().decode("latin-1")
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        fail("picocom did not end within 60 s: %r" % p.stdout.read())
    finally:
        p.stdin.close()
        p.stdout.close()


def run_python(code):
    p = subprocess.run([PY, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    return p.returncode, p.stdout.decode()


def main():
    binary = sys.argv[1]
    page = page_text("clients.md")
    code = blocks(page)
    with Receiver(binary) as rx:
        # As the page says: the line that says it runs, then the session.
        rx.wait_log(r"running .*, web pages at http://")
        rx.wait_ready()
        pts = rx.wait_log(r"serial line \(SCPI over RS-232\) at (\S+)").group(1)
        web = [t for _, t in code if t.startswith("curl ")][0]
        before_picture(page, [line for line in web.splitlines() if "tv.bmp" in line][0], rx, pts)
        web_notes(page, rx)

        # The table, top to bottom, in one session.
        s = Scpi(rx.scpi, timeout=SLOW)
        run_rows(s, rx, tables(page)[0][1])
        bandwidths(s, page)
        refused_message(s, page)
        refusals(s, page)
        demodulation_bandwidths(s, page)
        newcomers(s, page)
        failed_queries(s, page)
        lock_release_after_refusal(rx, page)
        no_query(s, page)
        host_page_commands(s)
        later_tables(s, rx, page)

        # The trace example and the decoder.
        trace = [t for _, t in code if t.startswith("TRAC:UDP:TAG")][0]
        decode = [t for _, t in code if "dgdecode.py --udp" in t][0]
        texts = [t for _, t in code]
        # As the page says: the decoder first, its first line awaited, then the commands.
        if not texts.index(decode) < texts.index(trace):
            fail("the page shows the trace commands before the decoder")
        if decode.split()[0] != PY:
            fail("the decoder example runs %r, not %s" % (decode.split()[0], PY))
        decoded = [t for t in texts[texts.index(decode) + 1:] if t.startswith("listening on")][0]
        waited = re.search(r"wait for its first line, `([^`]+)`", " ".join(page.split())).group(1)
        expect(waited, decoded.splitlines()[0], "the line the page says to wait for")
        # The page's port, or where another program has it, one the host has free.
        for port in [19000] + [free_udp_port() for _ in range(5)]:
            words = decode.strip().replace("19000", str(port)).split()
            listener = subprocess.Popen([PY] + words[1:], cwd=TOP, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            first = listener.stdout.readline().decode()   # listening: a datagram now is not lost
            if first.startswith("listening on"):
                break
            listener.communicate()
        else:
            fail("the decoder found no port to listen on: %s" % first)
        s.send("*CLS")
        s.send(re.search(r"here on a receiver set\s+with `([^`]+)`", page).group(1))
        for command in trace.strip().splitlines():
            s.send(command.replace("19000", str(port)))
        try:
            out = listener.communicate(timeout=SLOW)[0].decode()
        except subprocess.TimeoutExpired:
            listener.kill()
            fail("the decoder received nothing within %d s: %s %s" % (SLOW, first, listener.communicate()[0]))
        err = s.ask("SYST:ERR:ALL?")
        if err != '0,"No error"':
            fail("trace example: %s" % err)
        want = decoded.strip().splitlines()[1]
        out = first + out
        got = out.strip().splitlines()[-1]
        if not same_row(got, want):
            fail("decoder example: %r, the page shows %r" % (got, want))
        delete = re.search(r'`(TRAC:UDP:DEL "127.0.0.1",19000)`', page).group(1)
        s.send(delete.replace("19000", str(port)))
        if s.ask("TRAC:UDP? 1") != "001":
            fail("%s left the destination" % delete)
        # Once more, and over TCP: nothing to delete.
        text = " ".join(page.split())
        gone = re.search(r"Deleting a destination that is not registered \(once more, say\) changes nothing and puts "
                         r"`([^`]+)` in the error queue: the text after the `;` is empty and shows as two double "
                         r"quotes\. `(TRAC:TCP:DEL)` does the same\.", text)
        if not gone:
            fail("the page no longer says what deleting a destination that is not registered does as this test "
                 "checks it")
        expect(s.errors(), [], "errors of %s" % delete)
        # Another destination, which gets no rows, stays as it is.
        witness = free_udp_port()
        s.send('TRAC:UDP:TAG "127.0.0.1",%d,CW' % witness)
        before = docrun.registered(s)
        for again in (delete.replace("19000", str(port)), delete.replace("19000", str(port)).replace("UDP", "TCP")):
            s.send(again)
            expect(s.errors(), [gone.group(1)], "the errors of %r with nothing to delete" % again)
        nothing_left(s, before, "deleting destinations that are not registered")
        s.send('TRAC:UDP:DEL "127.0.0.1",%d' % witness)
        trace_slot(s, rx)

        # pyvisa, then the multi-line reader on the same resource.
        visa = [t for lang, t in code if lang == "python" and "pyvisa" in t][0]
        lines = [t for lang, t in code if lang == "python" and "query_lines" in t][0]
        shown = code[[t for _, t in code].index(visa) + 1][1]
        rc, out = run_python(localise(visa, rx, pts))
        if rc != 0 or out.split() != shown.split():
            fail("pyvisa example: %s" % out)
        rc, out = run_python(localise(visa, rx, pts) + "\n" + re.sub(r"(?m)^  ", "", lines))
        if rc != 0 or "['DEF', '001', '002', '003', '004', '005', '006', '007']" not in out:
            fail("multi-line example: %s" % out)

        # pyserial on the receiver's own serial line.
        ser = [t for lang, t in code if lang == "python" and "serial.Serial" in t][0]
        rc, out = run_python(localise(ser, rx, pts))
        if rc != 0 or not out.startswith("VELTRONA,KZ720"):
            fail("pyserial example: %s" % out)

        # lxi, where it is installed.
        lxi = [t for _, t in code if t.startswith("lxi scpi")][0]
        if shutil.which("lxi"):
            packaged(page, "lxi")
            out = subprocess.run(localise(lxi, rx, pts), shell=True, stdout=subprocess.PIPE, timeout=30).stdout
            if not out.decode().startswith("VELTRONA,KZ720"):
                fail("lxi example: %r" % out)
            # Without --raw it asks a port mapper for VXI-11, which the receiver does not serve.
            said = re.search(r"`--raw` is needed: without it lxi .*? ends with \"([^\"]+)\"", " ".join(page.split()))
            p = subprocess.run(localise(lxi, rx, pts).replace(" --raw", ""), shell=True, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=60)
            # (Where a port mapper runs, or the port cannot be tried, only the answer is checked.)
            if "VELTRONA" in p.stdout.decode() or (port_free(111) and said.group(1) not in p.stdout.decode()):
                fail("lxi without --raw: %r, the page says %r" % (p.stdout, said.group(1)))

        # picocom, where it is installed: its line as the page shows it, Enter typed after *IDN?.
        term = [t for _, t in code if t.startswith("picocom ")][0]
        if shutil.which("picocom"):
            packaged(page, "picocom")
            out = picocom(localise(term, rx, pts).split())
            if "VELTRONA,KZ720" not in out:
                fail("picocom example: %r" % out)

        # curl, each line.
        # A picture to fetch, as the table's TV row makes one, at the narrow bandwidth that its
        # row names: there the first picture costs a sanitizer build about 1 s of processor time,
        # at the full bandwidth about 11 s, and four receivers at the full bandwidth beside four
        # busy loops gave no first picture within 300 s.
        row = [(w, c) for w, c, _ in tables(page)[0][1] if "DEM TV" in c][0]
        narrow = re.search(r"one every few seconds at (\d+ \w?Hz)", row[0]).group(1)
        tv = re.sub(r"BAND [^;]+", "BAND " + narrow, row[1])
        s.send(tv)
        start = time.monotonic()
        while subprocess.run(["curl", "-s", "-f", "http://127.0.0.1:%d/tv.bmp" % rx.http],
                             stdout=subprocess.PIPE, timeout=30).stdout[:2] != b"BM":
            if time.monotonic() - start > SLOW:
                fail("no TV picture came within %d s of %r" % (SLOW, tv))
            time.sleep(0.5)
        print("the first TV picture came %.1f s after %r" % (time.monotonic() - start, tv))
        where = tempfile.mkdtemp()
        try:
            for line in web.strip().splitlines():
                cmd = localise(line.split("#")[0].strip(), rx, pts)
                p = subprocess.run(cmd, shell=True, cwd=where, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   timeout=30)
                if p.returncode != 0 or (not p.stdout and not re.search(r" -\w*o ", cmd)):
                    fail("%s: status %d" % (cmd, p.returncode))
            with open(os.path.join(where, "tv.bmp"), "rb") as f:
                if f.read(2) != b"BM":
                    fail("tv.bmp example: no bitmap")
        finally:
            shutil.rmtree(where, ignore_errors=True)
        # The picture stays when TV demodulation is switched off.
        s.send("DEM FM")
        expect(s.ask("DEM?"), "FM", "the demodulation after TV")
        if http_get(rx.http, "/tv.bmp")[1][:2] != b"BM":
            fail("no tv.bmp once TV demodulation was switched off")
        web_deadline(rx)
    faulty_boards(binary, page)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
