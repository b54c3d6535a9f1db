#!/usr/bin/env python3
"""End to end on the built kz720: a client on the serial line that takes no answer, beside a TCP
client that changes settings as fast as it can, each change told to every session. The serial
client pours 3,000 *IDN? and then either never reads or reads 15 bytes a second; the writer sends
ten memory channels in one message, or switches the receiver mode back and forth, each message
ended by *OPC?. Each writer runs beside each serial client and in a control in turn: every answer
of the writer and of a watcher (a new SCPI session's *IDN? and the web page, every half second)
comes within ANSWER_MOST, and beside the serial client the writer gets at least RATIO of the
messages through that it gets in the control, both counted per second that kz720 and the writer
had a processor when they wanted one (rounds where a loaded host kept them from one most of the
time are not judged). The control is the writer beside a serial client
that pours as much and reads all that comes (so that the serial session parses as much in both),
or with --control alone the writer alone. A serial client that never reads holds its session's
output back only until the line has stalled: its 30,000 queries are taken within POUR_MOST (a line
that drops what comes one stall time after the other takes minutes). Reading again, the serial
client gets answers again. While a serial session whose panorama scan feeds it measured data is
read 15 bytes a second, new SCPI sessions answer within ANSWER_MOST (a session made while a slow
one held every trace signal of the shared pools waited for one).

    serial_held_changes.py PATH/TO/kz720 [--seconds S] [--control reading|alone]
                           [--soak-minutes M] [--rss-slack-mb N]

--seconds is each writer's time beside each serial client (as much again in the control);
--soak-minutes M then runs both writers beside both serial clients, in turn, for M minutes more
and checks that kz720's memory and threads stay flat (`bash scripts/soak-scpi` runs 45 s against
the writer alone, then a 10-minute soak). Exit 0 on success, 1 on failure, 77 (skipped) when
pyserial is missing or, with nothing failed, a writer's pace beside a serial client could be judged
in none of its rounds (the SKIP line names them).
"""
import argparse
import os
import select
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from kzproc import Scpi, fail, run_on  # noqa: E402
from soak import settled, status, waits, without_quarantine  # noqa: E402
from watcher import Watcher, scpi_idn  # noqa: E402

# The fault held every session 1.0 to 1.6 s about every 2 s; a loaded host under sanitizers
# answers these within a few hundred milliseconds.
ANSWER_MOST = 1.0
# The fault let the writer through at about 40 % of the control. A quiet Release run gets 87 % and
# more (scripts/soak-scpi asks 80 %); beside busy loops the control's and the held rounds' shares
# of the processor drift apart, and even counted in the time they had one the test run asks 60 %.
RATIO = 0.6
# Beyond this share of a round's time waiting for a processor the host, not the receiver, sets
# the writer's pace; quiet hosts show 2-5 %, eight busy loops beside the test run 15-65 %.
HOST_MOST = 0.75
POUR_MOST = 40.0
QUERIES = 3000
# More than the line and the pseudo-terminal buffer: taken only as the session parses them.
TAKEN_QUERIES = 30000
SLOW_READ = 15   # bytes a second
# How long the watcher waits for an answer that does not come.
PATIENCE = 60.0
ROUNDS = 3

MEMORIES = ";".join("MEM:CONT MEM%d,%d,0,FM,120000,(@1),0,0,OFF,OFF,ON" % (n, 97300000 + 100000 * n)
                    for n in range(1, 11)) + ";*OPC?"
MODES = ("FREQ:MODE CW;*OPC?", "FREQ:MODE SWE;*OPC?")
WRITERS = {"ten memory channels a message": lambda i: MEMORIES, "the receiver mode back and forth": lambda i: MODES[i % 2]}


