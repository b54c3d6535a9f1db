#!/usr/bin/env python3
"""End to end: the heaviest data users at once leave the web server and the SCPI sessions their
turn. TV demodulation at BAND 10 MHz (12.8 MS/s of video samples), the video stream in its long
mode and a replay fed by a recorder that pours frames as fast as they are taken run for 20 s;
meanwhile a watcher asks for the web page (from 127.0.0.2) and *IDN? every half second. Each
answer is timed less the time the host kept kz720 or the watcher from a processor; at least half
of them must come within 3 s (for the page, or as the promised 503 once its 3 s request deadline
has passed) and none may take half the load; a receiver whose data users took the whole
processor answered only when the load ended. What the panoramas dropped to keep within the
processor is printed from the log. A sanitizer build must report nothing.

    heavy_users.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "common"))
import recorder  # noqa: E402
from kzproc import Scpi, fail, http_get, run, sanitizer_report  # noqa: E402
from soak import waited, waits  # noqa: E402

LOAD_S = 20.0
EVERY_S = 0.5
# The page's request deadline (README): a page waiting longer is answered 503; the 503 itself
# may take a moment more to come out. On a quiet host every answer keeps to these; beside the
# rest of the test run the sanitizer build has taken up to 7 s for one now and then, its
# processor share already taken off (a slower processor, not a waiting one). What the receiver
# did before its heavy work was bounded, holding the page for the whole load, still fails at
# once: a single answer may take up to half the load, and half of them must keep to the deadline.
ANSWER_MOST = 3.0
REFUSED_MOST = 4.0
ONE_MOST = LOAD_S / 2


def body(kz):
    kz.wait_log(r"running \(bus clock")
    ctl = Scpi(kz.scpi)
    stop = threading.Event()
    pour = threading.Event()
    answers = {"page": [], "idn": []}   # (seconds, status)
    errors = []
    pid = kz.proc.pid

    def timed(ask):
        """ask()'s answer and its time, less the longest that one of kz720's threads or the
        watcher's own thread waited for a processor of the host meanwhile: a host loaded by other
        work makes answers later, a receiver that starves its pages does not."""
        me = str(threading.get_native_id())
        kz0, mine0, t0 = waits(pid), waits(os.getpid()), time.monotonic()
        answer = ask()
        took = time.monotonic() - t0
        try:
            host = max(waited(kz0, waits(pid)), waited({me: mine0.get(me, 0)}, waits(os.getpid()), [me]))
        except OSError:
            host = 0.0   # kz720 has ended
        return max(0.0, took - host), answer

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
            except OSError as e:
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
    try:
        ctl.send("FREQ 471.25 MHz;DEM TV;BAND 10 MHz")
        ctl.send("SYST:VID:REM:MODE LONG")
        pour.set()
        time.sleep(0.5)
        ctl.send("FREQ:REPL 0;:FREQ:MODE REPL;:INIT")
        started = {k: len(v) for k, v in answers.items()}
        time.sleep(LOAD_S)
        load = {k: v[started[k]:] for k, v in answers.items()}
        pour.clear()
        ctl.send("ABOR")
        ctl.ask("*OPC?")
    finally:
        stop.set()
        pour.clear()
        for t in threads:
            t.join(70)
    ctl.close()

    for k, v in load.items():
        if not v:
            fail("no %s answer at all while the load ran" % k)
        worst = max(v)
        print("%-4s under the load: %d answers, median %.3f s, longest %.3f s" %
              (k, len(v), sorted(x[0] for x in v)[len(v) // 2], worst[0]))
    # A watcher that is held waits for its answer: fewer than a third of its rounds means one
    # hung for most of the load.
    for k in ("page", "idn"):
        if len(load[k]) < LOAD_S / EVERY_S / 3:
            fail("%s: only %d answers in %.0f s" % (k, len(load[k]), LOAD_S))
    for took, status in load["page"]:
        if not (status.startswith("HTTP/1.0 200") or status.startswith("HTTP/1.0 503")):
            fail("GET / answered %r after %.3f s" % (status, took))
    for took, reply in load["idn"]:
        if "KZ720" not in reply:
            fail("*IDN? answered %r" % reply)
    for k, what in (("page", "GET /"), ("idn", "*IDN?")):
        late = []
        for took, status in load[k]:
            most = REFUSED_MOST if status.startswith("HTTP/1.0 503") else ANSWER_MOST
            if took > ONE_MOST:
                fail("%s took %.3f s (%s) while the data users ran" % (what, took, status))
            if took > most:
                late.append("%.3f s" % took)
        if late:
            print("%s past its deadline: %s" % (what, ", ".join(late)))
        if len(late) * 2 > len(load[k]):
            fail("%s: %d of %d answers past the deadline while the data users ran" % (what, len(late), len(load[k])))
    for line in kz.log.splitlines():
        if "panorama:" in line and "dropped" in line:
            print("log: " + line)
    if errors:
        print("recorder: " + "; ".join(errors[:3]))
    report = sanitizer_report(kz.log)
    if report:
        fail("sanitizer report:\n" + report)


if __name__ == "__main__":
    sys.exit(run(__doc__, body))
