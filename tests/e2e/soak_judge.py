#!/usr/bin/env python3
"""The judgement of scripts/soak-all (tests/e2e/soak_all.py), fed with cases instead of a run of
fifteen minutes, and its watcher and options on the built kz720:

  growth     threads 4 -> 7 and descriptors 31 -> 90 once the clients have gone fail the run;
             memory is held to what the sanitizer's quarantine explains in a sanitizer build
             only, to a bound of its own in any other, which has no word of the quarantine; the
             build is told by AddressSanitizer's run-time in the process or its symbols, as its
             build tree's KZ_SANITIZE says
  warm-up    memory is judged from the end of the warm-up too, through the driver's own
             sampling of a run of 15 minutes: a leak of 1.3 MB a minute after 37 MB made at first
             use fails (the bound from the start lets it pass), 6 MB in the 13 minutes after does
             not; a run that ends inside the warm-up is not judged for it (77)
  verdict    a run with more than 1% of its watched answers not judged ends skipped (77 and a
             SKIP: line), one with fewer OK; a page held by a self test is listed with the test;
             a descriptor more is not judged (77) when the last replay run was refused, and fails
             the run when it ran; one event of a slow watched answer, a kept lock, a stall, a
             file that came back different, malformed data or a broken client fails a run alone
  recorder   a recorder that poured while no replay ran and left (new recorders turned away) is
             let go by the soak's end on the built kz720: kz720 holds its connection no more
  host wait  an answer held 4 s is never within its bound: over it on a free core, not judged
             where the host's wait took it over; a stand-in that holds *IDN? 3 s, timed as the
             watcher times it, on a core of its own and beside four busy loops on that core
  self test  a page held by a self test is excused by the test's measured run, at most 5.5 s:
             a 9 s and a 4 s wait behind a *TST? outstanding 10 s and 5 s (its test ran 0.15 s)
             and a 24 s wait behind a test measured running 24 s are not; a page over the bound
             by less than a test's run is, the test named
  lock       the soak's own lock message gives the lock back while each of the three scans
             refuses its setting; the watcher's polls find a lock kept past the bound while no
             lock message of a client is under way (and not while one is), name its owner and the
             last lock message, and measure a long self test's run; with the bound a soak's
             context has, the one scripts/soak-all states, a lock kept 60 s with no lock message is
             reported once just past it, and holds shorter or explained are not
  watcher    the soak's watcher on the built kz720 frozen 4 s (SIGSTOP): GET / and *IDN? are each a
             watch event (or not judged, where the host's wait explains them: 77), which fail the
             run
  options    scripts/soak-all --kz720 PATH --port-offset N --cores LIST -- --cpu N --bus-clock HZ
             soaks that binary on those ports and host cores with those options of its own and
             builds nothing; a run shorter than the warm-up is skipped for its memory; kz720's options
             that the soak sets itself and cores it may not use are refused; --help builds nothing

    soak_judge.py PATH/TO/kz720
"""
import argparse
import contextlib
import io
import multiprocessing
import os
import queue
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "common"))
sys.path.insert(0, HERE)
import recorder  # noqa: E402
import soak_all as s  # noqa: E402
from korvo import FAILS, check, outcome  # noqa: E402
from kzproc import Receiver  # noqa: E402
from ports import free_offset, release_offset  # noqa: E402

MP = multiprocessing.get_context("fork")
FLAT = (60000, 4, 31)
# Watched answers of a healthy run.
WATCHED = {s.WATCHED[0]: 150, s.WATCHED[1]: 150}


def judged_run():
    """A Run as the driver has it once the clients ran, for report() alone."""
    return s.Run(argparse.Namespace(bound=s.WATCH_BOUND_S, runs=lambda name: True),
                 tempfile.mkdtemp(prefix="kz-judge-"))


def reported(samples=None, watched=None, sanitizer=None, events=(), refused=None, run=None):
    """What Run.report prints for a run with these samples, watcher's counts and events, and its
    status; refused: why the last replay run never ran, if it did not. A run given keeps the
    samples it took; without one, samples without "warm" are taken to be flat from the start
    through the warm-up, 13 minutes before the end."""
    if run is None:
        run = judged_run()
        run.samples = dict(samples or {"start": FLAT, "peak": FLAT, "end": FLAT})
        if "warm" not in run.samples:
            run.samples["warm"] = run.samples["start"]
            run.sampled = {"warm": 1000.0, "end": 1780.0}
    for name, _ in s.CLIENTS:
        # What the clients did, for the account of a failure: nothing here.
        open(os.path.join(run.work, "steps-%s.txt" % name), "w").close()
    run.replay_refused = refused
    run.events = [(run.t0 + 10, "watcher", kind, text, run.t0 + 9) for kind, text in events]
    run.sanitizer = sanitizer
    run.counts = {name: {} for name, _ in s.CLIENTS}
    run.counts["watcher"] = dict(WATCHED if watched is None else watched)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        rc = run.report()
    return rc, out.getvalue()


