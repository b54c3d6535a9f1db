#!/usr/bin/env python3
"""Soak of every port at once: starts the kz720 it is given (scripts/soak-all gives it the
sanitizer build, or the one its --kz720 names) and, for the minutes given, runs clients on all
its ports side by side, each in a process of its own and each a loop as fast as it goes:

  pages     every built-in page and picture over HTTP, compared byte for byte with its first
            copy; the decoders' pages and dir.cgi whole; the TV picture whole; upl.cgi and
            del.cgi as documented
  files     files uploaded with MMEM:DATA (in pieces), downloaded over HTTP and with MMEM:DATA?
            and compared byte for byte, listed, deleted, the volume now and then formatted
  web-bad   malformed web requests, requests sent slowly or never finished, answers read slowly,
            never read or cut by a reset, bare connections
  scpi      valid commands and queries of every subsystem (no stored LAN change)
  streams   the users of the IF data started and stopped in random order, each while others
            run: the IF panorama's spectra, TV demodulation (DEM TV, the picture), the video
            panorama, the IF and video streams, the frequency, memory and panorama scans, the
            replay, with ABOR and *RST between
  scpi-bad  malformed lines and blocks, and connections dropped in every phase of an exchange
  serial    SCPI on the pseudo-terminal kz720 names at start-up: valid and malformed lines,
            '$' chunks, the line closed and opened again
  korvo     binary-protocol sessions on port 3579: valid exchanges, random frames, drops
  recorder  a recorder on the replay input 5566: frames of every length, sequence gaps,
            garbage, pauses until the replay runs dry, cut frames, a second client, resets
  data      measured-data destinations over UDP and TCP (IF panorama, scans, streams, CW rows)
            whose datagrams must decode, registered, changed, deleted, read late or left
  watcher   GET / from 127.0.0.2 and *IDN? on a session of its own, each every half second;
            on another session STAT:OPER:COND? every 50 ms (the self tests' runs) and
            SYST:LOCK:OWN? every half second (the holds of the lock)

At the end it clears what the clients leave that the receiver keeps as it should (*RST, every
destination, the RAM volume's files), runs the replay once, after a self test that still runs, to
take what the last recorder left (one that left while no replay ran is held until a replay takes
its bytes), waits up to 30 s for kz720's threads and descriptors to come back, and prints what
each client did, the watched answers (how many, how many not judged, the slowest), the pages held
by self tests ("known: held by self test"), kz720's memory, threads and descriptors at the start,
at the end of the warm-up (two minutes after the clients have started), at their peak and at the
end, and every file or page that came back different. It ends with status 1 on:
  - a sanitizer report, a receiver that ended, an answer owed that never came (within 30 s),
    a file that came back different or measured data out of step;
  - a watched answer slower than --bound (1 s) even without the time that kz720's threads or the
    watcher waited for a processor of the host (the scheduler's count), or none at all; a page
    that waited while a decoder page waited for a self test may take the bound and as long as
    that was so, the test's run as the polls measured it, at most 5.5 s (the tests are named:
    the client that asked, when, and how long the test ran);
  - the lock held more than 10 s while no lock message of a client was under way (the clients'
    lock messages give it back in a message of their own), its owner and the last lock messages
    named;
  - more threads or descriptors at the end than at the start (more descriptors are not judged
    when that last replay run was refused: the run ends with status 77 and a SKIP: line, unless
    something else failed), or memory grown beyond what the build keeps: 64 MB over the run, and
    8 MB and 0.5 MB a minute from the end of the warm-up, when what is made at first use is made
    (a run that ends before it ends with status 77 and a SKIP: line, unless something else
    failed); in a sanitizer build (told by AddressSanitizer's run-time in the process or its
    symbols in the binary) the sanitizer's quarantine of freed blocks (256 MB, set here) and its
    shadow besides.
The rest (errors the receiver queued, connections it turned away) is counted. For each failure it
prints what every client was doing then. A watched answer that is over its limit only with the
host's wait is not judged (the wait may have come beside a hold of the answer, which the count
cannot tell apart): a run with nothing failed and more than 1% of its watched answers not judged
ends with status 77 and a SKIP: line, not OK. Ctrl-C (or SIGTERM) ends the run early and stops
everything it started.

    soak_all.py PATH/TO/kz720 [--minutes M] [--port-offset N] [--no-tv] [--seed N] [--bound S]
                [--only C,..] [--skip C,..] [--cores LIST] [-- KZ720 OPTIONS]

--port-offset puts kz720 on ports of the user's choice (default: a free offset); --only and
--skip name clients, to narrow a finding down; --cores runs kz720 on the host cores listed (2,3
or 0-3), and what follows -- goes to kz720 as its own options (-- --cpu 3 --cpu-use 1). Only
loopback addresses are used. Exit 0 when nothing failed and the watched answers were judged, 1
when something failed, 77 when too many could not be judged, or the descriptors or the memory
after the warm-up could not, 130 when interrupted before the end.
"""
import argparse
import collections
import contextlib
import ctypes
import mmap
import multiprocessing
import os
import queue
import random
import re
import signal
import socket
import struct
import sys
import tempfile
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "common"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, HERE)
import dgdecode  # noqa: E402
import korvo  # noqa: E402
import recorder  # noqa: E402
from http_pages import DECODER_PAGES, FILES  # noqa: E402
from kzproc import Receiver, Scpi, block, http_get, paused_reads, reset_close, sanitizer_report  # noqa: E402
from ports import PORTS, port_free  # noqa: E402
from soak import cpu_seconds, status, waited, waits  # noqa: E402

# A watched answer is a page of 1 kB or *IDN?: the receiver answers them in milliseconds when
# idle. The hold-ups it documents are a stored LAN change (1.3 s to 4 s, docs/host.md), which no
# client here sends, and a self test, which holds the pages (SELF_TEST below); the web
# server keeps places for a second address however the first one loads it; so a watched answer
# that takes more than a second (the bound the receiver's attacks are judged by) was held up by
# something else: a process that keeps the one firmware thread, a lost wake-up, a lock held
# across a wait. What excuses an answer is listed in EXCUSES, beside the watcher. An answer over
# its limit even without the time that kz720's threads or the watcher's own thread waited for a
# processor of the host meanwhile (the scheduler's count) fails the run; one that is over it
# only with that time is not judged: the host's wait may have come on top of the answer or
# beside a hold of it (a thread that waits for a processor while the answer waits for an event
# shows the same count), and which it was cannot be told.
WATCH_BOUND_S = 1.0
# The share of the watched answers that may go unjudged: a hold that the bound is there to find
# (a lost wake-up, a lock held across a wait) comes again and again, and shows among the answers
# judged while these are the most. A run that judged fewer ends skipped (status 77), not OK.
UNJUDGED_SHARE = 0.01
NOT_JUDGED = "not judged:"
# The watched answers, as the watcher counts them.
WATCHED = ("GET / from 127.0.0.2", "*IDN?")
# A self test (*TST?, TEST?) holds the web pages, as on the instrument: the receiver runs it in
# the process that also answers the decoder pages, and the web server takes one decoder page at
# a time, before any other request (docs/clients.md, "The self tests"). So a page waits for a
# self test only while a decoder page waits for it, and no longer than the test runs: a watched
# page slower than the bound is counted apart as held by a self test when, during its wait, a
# decoder page of the pages client was waiting while a self test ran, and it took no longer
# than the bound and the time those two overlapped (the tests are named in the account). The
# test's run is what the watcher measures by polling STAT:OPER:COND? (bit 256 while a test
# runs, whoever asked for it), not how long the message that asked for it was outstanding: that
# also holds whatever the message waited behind.
SELF_TEST = re.compile(r"\*TST\?|TEST\?", re.I)
RUNNING_TEST = 256
TEST_POLL_S = 0.05
# The clients send short tests only: 0.15 s (up to 0.3 s in a sanitizer build), or the 5 s
# time-out of the test's level measurement when it misses the DSP's answer (docs/clients.md).
# A measured run excuses no more than this.
SELF_TEST_MOST_S = 5.5
# A lock message of the scpi and serial clients takes the lock and gives it back in a message of
# its own, which nothing refuses (a refused setting in the message that takes it would take the
# rest of that message with it). The watcher polls SYST:LOCK:OWN?: a lock held this long while
# no lock message of a client was under way fails the run, for every other client's settings
# and files are refused meanwhile.
LOCK_MESSAGE = re.compile(r"LOCK:REQ", re.I)
LOCK_BOUND_S = 10.0
# How many spans of self tests, lock messages and decoder pages each client keeps for the
# watcher to look back on: far more than come during a watched wait.
SPANS_KEPT = 256
# The counts of what is known and taken, listed apart in the report.
KNOWN = "known:"
WATCH_EVERY_S = 0.5
STAGGER_S = 1.0
# An answer the receiver owes (a query, a page, an echo) and does not send within this is
# counted as never coming: 30 times the bound above, room for a sanitizer build on a loaded
# machine, far below a client's patience.
ANSWER_S = 30.0
# What a client reports of one kind of event in full; more are counted.
SHOWN = 10
# The account of what the clients did before the receiver ended.
LAST_MOMENTS_S = 5.0
# Events that fail the run; the others are counted and shown.
FAILING = {"stall", "different", "malformed", "watch", "lock", "broken"}
# The receiver's own events, which go to every session's queue: the replay's, a module's fault.
EVENTS = ('500,"Replay error;', '10,"Component failure;')
OVERFLOW = '-350,"Queue overflow"'
BUSY = '-250,"Mass storage error;FILE SYSTEM BUSY, try later"'
# A setting refused while another session holds the lock (SYST:LOCK:REQ?).
LOCKED = '-360,"Communication error;Write protected"'
# Commands that store a setting (the EEPROM write holds the whole receiver up), move a port,
# reset the hardware, format the volume under the files client or take the lock from the others
# for as long as the session lasts: never sent by accident.
UNSAFE = re.compile(r"LAN.*(ADDR|SMAS|DGAT|PORT|AUTO)|ROSC.*STOR|SYST[A-Z]*:RES|MMEM|EEPR|VFSL|LOCK", re.I)


