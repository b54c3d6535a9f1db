#!/usr/bin/env python3
"""docs/clients.md, the details a newcomer would otherwise guess, work as written: a session whose
client takes no answers is closed once more than the page's limit waits unsent, with the log line
it quotes; the RDS fields fill in as the page says, a name without "_" coming with the whole DI;
FUNC adds to the session's functions; the field strength reads as the page says; *RST leaves the
trace destinations; TEST? takes the second parameters the page names and refuses the others with
its errors; the status registers start, and their bits follow modes, scans, measurements, self
tests and other clients' changes, as the page's tables say, and its service-request example
prints what it shows; the rows of scans and measurements are sent when the page says, in
datagrams of the size its rule gives; each optional header, plain and with SWAP, holds at the
bytes of the page's tables the values of the settings it names; /tv.bmp holds the fields as the
picture mode says; after MMEM:KILL during another session's block a third session stores a file
before the block ends, which is stored whole (the last check, kill_during_block, needs MMEM:KILL
and its description in the Files section as they come from the change that lets it format).

    client_docs_details.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import calendar
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "common"))
from client_docs import PY, SLOW, TOP, blocks, fail, on_receiver, page_text  # noqa: E402
from client_docs_sections import datagrams_within, destination, first_datagram, section  # noqa: E402
from kzproc import Scpi, expect, http_get  # noqa: E402
import dgdecode  # noqa: E402  (client_docs puts tools/ on the path)

# How long a check that nothing more comes watches.
QUIET_S = 2
# How often the RDS fields and the status registers are asked while they change.
POLL_S = 0.03


def flat(text):
    return " ".join(text.split())


def until(what, probe, seconds=SLOW, pause=0.2):
    """probe() until it returns something true, which is returned; fails at the deadline."""
    end = time.monotonic() + seconds
    while True:
        got = probe()
        if got:
            return got
        if time.monotonic() > end:
            fail("%s: not within %d s" % (what, seconds))
        time.sleep(pause)


# ---- answers that wait ---------------------------------------------------------------------------

def answers_waiting(page, rx, s):
    """A client that sends queries with big answers and reads nothing loses its connection once
    more than the page's limit waits unsent, well before the stall of 10 s; the receiver logs it
    and serves the next connection. Two such clients, one that sent its queries and then nothing,
    one still sending queries after the close (within the bounds the page gives), read late, after
    the receiver has let go of them: each reads whole answers in order and the end of the
    connection, not a reset."""
    text = flat(page)
    limit = int(re.search(r"up to 1 MiB \(([\d,]+) bytes\) a session", text).group(1).replace(",", ""))
    expect(limit, 1 << 20, "the limit the page gives")
    said = re.search(r'its log says "(scpi: client on socket N takes no answers, connection closed)"', text).group(1)
    logged = re.escape(said).replace("N", r"\d+")
    quiet, most, longest = re.search(r"until the client closes its side, sends nothing for (\d+) s, or has sent (\d+) "
                                     r"MiB or for (\d+) s more\. A client still sending past that has its connection "
                                     r"reset\.", text).groups()
    quiet, most, longest = int(quiet), int(most) << 20, int(longest)
    size = limit // 2
    data = bytes(range(256)) * (size // 256)
    s.send(b'MMEM:DATA "waiting.bin",#%d%d' % (len(str(size)), size) + data + b"\n")
    expect(s.errors(), [], "errors of storing the file whose reads fill the queue")
    query = b'MMEM:DATA? "waiting.bin"\n'
    answer = b"#%d%d" % (len(str(size)), size) + data + b"\r\n"
    for pouring in (False, True):
        who = "the client %s" % ("still sending queries after the close" if pouring else "that sent its queries once")
        before = len(re.findall(logged, rx.log))
        c = socket.socket()
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
        c.connect(("127.0.0.1", rx.scpi))
        closed = threading.Event()
        failed = []
        # After the close: half a second of queries, paced well inside the page's bounds (a quarter
        # of its bytes at most), so that only a receiver that resets loses anything.
        budget = most // 4

        def pour():
            poured, stop_at = 0, None
            batch = query * 64
            try:
                while poured < budget:
                    c.sendall(batch)
                    poured += len(batch)
                    if closed.is_set():
                        stop_at = stop_at or time.monotonic() + 0.5
                        if time.monotonic() > stop_at:
                            break
                    time.sleep(0.001)
            except OSError as e:
                failed.append(e)

        c.sendall(query * 16)   # 8 MiB: more than the limit beside what the host's buffers hold
        sent = time.monotonic()
        sender = threading.Thread(target=pour) if pouring else None
        try:
            if sender:
                sender.start()
            until("the log line %r" % said, lambda: len(re.findall(logged, rx.log)) > before, seconds=SLOW)
            closed_after = time.monotonic() - sent
            closed.set()
            if sender:
                sender.join(SLOW)
                if sender.is_alive():
                    fail("%s: its queries were not taken within %d s" % (who, SLOW))
                if failed:
                    fail("%s: sending after the close: %r" % (who, failed[0]))
            # Late: once nothing came for the page's quiet time, the receiver lets the connection go.
            time.sleep(quiet + 1)
            c.settimeout(SLOW)
            got, ended = 0, False
            try:
                while True:
                    chunk = c.recv(1 << 16)
                    if not chunk:
                        ended = True
                        break
                    at = got % len(answer)
                    want = (answer[at:] + answer * (len(chunk) // len(answer) + 1))[:len(chunk)]
                    if chunk != want:
                        fail("%s read bytes %d.. that are no part of its answers in order" % (who, got))
                    got += len(chunk)
            except ConnectionResetError:
                fail("%s had its connection reset after %d bytes of its answers, not ended" % (who, got))
            except socket.timeout:
                fail("%s read %d bytes and then no end of the connection within %d s" % (who, got, SLOW))
            if not ended or got >= 16 * len(answer):
                fail("%s read %d bytes, ended %s" % (who, got, ended))
            if got == 0:
                fail("%s read none of the answers the receiver had handed to the host" % who)
            if closed_after >= 10:
                fail("%s was closed %.1f s after its queries, not for the answers waiting" % (who, closed_after))
        finally:
            c.close()
    after = Scpi(rx.scpi, timeout=SLOW)
    expect(after.ask("*IDN?").startswith("VELTRONA,KZ720"), True, "a session after the close")
    after.close()
    # The closed session's reads still being taken hold the volume for an instant each: a delete
    # meanwhile is told "try later", as the page says.
    def deleted():
        s.send('MMEM:DEL "waiting.bin"')
        errs = s.errors()
        if errs and all(e.startswith("-250,") for e in errs):
            return None
        return errs or ["none"]
    expect(until("the file deleted once its reads were done", deleted), ["none"],
           "errors of deleting the file")


# ---- RDS, functions, field strength, *RST, TEST? ------------------------------------------------------

def rds_complete(page, _rx, s):
    """After RDS is switched on: each name and radio text shows its characters or "_", a character
    once read stays; DI reads only bits of its true value, and its true value once the name (asked
    before it) has no "_"; name and text become whole."""
    text = flat(page)
    partial, whole = re.search(r"\(`(#18[^`]+)` on the way to `(#18[^`]+)`\)", text).groups()
    early, true_di = (int(x) for x in re.search(r"here it may read (\d+) before its true (\d+)", text).groups())
    for name in (partial, whole):
        expect(len(name), 3 + 8, "the length of %r" % name)
    if any(c != "_" and c != w for c, w in zip(partial[3:], whole[3:])):
        fail("the page's partial name %r is no step to %r" % (partial, whole))
    s.send("*RST;*CLS;FREQ 97.3 MHz;DEM FM")
    s.send("SENS:FM:RDS OFF")
    s.send("SENS:FM:RDS ON")
    seen_early = False
    end = time.monotonic() + SLOW
    rt_final = None
    while True:
        ps, data = s.ask("SENS:FM:RDS:PS?;DATA?").split(";")
        rt = s.ask("SENS:FM:RDS:RT?")
        if not ps.startswith("#18") or len(ps) != 11 or not rt.startswith("#264") or len(rt) != 68:
            fail("the name %r or the text %r is not a block of 8 or 64 characters" % (ps, rt))
        if any(c != "_" and c != w for c, w in zip(ps[3:], whole[3:])):
            fail("the name read %r on the way to %r" % (ps, whole))
        di = data.split(", ")[5]
        if di != "9.9E37":
            if int(di) & ~true_di:
                fail("DI read %s, which has bits that %d lacks" % (di, true_di))
            if "_" not in ps and int(di) != true_di:
                fail("DI read %s after the whole name %r" % (di, ps))
            seen_early = seen_early or (int(di) == early and "_" in ps)
        if "_" not in ps and "_" not in rt[4:]:
            rt_final = rt
            break
        if time.monotonic() > end:
            fail("RDS was not whole within %d s: %r %r %r" % (SLOW, ps, data, rt))
        time.sleep(POLL_S)
    expect(ps, whole, "the whole name")
    # The text read again: its characters stayed.
    expect(s.ask("SENS:FM:RDS:RT?"), rt_final, "the whole radio text asked again")
    print("RDS: DI read %d before the whole name: %s" % (early, "seen" if seen_early else "not seen this time"))
    s.send("SENS:FM:RDS OFF")
    expect(s.errors(), [], "errors of the RDS fields")


def functions_add(page, _rx, s):
    """FUNC adds to the functions, FUNC? answers as the page shows; after *RST the level alone."""
    text = flat(page)
    first, second, both = re.search(r"after `(FUNC [^`]+)`, `(FUNC [^`]+)` leaves all three on, and `FUNC\?` "
                                    r"answers `([^`]+)`", text).groups()
    after_reset = re.search(r"`FUNC\?` answers `([^`]+)` after `\*RST`", text).group(1)
    s.send("*RST;*CLS")
    s.send(first)
    s.send(second)
    expect(s.ask("FUNC?"), both, "FUNC? after %r and %r" % (first, second))
    s.send("*RST")
    expect(s.ask("FUNC?"), after_reset, "FUNC? after *RST")
    before, off = re.search(r"after `(FUNC [^`]+)` and `\*RST` the rows have the frequency offset until, say, "
                            r"`(FUNC:OFF [^`]+)`", text).groups()
    with destination(s) as (sock, port):
        s.send('TRAC:UDP:TAG "127.0.0.1",%d,CW' % port)
        s.send('TRAC:UDP:FLAG "127.0.0.1",%d,"VOLT:AC","FREQ:OFFS"' % port)
        for command, offset in ((before, 0x2), ("*RST", 0x2), (off, 0)):
            s.send(command)
            s.send("INIT")
            d = first_datagram(sock, "row after %r" % command, lambda d: d["tag"] == 801)
            expect(d["flags"] & 0x2, offset, "the offset column of a row after %r" % command)
    expect(s.errors(), [], "errors of the functions")


def field_strength(page, _rx, s):
    """FSTR: SENS:DATA? answers the page's value whatever the signal, a row's column the page's
    value, a sweep's end row the other one."""
    text = flat(page)
    answer = re.search(r"`SENS:DATA\?` answers `([^`]+)` for it whatever the signal", text).group(1)
    none, end = (int(x) for x in re.search(r"its column in the rows holds (\d+) \(no value\), and (\d+) in the end "
                                           r"row of a sweep", text).groups())
    s.send("*RST;*CLS;FREQ 97.3 MHz;FUNC 'FSTR'")
    # The first answers may still show the measurement before the functions.
    fields = until("a level with the field strength", lambda: (lambda f: f if len(f) == 2 and f[0] != answer
                                                                else None)(s.ask("SENS:DATA?").split(", ")))
    for _ in range(3):
        fields = s.ask("SENS:DATA?").split(", ")
        expect(fields[1], answer, "the field strength of the broadcast station in SENS:DATA?")
        time.sleep(0.2)
    with destination(s) as (sock, port):
        s.send('TRAC:UDP:TAG "127.0.0.1",%d,CW,FSCan' % port)
        s.send('TRAC:UDP:FLAG "127.0.0.1",%d,"VOLT:AC","FSTR","FREQ:RX"' % port)
        s.send("INIT")
        d = first_datagram(sock, "fixed-frequency row with the field strength", lambda d: d["tag"] == 801)
        expect(d["columns"][0x4], [none], "the field-strength column of a fixed-frequency row")
        s.send("FREQ:STAR 97.3 MHz;STOP 97.3 MHz;:SWE:STEP 100 kHz;DWEL 0;COUN 1")
        s.send("FREQ:MODE SWE")
        s.send("INIT")
        rows = []
        while not rows or rows[-1][0] != 0:
            d = first_datagram(sock, "scan rows with the field strength", lambda d: d["tag"] == 101)
            rows += list(zip(d["columns"][0x20000], d["columns"][0x4]))
        expect(rows, [(97300000, none), (0, end)], "the scan's rows: frequency and field strength")
        s.send("FREQ:MODE CW")
    s.send("*RST;FUNC:OFF 'FSTR'")
    expect(s.errors(), [], "errors of the field strength")