def growth():
    # The run of the fixture: still grown after the settle.
    rc, out = reported({"start": (440000, 4, 31), "peak": (470000, 9, 140), "end": (452000, 7, 90)})
    check(rc == 1 and "threads: 4 at the start, 7 once" in out and "descriptors: 31 at the start, 90 once" in out,
          "threads 4 -> 7 and descriptors 31 -> 90 fail the run (status %d):\n%s" % (rc, out[-600:]))
    check("quarantine" not in out, "no word of the quarantine for a build without the sanitizers:\n%s" % out[-600:])
    rc, out = reported()
    check(rc == 0 and out.rstrip().endswith("OK"), "a flat run is OK (status %d):\n%s" % (rc, out[-300:]))
    mb = 1024
    q = s.QUARANTINE_MB
    cases = [  # (what, start, end, sanitizer build, fails on)
        ("flat", FLAT, FLAT, False, []),
        ("a thread more", FLAT, (60000, 5, 31), True, ["threads"]),
        ("a descriptor more", FLAT, (60000, 4, 32), True, ["descriptors"]),
        ("fewer threads and descriptors", FLAT, (60000, 3, 20), False, []),
        ("memory +30 MB without the sanitizers", FLAT, (60000 + 30 * mb, 4, 31), False, []),
        ("memory +100 MB without the sanitizers", FLAT, (60000 + 100 * mb, 4, 31), False, ["memory"]),
        ("memory +100 MB, the build not known", FLAT, (60000 + 100 * mb, 4, 31), None, ["memory"]),
        ("memory +quarantine with the sanitizers", FLAT, (60000 + q * mb, 4, 31), True, []),
        ("memory +quarantine without them", FLAT, (60000 + q * mb, 4, 31), False, ["memory"]),
        ("memory +380 MB with the sanitizers (5 minutes)", FLAT, (60000 + 380 * mb, 4, 31), True, []),
        ("memory +3 quarantines with the sanitizers", FLAT, (60000 + 3 * q * mb, 4, 31), True, ["memory"]),
    ]
    for what, start, end, sanitizer, failing in cases:
        fails, notes = s.judge_growth(start, end, sanitizer)
        got = [f.split(":")[0] for f in fails]
        check(got == failing, "%s: fails on %s, not %s (%s)" % (what, failing, got, fails + notes))
        check(("quarantine" in " ".join(fails + notes)) == bool(sanitizer and end[0] > start[0]),
              "%s: the quarantine named only for a sanitizer build whose memory grew: %s" % (what, fails + notes))


def memory_run(minutes, first_mb, mb_per_minute, sanitizer=False):
    """Run.report for a run of `minutes` whose kz720 starts at 21 MB, makes first_mb at first use
    in its first 72 s and then grows by mb_per_minute to the end, sampled every second through the
    driver's own sampling; its status and account."""
    run = judged_run()
    t0, rss0 = 5000.0, 21 * 1024

    def rss(at):
        first = first_mb * min(1.0, (at - t0) / 72.0)
        return int(rss0 + 1024 * (first + mb_per_minute * max(0.0, at - t0 - 72.0) / 60.0))

    run.samples = {"start": (rss0, 4, 31), "peak": (rss0, 4, 31)}
    run.sanitizer = sanitizer
    run.warm_due = t0 + s.WARM_UP_S
    with contextlib.redirect_stdout(io.StringIO()):
        at = t0
        while at < t0 + 60 * minutes:
            run.sampled_now((rss(at), 4, 31), at)
            at += 1.0
    run.samples["end"], run.sampled["end"] = (rss(at), 4, 31), at
    return reported(run=run, sanitizer=sanitizer)