class Spans:
    """Spans of time, shared by the client processes: for each client the start of the one under
    way (0 when none) and the last SPANS_KEPT, start and end (for a self test or a lock message
    from the message sent to its answer; for a decoder page from the request to the answer; for
    a measured test run as the polls bracket it)."""

    def __init__(self, mp, clients):
        self.width = 1 + 2 * SPANS_KEPT
        self.times = mp.Array("d", self.width * clients)
        self.next = mp.Array("i", clients, lock=False)

    def begin(self, index, at=None):
        with self.times.get_lock():
            self.times[self.width * index] = time.time() if at is None else at

    def end(self, index, at=None):
        t, base = self.times, self.width * index
        with t.get_lock():
            k = base + 1 + 2 * self.next[index]
            t[k], t[k + 1], t[base] = t[base], time.time() if at is None else at, 0.0
            self.next[index] = (self.next[index] + 1) % SPANS_KEPT

    def during(self, since, until):
        """[(client index, start, end)] of the spans with a moment from since to until; one under
        way ends at until."""
        with self.times.get_lock():
            t = list(self.times)
        found = []
        for index in range(len(t) // self.width):
            base = self.width * index
            if t[base] and t[base] < until:
                found.append((index, t[base], until))
            for k in range(base + 1, base + self.width, 2):
                if t[k] < until and t[k + 1] > since:
                    found.append((index, t[k], t[k + 1]))
        return found


def clock(when):
    """A moment of time.time() as the account shows it: 12:00:01.234."""
    return "%s.%03d" % (time.strftime("%H:%M:%S", time.localtime(when)), int(when * 1000) % 1000)


def measured_tests(ctx, since, until):
    """The self tests that ran from since to until, [(start, end)] as the watcher's polls of
    STAT:OPER:COND? measured them, each cut to SELF_TEST_MOST_S."""
    return [(start, min(end, start + SELF_TEST_MOST_S)) for _, start, end in ctx.test_runs.during(since, until)]


def held_by_self_tests(ctx, since, until, waiting=None):
    """How long from since to until a decoder page waited while a self test ran, and the tests
    that held it ("scpi's, sent at 12:00:01.234, ran 0.16 s"). `waiting`: the decoder pages'
    spans (default: those of the pages client)."""
    runs = measured_tests(ctx, since, until)
    if not runs:
        return 0.0, []
    pieces, held_by = [], set()
    for _, page_start, page_end in ctx.decoder_pages.during(since, until) if waiting is None else waiting:
        for start, end in runs:
            a, b = max(since, page_start, start), min(until, page_end, end)
            if b > a:
                pieces.append((a, b))
                held_by.add((start, end))
    held, reach = 0.0, since
    for a, b in sorted(pieces):
        held += max(0.0, b - max(a, reach))
        reach = max(reach, b)
    named = []
    for start, end in sorted(held_by):
        senders = ["%s's, sent at %s" % (CLIENTS[index][0], clock(sent))
                   for index, sent, answered in ctx.tests.during(start, end)]
        named.append("%s, ran %.2f s from %s" % (" or ".join(senders) or "one no client here asked for",
                                                 end - start, clock(start)))
    return held, named


class Stall(Exception):
    """An answer the receiver owes did not come within ANSWER_S."""


class Closed(Exception):
    """The receiver closed the connection."""


# ---- a client process ---------------------------------------------------------------------------

class Ctx:
    """What every client process knows: the ports, the serial line, the end."""

    def __init__(self, mp, rx, serial_path, args, work):
        self.work = work
        self.offset = rx.offset
        self.http = rx.http
        self.scpi = rx.scpi
        self.trace = rx.trace
        self.korvo = korvo.PORT + rx.offset
        self.pid = rx.proc.pid
        self.serial = serial_path
        self.tv = not args.no_tv
        self.bound = args.bound
        self.seed = args.seed
        self.stop = mp.Event()
        self.watching = mp.Event()
        self.events = mp.Queue()
        self.tests = Spans(mp, len(CLIENTS))
        self.locks = Spans(mp, len(CLIENTS))
        self.decoder_pages = Spans(mp, len(CLIENTS))
        # The self tests' runs as the watcher measures them, under index 0.
        self.test_runs = Spans(mp, 1)
        self.lock_bound = LOCK_BOUND_S


class Client:
    """One client's counts and events; the events go to the driver as they happen."""

    def __init__(self, name, ctx, index):
        self.name = name
        self.ctx = ctx
        self.index = index
        self.under_way = []
        self.rnd = random.Random(ctx.seed * 1000 + index)
        self.counts = collections.Counter()
        self.shown = collections.Counter()
        # Every step, for the account of what the clients did when something went wrong.
        self.journal = open(os.path.join(ctx.work, "steps-%s.txt" % name), "w", encoding="utf-8")

    def did(self, what):
        self.journal.write("%.3f %s\n" % (time.time(), what.replace("\n", " ")))

    def running(self):
        return not self.ctx.stop.is_set()

    def pause(self, seconds):
        self.ctx.stop.wait(seconds)

    def message_begins(self, message):
        """Marks the time from now as one of a self test when the message may run one, and as
        one of a lock message when it takes the lock, until message_ends."""
        self.under_way = [spans for spans, kind in ((self.ctx.tests, SELF_TEST), (self.ctx.locks, LOCK_MESSAGE))
                          if kind.search(message)]
        for spans in self.under_way:
            spans.begin(self.index)

    def message_ends(self):
        for spans in self.under_way:
            spans.end(self.index)
        self.under_way = []

    @contextlib.contextmanager
    def marking(self, message):
        """Around the exchange of a message: message_begins and message_ends."""
        self.message_begins(message)
        try:
            yield
        finally:
            self.message_ends()

    def count(self, what, n=1):
        self.counts[what] += n

    def event(self, kind, text, since=None):
        """An event; `since`: when what it is about began (a watched answer's request)."""
        self.counts["! " + kind] += 1
        self.shown[kind] += 1
        if self.shown[kind] <= SHOWN:
            self.ctx.events.put(("event", time.time(), self.name, kind, text, since))


def die_with_parent():
    """This process gets SIGTERM when the driver goes, however it goes."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)   # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def client_main(name, body, ctx, index):
    for sig in (signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, signal.SIG_IGN)   # the driver stops the clients
    signal.signal(signal.SIGTERM, lambda *_: os._exit(1))
    die_with_parent()
    if index:
        # The watcher times the receiver, not its own wait for a processor: the clients,
        # busy loops all of them, give way to it.
        os.nice(10)
    c = Client(name, ctx, index)
    try:
        body(c)
    except Exception:
        if c.running():
            c.event("broken", traceback.format_exc(limit=-4))
    finally:
        c.journal.close()
        ctx.events.put(("counts", time.time(), name, dict(c.counts)))
        ctx.events.close()
        ctx.events.join_thread()


# ---- connections ------------------------------------------------------------------------------

class Session(Scpi):
    """An SCPI session whose waits end in Stall (nothing in time) or Closed."""

    def __init__(self, port):
        super().__init__(port, timeout=ANSWER_S)

    def _more(self):
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            raise Stall("nothing within %d s" % ANSWER_S)
        except OSError as e:
            raise Closed(str(e))
        if not chunk:
            raise Closed("closed by the receiver")
        self.buf += chunk

    def line(self):
        while b"\n" not in self.buf:
            self._more()
        line, _, self.buf = self.buf.partition(b"\n")
        return line.rstrip(b"\r").decode("latin-1")

    def answer(self):
        """One whole answer: up to CR LF (a multi-line answer's lines end in LF alone)."""
        while b"\r\n" not in self.buf:
            self._more()
        out, _, self.buf = self.buf.partition(b"\r\n")
        return out.decode("latin-1")

    def ask(self, text):
        self.send(text)
        return self.answer()

    def _take(self, n):
        while len(self.buf) < n:
            self._more()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def ask_block(self, text):
        """The definite-length block a query answers; None when it answered a line instead
        (refused: its error is queued)."""
        self.send(text)
        first = self._take(1)
        if first != b"#":
            self.buf = first + self.buf
            self.answer()
            return None
        digits = int(self._take(1))
        data = self._take(int(self._take(digits)))
        self.answer()
        return data

    def send(self, text):
        try:
            super().send(text)
        except OSError as e:
            raise Closed(str(e))

    def own_errors(self):
        """The session's error queue, emptied, without the receiver's events, and whether it had
        overflowed: then errors of its own may be lost."""
        errors = self.errors()
        return [e for e in errors if not e.startswith(EVENTS) and e != OVERFLOW], OVERFLOW in errors

    def exchange(self, message, rnd, seconds=ANSWER_S):
        """Sends the message and a marker query behind it; the lines that came before the
        marker's answer. Some answers hold CR LF inside (DIAG:MON? ALL), some messages answer
        nothing (a query that cannot be read): the marker tells where the answer ends. It
        comes in the form FORM:SREG sets."""
        v = rnd.randrange(1000, 65536)
        marks = marker_answers(v)
        self.send(message.encode("latin-1") + b"\n*ESE %d;*ESE?\n" % v)
        self.sock.settimeout(seconds)
        try:
            lines = []
            while True:
                line = self.line()
                if line in marks:
                    return lines
                lines.append(line)
        finally:
            self.sock.settimeout(ANSWER_S)


def waiting(errors):
    """Whether the errors only say to try again: the volume is busy with another session's
    block, or another session holds the lock."""
    return bool(errors) and set(errors) <= {BUSY, LOCKED}


def marker_answers(v):
    """The answers of *ESE? for the value v in each form FORM:SREG sets."""
    return {str(v), "#B" + format(v, "016b"), "#H" + format(v, "04X")}


def open_session(c):
    """A session that answers, tried again while the receiver turns it away (9 at once; a
    session closed a moment ago may still hold its place)."""
    deadline = time.monotonic() + ANSWER_S
    while True:
        try:
            s = Session(c.ctx.scpi)
            s.ask("*OPC?")
            return s
        except (OSError, Closed) as e:
            c.count("sessions turned away")
            if time.monotonic() > deadline:
                raise Stall("no SCPI session within %d s: %s" % (ANSWER_S, e))
            c.pause(0.2)
            if not c.running():
                raise Closed("the soak ends")


def again(c, s, what, e):
    """A new session for s, whose answer did not come (a stall) or which the receiver closed."""
    if isinstance(e, Stall):
        c.event("stall", "%s: %s" % (what, e))
    elif c.running():
        c.event("note", "%s: %s" % (what, e))
    s.close()
    return open_session(c) if c.running() else s


def count_errors(c, errors):
    """Counts the errors by number, the first of each number shown in full."""
    for e in errors:
        code = e.split(",", 1)[0]
        c.count("queued error " + code)
        c.counts.setdefault("queued error %s, the first" % code, e[:70])


def http_raw(port, data=b"", trickle=0.0, wait=0.0, most=None, reset=False):
    """What the web server sends back for data (b"" when it closes without an answer): data sent
    in 20 pieces over `trickle` seconds, the answer taken after `wait` seconds in small reads, up
    to `most` bytes (the connection then left, with a reset when `reset`)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=ANSWER_S)
    try:
        step = max(1, len(data) // 20) if trickle else max(1, len(data))
        for i in range(0, len(data), step):
            s.sendall(data[i:i + step])
            time.sleep(trickle / 20)
        time.sleep(wait)
        raw = b""
        while most is None or len(raw) <= most:
            b = s.recv(4096)
            if not b:
                break
            raw += b
        return raw
    finally:
        if reset:
            reset_close(s)
        else:
            s.close()


def status_of(raw):
    """The status code of a raw answer, or "none" when the server closed without one."""
    if not raw:
        return "none"
    parts = raw.split(b"\r\n", 1)[0].split(b" ")
    return parts[1].decode("latin-1") if len(parts) > 1 else "garbled"


# ---- the watcher --------------------------------------------------------------------------------

# What may excuse a watched answer slower than the bound: each takes (ctx, whether it is a page,
# the wait's start and end, the share of a processor kz720 used meanwhile) and gives None when
# its cause was not there, else (the count of an answer it excuses, with %s for the answer; the
# longest it excuses; a note for the account or None).

def held_by_a_self_test(ctx, page, since, until, busy):
    if not page:
        return None
    held, tests = held_by_self_tests(ctx, since, until)
    if not held:
        return None
    return (KNOWN + " %s held by a self test over the bound", ctx.bound + held,
            "a decoder page waited %.2f s of it while self tests ran (%s)" % (held, "; ".join(tests)))


EXCUSES = [held_by_a_self_test]


def judged(took, host, limit):
    """A watched answer that took `took` seconds against its limit: "within" when it took no
    longer, "over" when it took longer even without `host`, the time the host kept a processor
    from kz720 or the watcher meanwhile, and "not judged" when only that time took it over."""
    if took <= limit:
        return "within"
    return "over" if took - host > limit else "not judged"


def judge_answer(ctx, what, page, took, host, busy, now):
    """A watched answer (a page or not) that came at `now` after `took` seconds, `host` of them
    the host's wait, while kz720 used `busy` of a processor: (the verdict of judged(), the count
    of the excuse that set its limit or None, notes for the account). Its limit is the bound or
    that of the first excuse whose cause the soak saw and whose limit the answer kept to, the
    host's wait taken off."""
    limit, notes, excused = ctx.bound, [], None
    for excuse in EXCUSES if took > ctx.bound else ():
        found = excuse(ctx, page, now - took, now, busy)
        if found:
            label, most, note = found
            notes += [note] if note else []
            if took - host <= most:
                limit, excused = most, label % what
                break
    return judged(took, host, limit), excused, notes


def timed(pid, ask):
    """Runs ask(); (what it found wrong or None, the seconds it took, the longest that one of
    the threads of kz720, whose process id is pid, or this thread waited for a processor of the
    host meanwhile, the share of a processor kz720 used)."""
    me = str(threading.get_native_id())
    kz0, mine0, cpu0 = waits(pid), waits(os.getpid()), cpu_seconds(pid)
    t0 = time.monotonic()
    try:
        wrong = ask()
    except (OSError, Stall, Closed) as e:
        wrong = str(e) or type(e).__name__
    took = time.monotonic() - t0
    try:
        host = max(waited(kz0, waits(pid)), waited({me: mine0.get(me, 0)}, waits(os.getpid()), [me]))
        busy = (cpu_seconds(pid) - cpu0) / max(took, 0.001)
    except OSError:
        host, busy = 0.0, 0.0   # kz720 has ended
    return wrong, took, host, busy


def register(answer):
    """A status register's value in any form FORM:SREG gives it."""
    if answer.startswith("#B"):
        return int(answer[2:], 2)
    if answer.startswith("#H"):
        return int(answer[2:], 16)
    return int(answer)


class LockWatch:
    """The holds of the lock as polls of SYST:LOCK:OWN? find them: the polls that find the same
    owner one after another. The time from one of them to the next counts towards the hold
    while no lock message of a client is under way (one that is may hold the lock)."""

    def __init__(self, bound):
        self.bound = bound
        self.owner = None
        self.since = self.last = self.unexplained = 0.0
        self.told = False
        # (seconds, owner, since) of the hold with the most time unexplained.
        self.longest = (0.0, None, 0.0)

    def seen(self, asked, answered, owner, explained):
        """A poll asked and answered at these times that found the owner (None: the lock is
        free); `explained`: a lock message of a client was under way meanwhile. (owner, since,
        the seconds it held the lock unexplained) once a hold goes past the bound, else None."""
        if owner is None or owner != self.owner:
            self.owner, self.since, self.last, self.unexplained, self.told = owner, asked, answered, 0.0, False
            return None
        if not explained:
            self.unexplained += answered - self.last
        self.last = answered
        if self.unexplained > self.longest[0]:
            self.longest = (self.unexplained, owner, self.since)
        if self.unexplained > self.bound and not self.told:
            self.told = True
            return owner, self.since, self.unexplained
        return None


def lock_takers(ctx, since):
    """The last lock messages of the clients sent before since, named with their times."""
    sent = sorted((start, index, end) for index, start, end in ctx.locks.during(0.0, since) if start <= since)
    return ["%s's, sent at %s, answered at %s" % (CLIENTS[index][0], clock(start), clock(end))
            for start, index, end in sent[-2:]] or ["none of the clients'"]


def status_polls(c):
    """Polls STAT:OPER:COND? every TEST_POLL_S for the runs of the self tests (from the answer of
    the last poll that found none running to the question of the first that found none again)
    and SYST:LOCK:OWN? every WATCH_EVERY_S for the holds of the lock, on a session of its own."""
    ctx = c.ctx
    s = open_session(c)
    holds = LockWatch(ctx.lock_bound)
    clear, running, owner_due = time.time(), False, 0.0
    while c.running():
        try:
            asked = time.time()
            cond = register(s.ask("STAT:OPER:COND?"))
            answered = time.time()
            if cond & RUNNING_TEST and not running:
                ctx.test_runs.begin(0, clear)
            elif not cond & RUNNING_TEST:
                if running:
                    ctx.test_runs.end(0, asked)
                    c.count("self tests measured")
                clear = answered
            running = bool(cond & RUNNING_TEST)
            c.count("self-test polls")
            if answered >= owner_due:
                owner_due = answered + WATCH_EVERY_S
                asked = time.time()
                owner = s.ask("SYST:LOCK:OWN?").strip('"')
                answered = time.time()
                c.count("lock polls" if owner == "NONE" else "lock polls that found it held")
                found = holds.seen(asked, answered, None if owner == "NONE" else owner,
                                   bool(ctx.locks.during(asked, answered)))
                if found:
                    who, since, held = found
                    c.event("lock", "the lock held by %s for %.1f s, from %s, while no lock message of a client was"
                            " under way; the last ones before: %s" % (who, held, clock(since),
                                                                     "; ".join(lock_takers(ctx, since))), since)
        except (Stall, Closed) as e:
            s = again(c, s, "status polls", e)
        except ValueError as e:
            c.event("different", "a status poll: %s" % e)
        c.pause(TEST_POLL_S)
    held, who, since = holds.longest
    if who is not None:
        c.counts["longest hold of the lock with no lock message under way"] = "%.1f s by %s from %s" % (
            held, who, clock(since))


def watcher(c):
    ctx = c.ctx
    session = open_session(c)
    index = http_get(ctx.http, "/", source="127.0.0.2", timeout=ANSWER_S)[1]
    ctx.watching.set()
    lock = threading.Lock()
    slowest = {}

    def web():
        status, body = http_get(ctx.http, "/", source="127.0.0.2", timeout=ANSWER_S)
        if status != "HTTP/1.0 200 OK" or body != index:
            return "answered %s, %d bytes" % (status, len(body))
        return None

    def idn():
        nonlocal session
        try:
            answer = session.ask("*IDN?")
        except (Stall, Closed) as e:
            session.close()
            session = open_session(c)
            return "no answer: %s" % e
        return None if answer.startswith("VELTRONA,KZ720,") else "answered %r" % answer

    def watch(what, ask, page):
        """Asks every half second; `page`: a web page, which the clients' self tests hold."""
        due = time.monotonic()
        while c.running():
            wrong, took, host, busy = timed(ctx.pid, ask)
            now = time.time()
            verdict, excused, notes = judge_answer(ctx, what, page, took, host, busy, now)
            net = took - host
            with lock:
                c.count(what)
                keys = [("slowest %s" % what, took), ("slowest %s less the host's" % what, net)]
                if excused:
                    keys.append(("%s slowest %s held by a self test, less the host's" % (KNOWN, what), net))
                for key, t in keys:
                    if t > slowest.get(key, (0, 0, 0))[0]:
                        slowest[key] = (t, host, now)
                for bound in (0.25, 0.5, 1.0):
                    if took > bound:
                        c.count("%s over %.2f s" % (what, bound))
            how = "; ".join(["%.2f s, %.2f s of it waiting for a processor of the host; kz720 used %.0f%% of a"
                             " processor" % (took, host, 100 * busy)] + notes)
            if wrong:
                c.event("watch", "%s %s (%s)" % (what, wrong, how), time.time() - took)
            elif verdict == "over":
                c.event("watch", "%s answered after %s" % (what, how), time.time() - took)
            elif verdict == "not judged":
                c.count("%s %s, over its limit only with the host's wait" % (NOT_JUDGED, what))
            elif excused and took > ctx.bound:
                c.count(excused)
                c.event("known", "%s answered after %s" % (what, how), time.time() - took)
            due = max(due + WATCH_EVERY_S, time.monotonic())
            c.pause(due - time.monotonic())

    threads = [threading.Thread(target=watch, args=(WATCHED[0], web, True), daemon=True),
               threading.Thread(target=watch, args=(WATCHED[1], idn, False), daemon=True),
               threading.Thread(target=status_polls, args=(c,), daemon=True)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for key, (took, host, when) in slowest.items():
        c.counts[key] = "%.3f s at %s (host %.3f s)" % (took, time.strftime("%H:%M:%S", time.localtime(when)), host)


# ---- web pages and files --------------------------------------------------------------------------

def is_bitmap(body):
    if len(body) < 54 or body[:2] != b"BM":
        return False
    size, _, offset = struct.unpack_from("<III", body, 2)
    return size == len(body) and offset < size


def answered(status):
    """The kind of event of a page not answered 200: a whole answer that is no page is
    "different"; a 503 (the limits of the web server) or no answer at all is a "note"."""
    return "different" if status.startswith("HTTP/1.0 ") and " 503 " not in status + " " else "note"


def pages(c):
    ctx = c.ctx
    ref = {}
    for name in FILES:
        status, body = http_get(ctx.http, "/" + name, timeout=ANSWER_S)
        if status != "HTTP/1.0 200 OK":
            c.event("stall", "/%s at the start: %s" % (name, status))
            return
        ref[name] = body
    dynamic = ["dir.cgi"] + DECODER_PAGES
    while c.running():
        k = c.rnd.random()
        try:
            if k < 0.55:
                name = c.rnd.choice(list(ref))
                c.did("/" + name)
                status, body = http_get(ctx.http, "/" + name, timeout=ANSWER_S)
                if status != "HTTP/1.0 200 OK":
                    c.event(answered(status), "/%s: %s" % (name, status or "closed without an answer"))
                elif body != ref[name]:
                    c.event("different", "/%s: %d bytes differ from the first %d" % (name, len(body), len(ref[name])))
                c.count("built-in files")
            elif k < 0.8:
                name = c.rnd.choice(dynamic)
                c.did("/" + name)
                decoder = name in DECODER_PAGES
                if decoder:
                    ctx.decoder_pages.begin(c.index)
                since = time.time()
                try:
                    status, body = http_get(ctx.http, "/" + name, timeout=ANSWER_S)
                finally:
                    if decoder:
                        ctx.decoder_pages.end(c.index)
                until = time.time()
                if " 503 " in status and decoder and \
                        until - since <= ctx.bound + held_by_self_tests(ctx, since, until, [(c.index, since, until)])[0]:
                    # The web server waits 5 s for a decoder page, and a self test held it for all
                    # but the bound of that (one whose level measurement waited out its time-out).
                    c.count("%s decoder pages answered 503 while a self test held them" % KNOWN)
                elif status != "HTTP/1.0 200 OK":
                    c.event(answered(status), "/%s: %s" % (name, status or "closed without an answer"))
                c.count("decoder pages and dir.cgi")
            elif k < 0.9:
                c.did("/tv.bmp")
                status, body = http_get(ctx.http, "/tv.bmp", timeout=ANSWER_S)
                if status == "HTTP/1.0 200 OK":
                    if not is_bitmap(body):
                        c.event("different", "/tv.bmp is no whole bitmap (%d bytes)" % len(body))
                    c.count("TV pictures")
                elif status.startswith("HTTP/1.0 404"):
                    c.count("TV pictures not there")
                else:
                    c.event("different", "/tv.bmp: %s" % status)
            elif k < 0.95:
                c.did("POST /upl.cgi")
                raw = http_raw(ctx.http, b"POST /upl.cgi?name=index.html HTTP/1.0\r\nContent-length: 5\r\n\r\nhello")
                if raw:
                    c.event("different", "upl.cgi answered %r" % raw[:60])
                c.count("upl.cgi")
            else:
                c.did("/del.cgi?999")
                status, body = http_get(ctx.http, "/del.cgi?999", timeout=ANSWER_S)
                if body != b"<p><b>Could not delete file</b>":
                    c.event("different", "del.cgi?999: %s %r" % (status, body[:60]))
                status, _ = http_get(ctx.http, "/no-such-file.bin", timeout=ANSWER_S)
                if not status.startswith("HTTP/1.0 404"):
                    c.event("different", "a missing file: %s" % status)
                c.count("del.cgi and missing files")
        except socket.timeout:
            c.event("stall", "no whole answer within %d s" % ANSWER_S)
        except OSError as e:
            c.event("note", "web request: %s" % e)


BIG = "soak-big.bin"


def files(c):
    ctx = c.ctx
    s = open_session(c)
    kept = {}
    serial = 0

    def done(command, data=None):
        """Sends the command (or the bytes, in pieces as a slow client sends them) until the
        volume is free for it; its errors, and whether the queue had overflowed (the replay's
        events fill every session's queue: an error of the command may be lost)."""
        if data is None:
            c.did(command)
        since = time.monotonic()
        while True:
            s.errors()   # room in the queue
            if data is None:
                s.send(command)
            else:
                i = 0
                while i < len(data):
                    n = c.rnd.choice([len(data), 1000, 65536])
                    s.send(data[i:i + n])
                    i += n
            errors, lost = s.own_errors()
            if not waiting(errors) or not c.running():
                return errors, lost
            if time.monotonic() - since > ANSWER_S:
                # The session starts again: its end clears a busy mark left behind.
                raise Stall("%r: the volume still busy after %d s: %s" % (command or data[:40], ANSWER_S, errors))
            c.count("volume busy")
            c.pause(0.05)

    def listed():
        """{name: size} of the RAM volume, None while it is busy."""
        c.did("MMEM:CAT?")
        line = s.ask("MMEM:CAT?")
        errors, _ = s.own_errors()
        if errors:
            if not waiting(errors):
                c.event("note", "MMEM:CAT?: %s" % errors)
            return None
        fields = line.split(",")[2:]
        return {fields[i]: int(fields[i + 2]) for i in range(0, len(fields) - 2, 3) if fields[i + 1] == ""}

    def upload(name, content):
        c.did("upload %s, %d bytes" % (name, len(content)))
        errors, lost = done(None, b'MMEM:DATA "' + name.encode() + b'",' + block(content) + b"\n")
        if errors:
            if c.running():
                c.event("note", "MMEM:DATA %s (%d bytes): %s" % (name, len(content), errors))
            return False
        if lost and (listed() or {}).get(name) != len(content):
            c.count("uploads whose outcome the queue lost")
            return False
        kept[name] = content
        c.count("uploads")
        c.count("bytes uploaded", len(content))
        return True

    def check(name):
        c.did("download %s" % name)
        content = kept[name]
        status, body = http_get(ctx.http, "/" + name, timeout=ANSWER_S)
        if status != "HTTP/1.0 200 OK" or body != content:
            c.event("different", "/%s over HTTP: %s, %d bytes for %d" % (name, status, len(body), len(content)))
        c.count("downloads compared")
        got = s.ask_block('MMEM:DATA? "%s"' % name)
        if got is None:
            errors, lost = s.own_errors()
            if not waiting(errors) and not lost:
                c.event("different", 'MMEM:DATA? "%s" refused: %s' % (name, errors))
            c.count("volume busy")
        elif got != content:
            c.event("different", 'MMEM:DATA? "%s": %d bytes for %d' % (name, len(got), len(content)))
        else:
            c.count("downloads compared")

    while c.running():
        try:
            k = c.rnd.random()
            if BIG not in kept:
                upload(BIG, os.urandom(1 << 20))
            elif k < 0.45 and len(kept) < 12:
                serial += 1
                name = "soak%05d.bin" % serial
                if upload(name, os.urandom(c.rnd.choice([1, 3, 1024, 10080, c.rnd.randrange(200000)]))):
                    check(name)
            elif k < 0.7:
                check(c.rnd.choice(list(kept)))
            elif k < 0.9 and len(kept) > 1:
                name = c.rnd.choice([n for n in kept if n != BIG])
                errors, lost = done('MMEM:DEL "%s"' % name)
                if errors and c.running():
                    c.event("note", "MMEM:DEL %s: %s" % (name, errors))
                elif not errors:
                    del kept[name]
                    c.count("deletes")
                    if http_get(ctx.http, "/" + name, timeout=ANSWER_S)[0].split(" ")[1:2] != ["404"]:
                        c.event("different", "/%s still served after MMEM:DEL" % name)
            elif k < 0.98:
                there = listed()
                if there is None:
                    c.count("volume busy")
                    continue
                for name, content in kept.items():
                    if there.get(name) != len(content):
                        c.event("different", "MMEM:CAT? lists %s with %s bytes, not %d" % (
                            name, there.get(name), len(content)))
                c.count("catalogues")
            else:
                command = c.rnd.choice(["MMEM:KILL", "MMEM:INIT"])
                errors, lost = done(command)
                if errors and c.running():
                    c.event("note", "%s: %s" % (command, errors))
                # KILL formats a volume it finds busy all the same, and says so.
                if not errors or command == "MMEM:KILL":
                    kept.clear()
                    c.count("formats")
        except (Stall, Closed) as e:
            s = again(c, s, "files", e)
        except socket.timeout:
            c.event("stall", "a download took more than %d s" % ANSWER_S)
        except OSError as e:
            if c.running():
                c.event("note", "files: %s" % e)


def web_bad(c):
    port = c.ctx.http

    def case(kind, rnd):
        if kind == "garbage":
            raw = http_raw(port, bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 300))) + b"\r\n\r\n")
        elif kind == "long header":
            raw = http_raw(port, b"GET / HTTP/1.0\r\nX-Long: " + b"a" * 9000 + b"\r\n\r\n")
        elif kind == "long path":
            raw = http_raw(port, b"GET /" + b"a" * 1500 + b" HTTP/1.0\r\n\r\n")
        elif kind == "other method":
            method = rnd.choice([b"PUT", b"HEAD", b"DELETE", b"OPTIONS"])
            raw = http_raw(port, method + b" / HTTP/1.0\r\n\r\n")
            if raw:
                c.event("different", "%s answered %r" % (method.decode(), raw[:40]))
        elif kind == "slow request":
            raw = http_raw(port, b"GET /index.html HTTP/1.0\r\nUser-Agent: slow\r\n\r\n", trickle=rnd.uniform(0.2, 2))
        elif kind == "unfinished request":
            raw = http_raw(port, b"GET /index.html HTTP/1.0\r\nUser-Agent: never")
        elif kind == "silent connection":
            raw = http_raw(port)
        elif kind == "slow reader":
            raw = http_raw(port, b"GET /%s HTTP/1.0\r\n\r\n" % BIG.encode(), wait=rnd.uniform(0.5, 3))
        elif kind == "reader 10 s late":
            raw = http_raw(port, b"GET /%s HTTP/1.0\r\n\r\n" % BIG.encode(), wait=rnd.uniform(9, 12))
        elif kind == "answer cut by a reset":
            path = rnd.choice([BIG, "tv.bmp", "Servicetool.jar"]).encode()
            raw = http_raw(port, b"GET /%s HTTP/1.0\r\n\r\n" % path, most=rnd.randrange(1, 60000), reset=True)
        else:
            for _ in range(10):
                sock = socket.create_connection(("127.0.0.1", port), timeout=ANSWER_S)
                if rnd.random() < 0.5:
                    reset_close(sock)
                else:
                    sock.close()
            raw = b""
        c.count("%s, answered %s" % (kind, status_of(raw)))

    kinds = ["garbage", "long header", "long path", "other method", "slow request", "unfinished request",
             "silent connection", "slow reader", "reader 10 s late", "answer cut by a reset", "bare connections"]

    def worker(i):
        rnd = random.Random(c.rnd.random())
        while c.running():
            kind = rnd.choice(kinds)
            c.did("%d: %s" % (i, kind))
            try:
                case(kind, rnd)
            except socket.timeout:
                c.event("stall", "web, %s: nothing within %d s" % (kind, ANSWER_S))
            except OSError as e:
                c.count("%s: %s" % (kind, type(e).__name__))

    # Three at once: with the pages and files clients, well inside the 12 connections served
    # at once for one address.
    threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