def reset_keeps_destinations(page, _rx, s):
    """*RST leaves a UDP and a TCP destination with their tags and flags, and rows go to the UDP
    one after it."""
    text = flat(section(page, "## Measured data (traces)"))
    if "`*RST` leaves the destinations as they are, with their tags and flags" not in text:
        fail("the page no longer says what *RST does to the destinations as this test checks it")
    with destination(s) as (sock, port):
        s.send("*RST;*CLS")
        s.send('TRAC:UDP:TAG "127.0.0.1",%d,CW' % port)
        s.send('TRAC:UDP:FLAG "127.0.0.1",%d,"VOLT:AC","FREQ:RX"' % port)
        s.send('TRAC:TCP:TAG "127.0.0.1",61500,FSCan')
        s.send('TRAC:TCP:FLAG "127.0.0.1",61500,"VOLT:AC"')
        expect(s.errors(), [], "errors of the destinations")

        def listed():
            s.send("TRAC:UDP?")
            udp = [s.line() for _ in range(8)]
            s.send("TRAC:TCP?")
            tcp = [s.line() for _ in range(8)]
            return ([x for x in udp if '"127.0.0.1", %d,' % port in x],
                    [x for x in tcp if '"127.0.0.1", 61500,' in x])

        before = listed()
        expect([len(x) for x in before], [1, 1], "the destinations listed")
        s.send("*RST")
        expect(listed(), before, "the destinations after *RST")
        s.send("INIT")
        first_datagram(sock, "row after *RST", lambda d: d["tag"] == 801)
        s.send('TRAC:TCP:DEL "127.0.0.1",61500')
    expect(s.errors(), [], "errors after *RST")