def memory_after_warm_up():
    """Memory is judged from the end of the warm-up as well as from the start: a leak that the
    start's bound lets pass fails, a healthy run's late first uses do not."""
    q = s.QUARANTINE_MB * s.QUARANTINE_COST
    cases = [  # (what, minutes, MB made at first use, MB a minute after it, sanitizer build, status, in the account)
        ("37 MB made at first use, then flat", 15, 37, 0.0, False, 0, "memory after the warm-up: grew by 0.0 MB"),
        ("37 MB made at first use, then a leak of 1.3 MB a minute", 15, 37, 1.3, False, 1,
         "FAIL:\n    memory after the warm-up: grew by 16.9 MB in the 13.0 minutes"),
        ("45 MB made at first use, then 6 MB in 13 minutes", 15, 45, 6 / 13.0, False, 0,
         "memory after the warm-up: grew by 6."),
        ("37 MB made at first use, then a leak of 1.3 MB a minute, an hour", 60, 37, 1.3, False, 1,
         "    memory after the warm-up: grew by 75.4 MB in the 58.0 minutes"),
        ("a sanitizer build: 37 MB and its quarantine made in the first minutes, then flat", 15, 37 + q, 0.0, True, 0,
         "memory after the warm-up: grew by 0.0 MB"),
        ("a run that ended inside the warm-up", 1.5, 37, 0.0, False, 77,
         "SKIP: the memory after the warm-up not judged"),
    ]
    for what, minutes, first, rate, sanitizer, status, said in cases:
        rc, out = memory_run(minutes, first, rate, sanitizer)
        check(rc == status and said in out, "%s: status %d, not %d, and %r said:\n%s" % (what, rc, status, said,
                                                                                        out[-900:]))
        if rate == 1.3 and minutes == 15:
            start_only = s.judge_growth((21 * 1024, 4, 31), (int((21 + first + rate * 13.8) * 1024), 4, 31), False)
            print("%s: judged from the start alone, it %s; from the warm-up's end, it fails" % (
                what, "fails" if start_only[0] else "passes"))
    grown = [("within", 10.0, 13.0, False, []), ("over", 15.0, 13.0, False, ["memory after the warm-up"]),
             ("within, a minute after", 8.4, 1.0, False, []), ("over, a minute after", 8.6, 1.0, False,
                                                                ["memory after the warm-up"]),
             ("less than after the warm-up", -5.0, 13.0, False, []),
             ("the quarantine's worth with the sanitizers", q, 13.0, True, []),
             ("the quarantine's worth without them", q, 13.0, False, ["memory after the warm-up"]),
             ("over with the sanitizers too", q + 20, 13.0, True, ["memory after the warm-up"])]
    warm = (200 * 1024, 4, 31)
    for what, mb, minutes, sanitizer, failing in grown:
        end = (warm[0] + int(mb * 1024), 4, 31)
        fails, notes = s.judge_growth(warm, end, sanitizer, None, warm, minutes)
        got = [f.split(":")[0] for f in fails if f.startswith("memory after")]
        check(got == failing, "memory %+.0f MB in the %.0f minutes after the warm-up (%s): fails on %s, not %s (%s)"
              % (mb, minutes, what, failing, got, fails + notes))