# ---- SCPI -------------------------------------------------------------------------------------

BANDS = ["150", "300", "600", "1.5 kHz", "2.4 kHz", "6 kHz", "9 kHz", "12 kHz", "15 kHz", "30 kHz", "50 kHz",
         "120 kHz", "150 kHz", "250 kHz", "300 kHz", "500 kHz", "800 kHz", "1 MHz", "1.25 MHz", "1.5 MHz", "2 MHz",
         "5 MHz", "8 MHz", "10 MHz"]
SPANS = ["10 kHz", "25 kHz", "50 kHz", "100 kHz", "150 kHz", "256 kHz", "300 kHz", "400 kHz", "600 kHz", "800 kHz",
         "1.2 MHz", "2.4 MHz", "4.8 MHz", "9.6 MHz", "MIN", "MAX"]
FUNCS = ["'VOLT:AC'", "'FREQ:OFFS'", "'FSTR'", "'AM'", "'AM:POS'", "'AM:NEG'", "'FM'", "'FM:POS'", "'FM:NEG'", "'PM'",
         "'BAND'"]
DEMODS = ["FM", "AM", "PULS", "PM", "IQ", "ISB", "CW", "USB", "LSB"]
MODULES = ["V1", "S1", "S2", "Z1", "MB"]
MENUS = ["OFF", "IFPan", "IQ", "AM", "FM", "AMSQuare", "FMSQuare", "IQSQuare"]