def self_test_words(page, _rx, s):
    """TEST? answers with each second parameter the page names, and answers nothing with a number
    or another word, each with the page's error."""
    text = flat(section(page, "### The self tests"))
    words = re.search(r"then `(\w+)` or `(\w+)` \(or their short forms `(\w+)` and `(\w+)`\)", text).groups()
    refused = re.findall(r"\(`(TEST\? SHORt,\w+)`\) with (-\d+) \"([^\"]+)\"", text)
    expect(len(refused), 2, "the refused second parameters the page gives")
    s.send("*CLS")
    for word in words:
        expect(s.ask("TEST? SHORt,%s" % word), "0", "TEST? SHORt,%s" % word)
    expect(s.errors(), [], "errors of the second parameters the page names")
    for query, code, reason in refused:
        expect(s.ask(query + ";*OPC?"), "1", "the answer to %s;*OPC?" % query)
        errors = s.errors()
        if len(errors) != 1 or not errors[0].startswith('%s,"%s;' % (code, reason)):
            fail("%s: %s, the page says %s %s" % (query, errors, code, reason))


# ---- status registers --------------------------------------------------------------------------------

def bit_table(text, after):
    """{bit: meaning} of the bit table that follows the text `after`."""
    at = text.index(after)
    rows = {}
    for line in text[text.index("| bit | meaning |", at):].splitlines()[2:]:
        if not line.startswith("|"):
            break
        bits, meaning = [c.strip() for c in line.strip("|").split("|", 1)]
        for b in bits.split(","):
            rows[int(b)] = meaning.strip(" |")
    return rows