def build_told(kz720, pid):
    """The build told alike from the process and from the binary; a program without the
    sanitizers is told as one."""
    by_process, why = s.sanitizer_build(kz720, pid)
    by_binary = s.sanitizer_build(kz720)[0]
    check(by_process == by_binary, "the build told alike by the process (%s, %s) and the binary (%s)"
          % (by_process, why, by_binary))
    check(not s.sanitizer_build(sys.executable, os.getpid())[0], "%s told as a sanitizer build" % sys.executable)
    # The build's own word, where the binary is in its build tree.
    cache = os.path.join(os.path.dirname(os.path.abspath(kz720)), "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache) as f:
            sanitize = any(line.strip().upper() in ("KZ_SANITIZE:BOOL=ON", "KZ_SANITIZE:BOOL=TRUE") for line in f)
        check(by_process == sanitize, "told as %s, built with KZ_SANITIZE %s" % (by_process, sanitize))
    print("kz720 told as %s (%s)" % ("a sanitizer build" if by_process else "one without the sanitizers", why))


def verdict():
    for not_judged, status in ((0, 0), (3, 0), (4, 77), (30, 77)):
        watched = dict(WATCHED, **{"%s *IDN?, over its limit only with the host's wait" % s.NOT_JUDGED: not_judged})
        rc, out = reported(watched=watched)
        check(rc == status and ("SKIP:" in out) == (status == 77),
              "%d of 300 watched answers not judged: status %d, not %d:\n%s" % (not_judged, status, rc, out[-400:]))
    rc, out = reported(watched={})
    check(rc == 77, "a run that watched nothing is not OK (status %d)" % rc)
    known = "GET / answered after 1.15 s; a decoder page waited 0.20 s of it while self tests ran (scpi's, sent at"
    rc, out = reported(events=[("known", known)])
    check(rc == 0 and known in out.split("==== known")[-1], "a page held by a self test listed with the test:\n%s"
          % out[-600:])
    rc, out = reported({"start": FLAT, "peak": FLAT, "end": (60000, 5, 31)}, dict(WATCHED, **{s.NOT_JUDGED + " x": 99}))
    check(rc == 1, "a failure wins over answers not judged (status %d)" % rc)
    # Each kind of event a client reports, alone in an otherwise healthy run: the kinds the soak
    # is for fail it, named in its FAIL lines; the rest are counted and shown.
    kinds = [  # (kind, an event's text, fails the run)
        ("watch", "*IDN? answered after 3.04 s, 0.02 s of it waiting for a processor of the host", True),
        ("lock", "the lock held by 127.0.0.1 for 10.5 s, from 12:00:00.000, while no lock message of a"
                 " client was under way", True),
        ("stall", "status polls: nothing within 30 s", True),
        ("different", "GET /rds.htm: 812 bytes, not the 810 of its first copy", True),
        ("malformed", "a datagram of the IF panorama: its header's length 40 is not its 36 bytes", True),
        ("broken", "Traceback (most recent call last): ...", True),
        ("note", "status polls: closed by the receiver", False),
        ("known", known, False),
    ]
    for kind, text, fails in kinds:
        rc, out = reported(events=[(kind, text)])
        named = "%s: 1 events" % kind in out.split("FAIL:")[-1]
        check(rc == (1 if fails else 0) and named == fails and (out.rstrip().endswith("OK") != fails),
              "a run whose one event is a %r event: status %d, %s:\n%s" % (
                  kind, rc, "fails it, named" if fails else "OK", out[-500:]))
    busy = '-221,"Settings conflict;Not during BITE"'
    cases = [  # (what, end, why the last replay run never ran, status)
        ("a descriptor more after a refused last replay run", (60000, 4, 32), busy, 77),
        ("a descriptor more after the last replay run", (60000, 4, 32), None, 1),
        ("flat after a refused last replay run", FLAT, busy, 0),
        ("a thread and a descriptor more after a refused last replay run", (60000, 5, 32), busy, 1),
    ]
    for what, end, refused, status in cases:
        rc, out = reported({"start": FLAT, "peak": end, "end": end}, refused=refused)
        unjudged = "SKIP: the descriptors not judged" in out and busy in out
        check(rc == status and unjudged == (status == 77) and ("descriptors: 31 at the start" in out) == (status == 1
                                                                                 and refused is None),
              "%s: status %d, not %d:\n%s" % (what, rc, status, out[-500:]))


def host_wait_table():
    b = s.WATCH_BOUND_S
    cases = [  # (took, host, verdict): the answers of host_wait_excuse's stand-in among them
        (0.3, 0.0, "within"), (0.9, 0.8, "within"),
        (4.0, 0.7, "over"), (4.0, 1.1, "over"), (1.2, 0.1, "over"),
        (4.0, 3.2, "not judged"), (1.2, 0.3, "not judged"), (4.0, 3.0, "not judged"),
    ]
    for took, host, want in cases:
        got = s.judged(took, host, b)
        check(got == want, "%.1f s, %.1f s of it the host's: %s, not %s" % (took, host, want, got))


STAND_IN = r'''
import select, socket, sys, time
stuck = float(sys.argv[1])
srv = socket.socket()
srv.bind(("127.0.0.1", 0)); srv.listen(4); srv.setblocking(False)
print(srv.getsockname()[1], flush=True)
conns, due = [], []
while True:
    x = 0
    for i in range(20000):      # the other processes' work keeps its one thread runnable
        x += i
    for c in select.select([srv] + conns, [], [], 0)[0]:
        if c is srv:
            conns.append(srv.accept()[0])
        elif c.recv(100):
            due.append((time.monotonic() + stuck, c))   # the answer waits for a wake-up
    now = time.monotonic()
    for d in [d for d in due if d[0] <= now]:
        due.remove(d)
        d[1].sendall(b"VELTRONA,KZ720,stand-in\r\n")
'''


def host_wait_stand_in(stuck=3.0):
    """A stand-in with kz720's shape (one thread does all the work) that holds *IDN? `stuck`
    seconds, on a core of its own and beside four busy loops on its core: never within."""
    core = max(os.sched_getaffinity(0))
    pin = lambda: os.sched_setaffinity(0, {core})  # noqa: E731
    for busy in (0, 4):
        loops = [subprocess.Popen([sys.executable, "-c", "while True: pass"], preexec_fn=pin) for _ in range(busy)]
        rx = subprocess.Popen([sys.executable, "-c", STAND_IN, str(stuck)], stdout=subprocess.PIPE, preexec_fn=pin)
        try:
            sock = socket.create_connection(("127.0.0.1", int(rx.stdout.readline())), 30)
            time.sleep(0.5)

            def ask():
                sock.sendall(b"*IDN?\n")
                got = b""
                while b"\r\n" not in got:
                    got += sock.recv(100)
                return None

            _, took, host, share = s.timed(rx.pid, ask)
            got = s.judged(took, host, s.WATCH_BOUND_S)
            print("stand-in holding *IDN? %.0f s beside %d busy loops on core %d: %.2f s, host %.2f s, %.0f%% of a"
                  " processor: %s" % (stuck, busy, core, took, host, 100 * share, got))
            check(got != "within", "an answer held %.0f s beside %d busy loops judged within the bound (%.2f s, the"
                  " host's %.2f s)" % (stuck, busy, took, host))
            sock.close()
        finally:
            for p in loops + [rx]:
                p.kill()
                p.wait()


class Context:
    """What the excuse of a self test reads of the soak's context."""

    bound = s.WATCH_BOUND_S

    def __init__(self):
        self.tests = s.Spans(MP, len(s.CLIENTS))
        self.decoder_pages = s.Spans(MP, len(s.CLIENTS))
        self.test_runs = s.Spans(MP, 1)


def span(spans, who, start, end):
    index = 0 if who is None else [name for name, _ in s.CLIENTS].index(who)
    spans.begin(index, start)
    spans.end(index, end)


def self_test_excuse():
    t0 = time.time() - 200.0
    ctx = Context()
    cases = []   # (what, GET / from, to, verdict, names)

    def case(what, test, run, page, get, want, names=None):
        """A case in seconds from t0: the *TST? (its client, sent, answered) and its measured run,
        or None and None; the decoder page's wait; GET /'s, the verdict on it and what it names."""
        if test is not None:
            span(ctx.tests, test[0], t0 + test[1], t0 + test[2])
            span(ctx.test_runs, None, t0 + run[0], t0 + run[1])
        span(ctx.decoder_pages, "pages", t0 + page[0], t0 + page[1])
        cases.append((what, get[0], get[1], want, names))

    # The receiver's web side stuck 10 s: a *TST? of the serial line waited behind it and ran
    # 0.15 s at its end; a decoder page waited all that time; GET / took 9 s.
    case("stuck 10 s, a *TST? outstanding all that time ran 0.15 s",
         ("serial", 0.0, 10.0), (9.8, 9.95), (0.2, 10.1), (0.5, 9.5), "over")
    # Stuck 5 s, within the longest a test may run.
    case("stuck 5 s, a *TST? outstanding all that time ran 0.15 s",
         ("scpi", 100.0, 105.0), (104.85, 105.0), (100.2, 105.1), (100.5, 104.5), "over")
    # The same with the test's run inside the wait.
    case("stuck 10 s, the test ran 0.15 s inside the wait",
         ("serial", 12.0, 22.0), (17.0, 17.15), (12.2, 22.1), (12.5, 21.5), "over")
    # A test that runs on: 24 s measured, cut to the longest a short test runs.
    case("a test measured running 24 s",
         ("scpi", 30.0, 55.0), (30.4, 54.8), (30.1, 55.0), (30.5, 54.5), "over")
    # What the excuse is for: a page 1.15 s behind a decoder page that waited for a 0.2 s test.
    case("a page behind a 0.2 s test",
         ("scpi", 60.0, 60.4), (60.1, 60.3), (59.9, 60.35), (59.95, 61.1), "within", "scpi's, sent at")
    # The test's level measurement waited out its 5 s time-out.
    case("a page behind a test that waited out its 5 s time-out",
         ("serial", 70.0, 75.3), (70.05, 75.25), (69.9, 75.3), (70.0, 75.6), "within", "serial's, sent at")
    # Stuck with no test at all.
    case("stuck 4 s, no test", None, None, (80.0, 85.0), (80.5, 84.5), "over")
    for what, a, b, want, names in cases:
        got, excused, notes = s.judge_answer(ctx, "GET /", True, b - a, 0.0, 0.0, t0 + b)
        print("%-56s %.2f s: %s%s" % (what, b - a, got, " (%s)" % "; ".join(notes) if notes else ""))
        check(got == want, "%s: %s, not %s (%s)" % (what, got, want, notes))
        if names:
            check(excused and names in " ".join(notes), "%s: excused, naming %r: %s %s" % (what, names, excused, notes))


def documented_lock_bound():
    """The longest hold of the lock that scripts/soak-all's own words let pass, in seconds."""
    with open(os.path.join(HERE, "..", "..", "scripts", "soak-all")) as f:
        words = " ".join(line.lstrip("#").strip() for line in f if line.startswith("#"))
    m = re.search(r"the lock held more than (\d+(?:\.\d+)?) s", words)
    check(m is not None, "scripts/soak-all says how long the lock may be held")
    return float(m.group(1)) if m else 10.0


def lock_bound():
    """The lock watch with the bound a soak's context gets (not the short one watcher_polls sets),
    fed the polls of a run every half second: a hold with no lock message of a client under way is
    reported once, just past the bound scripts/soak-all states, and no other."""
    rx = argparse.Namespace(offset=0, http=80, scpi=5555, trace=5565, proc=argparse.Namespace(pid=os.getpid()))
    ctx = s.Ctx(MP, rx, "/dev/null", argparse.Namespace(no_tv=True, bound=s.WATCH_BOUND_S, seed=1),
                tempfile.mkdtemp(prefix="kz-judge-"))
    bound = documented_lock_bound()
    check(ctx.lock_bound == bound, "a soak's lock bound %s s, the %s s that scripts/soak-all states"
          % (ctx.lock_bound, bound))
    cases = [  # (what, [(seconds, owner, a lock message under way)], reported after this many seconds or None)
        ("kept 60 s, no lock message", [(60, "A", False)], bound),
        ("kept 60 s while a lock message was under way", [(60, "A", True)], None),
        ("kept 1.5 s less than the bound, given back, kept as long again", [(bound - 1.5, "A", False), (2, None, False),
                                                                             (bound - 1.5, "A", False)], None),
        ("kept by one 1.5 s less than the bound, then by another", [(bound - 1.5, "A", False),
                                                                    (bound - 1.5, "B", False)], None),
        ("kept 55 s with a lock message, 15 s more without", [(55, "A", True), (15, "A", False)], 55 + bound),
    ]
    for what, holds, due in cases:
        watch, t, found = s.LockWatch(ctx.lock_bound), 1000.0, []
        for seconds, owner, explained in holds:
            end = t + seconds
            while t < end:
                got = watch.seen(t, t + 0.01, owner, explained)
                if got:
                    found.append((t - 1000.0, got))
                t += s.WATCH_EVERY_S
        ok = not found if due is None else (len(found) == 1 and found[0][1][2] > bound and
                                            due - s.WATCH_EVERY_S < found[0][0] <= due + 2 * s.WATCH_EVERY_S)
        check(ok, "%s: reported %s, not %s" % (what, found, "never" if due is None else "once, just past %.1f s" % due))


def held_socket(pid, port):
    """The descriptor pid holds on its end of a connection from the loopback port, as
    "socket:[inode]"; None when it holds none."""
    table, _ = s.sockets(pid)
    held = set(s.descriptors(pid).values())
    for inode, row in table.items():
        if row.split()[2] == "127.0.0.1:%d" % port and "socket:[%s]" % inode in held:
            return "socket:[%s]" % inode
    return None


def last_recorder(rx):
    """The soak's end lets a recorder go that poured while no replay ran and left: its end waits
    behind its bytes in this host, and new recorders are turned away, until the soak's last replay
    run takes them; then kz720 holds its connection no more."""
    pid = rx.proc.pid
    c = socket.socket()
    c.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 256 * 1024)
    c.connect(("127.0.0.1", recorder.PORT + rx.offset))
    port = c.getsockname()[1]
    sent = recorder.pour(c, recorder.frames(800)[0])
    c.close()
    probe = recorder.connect(rx.offset)
    check(recorder.closed_by_peer(probe, 30), "a new recorder turned away while the bytes of one that left wait")
    probe.close()
    held = held_socket(pid, port)
    if not check(held is not None, "kz720 holds the connection of the recorder that poured and left"):
        return
    run = s.Run(argparse.Namespace(), tempfile.mkdtemp(prefix="kz-judge-"))
    run.rx = rx
    run.tidy()
    check(run.replay_refused is None and "%s: done" % s.LAST_RUN in run.tidied, "the soak's last replay run: %s"
          % run.tidied)
    end = time.monotonic() + 30
    while held in s.descriptors(pid).values() and time.monotonic() < end:
        time.sleep(0.2)
    if check(held not in s.descriptors(pid).values(), "kz720 still holds %s, the connection of a recorder that"
             " poured %d bytes and left, 30 s after the soak's end" % (held, sent)):
        print("a recorder that poured %d bytes and left: its connection let go at the soak's end" % sent)