class Line:
    """The serial client: writes its queries as the line takes them and reads nothing, or
    SLOW_READ bytes a second, until told otherwise."""

    def __init__(self, port):
        self.fd = port.fileno()
        self.stop = threading.Event()
        self.sent = 0
        self.threads = []

    def pour(self, reads, queries=QUERIES):
        """Writes the queries; reads nothing (reads None), SLOW_READ bytes a second (reads
        SLOW_READ) or all that comes (reads 0)."""
        self.stop.clear()
        self.sent = 0
        self.poured = threading.Event()
        self.threads = [threading.Thread(target=self._write, args=(b"*IDN?\n" * queries,), daemon=True)]
        if reads is not None:
            self.threads.append(threading.Thread(target=self._read, args=(reads,), daemon=True))
        for t in self.threads:
            t.start()

    def _write(self, data):
        while not self.stop.is_set() and self.sent < len(data):
            self._write_some(data)
        # A line begun is ended.
        while self.sent % 6:
            self._write_some(data)
        if self.sent == len(data):
            self.poured_at = time.monotonic()
            self.poured.set()

    def _write_some(self, data):
        select.select([], [self.fd], [], 0.2)
        try:
            self.sent += os.write(self.fd, data[self.sent:self.sent + 4092])
        except BlockingIOError:
            pass

    def _read(self, per_second):
        while not self.stop.wait(1.0 if per_second else 0.0):
            if per_second or select.select([self.fd], [], [], 0.2)[0]:
                try:
                    os.read(self.fd, per_second or 65536)
                except BlockingIOError:
                    pass

    def end(self):
        """Stops writing and reads until the line is quiet."""
        self.stop.set()
        for t in self.threads:
            t.join()
        quiet_since = time.monotonic()
        end = quiet_since + 120
        while time.monotonic() - quiet_since < 1.0:
            if time.monotonic() > end:
                fail("the serial line never went quiet")
            if select.select([self.fd], [], [], 0.2)[0]:
                try:
                    if os.read(self.fd, 65536):
                        quiet_since = time.monotonic()
                except BlockingIOError:
                    pass

    def ask(self, text):
        os.write(self.fd, text.encode() + b"\n")
        got = b""
        end = time.monotonic() + 30
        while not got.endswith(b"\r\n"):
            if time.monotonic() > end:
                fail("no answer to %s on the serial line (%r)" % (text, got))
            if select.select([self.fd], [], [], 0.2)[0]:
                got += os.read(self.fd, 4096)
        return got[:-2].decode("latin-1")


class Writer:
    """Sends its kind of message as fast as the answers come, for a time."""

    def __init__(self, kz, kind):
        self.kz, self.kind = kz, kind

    def run(self, seconds):
        """(messages answered, longest answer, answers of ANSWER_MOST or more)."""
        tcp = Scpi(self.kz.scpi, timeout=60)
        message = WRITERS[self.kind]
        count, longest, slow = 0, 0.0, []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            t0 = time.monotonic()
            got = tcp.ask(message(count))
            took = time.monotonic() - t0
            if got != "1":
                fail("%s: the writer's message answered %r" % (self.kind, got))
            count += 1
            longest = max(longest, took)
            if took >= ANSWER_MOST:
                slow.append(round(took, 3))
        tcp.close()
        return count, longest, slow


def watch(kz):
    """A watcher of GET / and *IDN? every half second, started."""
    watcher = Watcher(kz.offset, PATIENCE)
    watcher.start()
    return watcher


def watched(watcher, what):
    """Stops the watcher; every one of its requests was answered within ANSWER_MOST."""
    watcher.stop.set()
    watcher.join()
    if watcher.missed or watcher.longest >= ANSWER_MOST:
        fail("%s: the watcher's longest answer %.3f s, unanswered %s" % (what, watcher.longest, watcher.missed))


def held_by_host(pid, since):
    """The share of the time since (a reading of waited()) that kz720 or the writer, this
    thread, waited for a processor; and a new reading."""
    now = waited_now(pid)
    return max((b - a) / (now[2] - since[2]) for a, b in zip(since[:2], now[:2])), now


def waited_now(pid):
    """How long kz720's threads together and this thread have waited for a processor, and when."""
    return (sum(waits(pid).values()) / 1e9, waits(os.getpid()).get(str(threading.get_native_id()), 0) / 1e9,
            time.monotonic())


