#!/usr/bin/env python3
"""End to end: TV demodulation on the replay input while a recorder comes and goes. One SCPI
session tunes to the TV channel with TV demodulation and 10 MHz bandwidth and starts the replay
(FREQ:MODE REPL, INIT); then, round after round, a recorder connects to port 5566, sends 5 to 60
IF frames of random contents and lengths (6 to 16,250 words, a sequence gap now and then), pauses
now and then long enough for the replay to run dry, waits and leaves, and now and then the session
aborts and starts the replay again. The IF streams, the TV picture and the replay then stop and
start their DMA channels against each other all the time. The receiver answers *IDN? after every
round and GET / at the end, and ends cleanly (a sanitizer build reports nothing); the same
without TV demodulation.

    replay_tv_recorder.py PATH/TO/kz720 [--rounds N] [--seeds A,B,..] [--plain A,B,..]

Exit 0 on success, 1 on failure.
"""
import argparse
import os
import random
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
import recorder  # noqa: E402
from kzproc import Receiver, Scpi, fail, http_get  # noqa: E402
from recorder import SYNC  # noqa: E402

START_TV = "*CLS;:FREQ 471.25 MHz;DEM TV;BAND 10 MHz;:FREQ:MODE REPL;:INIT"
START_PLAIN = "*CLS;:FREQ 471.25 MHz;:FREQ:MODE REPL;:INIT"


def recorder_round(offset, rnd):
    """One recorder: frames with pauses, a wait, and away. False when it was turned away: the
    input serves one recorder at a time, and the last one is served until the replay has taken
    what it sent. The same frames are drawn either way, so a seed makes the same rounds."""
    c = recorder.connect(offset)
    served = True
    try:
        seq = 0
        for _ in range(rnd.randint(5, 60)):
            n = rnd.choice([6, 100, 628, 2000, 16250]) * 4
            data = struct.pack(">III", SYNC, n // 4, seq) + rnd.randbytes(n - 12)
            seq += rnd.choice([1, 1, 1, 5])
            pause = rnd.random() < 0.1
            if served:
                try:
                    c.sendall(data)
                except (BrokenPipeError, ConnectionResetError):
                    served = False
            if pause and served:
                time.sleep(0.2)
        time.sleep(rnd.random() * 0.5)
    finally:
        c.close()
    return served


def run_seed(kz720, seed, tv, rounds):
    what = "seed %d %s" % (seed, "with TV" if tv else "without TV")
    rnd = random.Random(seed)
    with Receiver(kz720, "--quiet") as rx:
        try:
            rx.wait_ready()
            rx.wait_ready(port=recorder.PORT + rx.offset)
            s = Scpi(rx.scpi)
            s.send(START_TV if tv else START_PLAIN)
            away = 0
            for r in range(rounds):
                away += not recorder_round(rx.offset, rnd)
                if rnd.random() < 0.3:
                    s.send("ABOR;:FREQ:MODE REPL;:INIT")
                idn = s.ask("*IDN?")
                if not idn.startswith("VELTRONA,KZ720"):
                    fail("%s, round %d: *IDN? answered %r" % (what, r, idn))
            status, _ = http_get(rx.http, "/")
            if not status.endswith("200 OK"):
                fail("%s: GET / answered %r" % (what, status))
            s.close()
        except (OSError, RuntimeError) as e:
            rx.stop()
            fail("%s: %s; kz720 ended with %s:\n%s" % (what, e, rx.proc.returncode, rx.log))
        rc = rx.stop()
        if rc != 0:
            fail("%s: kz720 ended with %s:\n%s" % (what, rc, rx.log))
    print("%s: %d rounds, %d recorders turned away" % (what, rounds, away))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("kz720")
    p.add_argument("--rounds", type=int, default=6)
    p.add_argument("--seeds", default="1,2", help="seeds of the runs with TV demodulation")
    p.add_argument("--plain", default="1", help="seeds of the runs without it")
    a = p.parse_args()
    for seeds, tv in ((a.seeds, True), (a.plain, False)):
        for seed in (int(x) for x in seeds.split(",") if x):
            run_seed(a.kz720, seed, tv, a.rounds)
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