def lock_given_back(rx):
    """The soak's own lock message while each scan refuses its setting: the lock free after it."""
    ctrl, a, b = s.Session(rx.scpi), s.Session(rx.scpi), s.Session(rx.scpi)
    template = [t for t in s.VALID["SYSTem"] if s.LOCK_MESSAGE.search(t)]
    check(len(template) == 1, "one lock message among the scpi client's: %s" % template)
    scans = [("panorama scan", "FREQ:PSC:STAR 135700000;STOP 399800000;:PSC:STEP 100 kHz;COUN INF;"
                               ":FREQ:MODE PSC;:INIT"),
             ("memory scan", "MEM:CONT MEM1,97300000,0,FM,12000,(@1),0,0,OFF,OFF,ON;:MSC:DWEL 0;COUN INF;DIR UP;"
                             ":FREQ:MODE MSC;:INIT"),
             ("frequency scan", "FREQ:STAR 104600000;STOP 365300000;:SWE:STEP 12.5 kHz;DWEL 0;COUN INF;"
                                ":FREQ:MODE SWE;:INIT")]
    rnd = random.Random(7)
    for what, start in scans:
        ctrl.exchange("*RST;" + start, rnd)
        a.errors()
        message = s.fill(template[0], rnd)
        a.exchange(message, rnd)
        refused = a.errors()
        owner = b.ask("SYST:LOCK:OWN?")
        print("%s running: %r, refused %s, the owner after it %s" % (what, message, refused, owner))
        check(refused, "%s: the lock message's setting refused (the case the lock message must survive)" % what)
        check(owner == '"NONE"', "%s: the lock free after the soak's lock message, not held by %s" % (what, owner))
        a.send("SYST:LOCK:REL")
        ctrl.exchange("ABOR;*RST", rnd)
    for x in (ctrl, a, b):
        x.close()