def phase(kz, kind, seconds, what):
    """Runs the writer with a watcher; checks the answers' times. Returns the messages answered
    and the share of the time that the host kept kz720 or the writer from a processor."""
    watcher = watch(kz)
    since = waited_now(kz.proc.pid)
    count, longest, slow = Writer(kz, kind).run(seconds)
    host, _ = held_by_host(kz.proc.pid, since)
    watched(watcher, "%s, %s" % (kind, what))
    print("%s, %s: %d messages in %.0f s, the writer's longest answer %.3f s, the watcher's %.3f s of %d, "
          "waiting for a processor %.0f %% of the time"
          % (kind, what, count, seconds, longest, watcher.longest, watcher.asked, 100 * host), flush=True)
    if slow:
        fail("%s, %s: the writer's answers of %.1f s or more: %s" % (kind, what, ANSWER_MOST, slow[:10]))
    return count, host


def compare(kind, control, held, what, ratio):
    print("%s: %d messages beside %s, %d in the control (%.0f %%), counted in the time both had a processor"
          % (kind, held, what, control, 100.0 * held / control))
    if held < ratio * control:
        fail("%s: the writer got %d messages through beside %s, %d in the control" % (kind, held, what, control))


def rounds(kz, line, kind, reads, args):
    """The writer beside the serial client and, as the control, beside one that pours as much but
    reads all that comes (both sessions parse as much), or alone, in turn, ROUNDS times, a share
    of the seconds each (a busy host's load drifts: both see it alike); the messages of both.
    None when judged, else what was not."""
    what = "a serial client that reads %d bytes a second" % reads if reads else "a serial client that never reads"
    control = held = 0
    seconds = args.seconds
    for r in range(ROUNDS):
        queries = QUERIES
        if args.control == "reading":
            line.pour(0)
        c, c_host = phase(kz, kind, seconds / ROUNDS, "control (%s), round %d" % (args.control, r))
        line.end()
        if args.control == "reading":
            # A loaded host reads the control's answers slowly, and the session takes fewer of
            # its queries: the held client pours no more than the control's took.
            queries = line.sent // 6
        line.pour(reads, queries)
        h, h_host = phase(kz, kind, seconds / ROUNDS, "beside %s, round %d, %d queries poured" % (what, r, queries))
        line.end()
        if max(c_host, h_host) > HOST_MOST:
            print("round %d not judged: the host kept kz720 or the writer from a processor %.0f %% of the time"
                  % (r, 100 * max(c_host, h_host)))
            continue
        # Per second that kz720 and the writer had a processor when they wanted one: what a
        # loaded host takes away is not counted against either round, while a session that holds
        # the others leaves kz720 idle, which is.
        control += c / (1 - c_host)
        held += h / (1 - h_host)
    if control == 0:
        print("%s: not judged, the host kept kz720 or the writer from a processor in every round" % kind)
        return "%s beside %s" % (kind, what)
    compare(kind, control, held, what, args.ratio)
    return None


def taken(kz, line):
    """A serial client that never reads holds its session's output back only until the line has
    stalled: the session takes its queries as fast as it parses them, dropping the answers."""
    watcher = watch(kz)
    t0 = time.monotonic()
    line.pour(None, TAKEN_QUERIES)
    done = line.poured.wait(POUR_MOST)
    took = time.monotonic() - t0
    line.end()
    watched(watcher, "while the serial session took its queries")
    if not done:
        fail("the serial session took %d of %d bytes of queries within %.0f s" % (line.sent, 6 * TAKEN_QUERIES, POUR_MOST))
    print("%d queries of a serial client that never reads taken within %.1f s; the watcher's longest answer %.3f s"
          % (TAKEN_QUERIES, took, watcher.longest))