def scan_bits(s, command, want, what):
    """Starts a scan and asks STAT:OPER:SWE:COND? until it shows the bits; then ABOR."""
    s.send(command)
    s.send("INIT")
    until(what, lambda: int(s.ask("STAT:OPER:SWE:COND?")) == want, pause=POLL_S)
    s.send("ABOR")
    until("the scan's bits gone after ABOR", lambda: int(s.ask("STAT:OPER:SWE:COND?")) & 7 == 0)


def status_registers(page, rx, s):
    """The start values the page gives; the sweep register's mode bits for each FREQ:MODE, its
    scan bits upward, downward and dwelling and their end; STAT:OPER's measuring and self-test bits;
    STAT:QUES at 0; STAT:EXT's bit 1 for another client's frequency, cleared by FREQ?, none for
    the session's own; the service-request example prints what the page shows."""
    text = section(page, "## The status registers")
    flat_text = flat(text)
    ptr, ntr, oper_ques, swe_ext, sre = re.search(
        r"every `PTR` at (\d+), every `NTR` at (\d+), the enables of `STAT:OPER` and `STAT:QUES` at (\d+) and "
        r"those of `STAT:OPER:SWE` and `STAT:EXT` at (\d+), and `\*SRE` at (\d+)", flat_text).groups()
    fresh = Scpi(rx.scpi, timeout=SLOW)
    for node, enable in (("OPER", oper_ques), ("QUES", oper_ques), ("OPER:SWE", swe_ext), ("EXT", swe_ext)):
        expect(fresh.ask("STAT:%s:PTR?;NTR?;ENAB?" % node), "%s;%s;%s" % (ptr, ntr, enable),
               "STAT:%s:PTR?;NTR?;ENAB? of a new session" % node)
    expect(fresh.ask("*SRE?"), sre, "*SRE? of a new session")

    sweep = bit_table(text, "`STAT:OPER:SWE`, the scan")
    oper = bit_table(text, "`STAT:OPER`:\n")
    ques = bit_table(text, "`STAT:QUES`:\n")
    ext = bit_table(text, "`STAT:EXT` tells a session")
    modes = {re.search(r"`FREQ:MODE (\w+)`", m).group(1): b for b, m in sweep.items() if "FREQ:MODE" in m}
    expect(sorted(modes), ["MSC", "PSC", "REPL", "SWE"], "the modes of the sweep register")
    s.send("*RST;*CLS")
    for mode, bit in sorted(modes.items()):
        s.send("FREQ:MODE " + mode)
        until("STAT:OPER:SWE:COND? %d after FREQ:MODE %s" % (bit, mode),
              lambda: s.ask("STAT:OPER:SWE:COND?") == str(bit))
    s.send("FREQ:MODE CW")
    until("STAT:OPER:SWE:COND? 0 at the fixed frequency", lambda: s.ask("STAT:OPER:SWE:COND?") == "0")

    up, down, dwell = ([b for b, m in sweep.items() if m.startswith(w)][0]
                       for w in ("the scan steps upward", "the scan steps downward", "the scan dwells"))
    fscan = modes["SWE"]
    s.send("FREQ:STAR 100 MHz;STOP 400 MHz;:SWE:STEP 1 MHz;DWEL 0;COUN 1")
    s.send("FREQ:MODE SWE")
    scan_bits(s, "SWE:DIR UP", fscan | up, "the bits of a scan upward")
    scan_bits(s, "SWE:DIR DOWN", fscan | down, "the bits of a scan downward")
    s.send("SWE:DIR UP;DWEL 0.3")
    s.send("FREQ:STAR 433.72 MHz;STOP 434.12 MHz")
    s.send("INIT")
    until("the dwell bit of a scan that dwells", lambda: int(s.ask("STAT:OPER:SWE:COND?")) == fscan | dwell,
          pause=POLL_S)
    # Five channels of 0.3 s: the scan ends by itself, with the mode bit alone.
    until("the end of the scan in STAT:OPER:SWE:COND?", lambda: s.ask("STAT:OPER:SWE:COND?") == str(fscan))
    s.send("FREQ:MODE CW")
    expect(s.errors(), [], "errors of the sweep register")

    measuring = [b for b, m in oper.items() if m.startswith("a measurement at the fixed frequency runs")][0]
    testing = [b for b, m in oper.items() if m.startswith("a self test runs")][0]
    s.send("MEAS:TIME 1 s")
    s.send("INIT")
    until("STAT:OPER bit %d while a measurement runs" % measuring,
          lambda: int(s.ask("STAT:OPER:COND?")) & measuring, pause=POLL_S)
    until("STAT:OPER bit %d gone once the measurement ended" % measuring,
          lambda: not int(s.ask("STAT:OPER:COND?")) & measuring)
    s.send("MEAS:TIME DEF")
    answers = []
    tester = threading.Thread(target=lambda: answers.append(fresh.ask("TEST? LONG,REPort")))
    tester.start()
    try:
        until("STAT:OPER bit %d while another client's self test runs" % testing,
              lambda: int(s.ask("STAT:OPER:COND?")) & testing, pause=POLL_S)
    finally:
        tester.join()
    expect(answers, ["0"], "the other session's self test")
    expect(int(s.ask("STAT:OPER:COND?")) & testing, 0, "STAT:OPER bit %d after the self test" % testing)
    if "stay 0" not in flat_text or sorted(ques) != [1, 16, 32, 512]:
        fail("the page no longer says which questionable bits stay 0 as this test checks it")
    expect(s.ask("STAT:QUES:COND?"), "0", "STAT:QUES:COND?")

    settings = [b for b, m in ext.items() if m.startswith("receiver settings: frequency")][0]
    s.ask("FREQ?")
    until("STAT:EXT bit %d cleared by FREQ?" % settings, lambda: not int(s.ask("STAT:EXT:COND?")) & settings)
    s.send("FREQ 101 MHz")
    time.sleep(0.5)
    expect(int(s.ask("STAT:EXT:COND?")) & settings, 0, "STAT:EXT bit %d after the session's own FREQ" % settings)
    fresh.send("FREQ 102 MHz")
    until("STAT:EXT bit %d after another client's FREQ" % settings,
          lambda: int(s.ask("STAT:EXT:COND?")) & settings)
    expect(s.ask("FREQ?"), "102000000", "FREQ? after the other client's FREQ")
    expect(int(s.ask("STAT:EXT:COND?")) & settings, 0, "STAT:EXT bit %d after FREQ?" % settings)
    fresh.close()
    s.send("*RST;*CLS")

    code = blocks(text)
    program = [body for lang, body in code if lang == "python"]
    expect(len(program), 1, "Python examples of the status registers")
    shown = code[[body for _, body in code].index(program[0]) + 1][1]
    program = program[0].replace('("127.0.0.1", 5555)', '("127.0.0.1", %d)' % rx.scpi)
    try:
        p = subprocess.run([PY, "-c", program], cwd=TOP, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=SLOW)
    except subprocess.TimeoutExpired as e:
        fail("the status example did not end within %d s; it printed:\n%s" % (SLOW, (e.stdout or b"").decode()))
    if p.returncode != 0 or p.stdout.decode() != shown:
        fail("the status example printed:\n%s\nthe page shows:\n%s" % (p.stdout.decode(), shown))
    s.send("*RST;*CLS")


