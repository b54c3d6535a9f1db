#!/usr/bin/env python3
"""End to end: --cpu-use. With --cpu-use 1 the log tells the processor time every second, and at
the stop: a line with the interval and the time used, then one line for each process (its pid,
rank and name; the SCPI sessions' processes, all named "Generic", each apart), each kind of
device-model event and the idle loop, processes first, most first; every line parses and the
entries add up to the total. With --cpu-use 0 it is told once, at the stop, for the whole run:
there every data user (the replay, its buffer control and sources, the root process with the
panoramas) ranks above the processes whose share the load gauge watches (the base services, the
binary protocol's input, the web server), and the gauge ranks just below the web server.

Hundreds of SCPI sessions opened and closed, over a run told at the stop (--cpu-use 0) and within
one interval of --cpu-use 20: every report is told (none dropped, no word of a reader that took
nothing), the processes that ended are told on one line for each name and rank with how many,
and those lines count every session's two processes; the report stays small (no line for each
session), so the counts kept for it do not grow with the sessions either.

    cpu_use.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from kzproc import Receiver, Scpi, fail, kill_at_exit, sanitizer_report, script  # noqa: E402

HEADER = re.compile(r"^kz720: processor time over the last (\d+\.\d{3}) s: (\d+\.\d{3}) s used \((\d+\.\d) %\)$")
ENTRY = re.compile(r"^kz720:   (process|interrupt|events|idle) +(\d+\.\d) % +(\d+\.\d{3}) s +(\d+) turns  "
                   r"(?:(?:pid (0x[0-9a-f]+)|(\d+) ended,) rank (\d+)  )?(\S.*)$")
GROUP = {"process": 0, "interrupt": 0, "events": 1, "idle": 2}
DATA_USERS = ("kz720p1p", "Replay", "BufferCtrl", "SourceControlLAN", "SourceControlTS")
BELOW = ("BS_DeBiteMan", "BS_DeComMan", "KorvoIn", "ose_websi")
receivers = []
kill_at_exit(receivers)


def reports(log):
    """Every report in the log: (interval s, used s, [(kind, seconds, turns, pid, rank, name,
    ended)]), pid None and ended a count on the line of the processes of a name and rank that
    ended. A report's lines come together, the header first."""
    out = []
    lines = log.splitlines()
    for i, line in enumerate(lines):
        h = HEADER.match(line)
        if not h:
            if ENTRY.match(line) and (i == 0 or not (HEADER.match(lines[i - 1]) or ENTRY.match(lines[i - 1]))):
                fail("an entry apart from its report: %r" % line)
            continue
        entries = []
        for follow in lines[i + 1:]:
            e = ENTRY.match(follow)
            if not e:
                if follow.startswith("kz720:   "):
                    fail("a line of the report that does not parse: %r" % follow)
                break
            kind, _pct, secs, turns, pid, ended, rank, name = e.groups()
            if (pid is None and ended is None) != (kind in ("events", "idle")):
                fail("pid or ended, and rank, for processes only: %r" % follow)
            entries.append((kind, float(secs), int(turns), pid, None if rank is None else int(rank), name,
                            0 if ended is None else int(ended)))
        out.append((float(h.group(1)), float(h.group(2)), entries))
    return out


def check_report(report, what):
    interval, used, entries = report
    if not entries:
        fail("%s: a report without entries" % what)
    total = sum(e[1] for e in entries)
    if abs(total - used) > 0.0005 * len(entries) + 0.001:
        fail("%s: the entries add up to %.3f s, the header says %.3f s" % (what, total, used))
    if used > interval * 1.5 + 0.1:
        fail("%s: %.3f s used in %.3f s of one processor thread" % (what, used, interval))
    for a, b in zip(entries, entries[1:]):
        if GROUP[a[0]] > GROUP[b[0]]:
            fail("%s: %s before %s" % (what, a, b))
        if GROUP[a[0]] == GROUP[b[0]] and a[1] < b[1]:
            fail("%s: not most first: %s before %s" % (what, a, b))
    pids = [e[3] for e in entries if e[3] is not None]
    if len(pids) != len(set(pids)):
        fail("%s: a process on two lines: %s" % (what, pids))
    ended = [(e[5], e[4]) for e in entries if e[0] in ("process", "interrupt") and e[3] is None]
    if len(ended) != len(set(ended)):
        fail("%s: the ended processes of one name and rank on two lines: %s" % (what, ended))
    if [e[0] for e in entries].count("idle") > 1:
        fail("%s: the idle loop on two lines" % what)