# The fields of the message templates below: {name} takes a random one of these (a function
# of the random generator where it is a range).
FIELDS = {
    "on": ["ON", "OFF"],
    "freq": lambda r: r.choice(["97.3 MHz", "433.92 MHz", "471.25 MHz", "145.5 MHz", "124.5 MHz",
                                str(r.randrange(20000000, 3600000000))]),
    "low": lambda r: str(r.randrange(100000000, 300000000, 100000)),
    "high": lambda r: str(r.randrange(300000000, 500000000, 100000)),
    "byte": lambda r: str(r.randrange(256)),
    "word": lambda r: str(r.randrange(65536)),
    "level": lambda r: str(r.randrange(-30, 131)),
    "mem": lambda r: "MEM%d" % r.randrange(100),
    "unit": lambda r: "%.2f" % r.random(),
    "half": lambda r: "%.2f" % r.uniform(-0.5, 0.5),
    "seconds": lambda r: "%.1f" % r.uniform(0, 10),
    "band": BANDS + ["MIN", "MAX", "UP", "DOWN"],
    "wide": ["10 MHz", "10 MHz", "8 MHz", "120 kHz"],
    "span": SPANS,
    "demod": DEMODS,
    "func": FUNCS,
    "funcs": lambda r: ",".join(r.sample(FUNCS, 3)),
    "module": MODULES,
    "menu": MENUS,
    "standard": list("BGDKILMN"),
    "picture": ["DOUB", "SING", "INTE"],
    "count": ["1", "3", "INF"],
    "dwell": ["0", "0", "0.05", "0.5"],
    "step": ["12.5 kHz", "25 kHz", "100 kHz"],
    "dir": ["UP", "DOWN"],
    "ifmode": ["OFF", "SHORt", "LONG", "ASHort", "ALONg"],
    "vidmode": ["OFF", "SHORt", "LONG"],
    "average": ["MIN", "MAX", "SCAL", "OFF"],
    "offset": ["0", "0", "25000", "-25000"],
    "trace": ["MTRACE", "ITRACE", "IFPAN", "SSTART", "SSTOP"],
    "time": lambda r: "%d,%d,%d;:SYST:DATE %d,%d,%d;:SYST:TZON %d,%d" % (
        r.randrange(24), r.randrange(60), r.randrange(60), r.randrange(1990, 2090), r.randrange(1, 13),
        r.randrange(1, 29), r.randrange(-12, 13), r.choice([0, 30])),
}


def fill(template, r):
    """The template with each {field} replaced by a random choice of FIELDS."""
    def one(m):
        choice = FIELDS[m.group(1)]
        return choice(r) if callable(choice) else r.choice(choice)
    return re.sub(r"\{(\w+)\}", one, template)


# Valid messages of every subsystem. No stored LAN change, port, hardware reset, volume format or
# lock kept (UNSAFE; the lock message gives the lock back in a line of its own, see LOCK_BOUND_S);
# the users of the IF data are the streams client's, the files the files client's, the
# destinations the data client's.
VALID = {
    "common": ["*IDN?", "*ESR?", "*ESE {byte};*ESE?", "*STB?", "*OPC", "*WAI", "*CLS", "*TST?", "*IST?",
               "*PRE {byte};*PRE?", "*SRE 0;*SRE?", "*TRG"],
    "SYSTem": ["SYST:ERR:ALL?", "SYST:ERR:COUN?", "SYST:VERS?", "SYST:AUD:VOL {unit};VOL?",
               "SYST:AUD:BAL {half};BAL?", "SYST:AUD:REM:MODE 1;MODE?",
               "SYST:LOCK:REQ?;:SYST:LOCK:OWN?;:FREQ {freq}\nSYST:LOCK:REL", "SYST:COMM:CLI?",
               "SYST:COMM:LAN:ADDR?;SMAS?;DGAT?;PORT?;AUTO?",
               "SYST:COMM:LAN:ACT:ADDR?;SMAS?;DGAT?;PORT?;ETH?", "SYST:COMM:LAN:PING {on};PING:PER 1",
               "SYST:COMM:LAN:PING?;PING:PER?", "SYST:COMM:SER:BYT?",
               "SYST:IF:REM:MODE?;:SYST:VID:REM:MODE?;:SYST:FPDP:REM:MODE?",
               "SYST:FPDP:REM:MODE {vidmode}", "SYST:TIME {time};:SYST:TIME?;DATE?;TZON?", 'SYST:NTS "127.0.0.1";NTS?'],
    "STATus": ["STAT:OPER?;:STAT:OPER:COND?;:STAT:OPER:SWE?;:STAT:OPER:SWE:COND?",
               "STAT:OPER:ENAB {word};PTR {word};NTR {word};ENAB?",
               "STAT:QUES?;:STAT:QUES:COND?;:STAT:QUES:ENAB {word}",
               "STAT:QUE?", "STAT:PRES", "STAT:EXT?;:STAT:EXT:COND?", "STAT:EXT:DATA:ENAB {on};ENAB?",
               "STAT:TRAC?;:STAT:TRAC:COND?;:STAT:TRAC:ENAB {word}"],
    "SENSe": ["FREQ {freq};FREQ?", "FREQ:STEP {word};STEP?", "FREQ UP;:FREQ DOWN;:FREQ?", "FREQ:AFC {on};AFC?",
              "FREQ:SPAN {span};SPAN?", "FREQ:SYNT:MODE NORM", "FREQ:REPL {offset};:FREQ:REPL?", "FREQ:MODE?",
              "BAND {band};BAND?", "BWID:RFC?;:BAND:IF:PREF?", "DET PAV;:DET?", "DET FAST;:DET?",
              "FUNC:OFF {func};:FUNC {funcs};:FUNC?;:FUNC:COUN?", "FUNC:CONC {on};CONC?",
              "GCON 60;GCON?;:GCON:MODE AUTO", "GCON:AGC:TIME DEF", "DEM {demod};:DEM?", "DEM:BFO -{byte};BFO?",
              "SENS:DATA?", "SENS:FM:RDS {on};:SENS:FM:RDS:PS?;RT?;DATA?", "SENS:FM:RDS:GRO?;:SENS:FM:RDS:GRO:CLE",
              "SENS:FM:STER {on}", "SENS:DEC:SELC {on};SELC?", "SENS:VID:STAN {standard};STAN?;PICT {picture}",
              "SWE:COUN {count};DIR {dir};DWEL {dwell};STEP {step};HOLD:TIME {seconds}",
              "MSC:COUN {count};DIR {dir};DWEL {dwell};HOLD:TIME {seconds}", "WBMS:COUN 5;DWEL MIN",
              "PSC:COUN {count};STEP {step}", "ROSC:SOUR?;:ROSC:INT:FREQ?", "CORR:GAIN?;ATT?;:ATT:RFC?",
              "SWE:CONT?;CONT:OFF?"],
    "TRACe": ["TRAC:CAT?", "TRAC? {trace}", "TRAC:FEED:CONT MTRACE,ALW", "TRAC:FEED:CONT ITRACE,SQU",
              "TRAC:LIM? MTRACE,MAX;:TRAC:POIN? SSTART;:TRAC:FEED? ITRACE", "TRAC:UDP?", "TRAC:TCP?",
              "TRAC:TCP:SOCK?", 'TRAC:UDP:TAG "10.1.2.3",19000,CW'],
    "MEMory": ["MEM:CONT {mem},{freq},{level},{demod},12000,(@1),0,0,OFF,OFF,{on}", "MEM:CONT? {mem}",
               "MEM:COPY {mem},{mem}", "MEM:EXCH {mem},{mem}", "MEM:CLE {mem}", "MEM:CONT:MPAR? {mem}"],
    "INPut": ["INP:ATT 10;ATT?", "INP:ATT:AUTO {on};AUTO?", "INP:ATT:MODE NORM;MODE?",
              "INP:ATT:AUTO:HOLD:TIME {seconds};TIME?"],
    "FORMat": ["FORM ASC;:FORM?", "FORM:BORD NORM;BORD?", "FORM:SREG ASC;SREG?", "FORM:SREG BIN;SREG?",
               "FORM:SREG HEX", "FORM:MEM ASC;:FORM:DIAG:MON ASC"],
    "ROUTe": ["ROUT:SEL (@1);:ROUT:CLOS? (@1)", "ROUT:PATH:CAT?", "ROUT2:CLOS? (@1!2,3!4)"],
    "OUTPut": ["OUTP:SQU {on};SQU?", "OUTP:SQU:THR {level};THR?", "OUTP:SQU:CONT?", "OUTP:BITA {on};BITA?",
               "OUTP:BYTA {byte};BYTA?", "OUTP:AUXM FREQ;AUXM?", "OUTP:VID:MODE DEM;:OUTP:VID:FREQ?",
               "OUTP:FPDP:MODE PAN", "OUTP:FILT:MODE NOTC;MODE?", "OUTP:FILT:MODE OFF"],
    "DIAGnostic": ["DIAG:MOD:STAT? ALL", "DIAG:INFO:SDAT?;SVER?", "DIAG:INFO:MOD? {module}", "DIAG:MON? ALL",
                   "DIAG:TPO1? {module}", "DIAG:TEMP?", "DIAG:DSP:LOAD?"],
    "TEST": ["TEST? SHOR,QUI", "TEST? SHOR,REP", "TEST:SPEC {on};SPEC?"],
    "CALCulate": ["CALC:IFP:AVER:TYPE {average};TYPE?", "CALC:IFP:CLE", "CALC:IFP:MARK:MAX",
                  "CALC:IFP:MARK:MAX:LEFT", "CALC:IFP:MARK:MAX:RIGH"],
    "MEASure": ["MEAS:TIME DEF;TIME?", "MEAS:TIME 1 MS", "MEAS:MODE CONT;MODE?", "MEAS:MODE PER",
                "MEAS:BAND:MODE XDB;XDB 26;BETA 1.5"],
    "MMEMory": ["MMEM:CAT?"],
    "CALibration": ["CAL:FILT:STAT?;:CAL:ROSC?", "CAL:ROSC:DATE?"],
    "INITiate": ["INIT", "INIT:CONM", "ABOR", "*RST"],
    "DISPlay": ["DISP:MENU?"],
}


def valid_message(r):
    subsystem = r.choice(list(VALID))
    return subsystem, fill(r.choice(VALID[subsystem]), r)


def converse(c, s, message, pauses=(0,)):
    """Sends message()'s messages, (what, text), on the session s as fast as they are answered
    (with a pause of one of `pauses` after each), counts them and the errors they queue."""
    n = 0
    while c.running():
        what, msg = message()
        c.did(msg)
        try:
            with c.marking(msg):
                s.exchange(msg, c.rnd)
            c.count(what)
            n += 1
            if n % 20 == 0:
                count_errors(c, s.errors())
        except (Stall, Closed) as e:
            s = again(c, s, repr(msg), e)
        c.pause(c.rnd.choice(pauses))


def scpi(c):
    def message():
        subsystem, msg = valid_message(c.rnd)
        return "SCPI " + subsystem, msg

    converse(c, open_session(c), message)