def traces(kz, line, seconds):
    """A serial session fed measured data that its client reads 15 bytes a second holds trace
    signals of the shared pools in its queue: new sessions (the data container makes them) do
    not wait for one."""
    if line.ask("TRAC:FEED:CONT MTRACE,ALWAYS;:TRAC:FEED:CONT ITRACE,ALWAYS;:FREQ:MODE PSC;:INIT;*OPC?") != "1":
        fail("the serial session does not start its panorama scan")
    line.pour(SLOW_READ)
    watcher = watch(kz)
    longest, asked = 0.0, 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        took = scpi_idn(kz.offset, PATIENCE)
        if took is None or took >= ANSWER_MOST:
            fail("a new session beside a slowly read session fed measured data answered after %s s" % took)
        longest, asked = max(longest, took), asked + 1
        time.sleep(0.1)
    watched(watcher, "beside a slowly read session fed measured data")
    line.end()
    if line.ask("ABOR;:FREQ:MODE CW;:TRAC:FEED:CONT MTRACE,NEVER;:TRAC:FEED:CONT ITRACE,NEVER;*OPC?") != "1":
        fail("the serial session does not end its scan")
    print("%d new sessions beside a slowly read session fed measured data: longest answer %.3f s, the watcher's %.3f s"
          % (asked, longest, watcher.longest))


def scenario(kz, args, unjudged):
    """Everything on one receiver; the writer's paces that could not be judged go to unjudged."""
    import serial
    path = kz.wait_log(r"serial line at (\S+);").group(1)
    kz.wait_ready()
    kz.wait_ready(kz.http)
    port = serial.Serial(path, 9600, bytesize=8, parity="N", stopbits=1, timeout=0.2)
    line = Line(port)
    tcp = Scpi(kz.scpi)
    idn = tcp.ask("*IDN?")
    if line.ask("*IDN?") != idn:
        fail("the serial line does not answer like the TCP session")
    kinds = list(WRITERS)
    # Each writer beside each serial client.
    for reads in (None, SLOW_READ):
        for kind in kinds:
            missed = rounds(kz, line, kind, reads, args)
            if missed:
                unjudged.append(missed)
            if line.ask("*IDN?") != idn:
                fail("the serial line does not answer after its client read again")
    taken(kz, line)
    traces(kz, line, args.seconds)
    if args.soak_minutes > 0:
        soak(kz, line, kinds, args)
    if line.ask("*IDN?") != idn or tcp.ask("*IDN?") != idn:
        fail("the sessions do not answer at the end")
    tcp.close()
    port.close()


def soak(kz, line, kinds, args):
    """Both writers beside both serial clients in turn, a minute each round: memory and threads
    after the first round and at the end."""
    pid = kz.proc.pid
    start = None
    end = time.monotonic() + 60 * args.soak_minutes
    done = 0
    while time.monotonic() < end or done < 2:
        for reads, kind in ((None, kinds[0]), (SLOW_READ, kinds[1])):
            line.pour(reads)
            phase(kz, kind, 30, "soak round %d, the serial client %s" % (done, "reading slowly" if reads else "not reading"))
            line.end()
        done += 1
        if start is None:
            start = settled(pid)
        print("soak round %d: rss %d kB, threads %d" % ((done,) + status(pid)), flush=True)
    rss0, threads0 = start
    rss1, threads1 = settled(pid)
    print("soak, %d rounds: rss %d -> %d kB, threads %d -> %d" % (done, rss0, rss1, threads0, threads1))
    if threads1 > threads0 or rss1 - rss0 > args.rss_slack_mb * 1024:
        fail("memory or threads grew in the soak")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kz720")
    ap.add_argument("--seconds", type=float, default=9)
    ap.add_argument("--soak-minutes", type=float, default=0)
    ap.add_argument("--rss-slack-mb", type=int, default=8)
    ap.add_argument("--ratio", type=float, default=RATIO,
                    help="the share of the control's messages the writer must get through")
    ap.add_argument("--control", choices=("reading", "alone"), default="reading",
                    help="the writer's control: beside a serial client that reads all, or alone")
    args = ap.parse_args()
    try:
        import serial  # noqa: F401
    except ImportError:
        print("SKIP: pyserial is not installed")
        return 77
    without_quarantine()
    unjudged = []
    rc = run_on(args.kz720, lambda kz: scenario(kz, args, unjudged), "--quiet")
    if rc == 0 and unjudged:
        # The rest was judged and passed; what the host left no time for is no pass.
        print("SKIP: the writer's pace not judged (the host kept kz720 or the writer from a processor in"
              " every round): %s" % "; ".join(unjudged))
        return 77
    return rc


if __name__ == "__main__":
    sys.exit(main())