def every_second(binary):
    rx = Receiver(binary, "--cpu-use", "1")
    receivers.append(rx)
    rx.wait_log(r"running \(bus clock")
    ready = rx.log.index("kz720: running")
    end = time.monotonic() + 60
    while len(reports(rx.log[ready:])) < 3 and time.monotonic() < end:
        time.sleep(0.2)
    running = reports(rx.log[ready:])
    if len(running) < 3:
        fail("--cpu-use 1: %d reports in 60 s after the start" % len(running))
    for n, r in enumerate(running):
        check_report(r, "report %d" % n)
        if not 1.0 <= r[0] < 30:
            fail("report %d: over %.3f s, asked every second" % (n, r[0]))
    if rx.stop() != 0:
        fail("kz720 ended with %s:\n%s" % (rx.proc.returncode, rx.log))
    stop = rx.log.index("kz720: stopping")
    last = reports(rx.log[stop:])
    if len(last) != 1:
        fail("--cpu-use 1: %d reports at the stop, not 1:\n%s" % (len(last), rx.log[stop:]))
    check_report(last[0], "the stop's report")
    return rx.log


def at_the_stop(binary):
    rx = Receiver(binary, "--cpu-use", "0")
    receivers.append(rx)
    rx.wait_log(r"running \(bus clock")
    # Two SCPI sessions: an input and an output process each, all four named "Generic".
    sessions = [Scpi(rx.scpi) for _ in range(2)]
    for s in sessions:
        if not s.ask("*IDN?"):
            fail("no answer to *IDN?")
    time.sleep(2.5)
    if reports(rx.log):
        fail("--cpu-use 0 reported while running:\n%s" % rx.log)
    if rx.stop() != 0:
        fail("kz720 ended with %s:\n%s" % (rx.proc.returncode, rx.log))
    for s in sessions:
        s.close()
    stop = rx.log.index("kz720: stopping")
    found = reports(rx.log)
    if len(found) != 1 or rx.log.index("kz720: processor time") < stop:
        fail("--cpu-use 0: %d reports, not one at the stop:\n%s" % (len(found), rx.log))
    check_report(found[0], "the stop's report")
    entries = found[0][2]
    generic = {e[3] for e in entries if e[5] == "Generic" and e[3] is not None}
    if len(generic) < 4:
        fail("the two SCPI sessions' processes on %d lines, not 4 or more: %s" % (len(generic), entries))
    ranks = {}
    for kind, _secs, _turns, _pid, rank, name, _ended in entries:
        if kind in ("process", "interrupt"):
            ranks.setdefault(name, set()).add((kind, rank))
    for name in ("LoadGauge",) + BELOW + DATA_USERS:
        if name not in ranks:
            fail("no line for %s: %s" % (name, sorted(ranks)))
    rank = {name: min(r for _k, r in ranks[name]) for name in ("LoadGauge",) + BELOW + DATA_USERS}
    for name in DATA_USERS:
        if any(kind != "process" for kind, _r in ranks[name]):
            fail("%s is no prioritized process: %s" % (name, ranks[name]))
        for lower in BELOW:
            if rank[name] >= rank[lower]:
                fail("%s (rank %d) does not rank above %s (rank %d)" % (name, rank[name], lower, rank[lower]))
    if rank["LoadGauge"] != rank["ose_websi"] + 1:
        fail("the load gauge (rank %d) is not just below the web server (rank %d)"
             % (rank["LoadGauge"], rank["ose_websi"]))
    print("ranks: %s" % ", ".join("%s %d" % (n, rank[n]) for n in ("LoadGauge",) + BELOW + DATA_USERS))
    return rx.log


SESSIONS = 400
# A report this long or longer would hold a line for each session: it is to stay far smaller.
REPORT_BYTES = 24 * 1024


def sessions(rx, n):
    """n SCPI sessions one after another, each asked *IDN? and closed; the seconds it took."""
    t0 = time.monotonic()
    for _ in range(n):
        s = Scpi(rx.scpi)
        if s.ask("*IDN?").count(",") != 3:
            fail("no answer to *IDN?")
        s.close()
    return time.monotonic() - t0


def report_text(log, header):
    """The text of the report whose header line is `header`."""
    lines = log[log.index(header):].splitlines()
    end = 1
    while end < len(lines) and lines[end].startswith("kz720:   "):
        end += 1
    return "\n".join(lines[:end]) + "\n"


def generic(report):
    """The SCPI sessions' processes in a report: (those that ended, those running)."""
    entries = report[2]
    return (sum(e[6] for e in entries if e[5] == "Generic" and e[3] is None),
            [e for e in entries if e[5] == "Generic" and e[3] is not None])