# The users of the IF data and what starts and stops them, by name. The replay and TV
# demodulation meet where the recorder comes and goes: they come up more often (the weight).
STREAM_STEPS = {
    "IF stream": (1, "SYST:IF:REM:MODE {ifmode}"),
    "video stream": (1, "SYST:VID:REM:MODE {vidmode}"),
    "video panorama": (1, "DISP:MENU {menu}"),
    "panorama span": (1, "FREQ:SPAN {span};:CALC:IFP:AVER:TYPE {average}"),
    "bandwidth": (1, "BAND {band}"),
    "frequency": (1, "FREQ {freq}"),
    "frequency scan": (1, "FREQ:STAR {low};STOP {high};:SWE:STEP {step};DWEL {dwell};COUN {count};"
                          ":FREQ:MODE SWE;:INIT"),
    "memory scan": (1, "MSC:DWEL {dwell};COUN {count};DIR {dir};:FREQ:MODE MSC;:INIT"),
    "panorama scan": (1, "FREQ:PSC:STAR {low};STOP {high};:PSC:STEP {step};COUN {count};:FREQ:MODE PSC;:INIT"),
    "replay": (4, "FREQ:REPL {offset};:FREQ:MODE REPL;:INIT"),
    "replay again": (4, "ABOR;:FREQ:MODE REPL;:INIT"),
    "fixed frequency": (1, "FREQ:MODE CW;:INIT"),
    "abort": (1, "ABOR"),
    "reset": (1, "*RST"),
    "traces": (1, "TRAC:FEED:CONT MTRACE,ALW;:TRAC:FEED:CONT ITRACE,ALW;:TRAC? MTRACE;:TRAC? ITRACE"),
    "TV": (4, "FREQ 471.25 MHz;DEM TV;BAND {wide}"),
    "TV off": (1, "DEM {demod}"),
    "TV standard": (1, "SENS:VID:STAN {standard};PICT {picture}"),
}


def streams(c):
    s = open_session(c)
    steps = {name: step for name, step in STREAM_STEPS.items() if c.ctx.tv or not name.startswith("TV")}
    names = list(steps)
    weights = [steps[name][0] for name in names]
    s.send("MEM:CLE MEM0,MAX")
    for i, (f, demod, band) in enumerate([(97300000, "FM", 120000), (124500000, "AM", 9000),
                                         (145500000, "FM", 12000), (433920000, "CW", 1500),
                                         (471250000, "TV" if c.ctx.tv else "FM", 10000000)]):
        s.send("MEM:CONT MEM%d,%d,0,%s,%d,(@1),0,0,OFF,OFF,ON" % (i + 1, f, demod, band))
    count_errors(c, s.errors())

    def message():
        name = c.rnd.choices(names, weights)[0]
        return "streams: " + name, fill(steps[name][1], c.rnd)

    # Now and then the users run a while before the next change.
    converse(c, s, message, (0, 0, 0, 0.1, 0.3, 1.0, 2.0))


def mutated(r):
    """A valid message with its header bent: characters dropped, doubled or changed, a suffix
    or a number out of range, separators doubled. No quote, block or expression is opened."""
    _, msg = valid_message(r)
    units = msg.split(";")
    i = r.randrange(len(units))
    head, sep, rest = units[i].partition(" ")
    how = r.randrange(6)
    if how == 0 and head:
        k = r.randrange(len(head))
        head = head[:k] + head[k + 1:]
    elif how == 1 and head:
        k = r.randrange(len(head))
        head = head[:k] + r.choice("ABCXYZ:*?019") + head[k:]
    elif how == 2:
        head = head + str(r.randrange(2, 99999))
    elif how == 3 and rest and '"' not in rest and "(" not in rest:
        rest = r.choice(["9" * r.randrange(10, 400), "-1E999", "1,2,3,4,5", "XYZ", "1 GHZZ", "", ",", "1.5.5"])
    elif how == 4:
        sep = r.choice(["  ", " ,", "\t"]) if sep else sep
    else:
        units.insert(i, r.choice(["", ":", "::", "*", "?"]))
    units[i] = head + sep + rest
    return ";".join(units)


BAD_LINES = ["BOGUS?", "FREQ? 5", "TEST? SHORt", "FREQ 5 GHz", "DEM XYZ", ":", ";", ";;;", "::FREQ?", "FREQ 1,2,3",
             "FREQ", "FREQ?;;", "*IDN", "*IDN? 1", "FREQ 100 MHZZ", "FREQ 1" + "0" * 300, "X" * 5000,
             "FREQ:" * 200 + "?", "MEM:CONT MEM99999,1", 'TRAC:UDP:TAG "10.1.2.3",1,CW', 'MMEM:DATA? "nofile"',
             "FREQ #13abcdef", "ROUT2:SEL (@1!2!3)", "SYST:TIME 25,61,61", "FREQ 100 MHz;" * 300, "*RST;" * 50,
             "DIAG:MOD:STAT?", "SYST:COMM:LAN:ACT?", "TRAC:TCP:DEL:INAC?", "\x7f\x80\xfe\xff", "FREQ\x00?"]


# Connections dropped in every phase of an exchange: what is sent before the drop. A drop
# inside a file's block keeps the volume busy until the receiver has seen the session go: it
# comes less often, so that the files client does not find the volume busy all the time.
DROPS = {
    "at once": (4, lambda r: b""),
    "in a header": (4, lambda r: b"FREQ:SP"),
    "before the line end": (4, lambda r: b"FREQ?;:BAND?"),
    "before the answer": (4, lambda r: b"TRAC:CAT?;:FUNC:OFF?;:SYST:ERR:ALL?\n"),
    "in an answer": (4, lambda r: b"FUNC:OFF?;:TRAC:CAT?;" * 100 + b"*OPC?\n"),
    "with answers unread": (4, lambda r: b"*IDN?\n" * r.randrange(100, 3000)),
    "in a file block": (1, lambda r: b'MMEM:DATA "cut%d.bin",#6100000' % r.randrange(1000)
                        + os.urandom(r.randrange(5000))),
    "in a long block": (1, lambda r: b'MMEM:DATA "cut%d.bin",#9999999999abc' % r.randrange(1000)),
    "in a parameter set": (4, lambda r: b"STAT:EXT:DATA #3100" + b"x" * r.randrange(100)),
    "in a string": (4, lambda r: b'SYST:NTS "127.0.'),
}


def scpi_bad(c):
    s = None
    while c.running():
        try:
            if s is None:
                s = open_session(c)
            k = c.rnd.random()
            if k < 0.5:
                # Bent and malformed lines: each ends its message, so the marker is answered.
                if k < 0.35:
                    lines = [line for line in (mutated(c.rnd) for _ in range(c.rnd.randrange(1, 4)))
                             if not UNSAFE.search(line)]
                    c.count("bent messages", len(lines))
                else:
                    lines = [c.rnd.choice(BAD_LINES)]
                    c.count("malformed lines")
                c.did("lines %r" % [line[:60] for line in lines])
                try:
                    with c.marking("\n".join(lines)):
                        s.exchange("\n".join(lines), c.rnd)
                except Stall:
                    c.event("stall", "no answer after %r" % [line[:80] for line in lines])
                    s.close()
                    s = None
            elif k < 0.6:
                junk = bytes(c.rnd.randrange(256) for _ in range(c.rnd.randrange(1, 200)))
                c.did("random bytes %r" % junk[:40])
                # Random bytes may open a block or a string that takes the marker in: a drop
                # ends it.
                try:
                    s.exchange(junk.decode("latin-1"), c.rnd, 3.0)
                    c.count("random bytes, answered after")
                except Stall:
                    c.count("random bytes, dropped after")
                    reset_close(s.sock)
                    s = None
            else:
                phase = c.rnd.choices(list(DROPS), [w for w, _ in DROPS.values()])[0]
                c.did("drop " + phase)
                sock = socket.create_connection(("127.0.0.1", c.ctx.scpi), timeout=ANSWER_S)
                try:
                    sock.sendall(DROPS[phase][1](c.rnd))
                    if phase == "in an answer":
                        sock.recv(c.rnd.randrange(1, 100))
                    c.pause(c.rnd.choice([0, 0, 0.05, 0.3]))
                except OSError:
                    c.count("drops turned away")
                finally:
                    if c.rnd.random() < 0.5:
                        reset_close(sock)
                    else:
                        sock.close()
                c.count("drops " + phase)
        except Stall as e:
            c.event("stall", "malformed SCPI: %s" % e)
            if s:
                s.close()
            s = None
        except (Closed, OSError):
            if c.running():
                c.count("sessions closed by the receiver")
            if s:
                s.close()
            s = None


def serial_line(c):
    import serial   # Debian's python3-serial
    path = c.ctx.serial
    line = serial.Serial(path, 9600, timeout=0.2)
    buf = b""

    def answer_until(v, seconds):
        nonlocal buf
        marks = marker_answers(v)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            while b"\r\n" in buf:
                one, _, buf = buf.partition(b"\r\n")
                if one.decode("latin-1") in marks:
                    return True
            buf += line.read(line.in_waiting or 1)
        return False

    def marker(seconds=ANSWER_S):
        v = c.rnd.randrange(1000, 65536)
        line.write(b"*ESE %d;*ESE?\n" % v)
        return answer_until(v, seconds)

    def step():
        nonlocal line, buf
        k = c.rnd.random()
        if k < 0.55:
            subsystem, msg = valid_message(c.rnd)
            c.did(msg)
            if subsystem in ("INITiate", "TRACe", "TEST", "DIAGnostic") or "SYST:COMM" in msg:
                return
            c.message_begins(msg)
            line.write(msg.encode() + b"\n")
            c.count("serial: valid messages")
        elif k < 0.8:
            bent = mutated(c.rnd)
            if UNSAFE.search(bent) or "SYST:COMM" in bent.upper():
                return
            c.did("bent %r" % bent)
            c.message_begins(bent)
            line.write(bent.encode("latin-1") + b"\n")
            c.count("serial: bent messages")
        elif k < 0.9:
            # A chunk that starts with '$' is dropped whole; what follows it closely may go too.
            line.write(b"$FREQ 1 MHz\n")
            c.pause(0.5)
            c.count("serial: '$' chunks")
            for _ in range(10):
                if marker(3.0):
                    break
            else:
                c.event("stall", "the serial line answered nothing after a '$' chunk")
            return
        elif k < 0.95:
            line.close()
            c.pause(c.rnd.choice([0, 0.1, 0.5]))
            line = serial.Serial(path, 9600, timeout=0.2)
            buf = b""
            c.count("serial: line closed and opened")
        else:
            line.write(b"*IDN?\n" * 20)
            c.count("serial: bursts")
        if not marker():
            c.event("stall", "the serial line answered no marker within %d s" % ANSWER_S)
        c.count("serial: markers")

    while c.running():
        try:
            step()
        except OSError as e:
            if c.running():
                c.event("note", "serial line: %s" % e)
            c.pause(1)
            try:
                line.close()
                line = serial.Serial(path, 9600, timeout=0.2)
                buf = b""
            except OSError:
                pass
        finally:
            c.message_ends()
    line.close()


# ---- binary protocol ---------------------------------------------------------------------------

FRONT = 0x02830000


def words(*ws):
    return struct.pack(">%dI" % len(ws), *ws)


