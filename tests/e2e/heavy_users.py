#!/usr/bin/env python3
"""End to end: the heaviest data users at once leave the web server and the SCPI sessions their
turn, on a processor slower than their data. TV demodulation at BAND 10 MHz (12.8 MS/s of video
samples), the video stream in its long mode and a replay fed by a recorder that pours frames as
fast as they are taken run on kz720's processor (--cpu), on a core of its own at first: the share
of the core they take there (the work ranked above the web server, as kz720's --cpu-use tells it)
is measured. Then for 20 s busy loops share that core, as many as it takes to leave kz720 a third
of what the data users took or less, on an optimised build and a sanitizer build alike (two at
least, 23 at most); meanwhile a watcher asks for the web page (from 127.0.0.2) and *IDN? every
half second.

With the load gauge the data users shed data as soon as the ranks below them have waited 0.1 s
for the processor, so an answer takes a fraction of a second: one that takes more than
ANSWER_MOST is late, and at most one in five may be late (none more than the page's 3 s request
deadline). A receiver that sheds only after seconds is late with most answers; one that never
sheds answers the page only when the load ends.

The busy loops end and the receiver is stopped (SIGTERM) at once, the data users still running
and their stretches of shedding under way (a stretch ends by itself only after 10 s without
shedding), and each user's last line of its shedding must end its stretch ("... in all, ... in
this stretch") with a total no smaller than any it told before: the log's last total is the whole
one. At least one stretch must have been ended by the stop itself ("the receiver stops"); where
every user's stretch had ended before, the stop's end of a stretch is not judged, and the script
says so. An end missing after a stop that took longer than the log's time for its reader is not
judged either.

An answer's time is judged only when the host explains little of it: a host loaded by other work
keeps kz720's threads or the watcher's from a processor, and kz720's processor from more than its
share of the core. An answer that needed more than ANSWER_MOST but less once that is taken off is
not judged; when more than a third could not be judged, or the data users never had to shed (the
processor kept up with them even so: the script says what they took and what they had), the
script says so and exits 77 (skipped) instead of passing. What the data users shed is printed
from the log. A sanitizer build must report nothing.

    heavy_users.py PATH/TO/kz720

Exit 0 on success, 1 on failure, 77 when the host left too little to judge.
"""
import math
import os
import re
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "common"))
import recorder  # noqa: E402
from kzproc import Scpi, fail, http_get, kill_at_exit, run_on, sanitizer_report  # noqa: E402
from soak import sched  # noqa: E402

LOAD_S = 20.0
EVERY_S = 0.5
# The data users' share of a core of their own is measured over this, once they run, from what
# kz720 logs of its processor's time every second (--cpu-use 1): the work that keeps the web server
# from the processor, which the load gauge is there for, is that of the processes ranked above
# BELOW_RANK (CLoadGauge::kBelowPrio), of the interrupts and of the device models' events; the TV
# demodulator and the idle loop run below it.
MEASURE_S = 4.0
# A processor that waited more than this share of the measurement for a host processor did not
# have its core to itself.
WAITED_MOST = 0.1
BELOW_RANK = 18
USE_HEAD = "processor time over the last "
USE_LINE = re.compile(r"^kz720:\s+(process|interrupt|events|idle)\s+[\d.]+ %\s+([\d.]+) s\s+\d+ turns"
                      r"(?:\s+(?:pid 0x[0-9a-f]+|\d+ ended,) rank (\d+))?")
# Busy loops beside kz720's processor on its core, each with as much of the core as the processor:
# as many as leave the processor a third of what the data users took or less, never fewer than
# BUSY_LEAST nor more than BUSY_MOST (the share of a data user that takes next to nothing).
EXCESS = 3.0
BUSY_LEAST = 2
BUSY_MOST = 23
# The gauge sheds after 0.1 s without the processor; an answer waits for a few such turns. A
# receiver whose lower ranks wait seconds for the processor misses this with most answers.
ANSWER_MOST = 1.0
LATE_SHARE = 0.2
# The page's request deadline (docs/host.md): no answer may take longer.
ONE_MOST = 3.0
UNJUDGED_SHARE = 1 / 3
# Log lines that tell what the data users shed, and the end of a stretch of it.
SHED = ("dropped so far", "left out so far", "held back", "in this stretch")
ENDED = re.compile(r" in all, \d+ of them in this stretch$")
# The stop's own end of a stretch.
STOPPED = ": the receiver stops: "
# A line's total: "N blocks", "N spectra", "held back N times".
TOTAL = re.compile(r"(\d+) (?:blocks|spectra|times)")
# The log's reader gets the lines until this long after the stop signal (a sanitizer build's
# time, the shorter): a stop that took longer may have ended the stretches after it.
LOG_FLUSH_S = 0.8