def check_told(rx, what):
    """No report, nor anything else, dropped from the log."""
    if "dropped here" in rx.log:
        fail("%s: lines dropped from the log:\n%s" % (what, "\n".join(
            line for line in rx.log.splitlines() if "dropped here" in line)))


def many_at_the_stop(binary):
    rx = Receiver(binary, "--cpu-use", "0")
    receivers.append(rx)
    rx.wait_log(r"running \(bus clock")
    took = sessions(rx, SESSIONS)
    time.sleep(2)
    if rx.stop() != 0:
        fail("kz720 ended with %s:\n%s" % (rx.proc.returncode, rx.log[-3000:]))
    check_told(rx, "--cpu-use 0 after %d sessions" % SESSIONS)
    found = reports(rx.log)
    if len(found) != 1:
        fail("--cpu-use 0 after %d sessions: %d reports at the stop, not 1:\n%s" % (
            SESSIONS, len(found), rx.log[rx.log.index("kz720: stopping"):][:3000]))
    check_report(found[0], "the stop's report after %d sessions" % SESSIONS)
    ended, running = generic(found[0])
    # Each session an input and an output process; the test's own looks at the port are sessions too.
    if ended + len(running) < 2 * SESSIONS:
        fail("the stop's report tells %d SCPI session processes (%d ended), not the %d of %d sessions" % (
            ended + len(running), ended, 2 * SESSIONS, SESSIONS))
    if len([e for e in found[0][2] if e[5] == "Generic" and e[3] is None]) > 2:
        fail("the ended SCPI session processes on more lines than their two ranks")
    size = len(report_text(rx.log, "kz720: processor time"))
    if size >= REPORT_BYTES:
        fail("the stop's report after %d sessions is %d bytes, %d or more" % (SESSIONS, size, REPORT_BYTES))
    print("--cpu-use 0: %d sessions in %.1f s, the stop's report of %d bytes tells %d ended session processes" % (
        SESSIONS, took, size, ended))
    return rx.log


def many_in_an_interval(binary):
    interval = 20
    rx = Receiver(binary, "--cpu-use", str(interval))
    receivers.append(rx)
    rx.wait_log(r"running \(bus clock")
    # Poured right after a report: the interval has just begun. The serial line's session runs
    # throughout.
    first = rx.wait_log(r"kz720: processor time over the last", interval * 3).start()
    wait_report = time.monotonic() + 30
    while not reports(rx.log[first:]) and time.monotonic() < wait_report:
        time.sleep(0.1)
    if not reports(rx.log[first:]):
        fail("the first report's lines never came whole:\n%s" % rx.log[first:])
    before = {e[3] for e in generic(reports(rx.log[first:])[0])[1]}
    took = sessions(rx, SESSIONS)
    if took > interval * 0.8:
        print("note: %d sessions took %.1f s, more than one interval of %d s: they spread over two" % (
            SESSIONS, took, interval))
    # Until a report that follows the pour sees no session running.
    end = time.monotonic() + interval * 4 + 60
    while time.monotonic() < end:
        after = reports(rx.log[first:])
        if len(after) >= 2 and {e[3] for e in generic(after[-1])[1]} <= before:
            break
        time.sleep(0.5)
    else:
        fail("--cpu-use %d: no report with every session ended within %d s:\n%s" % (
            interval, interval * 4 + 60, rx.log[first:][-3000:]))
    if rx.stop() != 0:
        fail("kz720 ended with %s:\n%s" % (rx.proc.returncode, rx.log[-3000:]))
    check_told(rx, "--cpu-use %d with %d sessions" % (interval, SESSIONS))
    told = reports(rx.log[first:])
    for n, r in enumerate(told):
        check_report(r, "report %d after the pour" % n)
    ended = sum(generic(r)[0] for r in told)
    if ended < 2 * SESSIONS:
        fail("the reports tell %d ended SCPI session processes, not the %d of %d sessions (a report lost?)" % (
            ended, 2 * SESSIONS, SESSIONS))
    biggest = max(generic(r)[0] for r in told)
    print("--cpu-use %d: %d sessions in %.1f s; %d reports tell %d ended session processes, at most %d in one" % (
        interval, SESSIONS, took, len(told), ended, biggest))
    return rx.log


def body(binary):
    logs = [every_second(binary), at_the_stop(binary), many_at_the_stop(binary), many_in_an_interval(binary)]
    for log in logs:
        report = sanitizer_report(log)
        if report:
            fail("sanitizer report:\n" + report)
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(script(__doc__, body))