def korvo_client(c):
    ctx = c.ctx
    r = c.rnd

    def need(m, what):
        if m is None:
            raise Stall("no %s within %d s" % (what, ANSWER_S))
        return m

    def echo(link, data):
        inv = r.randrange(1 << 31)
        link.send([link.na, korvo.ECHO, korvo.PARENT, korvo.CLIENT, 0, 0, 0, 0, 6, inv, korvo.END], data)
        m = need(link.wait_for(lambda x: x.w[9] == inv and x.w[3] == korvo.ECHO, timeout=ANSWER_S), "echo")
        if m.data != data:
            c.event("different", "echo of %d bytes came back as %d bytes" % (len(data), len(m.data)))

    phase = ["connect"]

    def exchange(link):
        k = r.randrange(8)
        phase[0] = "exchange %d" % k
        c.did(phase[0])
        if k == 0:
            echo(link, os.urandom(r.choice([0, 4, 200, 4000, 65000])))
            c.count("korvo: echoes")
        elif k == 1:
            m = need(link.request(FRONT, 0x020F0001, 0, timeout=ANSWER_S), "identification")
            if m.w[7] != 0 or korvo.unpack_string(m.data[:80]) != "Veltrona":
                c.event("different", "identification %r" % (m,))
            c.count("korvo: identifications")
        elif k == 2:
            m = need(link.request(korvo.LAN, 0, 0, group=1, timeout=ANSWER_S), "LAN driver status")
            if len(m.data) != 96 or korvo.unpack_string(m.data[16:96]) != "CDR#VLT#20010628":
                c.event("different", "LAN driver status %r" % (m,))
            c.count("korvo: LAN driver status")
        elif k == 3:
            need(link.request(korvo.BITEMAN, 0x02020103, 0, data=words(r.randrange(2)), timeout=ANSWER_S), "fault log")
            c.count("korvo: fault logs")
        elif k == 4:
            need(link.request(FRONT, 0x0283000A, 0, timeout=ANSWER_S), "frequency")
            c.count("korvo: frequency gets")
            if r.random() < 0.3:
                need(link.request(FRONT, 0x0283000A, 2, data=words(r.randrange(20000000, 3600000000)),
                                  timeout=ANSWER_S), "frequency set")
                c.count("korvo: frequency sets")
        elif k == 5:
            svc = r.randrange(6)
            m = need(link.request(FRONT, 1, svc, timeout=ANSWER_S), "presence")
            if m.w[8] != svc + 7:
                c.event("different", "presence service %d answered service %d" % (svc, m.w[8]))
            c.count("korvo: presence")
        elif k == 6:
            # A get of some object of the front end: refused or answered, never silent.
            need(link.request(FRONT, 0x02830000 + r.randrange(0x100), 0, timeout=ANSWER_S), "front-end get")
            c.count("korvo: front-end gets")
        else:
            # Frames nobody takes: another node, an unknown component, a random service; the
            # session goes on.
            for _ in range(r.randrange(1, 20)):
                ws = [r.choice([link.na, r.randrange(1 << 32)]), r.choice([r.randrange(1 << 32), 0x7777]),
                      r.randrange(1 << 32), r.randrange(1 << 32), r.randrange(1 << 32), r.randrange(1 << 32),
                      r.randrange(1 << 32), r.randrange(1 << 32), r.randrange(1 << 32), r.randrange(1 << 32),
                      r.randrange(1 << 32)]
                if ws[1] in (korvo.COMMAN, korvo.IFACE, korvo.LAN, korvo.BITEMAN, korvo.DEBUGMAN, FRONT):
                    continue
                link.send(ws, os.urandom(r.choice([0, 8, 100, 3000])))
            c.count("korvo: random frames")
            echo(link, b"after random frames")

    while c.running():
        link = None
        deadline = time.monotonic() + ANSWER_S
        while link is None and c.running():
            try:
                link = korvo.Link(ctx.korvo)
            except OSError as e:
                # One client at a time: the port listens again once the session before has ended.
                if time.monotonic() > deadline:
                    c.event("stall", "binary protocol: no connection within %d s: %s" % (ANSWER_S, e))
                    deadline = time.monotonic() + ANSWER_S
                c.pause(0.05)
        if link is None:
            break
        try:
            link.s.settimeout(ANSWER_S)
            phase[0] = "handshake"
            c.did("connected")
            if r.random() < 0.05:
                # Text is a length far above the limit: closed at once.
                link.s.sendall(b"*IDN?\n")
                c.count("korvo: text sent")
                continue
            need(link.handshake(), "handshake")
            link.open_node(0x00030000 + r.randrange(0xFFFF), timeout=ANSWER_S)
            if not link.wait_open(ANSWER_S):
                raise Stall("the node did not open within %d s" % ANSWER_S)
            c.count("korvo: sessions")
            phase[0] = "open"
            for _ in range(r.randrange(1, 30)):
                exchange(link)
                if not c.running():
                    break
            end = r.randrange(5)
            phase[0] = "end %d" % end
            c.did(phase[0])
            if end == 1:
                link.s.sendall(korvo.frame([link.na, korvo.ECHO, korvo.PARENT, korvo.CLIENT, 0, 0, 0, 0, 6, 1,
                                            korvo.END], bytes(200))[:r.randrange(1, 240)])
                c.count("korvo: ended in a frame")
            elif end == 2:
                link.s.sendall(struct.pack(">I", r.choice([0, 43, 65505, 0xFFFFFFFF])))
                c.count("korvo: ended with a bad length")
            elif end == 3:
                link.send([link.na, korvo.ECHO, korvo.PARENT, korvo.CLIENT, 0, 0, 0, 0, 6, 2, korvo.END],
                          bytes(60000))
                c.count("korvo: ended before the answer")
        except Stall as e:
            c.event("stall", "binary protocol, %s: %s" % (phase[0], e))
        except (ConnectionError, OSError) as e:
            if phase[0] == "handshake" and isinstance(e, (ConnectionResetError, BrokenPipeError)):
                # A client that comes right after another that left is reset now and then.
                c.count("korvo: connections reset at the handshake")
            elif c.running():
                c.event("note", "binary protocol, %s: %s" % (phase[0], e))
        finally:
            if r.random() < 0.3:
                reset_close(link.s)
            else:
                link.close()


# ---- replay input --------------------------------------------------------------------------------

def recorder_client(c):
    ctx = c.ctx
    r = c.rnd
    seq = 0
    while c.running():
        try:
            sock = recorder.connect(ctx.offset, timeout=10)
        except OSError as e:
            c.count("recorder: connect %s" % type(e).__name__)
            c.pause(0.2)
            continue
        sent = 0
        try:
            if r.random() < 0.05:
                other = recorder.connect(ctx.offset, timeout=10)
                if recorder.closed_by_peer(other, ANSWER_S):
                    c.count("recorder: second clients turned away")
                elif recorder.closed_by_peer(sock, 0.1):
                    # ABOR or *RST ended the first one meanwhile: the second took its place.
                    c.count("recorder: second clients served after the first")
                else:
                    c.event("different", "a second recorder was served beside the first")
                other.close()
                sock.settimeout(10)
            pour = r.random() < 0.1
            c.did("connected, %s" % ("pouring" if pour else "frames with pauses"))
            for _ in range(r.randrange(200, 400) if pour else r.randrange(5, 60)):
                if not c.running():
                    break
                length = r.choice([6, 100, 628, 2000, 2520, 16250]) * 4
                data = recorder.frame(os.urandom(length - 12), seq)
                seq = (seq + r.choice([1, 1, 1, 5])) & 0xFFFFFFFF
                if r.random() < 0.03:
                    data = os.urandom(r.randrange(1, 3000)) + data
                    c.count("recorder: garbage")
                sock.sendall(data)
                sent += 1
                c.count("recorder: frames")
                c.count("recorder: bytes", len(data))
                if not pour and r.random() < 0.1:
                    # Long enough for the replay to run dry.
                    c.pause(0.2)
            c.did("%d frames sent" % sent)
            if r.random() < 0.25:
                c.did("a cut frame")
                sock.sendall(recorder.frame(os.urandom(2508), seq)[:r.randrange(1, 2520)])
                c.count("recorder: cut frames")
            c.pause(r.random() * 0.5)
            c.count("recorder: connections")
        except socket.timeout:
            # The replay takes the stream at its own pace: nothing for 10 s is a pause of it.
            c.count("recorder: held back 10 s")
        except OSError:
            # Without a replay running the input turns a client away at once (the first frame
            # may still fit the socket's buffer); ABOR or *RST end one that streams.
            c.count("recorder: turned away" if sent <= 1 else "recorder: closed by the receiver")
        finally:
            c.did("leaves after %d frames" % sent)
            if r.random() < 0.3:
                reset_close(sock)
            else:
                sock.close()
        if sent <= 1:
            c.pause(0.05)


# ---- measured data ------------------------------------------------------------------------------

DATA_TAGS = ["CW", "FSCan", "MSCan", "PSCan", "IFPan", "IF", "VIDeo", "VDPan", "AUDio", "AIF", "SELCall"]
DATA_FLAGS = ['"VOLT:AC"', '"FREQ:RX"', '"CHAN"', '"OPT"', '"SWAP"', '"FREQ:OFFS"', '"FM"', '"SQU"', '"BAND"']


def data(c):
    ctx = c.ctx
    r = c.rnd
    s = open_session(c)
    lock = threading.Lock()

    def decoded(kind, raw):
        with lock:
            try:
                d = dgdecode.decode(raw)
            except (dgdecode.DecodeError, struct.error) as e:
                c.event("malformed", "%s datagram of %d bytes: %s (%s)" % (kind, len(raw), e, raw[:24].hex()))
                return
            c.count("%s datagrams, tag %d" % (kind, d["tag"]))

    def tags():
        return ",".join(r.sample(DATA_TAGS, r.randrange(1, 5)))

    def flags():
        return ",".join(r.sample(DATA_FLAGS, r.randrange(1, 5)))

    def register(kind, port):
        for command in ('TRAC:%s:TAG "127.0.0.1",%d,%s' % (kind, port, tags()),
                        'TRAC:%s:FLAG "127.0.0.1",%d,%s' % (kind, port, flags())):
            s.send(command)
        count_errors(c, s.own_errors()[0])

    class Udp:
        def __init__(self):
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.sock.bind(("127.0.0.1", 0))
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            self.sock.settimeout(0.2)
            self.port = self.sock.getsockname()[1]
            self.closed = False
            threading.Thread(target=self.read, daemon=True).start()

        def read(self):
            while not self.closed:
                try:
                    raw = self.sock.recv(70000)
                except socket.timeout:
                    continue
                except OSError:
                    return
                if len(raw) >= 4 and struct.unpack_from(">I", raw)[0] == dgdecode.LINK_SYNC:
                    with lock:
                        c.count("UDP link frames")
                    continue
                decoded("UDP", raw)

        def close(self):
            self.closed = True
            self.sock.close()

    class Tcp:
        def __init__(self):
            self.sock = socket.create_connection(("127.0.0.1", ctx.trace), timeout=ANSWER_S)
            self.port = self.sock.getsockname()[1]
            self.reading = threading.Event()
            self.reading.set()
            self.closed = False
            threading.Thread(target=self.read, daemon=True).start()

        def read(self):
            buf = b""
            for chunk in paused_reads(self.sock, self.reading, lambda: self.closed):
                if not chunk:
                    with lock:
                        c.count("TCP destinations closed by the receiver")
                    return
                buf += chunk
                try:
                    items, buf = dgdecode.split_stream(buf)
                except dgdecode.DecodeError as e:
                    with lock:
                        c.event("malformed", "TCP stream: %s (%s)" % (e, buf[:24].hex()))
                    return
                for kind, raw in items:
                    if kind == "datagram":
                        decoded("TCP", raw)
                    else:
                        with lock:
                            c.count("TCP link frames")

        def close(self, reset):
            self.closed = True
            if reset:
                reset_close(self.sock)
            else:
                self.sock.close()

    def listed(port):
        deadline = time.monotonic() + ANSWER_S
        while time.monotonic() < deadline:
            if '"127.0.0.1",%d' % port in " ".join(s.exchange("TRAC:TCP:SOCK?", r)):
                return True
            c.pause(0.05)
        return False

    udp, tcp = Udp(), None
    register("UDP", udp.port)
    s.send("FUNC 'VOLT:AC','FREQ:OFFS','FM'")
    while c.running():
        try:
            k = r.random()
            if tcp is None:
                c.did("a TCP destination")
                tcp = Tcp()
                if not listed(tcp.port):
                    c.event("stall", "TRAC:TCP:SOCK? did not list a connection within %d s" % ANSWER_S)
                    tcp.close(False)
                    tcp = None
                    s.exchange("TRAC:TCP:DEL:INAC", r)
                    continue
                register("TCP", tcp.port)
                c.count("TCP destinations")
            elif k < 0.2:
                c.did("tags and flags added")
                register(r.choice(["UDP", "TCP"]), r.choice([udp.port, tcp.port]))
                c.count("destinations changed")
            elif k < 0.3:
                c.did("tags and flags taken off")
                kind, port = r.choice([("UDP", udp.port), ("TCP", tcp.port)])
                s.send('TRAC:%s:TAG:OFF "127.0.0.1",%d,%s' % (kind, port, tags()))
                s.send('TRAC:%s:FLAG:OFF "127.0.0.1",%d,%s' % (kind, port, flags()))
                count_errors(c, s.own_errors()[0])
            elif k < 0.4:
                # A new UDP reader; the old one gone before its destination is deleted.
                c.did("UDP destination replaced")
                old = udp
                udp = Udp()
                register("UDP", udp.port)
                old.close()
                c.pause(r.choice([0, 0.5, 2]))
                s.send('TRAC:UDP:DEL "127.0.0.1",%d' % old.port)
                count_errors(c, s.own_errors()[0])
                c.count("UDP destinations replaced")
            elif k < 0.5:
                c.did("TCP destination read late")
                tcp.reading.clear()
                c.pause(r.choice([1, 3, 10]))
                tcp.reading.set()
                c.count("TCP destinations read late")
            elif k < 0.6:
                c.did("TCP destination dropped")
                tcp.close(r.random() < 0.5)
                tcp = None
                c.pause(r.choice([0, 0.3]))
                s.exchange(r.choice(["TRAC:TCP:DEL:INAC", "TRAC:TCP:DEL:INAC;:TRAC:TCP?"]), r)
                c.count("TCP destinations dropped")
            elif k < 0.7:
                c.did("INIT")
                s.exchange("INIT", r)
                c.count("measurements started")
            else:
                c.did("destinations listed")
                s.exchange("TRAC:UDP?;:TRAC:TCP?;:TRAC:TCP:SOCK?", r)
                c.count("destinations listed")
            count_errors(c, s.own_errors()[0])
            c.pause(r.choice([0.05, 0.2, 1.0]))
        except (Stall, Closed) as e:
            s = again(c, s, "measured data", e)
        except OSError as e:
            c.count("measured data: %s" % type(e).__name__)
            if tcp:
                tcp.close(False)
                tcp = None
    udp.close()
    if tcp:
        tcp.close(False)
    s.send("TRAC:UDP:DEL ALL")
    s.send("TRAC:TCP:DEL ALL")


CLIENTS = [("watcher", watcher), ("pages", pages), ("files", files), ("web-bad", web_bad), ("scpi", scpi),
           ("streams", streams), ("scpi-bad", scpi_bad), ("serial", serial_line), ("korvo", korvo_client),
           ("recorder", recorder_client), ("data", data)]


# ---- the driver --------------------------------------------------------------------------------------

# Memory once the clients are gone, their leftovers cleared (TIDY) and the receiver settled, against
# its start. Any build keeps what it made at first use (the buffers of the users of the IF data,
# the TV picture, the allocator's pools of the threads that ran): up to KEPT_MB (30 MB to 45 MB,
# nearly all of it in the first minute and a half). A build with AddressSanitizer also keeps the
# freed blocks in its quarantine, whose size the soak sets, before it uses them again: the
# quarantine counts a block's own size, and the block takes up to twice that with its header, red
# zones and size class, and an eighth more in shadow (a sanitizer build grew by 380 MB in 5
# minutes, most of it in the first minute, and stayed there). More than that is a leak (one that
# leaves nothing pointing at the memory LeakSanitizer reports at the end besides).
KEPT_MB = 64
QUARANTINE_MB = 256
QUARANTINE_COST = 2.25
# The first use is over WARM_UP_S after the clients have started: a leak hides in what the start
# explains, so memory is judged again from then, against LATE_MB and LATE_MB_PER_MINUTE of the
# time since (an optimised build grew by 6 MB in the 13 minutes after it: buffers first used
# late, the allocator's pools; a leak of 1.3 MB a minute, which the bound from the start lets
# pass in 15 minutes, grows by 17 MB). A run that ends before the warm-up has no such sample:
# its memory after the warm-up is not judged.
WARM_UP_S = 120.0
LATE_MB = 8.0
LATE_MB_PER_MINUTE = 0.5
WARM = "the warm-up"
# What the clients leave behind that the receiver keeps as it should, cleared before the end is
# sampled: destinations (the scpi client's 10.1.2.3 among them, each with its socket), a run
# (replay, scan), the files on the RAM volume.
TIDY = ["*RST", "TRAC:UDP:DEL ALL;:TRAC:TCP:DEL ALL", "MMEM:INIT"]
LAST_RUN = "the replay run that takes what the last recorder left"


