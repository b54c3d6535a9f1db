#!/usr/bin/env python3
"""End to end: --cpu-use. With --cpu-use 1 the log tells the processor time every second, and at
the stop: a line with the interval and the time used, then one line for each process (its pid,
rank and name; the SCPI sessions' processes, all named "Generic", each apart), each kind of
device-model event and the idle loop, processes first, most first; every line parses and the
entries add up to the total. With --cpu-use 0 it is told once, at the stop, for the whole run:
there every data user (the replay, its buffer control and sources, the root process with the
panoramas) ranks above the processes whose share the load gauge watches (the base services, the
binary protocol's input, the web server), and the gauge ranks just below the web server.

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
                   r"(?:pid (0x[0-9a-f]+) rank (\d+)  )?(\S.*)$")
GROUP = {"process": 0, "interrupt": 0, "events": 1, "idle": 2}
DATA_USERS = ("kz720p1p", "Replay", "BufferCtrl", "SourceControlLAN", "SourceControlTS")
BELOW = ("BS_DeBiteMan", "BS_DeComMan", "KorvoIn", "ose_websi")
receivers = []
kill_at_exit(receivers)


def reports(log):
    """Every report in the log: (interval s, used s, [(kind, seconds, turns, pid, rank, name)]).
    A report's lines come together, the header first."""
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
            kind, _pct, secs, turns, pid, rank, name = e.groups()
            if (pid is None) != (kind in ("events", "idle")):
                fail("pid and rank for processes only: %r" % follow)
            entries.append((kind, float(secs), int(turns), pid, None if rank is None else int(rank), name))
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
    generic = {e[3] for e in entries if e[5] == "Generic"}
    if len(generic) < 4:
        fail("the two SCPI sessions' processes on %d lines, not 4 or more: %s" % (len(generic), entries))
    ranks = {}
    for kind, _secs, _turns, _pid, rank, name in entries:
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


def body(binary):
    logs = [every_second(binary), at_the_stop(binary)]
    for log in logs:
        report = sanitizer_report(log)
        if report:
            fail("sanitizer report:\n" + report)
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(script(__doc__, body))