def events(ctx, seconds, kind):
    """The events of that kind that come within the seconds (all that came until then)."""
    found, end = [], time.monotonic() + seconds
    while time.monotonic() < end and not found:
        try:
            item = ctx.events.get(timeout=0.2)
        except queue.Empty:
            continue
        if item[0] == "event" and item[3] == kind:
            found.append(item)
    return found


def watcher_polls(rx):
    """The watcher's polls on the real receiver: a kept lock found and named, a long self test's
    run measured."""
    ctx = s.Ctx(MP, rx, "/dev/null", argparse.Namespace(no_tv=True, bound=s.WATCH_BOUND_S, seed=1),
                tempfile.mkdtemp(prefix="kz-judge-"))
    ctx.lock_bound = 1.5
    poller = threading.Thread(target=s.status_polls, args=(s.Client("watcher", ctx, 0),), daemon=True)
    poller.start()
    scpi = [name for name, _ in s.CLIENTS].index("scpi")
    holder, tester = s.Session(rx.scpi), s.Session(rx.scpi)
    try:
        # Held while a lock message of the scpi client is under way: explained.
        ctx.locks.begin(scpi)
        check(holder.ask("SYST:LOCK:REQ?") == "1", "the lock taken")
        found = events(ctx, 3 * ctx.lock_bound, "lock")
        check(not found, "no lock fault while a client's lock message is under way: %s" % found)
        # The message over, the lock kept.
        ctx.locks.end(scpi)
        found = events(ctx, 30, "lock")
        print("a kept lock: %s" % (found[0][4] if found else "not found"))
        check(found and "held by 127.0.0.1" in found[0][4] and "scpi's, sent at" in found[0][4],
              "a lock kept %.1f s after the client's lock message found, its owner and the message named: %s"
              % (ctx.lock_bound, found))
        holder.send("SYST:LOCK:REL")
        # A long self test, measured by the polls.
        ctx.tests.begin(scpi)
        sent = time.time()
        tester.ask("TEST? LONG,QUI")
        answered = time.time()
        ctx.tests.end(scpi)
        time.sleep(1.0)
        runs = ctx.test_runs.during(sent - 5, answered + 5)
        print("TEST? LONG,QUI outstanding %.2f s, measured running %s" % (
            answered - sent, ["%.2f s from %+.2f s" % (end - start, start - sent) for _, start, end in runs]))
        check(len(runs) == 1, "one run of the long self test measured: %s" % runs)
        if len(runs) == 1:
            _, start, end = runs[0]
            check(sent - 0.5 < start < end < answered + 0.5 and end - start > 0.5 * (answered - sent) - 0.5,
                  "the run measured inside the test's exchange and most of it: %.2f s to %.2f s of 0 to %.2f s"
                  % (start - sent, end - sent, answered - sent))
            held, named = s.held_by_self_tests(ctx, sent - 5, answered + 5, [(1, sent - 5, answered + 5)])
            check(abs(held - min(end - start, s.SELF_TEST_MOST_S)) < 0.01 and "scpi's, sent at" in " ".join(named),
                  "a page waiting all along held by the run, the test named: %.2f s, %s" % (held, named))
    finally:
        ctx.stop.set()
        poller.join(s.ANSWER_S)
        holder.close()
        tester.close()