def descriptors(pid):
    """{descriptor: what it is open on} of pid."""
    out = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            out[int(fd)] = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            pass
    return out


def sockets(pid):
    """{socket inode: "tcp 127.0.0.1:5555 127.0.0.1:40000 state 01"} of the host's tables as pid
    sees them, and {"tcp 127.0.0.1:40000": inode} of the local ends."""
    out, ends = {}, {}
    for kind in ("tcp", "tcp6", "udp", "udp6", "raw", "unix"):
        try:
            with open("/proc/%d/net/%s" % (pid, kind)) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cells = row.split()
            if kind == "unix":
                if len(cells) >= 7:
                    out[cells[6]] = "unix %s" % (cells[7] if len(cells) > 7 else "(no path)")
                continue
            if len(cells) >= 10:
                out[cells[9]] = "%s %s %s state %s" % (kind, address(cells[1]), address(cells[2]), cells[3])
                ends["%s %s" % (kind, address(cells[1]))] = cells[9]
    return out, ends


def holders(inode):
    """The processes that hold the socket inode open: ["1234 python3"]."""
    found, link = [], "socket:[%s]" % inode
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if any(os.readlink("/proc/%s/fd/%s" % (pid, fd)) == link for fd in os.listdir("/proc/%s/fd" % pid)):
                with open("/proc/%s/comm" % pid) as f:
                    found.append("%s %s" % (pid, f.read().strip()))
        except OSError:
            pass
    return found


def address(hex_address):
    """127.0.0.1:5555 of the host's 0100007F:15B3 (IPv4; IPv6 as it stands)."""
    host, _, port = hex_address.partition(":")
    if len(host) == 8:
        host = ".".join(str(int(host[i:i + 2], 16)) for i in (6, 4, 2, 0))
    return "%s:%d" % (host, int(port, 16))


def described(pid, fds, opened):
    """The descriptors with each socket's row of the host's tables; for those not in `opened`
    (the descriptors at the start) the processes that hold a connection's other end."""
    table, ends = sockets(pid)
    out = {}
    for fd, what in fds.items():
        row = table.get(what[8:-1]) if what.startswith("socket:[") else None
        if row is None:
            out[fd] = what + (" (in no table)" if what.startswith("socket:[") else "")
            continue
        out[fd] = "%s (%s)" % (what, row)
        kind, _, peer = row.split()[:3]
        if opened.get(fd) != what and not peer.endswith(":0") and "%s %s" % (kind, peer) in ends:
            out[fd] += ", the other end held by %s" % (holders(ends["%s %s" % (kind, peer)]) or "no process")
    return out


def sample(pid):
    """(RSS kB, threads, descriptors) of pid and {descriptor: what it is open on}; None once it
    has ended."""
    try:
        rss, threads = status(pid)
        fds = descriptors(pid)
    except OSError:
        return None
    return None if rss is None or threads is None else ((rss, threads, len(fds)), fds)


def grew(start, end):
    """Which of memory, threads and descriptors are above where they started."""
    return [what for what, x, y in zip(("memory", "threads", "descriptors"), start, end) if y > x]