# ---- when rows are sent --------------------------------------------------------------------------------

def rows_of(sock, tag, what, until_end=False):
    """The datagrams of a tag as they come, until one with the end row when asked."""
    got = []
    while True:
        d = first_datagram(sock, what, lambda d: d["tag"] == tag)
        got.append(d)
        if not until_end or d["columns"][0x20000][-1] == 0:
            return got


def rows_sent(page, _rx, s):
    """An endless scan sends datagrams of the page's row count (with the optional header too),
    ABOR the rest; a squelched sweep without dwell time sends its hits and end row in one datagram
    at its end, with a dwell time each hit at once; periodic measurements come in full datagrams,
    go on after ABOR, and MEAS:MODE CONT sends the rest and stops them."""
    text = flat(section(page, "### When the rows are sent"))
    room = int(re.search(r"it takes \((\d+) - the optional header's length\) / \(the bytes of a row\) rows", text)
               .group(1))
    row, full = (int(x) for x in re.search(r'with `"VOLT:AC","FREQ:RX"` (\d+) bytes, so (\d+) rows without `"OPT"`',
                                           text).groups())
    expect(room // row, full, "the page's row count")
    opt_full = (room - 40) // row   # the frequency scan's optional header
    s.send("*RST;*CLS")
    with destination(s) as (sock, port), destination(s) as (osock, oport):
        s.send('TRAC:UDP:TAG "127.0.0.1",%d,FSCan,CW' % port)
        s.send('TRAC:UDP:FLAG "127.0.0.1",%d,"VOLT:AC","FREQ:RX"' % port)
        s.send('TRAC:UDP:TAG "127.0.0.1",%d,FSCan' % oport)
        s.send('TRAC:UDP:FLAG "127.0.0.1",%d,"VOLT:AC","FREQ:RX","OPT"' % oport)
        s.send("FREQ:STAR 433.72 MHz;STOP 434.12 MHz;:SWE:STEP 100 kHz;DWEL 0;COUN INF")
        s.send("FREQ:MODE SWE")
        s.send("INIT")
        d = rows_of(sock, 101, "the first datagram of an endless scan")[0]
        expect(d["items"], full, "the rows of the first datagram of an endless scan")
        if 0 not in d["columns"][0x20000]:
            fail("the first datagram of an endless scan of five channels holds no end row")
        expect(rows_of(osock, 101, "a datagram with the optional header")[0]["items"], opt_full,
               "the rows of a datagram with the optional header")
        time.sleep(0.5)   # rows to send, gathered after the full datagrams
        s.send("ABOR")
        rest = rows_of(sock, 101, "the rest after ABOR")[0]
        if not 0 < rest["items"] < full:
            fail("ABOR sent %d rows, not the rest of a datagram" % rest["items"])
        datagrams_within(osock, 1)
        datagrams_within(sock, 1)

        s.send('TRAC:UDP:FLAG "127.0.0.1",%d,"SQU"' % port)
        s.send("OUTP:SQU ON;:OUTP:SQU:THR 20")
        s.send("FREQ:STAR 440 MHz;STOP 480 MHz;:SWE:STEP 1 MHz;DWEL 0;COUN 1")
        s.send("INIT")
        got = rows_of(sock, 101, "the squelched sweep", until_end=True)
        hits = got[-1]["columns"][0x20000][:-1]
        if len(got) != 1 or len(hits) < 2:
            fail("a squelched sweep without dwell time sent %s rows, not its hits and end row in one datagram"
                 % [d["items"] for d in got])
        s.send("SWE:DWEL 0.1")
        s.send("INIT")
        got = rows_of(sock, 101, "the squelched sweep with a dwell time", until_end=True)
        expect([d["columns"][0x20000] for d in got], [[f] for f in hits] + [[0]],
               "the datagrams of the squelched sweep with a dwell time")
        s.send("FREQ:MODE CW;:OUTP:SQU OFF")
        expect(s.errors(), [], "errors of the scans")
        datagrams_within(sock, 0.5)

        periodic = flat(section(page, "### When the rows are sent"))
        if "until `MEAS:MODE CONT` stops them (`ABOR` does not)" not in periodic:
            fail("the page no longer says what stops periodic measurements as this test checks it")
        s.send('TRAC:UDP:FLAG:OFF "127.0.0.1",%d,"SQU"' % port)
        s.send("FREQ 97.3 MHz;:MEAS:MODE PER")
        s.send("INIT")
        expect(rows_of(sock, 801, "periodic measurements")[0]["items"], full, "the rows of periodic measurements")
        s.send("ABOR")
        expect(rows_of(sock, 801, "periodic measurements after ABOR")[0]["items"], full,
               "the rows of periodic measurements after ABOR")
        time.sleep(0.5)
        s.send("MEAS:MODE CONT")
        rest = rows_of(sock, 801, "the rest after MEAS:MODE CONT")[0]
        if not 0 < rest["items"] < full:
            fail("MEAS:MODE CONT sent %d rows, not the rest of a datagram" % rest["items"])
        late = datagrams_within(sock, QUIET_S)
        if late:
            fail("rows came after MEAS:MODE CONT: %s" % [d["items"] for d in late])
    s.send("*RST")
    expect(s.errors(), [], "errors of the periodic measurements")


# ---- optional headers ----------------------------------------------------------------------------------

TYPES = {"i16": "h", "u16": "H", "i32": "i", "u32": "I", "u64": "Q"}


def header_tables(text):
    """{tag: (length, [(first byte, last byte, type, field)])} of the page's optional headers."""
    out = {}
    for m in re.finditer(r"^(.*\(tag \d+.*), (\d+) bytes:\n\n\| bytes \| type \| field \|\n\|[-|]+\|\n((?:\|.*\n)+)",
                         text, re.M):
        fields = []
        for line in m.group(3).splitlines():
            first, last, kind, field = re.match(r"\| (\d+) \.\. (\d+) \| (\S+) \| (.*) \|$", line).groups()
            fields.append((int(first), int(last), kind, field))
        for tag in re.findall(r"\(tag (\d+)", m.group(1)):
            out[int(tag)] = (int(m.group(2)), fields)
    return out


def header_values(raw, fields, order):
    """{first byte: value} of an optional header read with the page's fields in a byte order."""
    out = {}
    for first, last, kind, _ in fields:
        if kind.startswith("char["):
            expect(last - first + 1, int(kind[5:-1]), "the bytes of a %s field" % kind)
            out[first] = raw[first:last + 1].split(b"\0", 1)[0].decode("latin-1")
        else:
            expect(last - first + 1, struct.calcsize(TYPES[kind]), "the bytes of a %s field" % kind)
            out[first] = struct.unpack_from(order + TYPES[kind], raw, first)[0]
    return out


def first_header(sock, tag, length, what, pred):
    """The optional header of the first datagram of the tag with the length that pred takes,
    waited for up to SLOW seconds."""
    end = time.monotonic() + SLOW
    while time.monotonic() < end:
        sock.settimeout(max(0.05, end - time.monotonic()))
        try:
            buf = sock.recv(70000)
        except socket.timeout:
            break
        d = dgdecode.decode(buf)
        at = len(buf) - len(d["data"]) - d["optlen"]
        raw = buf[at:at + d["optlen"]]
        if d["tag"] == tag and d["optlen"] == length and pred(raw):
            return raw
    fail("no %s came within %d s" % (what, SLOW))


def clock_ns(s):
    """The receiver's clock, ns since 1970 (UTC)."""
    date, clock, zone = s.ask("SYST:DATE?;:SYST:TIME?;:SYST:TZON?").split(";")
    y, mo, d = (int(x) for x in date.split(","))
    h, mi, sec = (int(float(x)) for x in clock.split(","))
    zh, zm = (int(x) for x in zone.split(","))
    return (calendar.timegm((y, mo, d, h, mi, sec)) - zh * 3600 - zm * 60) * 10**9


def optional_headers(page, rx, s):
    """For each tag of the page's tables: a datagram to a destination with "OPT" and one with
    "OPT" and "SWAP" hold, at the page's bytes, read big-endian and little-endian, the values of
    the settings the page names; the bytes no row names are 0; text fields are not reversed."""
    text = section(page, "### The optional headers")
    tables = header_tables(text)
    expect(sorted(tables), [101, 201, 501, 801, 901, 1001, 1201, 1301], "the tags of the page's tables")
    variant = re.search(r"bytes 10 \.\. 11 hold the display\s+variant, `DISP:MENU` \((\d+) `IQ`", text).group(1)
    vdpan = re.search(r"`VDPan` \(tag (\d+)", text).group(1)
    tables[int(vdpan)] = tables[501]
    s.send("*RST;*CLS")
    start = clock_ns(s)
    # (tag, setup, {first byte: value}); a time field only within the run.
    TIME = "time"
    cases = [
        (101, ["FREQ:STAR 433.72 MHz;STOP 434.12 MHz;:SWE:STEP 100 kHz;DWEL 0.05;COUN 3;HOLD:TIME 0.2",
               "SWE:CONT 'STOP:SIGN'", "FREQ:MODE SWE", "INIT"],
         {0: 3, 2: 200, 4: 50, 6: 1, 8: 1, 10: 433720000, 14: 434120000, 18: 100000, 32: TIME}),
        (201, ["MEM:CLE MEM0,MAX", "MEM:CONT MEM1,97300000,0,FM,120000,(@1),0,0,OFF,OFF,ON",
               "MSC:DWEL 0;COUN 2;HOLD:TIME 0.3", "MSC:CONT 'STOP:SIGN'", "MSC:DIR DOWN", "FREQ:MODE MSC", "INIT"],
         {0: 2, 2: 300, 4: 0, 6: 0, 8: 1, 16: TIME}),
        (801, ["FREQ 97.3 MHz", "INIT"], {0: 97300000, 8: TIME}),
        (501, ["FREQ 433.9 MHz;FREQ:SPAN 50 kHz", "CALC:IFP:AVER:TYPE MAX", "MEAS:TIME 0.01 s"],
         {0: 433900000, 4: 50000, 10: 1, 12: 10000, 20: 255, 24: 433900000, 32: TIME}),
        (901, ["FREQ 145.5 MHz;DEM AM;BAND 12 kHz", "SYST:IF:REM:MODE SHORt"],
         {0: 1, 2: 4, 8: 145500000, 12: 12000, 16: 1, 24: "AM", 48: TIME}),
        (1001, ["FREQ 145.5 MHz;DEM AM;BAND 12 kHz", "SYST:VID:REM:MODE LONG"],
         {0: 2, 2: 8, 8: 145500000, 12: 12000, 16: 1, 22: 32767, 24: "AM", 48: TIME}),
        (int(vdpan), ["FREQ 145.5 MHz;DEM FM;BAND 12 kHz", "SYST:VID:REM:MODE SHORt", "DISP:MENU IQ"],
         {0: 145500000, 10: int(variant), 20: 0, 24: 145500000, 32: TIME}),
        (1201, ["FREQ:PSC:STAR 144 MHz;STOP 146 MHz", "PSC:STEP 25 kHz;COUN 1", "FREQ:MODE PSC", "INIT"],
         {0: 144000000, 4: 146000000, 8: 25000, 24: TIME}),
        (1301, ["FREQ 145.5 MHz;DEM FM;BAND 12 kHz", "SENS:DEC:SELC ON"],
         {0: 145500000, 4: 12000, 8: 0, 10: "FM", 18: 1, 20: "CCIR 1", 40: TIME}),
    ]
    keyword = {101: "FSCan", 201: "MSCan", 501: "IFPan", 801: "CW", 901: "IF", 1001: "VIDeo", 1101: "VDPan",
               1201: "PSCan", 1301: "SELCall"}
    for tag, setup, want in cases:
        length, fields = tables[tag]
        named = {first for first, _, _, _ in fields}
        if set(want) - named:
            fail("tag %d: the page names no field at bytes %s" % (tag, sorted(set(want) - named)))
        with destination(s) as (plain, pport), destination(s) as (swapped, sport):
            for port, flags in ((pport, '"VOLT:AC","FREQ:RX","OPT"'), (sport, '"VOLT:AC","FREQ:RX","OPT","SWAP"')):
                s.send('TRAC:UDP:TAG "127.0.0.1",%d,%s' % (port, keyword[tag]))
                s.send('TRAC:UDP:FLAG "127.0.0.1",%d,%s' % (port, flags))
            for command in setup:
                s.send(command)
            expect(s.errors(), [], "errors of the settings for tag %d" % tag)
            for sock, order, what in ((plain, ">", "plain"), (swapped, "<", "with SWAP")):
                raw = first_header(sock, tag, length, "tag %d %s with the settings" % (tag, what),
                                   lambda raw: all(header_values(raw, fields, order)[k] == v
                                                   for k, v in want.items() if v != TIME))
                got = header_values(raw, fields, order)
                now = clock_ns(s)
                for first, value in want.items():
                    if value == TIME and not start - 2 * 10**9 <= got[first] <= now + 2 * 10**9:
                        fail("tag %d %s: the time at byte %d is %d, the run is %d to %d ns"
                             % (tag, what, first, got[first], start, now))
                covered = set()
                for first, last, _, _ in fields:
                    covered.update(range(first, last + 1))
                stray = [i for i in range(length) if i not in covered and raw[i] != 0]
                if stray:
                    fail("tag %d %s: bytes %s that no row names are not 0" % (tag, what, stray))
        s.send("*RST;*CLS")
        s.send("SYST:IF:REM:MODE OFF;:SYST:VID:REM:MODE OFF;:SENS:DEC:SELC OFF;:DISP:MENU OFF")
        s.send("SWE:CONT:OFF 'STOP:SIGN';:MSC:CONT:OFF 'STOP:SIGN'")
    expect(s.errors(), [], "errors of the optional headers")


# ---- the TV picture --------------------------------------------------------------------------------------

def bitmap_rows(data):
    """(width, height, rows from the top) of an 8-bit BMP stored bottom row first."""
    off, = struct.unpack_from("<I", data, 10)
    width, height = struct.unpack_from("<ii", data, 18)
    stride = (width + 3) // 4 * 4
    return width, height, [data[off + (height - 1 - y) * stride:off + (height - 1 - y) * stride + width]
                           for y in range(height)]


def picture_mode(rows):
    """DOUB, INTE or SING as the picture shows it: the blanking lines at the top of each half,
    at the top only, or every line twice."""
    height = len(rows)
    mean = [sum(r) / len(r) for r in rows]
    blank = mean[2]
    if abs(blank - mean[height // 4]) < 30:
        return None   # no picture content to tell by
    middle = sum(abs(mean[y] - blank) < 10 for y in range(height // 2 - 15, height // 2 + 15))
    doubled = all(rows[2 * k] == rows[2 * k + 1] for k in range(height // 2))
    if doubled:
        return "SING" if middle == 0 else None
    return "DOUB" if middle >= 10 else "INTE" if middle == 0 else None


def tv_picture(page, rx, s):
    """/tv.bmp has the page's size; after *RST it shows the two fields one above the other, and
    each picture mode the page names gives the picture it describes."""
    text = flat(page)
    width, height = (int(x) for x in re.search(r"`/tv\.bmp` is a grey-scale picture \(BMP, 8 bits a pixel\) of "
                                               r"(\d+) x (\d+) pixels", text).groups())
    modes = re.findall(r"`SENS:VID:PICT (\w+)`", text)
    expect(sorted(modes), ["INTErlaced", "SINGle"], "the picture modes the page sets")
    # The narrow bandwidth keeps a sanitizer build's pictures cheap.
    s.send("*RST;*CLS;FREQ 471.25 MHz;DEM TV;BAND 120 kHz")
    expect(s.ask("SENS:VID:PICT?"), "DOUB", "the picture mode after *RST")
    for mode in ["DOUBle"] + modes:
        s.send("SENS:VID:PICT " + mode)
        expect(s.ask("SENS:VID:PICT?"), mode[:4].upper(), "SENS:VID:PICT? after %s" % mode)

        def shows():
            body = http_get(rx.http, "/tv.bmp")[1]
            if body[:2] != b"BM":
                return None
            w, h, rows = bitmap_rows(body)
            expect((w, h), (width, height), "the size of /tv.bmp")
            return picture_mode(rows) == mode[:4].upper()

        until("a picture in mode %s" % mode, shows, pause=0.5)
    s.send("*RST")
    expect(s.errors(), [], "errors of the picture modes")


# ---- MMEM:KILL during another session's block --------------------------------------------------------------

def kill_during_block(page, rx, s):
    """What the Files section says of MMEM:KILL while session U sends a block, from a third
    session's side: after T's MMEM:KILL (the busy error, every file gone) session W stores a file
    at once, before U's block has ended, and U's file is stored whole at its end."""
    text = flat(section(page, "## Files"))
    if not re.search(r"`MMEM:KILL`[^.]* formats the RAM volume all the same and frees it, so that the others' "
                     r"file commands work again at once", text):
        fail("the Files section does not say that MMEM:KILL during another session's block formats the volume "
             "and frees it for the others")
    busy = '-250,"Mass storage error;FILE SYSTEM BUSY, try later"'
    u, w = Scpi(rx.scpi, timeout=SLOW), Scpi(rx.scpi, timeout=SLOW)
    try:
        s.send("*CLS")
        s.send('MMEM:DATA "kept.txt",#15hello')
        expect(s.errors(), [], "errors of storing a file")
        body = bytes(range(100))
        u.send(b'MMEM:DATA "block.bin",#3100' + body[:10])
        # Another session's file command is refused once U's block is on its way.
        until("the volume busy with U's block",
              lambda: (w.send('MMEM:DATA "probe.txt",#11x'), w.errors())[1] == [busy])
        s.send("MMEM:KILL")
        expect(s.errors(), [busy], "the errors of MMEM:KILL during U's block")
        expect(http_get(rx.http, "/kept.txt")[0], "HTTP/1.0 404 Not Found", "a file after MMEM:KILL")
        w.send('MMEM:DATA "third.txt",#13abc')
        expect(w.errors(), [], "the errors of a third session storing a file after MMEM:KILL, U's block on its way")
        expect(w.ask_block('MMEM:DATA? "third.txt"'), b"abc", "the third session's file")
        u.send(body[10:] + b"\n")
        expect(u.errors(), [], "the errors of U's block")
        expect(u.ask_block('MMEM:DATA? "block.bin"'), body, "U's file")
        s.send("MMEM:KILL")
        expect(s.errors(), [], "the errors of MMEM:KILL without a block on its way")
    finally:
        u.close()
        w.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    # The MMEM:KILL check comes last: it holds only with MMEM:KILL as the page describes it.
    steps = (answers_waiting, rds_complete, functions_add, field_strength, reset_keeps_destinations,
             self_test_words, status_registers, rows_sent, optional_headers, tv_picture, kill_during_block)
    on_receiver(sys.argv[1], (), page_text("clients.md"), steps)
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