def core():
    """The host core for kz720's processor and the busy loops: the second highest this script
    may use (other scripts load the highest)."""
    cores = sorted(os.sched_getaffinity(0))
    return cores[-2] if len(cores) > 1 else cores[0]


def busy_loops(n, on):
    loops = [subprocess.Popen(["sh", "-c", "while :; do :; done"], preexec_fn=lambda: os.sched_setaffinity(0, {on}))
             for _ in range(n)]
    kill_at_exit([], loops)
    return loops


def end_loops(loops):
    for p in loops:
        p.kill()
        p.wait()


def data_users_share(log):
    """The share of a core that the work ranked above the web server took in the whole blocks of
    --cpu-use that `log` holds (the last one may be cut); None when it holds none."""
    blocks = log.split(USE_HEAD)[1:-1]
    wall = above = 0.0
    for block in blocks:
        wall += float(block.split(" s:")[0])
        for line in block.splitlines()[1:]:
            m = USE_LINE.match(line)
            kind = m.group(1) if m else None
            if kind in ("interrupt", "events") or kind == "process" and m.group(3) is not None and int(m.group(3)) < BELOW_RANK:
                above += float(m.group(2))
    return above / wall if wall else None


def busy_for(need):
    """The busy loops that leave kz720's processor, with a share of the core like each of them, a
    third or less of `need`, the share of a core the data users took alone."""
    return max(BUSY_LEAST, min(BUSY_MOST, math.ceil(EXCESS / max(need, 1e-3)) - 1))


def processor_thread(pid):
    """The thread id of kz720's processor, the one host thread that runs every firmware process."""
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
            if f.read().strip() == "processor":
                return tid
    fail("kz720 has no processor thread")