# How long the receiver is frozen for the watcher: four times its bound, so that no more than a
# quarter of it could be the host's.
FREEZE_S = 4.0


def watcher_frozen(rx, unjudged):
    """The soak's watcher on the real receiver frozen (SIGSTOP) FREEZE_S seconds: GET / and *IDN?
    held all that time, with no wait for a processor of the host to explain it, are each a "watch"
    event, and those fail the run. Answers that the host's wait took over instead are not judged
    (unjudged)."""
    ctx = s.Ctx(MP, rx, "/dev/null", argparse.Namespace(no_tv=True, bound=s.WATCH_BOUND_S, seed=1),
                tempfile.mkdtemp(prefix="kz-judge-"))
    c = s.Client("watcher", ctx, 0)
    watcher = threading.Thread(target=s.watcher, args=(c,), daemon=True)
    watcher.start()
    found, late = [], {}
    try:
        if not check(ctx.watching.wait(s.ANSWER_S), "the watcher's first page and session within %d s" % s.ANSWER_S):
            return
        time.sleep(4 * s.WATCH_EVERY_S)
        not_judged = ["%s %s, over its limit only with the host's wait" % (s.NOT_JUDGED, what) for what in s.WATCHED]
        before = [c.counts.get(key, 0) for key in not_judged]
        froze = time.time()
        os.kill(rx.proc.pid, signal.SIGSTOP)
        try:
            time.sleep(FREEZE_S)
        finally:
            os.kill(rx.proc.pid, signal.SIGCONT)
        thawed = time.time()
        # Both answers held by the freeze, reported or not judged, within the soak's own patience.
        end = time.monotonic() + s.ANSWER_S
        while time.monotonic() < end and len(late) < len(s.WATCHED):
            try:
                item = ctx.events.get(timeout=0.2)
            except queue.Empty:
                item = None
            # ("event", when, client, kind, text, when its request went out)
            if item and item[0] == "event" and item[3] == "watch" and item[1] > froze and item[5] < thawed:
                found.append(item)
            for what, key, n in zip(s.WATCHED, not_judged, before):
                if c.counts.get(key, 0) > n or any(e[4].startswith(what + " ") for e in found):
                    late.setdefault(what, time.time())
    finally:
        ctx.stop.set()
        watcher.join(s.ANSWER_S + 5)
    for what in s.WATCHED:
        events = [e[4] for e in found if e[4].startswith(what + " ")]
        print("kz720 frozen %.0f s: %s" % (FREEZE_S, events[0] if events else "%s: no watch event" % what))
        if not events and what in late:
            unjudged.append("%s held by kz720 frozen %.0f s came over its bound only with the host's wait"
                            % (what, FREEZE_S))
            continue
        check(events and "answered after" in events[0], "%s held %.0f s by a frozen kz720 is a watch event within"
              " %d s of the thaw (at %s): %s; the watcher's counts %s" % (
                  what, FREEZE_S, s.ANSWER_S, s.clock(thawed), events, dict(c.counts)))
    if found:
        rc, out = reported(events=[("watch", e[4]) for e in found])
        check(rc == 1 and "watch: %d events" % len(found) in out, "the frozen receiver's watch events fail"
              " the run (status %d):\n%s" % (rc, out[-500:]))