def sanitizer_build(binary, pid=None):
    """Whether kz720 is built with AddressSanitizer, and what told: its run-time mapped into the
    process (pid), or its symbols in the binary (linked in whole)."""
    try:
        with open("/proc/%d/maps" % pid) as f:
            if "/libasan" in f.read():
                return True, "libasan is mapped into kz720"
    except (OSError, TypeError):
        pass
    with open(binary, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        if m.find(b"__asan_init") >= 0:
            return True, "the binary holds AddressSanitizer's symbols"
    return False, "no AddressSanitizer in the binary or the process"


def memory_bound_mb(sanitizer):
    """How far kz720's memory may grow over the run (see KEPT_MB)."""
    return KEPT_MB + (int(QUARANTINE_MB * QUARANTINE_COST) if sanitizer else 0)


def late_bound_mb(sanitizer, minutes):
    """How far kz720's memory may grow in the minutes from the end of the warm-up (see WARM_UP_S)."""
    return LATE_MB + LATE_MB_PER_MINUTE * minutes + (int(QUARANTINE_MB * QUARANTINE_COST) if sanitizer else 0)


def judge_growth(start, end, sanitizer, replay_refused=None, warm=None, minutes=0.0):
    """kz720's memory, threads and descriptors, (RSS kB, threads, descriptors) at the start and
    once the clients had gone; sanitizer: whether it is a sanitizer build (None: not known,
    judged as one without); replay_refused: why the replay run that takes what the last recorder
    left never ran, if it did not (then more descriptors are not judged: that recorder may hold
    one); warm: the same at the end of the warm-up, `minutes` before the end (None: the run
    ended before it). ([what fails the run], [notes])."""
    (rss0, threads0, fds0), (rss1, threads1, fds1) = start, end
    fails, notes = [], []
    for what, x, y in (("threads", threads0, threads1), ("descriptors", fds0, fds1)):
        if y > x and what == "descriptors" and replay_refused:
            notes.append("descriptors: %s %d at the start, %d once the clients had gone and it had settled: %s was"
                         " refused: %s" % (NOT_JUDGED, x, y, LAST_RUN, replay_refused))
        elif y > x:
            fails.append("%s: %d at the start, %d once the clients had gone and it had settled" % (what, x, y))
    most, grown = memory_bound_mb(sanitizer), (rss1 - rss0) / 1024.0
    why = ("the sanitizer's quarantine of freed blocks (%d MB of their own size) explains, with their red zones"
           " and shadow and the %d MB any build keeps" % (QUARANTINE_MB, KEPT_MB) if sanitizer else
           "a build without the sanitizers keeps (buffers made at first use, the allocator's pools)")
    if grown > most:
        fails.append("memory: grew by %.0f MB, more than the %d MB that %s" % (grown, most, why))
    elif grown > 0:
        notes.append("memory grew by %.0f MB, within the %d MB that %s" % (grown, most, why))
    if warm is not None:
        most, grown = late_bound_mb(sanitizer, minutes), (rss1 - warm[0]) / 1024.0
        why = ("the sanitizer's quarantine of freed blocks explains, with %g MB and %g MB a minute besides"
               % (LATE_MB, LATE_MB_PER_MINUTE) if sanitizer else
               "a build may still make after its first use of everything (%g MB and %g MB a minute: buffers first"
               " used late, the allocator's pools)" % (LATE_MB, LATE_MB_PER_MINUTE))
        if grown > most:
            fails.append("memory after %s: grew by %.1f MB in the %.1f minutes from its end, more than the %.1f MB"
                         " that %s" % (WARM, grown, minutes, most, why))
        else:
            notes.append("memory after %s: grew by %.1f MB in the %.1f minutes from its end, within the %.1f MB that"
                         " %s" % (WARM, grown, minutes, most, why))
    return fails, notes


def judged_share(watched):
    """(watched answers, those not judged) in the watcher's counts."""
    return (sum(watched.get(what, 0) for what in WATCHED),
            sum(n for what, n in watched.items() if what.startswith(NOT_JUDGED)))


def core_list(text):
    """Host cores written as taskset -c takes them (2,3 or 0-3,6), as a set."""
    cores = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        low, high = int(low), int(high or low)
        if low < 0 or high < low:
            raise ValueError(part)
        cores.update(range(low, high + 1))
    return cores


def allowed_cores(pid, thread=None):
    """The host cores the process (or its thread named `thread`) may run on, as the host lists
    them (2-3); None when it has no such thread."""
    tasks = ["."]
    if thread is not None:
        tasks = []
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                if f.read().strip() == thread:
                    tasks.append("task/" + tid)
    for task in tasks:
        with open("/proc/%d/%s/status" % (pid, task)) as f:
            for line in f:
                if line.startswith("Cpus_allowed_list:"):
                    return line.split()[1]
    return None


# kz720's options that the soak sets itself or needs as they are: its ports and address, and its
# start-up log, which names the serial line.
OWN_OPTIONS = ("--listen", "--port-offset", "--quiet", "--help", "--version")


class Interrupted(Exception):
    """SIGTERM or SIGHUP: the run ends early, as with Ctrl-C."""


class Run:
    """The driver's side: the client processes, what they report, kz720's samples."""

    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.rx = None
        self.ctx = None
        self.procs = []
        self.events = []      # (time, client, kind, text, since)
        self.counts = {}      # client -> counts
        self.samples = {}     # start, warm, peak, end -> (rss kB, threads, descriptors)
        self.sampled = {}     # warm, end -> when (time.monotonic())
        self.warm_due = None  # when the warm-up is over (time.monotonic())
        self.fds = {}         # start, end -> {descriptor: what it is open on}
        self.opened = {}      # (descriptor, what it is open on) -> when the soak first saw it
        self.sanitizer = None  # whether kz720 is a sanitizer build, once it runs
        self.tidied = []      # what clearing the clients' leftovers met
        self.replay_refused = None  # why the replay run that takes what the last recorder left never ran
        self.problems = []    # what fails the run besides the clients' events
        self.t0 = time.time()
        self.ended_at = None  # when kz720 was found ended by itself
        self.cut_at = None    # when an interruption came

    def take(self, wait):
        """The events and counts that have come, waiting up to `wait` for the first."""
        try:
            item = self.ctx.events.get(timeout=wait)
        except queue.Empty:
            return
        while True:
            if item[0] == "counts":
                self.counts[item[2]] = item[3]
            else:
                _, when, name, kind, text, since = item
                self.events.append((when, name, kind, text, since))
                print("%7.1f s  %-9s %-9s %s" % (when - self.t0, name, kind, text), flush=True)
            try:
                item = self.ctx.events.get_nowait()
            except queue.Empty:
                return

    def start(self):
        cores = self.args.cores
        rx = self.rx = Receiver(self.args.kz720, *self.args.kz720_options, offset=self.args.port_offset,
                                preexec_fn=(lambda: os.sched_setaffinity(0, cores)) if cores else None)
        m = rx.wait_log(r"serial line(?: \(SCPI over RS-232\))? at (/\S+?)[;,]?\s")
        rx.wait_log(r"running .*web pages at")
        for port in (rx.scpi, rx.http, rx.trace, korvo.PORT + rx.offset, recorder.PORT + rx.offset):
            rx.wait_ready(port)
        self.sanitizer, why = sanitizer_build(self.args.kz720, rx.proc.pid)
        print("kz720 on port offset %d is %s (%s): its memory may grow by %d MB" % (
            rx.offset, "a sanitizer build" if self.sanitizer else "a build without the sanitizers", why,
            memory_bound_mb(self.sanitizer)), flush=True)
        print("kz720 runs on the host cores %s%s, its simulated processor on %s, with the options %s" % (
            allowed_cores(rx.proc.pid), "" if cores else " (the host's choice)",
            allowed_cores(rx.proc.pid, "processor"), " ".join(rx.proc.args[1:])), flush=True)
        mp = multiprocessing.get_context("fork")
        self.ctx = Ctx(mp, rx, m.group(1), self.args, self.work)
        self.samples["start"], self.fds["start"] = sample(rx.proc.pid)
        self.samples["peak"] = self.samples["start"]
        # The watcher first: its session must not find the nine places taken.
        for index, (name, body) in enumerate(CLIENTS):
            if index and not self.args.runs(name):
                continue
            p = mp.Process(target=client_main, args=(name, body, self.ctx, index), name=name, daemon=True)
            p.start()
            self.procs.append(p)
            if index == 0 and not self.ctx.watching.wait(ANSWER_S * 2):
                raise RuntimeError("the watcher found no session or page within %d s" % (ANSWER_S * 2))
            # One after another, as clients come: the first moments of all of them at once
            # (a file of a megabyte uploaded and fetched, pages fetched for reference, memories
            # filled) would keep the sanitizer build busy for seconds before any of them loops.
            time.sleep(STAGGER_S)
        self.warm_due = time.monotonic() + WARM_UP_S

    def soak(self):
        deadline = time.monotonic() + self.args.minutes * 60
        next_line = time.monotonic() + 60
        while time.monotonic() < deadline:
            self.take(1.0)
            now = sample(self.rx.proc.pid)
            if now is None or self.rx.proc.poll() is not None:
                self.ended_at = time.time()
                return
            now, fds = now
            for fd in fds.items():
                self.opened.setdefault(fd, time.time())
            self.sampled_now(now, time.monotonic())
            if time.monotonic() > next_line:
                next_line += 60
                print("%7.1f s  kz720: rss %d kB, %d threads, %d descriptors" % ((time.time() - self.t0,) + now),
                      flush=True)

    def sampled_now(self, now, at):
        """A sample of kz720 (RSS kB, threads, descriptors) taken at `at` (time.monotonic()) while
        the clients run: the peak, and the first sample once the warm-up is over."""
        self.samples["peak"] = tuple(max(x, y) for x, y in zip(self.samples["peak"], now))
        if "warm" not in self.samples and at >= self.warm_due:
            self.samples["warm"], self.sampled["warm"] = now, at
            print("%7.1f s  kz720 after %s: rss %d kB, %d threads, %d descriptors; its memory may grow by %.0f MB and"
                  " %g MB a minute from here" % ((time.time() - self.t0, WARM) + tuple(now) + (
                      late_bound_mb(self.sanitizer, 0), LATE_MB_PER_MINUTE)), flush=True)

    def stop(self):
        """Stops the clients, waits for kz720's threads and descriptors to settle, stops kz720."""
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        try:
            if self.ctx is not None:
                self.ctx.stop.set()
                # The clients' last reports are read while they come: a client whose report
                # does not fit the pipe ends only once it is read.
                end = time.monotonic() + ANSWER_S * 2
                while len(self.counts) < len(self.procs) and time.monotonic() < end:
                    self.take(0.5)
                for p in self.procs:
                    p.join(max(0.1, end - time.monotonic()))
                    if p.is_alive():
                        self.problems.append("client %s did not stop within %d s" % (p.name, ANSWER_S * 2))
                        p.kill()
                self.tidy()
                # The connections of the clients end in the receiver's own time.
                end = time.monotonic() + 30
                now = sample(self.rx.proc.pid)
                while now is not None and set(grew(self.samples["start"], now[0])) - {"memory"} and \
                        time.monotonic() < end:
                    time.sleep(0.5)
                    now = sample(self.rx.proc.pid)
                if now is not None:
                    self.samples["end"], fds = now
                    self.sampled["end"] = time.monotonic()
                    self.fds["end"] = described(self.rx.proc.pid, fds, self.fds["start"])
        finally:
            for p in self.procs:
                if p.is_alive():
                    p.kill()
            if self.rx is not None:
                if self.rx.proc.poll() is not None and self.ended_at is None and self.cut_at is None:
                    self.ended_at = time.time()
                self.rx.stop()

    def tidy(self):
        """Clears what the clients left that the receiver keeps as it should (TIDY)."""
        if self.rx.proc.poll() is not None:
            return
        try:
            s = Session(self.rx.scpi)
            try:
                for message in TIDY:
                    s.send(message)
                    errors = s.own_errors()[0]
                    self.tidied.append("%s: %s" % (message, ", ".join(errors) if errors else "done"))
                # The last recorder may have left while no replay ran: it is held, with its bytes
                # (and, after a pour, its end behind them in its own host), until a replay takes
                # them.
                refused = recorder.take_what_is_left(s, EVENTS)
                if refused:
                    self.replay_refused = ", ".join(refused)
                self.tidied.append("%s: %s" % (LAST_RUN, self.replay_refused or "done"))
            finally:
                s.close()
        except (OSError, Stall, Closed, ValueError) as e:
            self.replay_refused = self.replay_refused or "no session: %s" % e
            self.tidied.append("no session: %s" % e)

    def steps(self, what, since, until, most=6):
        """Prints what the clients did from `since` to `until`: the step each was in at `since`
        and its last `most` steps up to `until`."""
        print("\n==== what the clients did %s (%.2f s to %.2f s into the run: the step each was in, and its"
              " last %d)" % (what, since - self.t0, until - self.t0, most))
        steps = []
        for name in self.counts:
            before, during = [], collections.deque(maxlen=most)
            with open(os.path.join(self.work, "steps-%s.txt" % name), encoding="utf-8", errors="replace") as f:
                for line in f:
                    when, _, text = line.rstrip("\n").partition(" ")
                    when = float(when)
                    if when < since:
                        before = [(when, name, text)]
                    elif when <= until:
                        during.append((when, name, text))
            steps += before + list(during)
        for when, name, text in sorted(steps):
            print("    %7.2f s %-9s %s" % (when - self.t0, name, text))

    def report(self):
        """Prints what happened; the exit status."""
        rx = self.rx
        log = os.path.join(self.work, "kz720.log")
        with open(log, "w") as f:
            f.write(rx.log if rx else "")
        print("\n==== what each client did (%.1f minutes)" % ((time.time() - self.t0) / 60))
        for name, _ in CLIENTS[1:]:
            if not self.args.runs(name):
                continue
            got = self.counts.get(name)
            print("%s:%s" % (name, "" if got is not None else " no report"))
            for what in sorted(got or {}):
                if not what.startswith(KNOWN):
                    print("    %-56s %s" % (what, got[what]))
        print("\n==== kz720: resident memory, threads, descriptors (warm: at the end of %s, %.0f s after the"
              " clients had started; the end once the clients had gone, their leftovers were cleared and it had"
              " settled)" % (WARM, WARM_UP_S))
        for when in ("start", "warm", "peak", "end"):
            if when in self.samples:
                print("    %-6s %8d kB %5d threads %5d descriptors" % ((when,) + tuple(self.samples[when])))
        for done in self.tidied:
            print("    cleared: %s" % done)
        growth = [], []
        fds_unjudged = False
        warm_unjudged = None
        if "end" in self.samples:
            warm = self.samples.get("warm")
            minutes = (self.sampled["end"] - self.sampled["warm"]) / 60.0 if warm else 0.0
            growth = judge_growth(self.samples["start"], self.samples["end"], self.sanitizer, self.replay_refused,
                                  warm, minutes)
            if warm is None:
                warm_unjudged = "the memory after %s not judged: the run ended before it was over, %.0f s after the" \
                                " clients had started" % (WARM, WARM_UP_S)
                growth[1].append(warm_unjudged)
            fds_unjudged = bool(self.replay_refused) and self.samples["end"][2] > self.samples["start"][2]
            opened = {fd: what for fd, what in self.fds.get("end", {}).items()
                      if self.fds.get("start", {}).get(fd) != what.split(" (")[0]}
            for fd, what in opened.items():
                seen = self.opened.get((fd, what.split(" (")[0]))
                if seen:
                    opened[fd] += ", seen from %.0f s into the run" % (seen - self.t0)
            grown = self.samples["end"][2] > self.samples["start"][2]
            for line in growth[0] + growth[1] + (["descriptors not open at the start: %s" % opened] if grown else []):
                print("    " + line)
        watched = self.counts.get("watcher", {})
        asked, not_judged = judged_share(watched)
        print("\n==== watched answers (bound %.2f s): %d, %d of them not judged (over their limit only with the"
              " time the host kept a processor from kz720 or the watcher)" % (self.args.bound, asked, not_judged))
        for what in sorted(watched):
            if not what.startswith(KNOWN):
                print("    %-56s %s" % (what, watched[what]))
        known = {"%s: %s" % (name, what[len(KNOWN):].strip()): n for name, got in sorted(self.counts.items())
                 for what, n in got.items() if what.startswith(KNOWN)}
        print("\n==== known: held by self test (pages that waited behind a decoder page while one of the clients'"
              " own self tests ran, up to the bound and that time)")
        for what in sorted(known):
            print("    %-56s %s" % (what, known[what]))
        for when, name, _, text, _ in [e for e in self.events if e[2] == "known"]:
            print("    %7.1f s %-9s %s" % (when - self.t0, name, text))
        # Events after an interruption belong to the stop, those of the last moments of a
        # receiver that ended to its end.
        end = min(self.cut_at or float("inf"), self.ended_at - 2 if self.ended_at else float("inf"))
        events = [e for e in self.events if e[0] < end]
        different = [e for e in events if e[2] == "different"]
        print("\n==== files and pages that came back different: %d" % len(different))
        for when, name, _, text, _ in different:
            print("    %7.1f s %-9s %s" % (when - self.t0, name, text))
        fails = list(self.problems) + growth[0]
        for kind in sorted(FAILING):
            n = sum(1 for e in events if e[2] == kind)
            if n:
                fails.append("%s: %d events (%d counted), shown above" % (
                    kind, n, sum(got.get("! " + kind, 0) for got in self.counts.values())))
        found = sanitizer_report(rx.log) if rx else ""
        rc = rx.proc.returncode if rx else None
        if found:
            fails.append("a sanitizer report")
        if self.ended_at is not None:
            fails.append("kz720 ended by itself %.1f s into the run, status %s" % (self.ended_at - self.t0, rc))
        elif rc not in (0, None):
            fails.append("kz720 ended with status %s when stopped" % rc)
        if self.ended_at is not None:
            self.steps("before kz720 was found ended", self.ended_at - LAST_MOMENTS_S, self.ended_at, 10)
        for when, _, kind, text, since in [e for e in events if e[2] in ("watch", "lock")][:3]:
            self.steps("while %s" % ("the lock was held" if kind == "lock" else
                                     text.split(" (")[0].split(" answered")[0]), since, when)
        if found:
            print("\n==== sanitizer report\n" + found)
        elif rc not in (0, None) or self.ended_at is not None:
            print("\n==== the end of kz720's log\n" + "\n".join(rx.log.splitlines()[-40:]))
        print("\nkz720's log: %s; what each client did, step by step: %s" % (
            log, os.path.join(self.work, "steps-CLIENT.txt")))
        if fails:
            print("FAIL:\n    " + "\n    ".join(fails))
            return 1
        if self.cut_at is not None:
            print("INTERRUPTED %.1f s into the run" % (self.cut_at - self.t0))
            return 130
        skipped = []
        if fds_unjudged:
            skipped.append("the descriptors not judged: %s was refused (%s), and the recorder that left may hold one"
                           % (LAST_RUN, self.replay_refused))
        if warm_unjudged:
            skipped.append(warm_unjudged)
        if not asked or not_judged > UNJUDGED_SHARE * asked:
            skipped.append("the watched answers not judged: %d of %d, more than %g%% (the host kept a processor from"
                           " kz720 or the watcher for so long that a hold of the receiver could hide in that wait)"
                           % (not_judged, asked, 100 * UNJUDGED_SHARE))
        if skipped:
            print("SKIP: " + "\nSKIP: ".join(skipped))
            return 77
        print("OK")
        return 0


def main():
    ap = argparse.ArgumentParser(usage="%(prog)s PATH/TO/kz720 [options] [-- KZ720 OPTIONS]",
                                 description=__doc__.split("\n\n")[0])
    ap.add_argument("kz720")
    ap.add_argument("--minutes", type=float, default=15.0, help="how long the clients run (default 15)")
    ap.add_argument("--no-tv", action="store_true", help="leave TV demodulation out")
    ap.add_argument("--seed", type=int, default=int(time.time()) % 100000, help="of the clients' random choices")
    ap.add_argument("--port-offset", type=int, default=None,
                    help="added to every port of kz720 (default: a free offset, %s)" % "see tests/e2e/common/ports.py")
    ap.add_argument("--bound", type=float, default=WATCH_BOUND_S,
                    help="seconds a watched answer may take (default %.1f)" % WATCH_BOUND_S)
    names = [name for name, _ in CLIENTS]
    ap.add_argument("--only", type=lambda v: v.split(","), default=names,
                    help="these clients alone beside the watcher, names with commas (to narrow a finding down): %s"
                    % ",".join(names[1:]))
    ap.add_argument("--skip", type=lambda v: v.split(","), default=[], help="all clients but these")
    ap.add_argument("--cores", type=core_list, default=None, metavar="LIST",
                    help="the host cores kz720 runs on, all its threads, as taskset -c takes them: 2,3 or 0-3 (default:"
                    " where the host places it; the clients run on every core)")
    ap.epilog = ("Everything after -- goes to kz720 as its own options, for example -- --cpu 3 --cpu-use 1 (its"
                 " simulated processor on core 3, its use of it logged every second); %s are the soak's own."
                 % ", ".join(OWN_OPTIONS))
    argv = sys.argv[1:]
    cut = argv.index("--") if "--" in argv else len(argv)
    a = ap.parse_args(argv[:cut])
    a.kz720_options = argv[cut + 1:]
    theirs = [o for o in a.kz720_options if o.split("=")[0] in OWN_OPTIONS]
    if theirs:
        ap.error("%s: the soak sets kz720's ports, address and log itself (use --port-offset before --)"
                 % " ".join(theirs))
    if a.cores is not None and not a.cores <= os.sched_getaffinity(0):
        ap.error("--cores: the cores %s are not among those this process may use, %s" % (
            ",".join(map(str, sorted(a.cores - os.sched_getaffinity(0)))),
            ",".join(map(str, sorted(os.sched_getaffinity(0))))))
    unknown = set(a.only + a.skip) - set(names)
    if unknown:
        ap.error("no client %s" % ", ".join(sorted(unknown)))
    if a.port_offset is not None:
        taken = [port + a.port_offset for port in PORTS if not port_free(port + a.port_offset)]
        if taken:
            ap.error("port offset %d: the port %s is taken" % (a.port_offset, ", ".join(map(str, taken))))
    a.runs = lambda name: name == "watcher" or (name in a.only and name not in a.skip)

    def interrupted(*_):
        raise Interrupted()

    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)
    # The sanitizers as the tests run them; a report ends the receiver. The quarantine of freed
    # blocks stays, at a size the memory's bound knows: it is what finds a use after a free.
    os.environ["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=1:strict_string_checks=1:quarantine_size_mb=%d" \
        % QUARANTINE_MB
    os.environ["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
    work = tempfile.mkdtemp(prefix="kz720-soak-all-")
    print("soak of every port: %s for %.1f minutes, seed %d%s, watched answers within %.2f s, the lock held within"
          " %.0f s" % (a.kz720, a.minutes, a.seed, ", without TV" if a.no_tv else "", a.bound, LOCK_BOUND_S),
          flush=True)
    run = Run(a, work)
    try:
        run.start()
        run.soak()
    except (KeyboardInterrupt, Interrupted):
        run.cut_at = time.time()
        print("\ninterrupted: stopping the clients and kz720", flush=True)
    except Exception:
        run.problems.append("the soak itself broke:\n" + traceback.format_exc())
    finally:
        run.stop()
    return run.report()


if __name__ == "__main__":
    sys.exit(main())