def body(kz, on, unjudged):
    """The load and its answers on the receiver kz, whose processor runs on core `on`; what could
    not be judged goes to unjudged."""
    kz.wait_log(r"running \(bus clock")
    ctl = Scpi(kz.scpi)
    stop = threading.Event()
    pour = threading.Event()
    answers = {"page": [], "idn": []}   # (seconds, of them what the host explains, status)
    errors = []
    pid = kz.proc.pid
    processor = processor_thread(pid)
    busy, need = BUSY_LEAST, 0.0

    def timed(ask):
        """ask()'s answer, its time, and how much of that the host explains: the longest that the
        watcher's thread or one of kz720's threads waited for a host processor meanwhile, kz720's
        processor only beyond the share the busy loops leave it. A receiver that starves its
        pages makes them late without that."""
        me = str(threading.get_native_id())
        kz0, mine0, t0 = sched(pid), sched(os.getpid()), time.monotonic()
        answer = ask()
        took = time.monotonic() - t0
        mine1 = sched(os.getpid())
        try:
            kz1 = sched(pid)
        except OSError:
            kz1 = kz0   # kz720 has ended
        d = {t: [(b - a) / 1e9 for a, b in zip(kz0.get(t, v), v)] for t, v in kz1.items()}
        ran, waited = d.pop(processor, (0.0, 0.0))
        # With its share it waits `busy` times as long as it runs.
        host = [waited - busy * ran, (mine1.get(me, (0, 0))[1] - mine0.get(me, (0, 0))[1]) / 1e9]
        return took, max([0.0] + host + [w for _, w in d.values()]), answer

    def page():
        try:
            return http_get(kz.http, "/", source="127.0.0.2", timeout=60)[0]
        except OSError as e:
            return "no answer: %s" % e

    def watch_page():
        while not stop.is_set():
            t0 = time.monotonic()
            answers["page"].append(timed(page))
            stop.wait(max(0.0, EVERY_S - (time.monotonic() - t0)))

    def watch_idn():
        s = Scpi(kz.scpi, timeout=60)

        def idn():
            try:
                return s.ask("*IDN?")[:80]
            except (OSError, RuntimeError) as e:   # RuntimeError: the session ended at the stop
                return "no answer: %s" % e

        while not stop.is_set():
            t0 = time.monotonic()
            answers["idn"].append(timed(idn))
            stop.wait(max(0.0, EVERY_S - (time.monotonic() - t0)))
        s.close()

    def pourer():
        seq = 0
        while not stop.is_set():
            if not pour.is_set():
                time.sleep(0.05)
                continue
            try:
                sock = recorder.connect(kz.offset)
                while pour.is_set() and not stop.is_set():
                    data, n = recorder.frames(8, seq)
                    seq += n
                    sock.sendall(data)
                sock.close()
            except OSError as e:
                errors.append("recorder: %s" % e)
                time.sleep(0.2)

    threads = [threading.Thread(target=f, daemon=True) for f in (watch_page, watch_idn, pourer)]
    for t in threads:
        t.start()
    loops = []
    try:
        ctl.send("FREQ 471.25 MHz;DEM TV;BAND 10 MHz")
        ctl.send("SYST:VID:REM:MODE LONG")
        pour.set()
        time.sleep(0.5)
        ctl.send("FREQ:REPL 0;:FREQ:MODE REPL;:INIT")
        time.sleep(0.5)
        # What the data users take of the core alone sizes the load that exceeds it.
        (ran0, wait0), t0, told = sched(pid)[processor], time.monotonic(), len(kz.log)
        time.sleep(MEASURE_S)
        ran1, wait1 = sched(pid)[processor]
        wall = time.monotonic() - t0
        ran, waited = (ran1 - ran0) / 1e9 / wall, (wait1 - wait0) / 1e9 / wall
        need = data_users_share(kz.log[told:])
        how = "the work ranked above the web server, of %.2f that the processor ran" % ran
        if need is None:
            need, how = ran, "all that the processor ran: kz720 logged no use of it"
        # Other work on the host that kept the processor from its core meanwhile made the data
        # users shed already: what they took of the time the processor ran is what they take of
        # the time it could have run.
        if waited > WAITED_MOST:
            need = min(1.0, need * (ran + waited) / max(ran, 1e-3))
            how += "; it waited %.2f of the core for a host processor, so taken as %.2f" % (waited, need)
        busy = busy_for(need)
        print("the data users took %.2f of a core of their own (%s); beside %d busy loops the processor has %.2f" % (
            need, how, busy, 1.0 / (busy + 1)))
        loops = busy_loops(busy, on)
        started = {k: len(v) for k, v in answers.items()}
        time.sleep(LOAD_S)
        load = {k: v[started[k]:] for k, v in answers.items()}
        # Stopped at once, the data users still running: the stop ends their stretches of shedding,
        # which the load left under way.
        end_loops(loops)
        t0 = time.monotonic()
        rc = kz.stop()
        stop_took = time.monotonic() - t0
        errors_before_stop = len(errors)
    finally:
        end_loops(loops)
        stop.set()
        pour.clear()
        for t in threads:
            t.join(70)
    ctl.close()
    del errors[errors_before_stop:]
    if rc != 0:
        fail("kz720 ended with %s:\n%s" % (rc, kz.log))

    for k, v in load.items():
        if not v:
            fail("no %s answer at all while the load ran" % k)
        print("%-4s under the load: %d answers, median %.3f s, longest %.3f s (%.3f s of it the host's)" %
              ((k, len(v), sorted(x[0] for x in v)[len(v) // 2]) + max(v)[:2]))
    for _, _, status in load["page"]:
        if not (status.startswith("HTTP/1.0 200") or status.startswith("HTTP/1.0 503")):
            fail("GET / answered %r" % status)
    for _, _, reply in load["idn"]:
        if "KZ720" not in reply:
            fail("*IDN? answered %r" % reply)
    for k, what in (("page", "GET /"), ("idn", "*IDN?")):
        late, excused = [], []
        for took, host, status in load[k]:
            if took <= ANSWER_MOST:
                continue
            if took - host <= ANSWER_MOST:
                excused.append("%.3f s (%.3f s the host's)" % (took, host))
                continue
            late.append("%.3f s (%.3f s the host's, %s)" % (took, host, status[:20]))
            if took - host > ONE_MOST:
                fail("%s took %.3f s (%.3f s of it the host's) while the data users ran" % (what, took, host))
        if late:
            print("%s late: %s" % (what, ", ".join(late)))
        if excused:
            print("%s not judged: %s" % (what, ", ".join(excused)))
        if len(late) > LATE_SHARE * len(load[k]):
            fail("%s: %d of %d answers late while the data users ran" % (what, len(late), len(load[k])))
        if len(excused) > UNJUDGED_SHARE * len(load[k]):
            unjudged.append("%s: %d of %d answers not judged, the host kept the receiver or the watcher from a "
                            "processor" % (what, len(excused), len(load[k])))
    # A watcher that is held waits for its answer: fewer than a third of its rounds means one
    # hung for most of the load.
    for k in ("page", "idn"):
        if len(load[k]) < LOAD_S / EVERY_S / 3:
            fail("%s: only %d answers in %.0f s" % (k, len(load[k]), LOAD_S))
    shed = [line for line in kz.log.splitlines() if any(s in line for s in SHED)]
    for line in shed:
        print("log: " + line)
    if not shed:
        unjudged.append("the data users never had to shed: the processor kept up with them, though they took %.2f of"
                        " a core alone and had %.2f beside %d busy loops" % (need, 1.0 / (busy + 1), busy))
    faults, not_seen = ended(shed, stop_took)
    unjudged += not_seen
    if faults:
        fail("; ".join(faults))
    if errors:
        print("recorder: " + "; ".join(errors[:3]))
    report = sanitizer_report(kz.log)
    if report:
        fail("sanitizer report:\n" + report)


def ended(shed, stop_took):
    """Each user's last line of its shedding (the user named before the line's first colon) ends
    its stretch, with the whole total: ([what is wrong], [what could not be judged]). A stop that
    took longer than the log's time for its reader leaves a missing end unjudged; so does a stop
    with no stretch under way."""
    faults, unjudged, lines = [], [], {}
    for line in shed:
        lines.setdefault(line.split(": ")[1], []).append(line)
    if lines and not any(ENDED.search(told[-1]) is None or STOPPED in told[-1] for told in lines.values()):
        unjudged.append("no stretch of shedding was seen under way at the stop: each user's last line ends one, none"
                        " for the stop: %s" % "; ".join(told[-1] for told in lines.values()))
    for user, told in lines.items():
        if not ENDED.search(told[-1]):
            if stop_took > LOG_FLUSH_S:
                unjudged.append("%s: no end of its stretch, but the stop took %.2f s, past the log's time for "
                                "its reader" % (user, stop_took))
                continue
            faults.append("%s: the log's last line of its shedding ends no stretch: %s" % (user, told[-1]))
        totals = [int(TOTAL.search(line).group(1)) for line in told]
        if totals[-1] < max(totals):
            faults.append("%s: the end of its stretch tells %d in all, less than the %d told before" %
                          (user, totals[-1], max(totals)))
    return faults, unjudged


def judging():
    """ended() on logs of its cases: the verdict each must give."""
    so_far = "kz720: video panorama: 40 blocks (1324800 bytes) of samples dropped so far, 40 since the last report: x"
    stops = ("kz720: video panorama: the receiver stops: 55 blocks (1821600 bytes) of samples dropped in all, 55 of"
             " them in this stretch")
    less = ("kz720: video panorama: the receiver stops: 30 blocks (993600 bytes) of samples dropped in all, 30 of"
            " them in this stretch")
    keeps = ("kz720: video panorama: the processor keeps up with the stream again: 41 blocks (1357800 bytes) of"
             " samples dropped in all, 41 of them in this stretch")
    held = "kz720: replay source: held back 3 times so far, 3 since the last report: x"
    held_stops = "kz720: replay source: the receiver stops: held back 4 times in all, 4 of them in this stretch"
    cases = [  # (what, lines, the stop's seconds, verdict)
        ("a stretch ended by the stop", [so_far, stops], 0.1, "pass"),
        ("two users' stretches ended by the stop", [so_far, held, held_stops, stops], 0.1, "pass"),
        ("one ended by the stop, one before it", [keeps, held, held_stops], 0.1, "pass"),
        ("a stretch the stop left under way", [so_far], 0.1, "fail"),
        ("one user's stretch left under way, another's ended", [so_far, held, held_stops], 0.1, "fail"),
        ("a stretch the stop left under way, a slow stop", [so_far], 2.0, "not judged"),
        ("an end that tells less than before", [so_far, less], 0.1, "fail"),
        ("every stretch ended before the stop", [so_far, keeps], 0.1, "not judged"),
    ]
    for what, lines, took, want in cases:
        faults, unjudged = ended(lines, took)
        got = "fail" if faults else "not judged" if unjudged else "pass"
        if got != want:
            fail("the log's ends judged wrong: %s: %s, not %s (%s)" % (what, got, want, faults + unjudged))


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    judging()
    on = core()
    unjudged = []
    rc = run_on(sys.argv[1], lambda kz: body(kz, on, unjudged), "--cpu", str(on), "--cpu-use", "1")
    if rc == 0 and unjudged:
        # The rest passed; what the host left no time to judge is no pass.
        print("SKIP: not judged: %s" % "; ".join(unjudged))
        return 77
    return rc


if __name__ == "__main__":
    sys.exit(main())