def options(kz720):
    """scripts/soak-all with a binary, a port offset, host cores and an option of kz720's own: that
    binary on those ports and cores with that option, no build; what it cannot take refused, its
    help given without a build."""
    script = os.path.join(HERE, "..", "..", "scripts", "soak-all")

    def soak_all(*args, seconds=240):
        p = subprocess.run(["bash", script] + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=seconds)
        return p.returncode, p.stdout.decode("latin-1")

    usable = sorted(os.sched_getaffinity(0))
    cores = usable[-2:]
    # As the host lists them: 6-7, or 5,7.
    listed = "%d-%d" % tuple(cores) if len(cores) == 2 and cores[1] == cores[0] + 1 else ",".join(map(str, cores))
    offset = free_offset()
    try:
        rc, out = soak_all("0.1", "--kz720", kz720, "--port-offset", str(offset), "--cores",
                           ",".join(map(str, cores)), "--only", "pages", "--no-tv", "--", "--cpu", str(cores[-1]),
                           "--bus-clock", "50000000")
    finally:
        release_offset(offset)
    print("soak-all 0.1 --kz720 ... --port-offset %d --cores %s --only pages -- --cpu %d --bus-clock 50000000: status"
          " %d, %s" % (offset, listed, cores[-1], rc, out.strip().splitlines()[-1] if out.strip() else "nothing"))
    check(rc == 77 and "SKIP: the memory after the warm-up not judged" in out,
          "a healthy receiver's soak of 6 s skipped for its memory after the warm-up:\n%s" % out[-3000:])
    check("soak of every port: %s " % kz720 in out and "kz720 on port offset %d " % offset in out,
          "the binary given soaked on the offset given:\n%s" % out[:600])
    check("kz720 runs on the host cores %s, its simulated processor on %d," % (listed, cores[-1]) in out,
          "kz720 on the cores %s, its processor on %d:\n%s" % (listed, cores[-1], out[:800]))
    check("ninja" not in out and "cmake" not in out.lower(), "nothing built:\n%s" % out[:600])
    log = re.search(r"kz720's log: (\S+);", out)
    with open(log.group(1) if log else os.devnull) as f:
        running = re.findall(r"running \(bus clock \d+ Hz\)", f.read())
    check(running == ["running (bus clock 50000000 Hz)"], "kz720 given --bus-clock 50000000: %s" % running)
    cases = [  # (what, arguments, in the answer)
        ("a binary that is not there", ["--kz720", "/nonexistent/kz720"], "no program"),
        ("the soak's own option of kz720", ["--kz720", kz720, "--", "--port-offset", "5"], "--port-offset"),
        ("its start-up log kept from it", ["--kz720", kz720, "--", "--quiet"], "--quiet"),
        ("a core this process may not use", ["--kz720", kz720, "--cores", str(max(usable) + 4096)], "--cores"),
        ("a core list that does not read", ["--kz720", kz720, "--cores", "3-1"], "--cores"),
    ]
    for what, args, said in cases:
        rc, out = soak_all(*args, seconds=60)
        check(rc == 2 and said in out and "soak of every port" not in out, "%s refused (status 2, naming %s): %d %r"
              % (what, said, rc, out[-300:]))
    rc, out = soak_all("--help", seconds=60)
    check(rc == 0 and "--cores LIST" in out and "-- KZ720 OPTIONS" in out and "--cpu-use" in out and
          "--minutes" in out and "cmake" not in out.lower(), "soak-all --help, no build: %d\n%s" % (rc, out[-2000:]))


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    kz720 = sys.argv[1]
    growth()
    memory_after_warm_up()
    verdict()
    host_wait_table()
    self_test_excuse()
    host_wait_stand_in()
    lock_bound()
    unjudged = []
    with Receiver(kz720) as rx:
        rx.wait_ready()
        build_told(kz720, rx.proc.pid)
        last_recorder(rx)
        lock_given_back(rx)
        watcher_polls(rx)
        watcher_frozen(rx, unjudged)
    options(kz720)
    if unjudged and not FAILS:
        print("SKIP: not judged: %s" % "; ".join(unjudged))
        return 77
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
