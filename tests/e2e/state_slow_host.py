#!/usr/bin/env python3
"""EEPROM writes on a slower host, with the real binary: kz720's processor (--cpu) shares one core
with busy loops, so that every process of the firmware is held up far longer than on a quiet host,
and DIAG:SERV:EEPR writes the synthesizer EEPROM's free area at 4096 with 0x5A and 0xA5 in turn.

- Every answered write reports its true result: no error, and --state then holds the whole block
  (a write that ran out of its time budget on the host used to fail after a page or a few and
  leave them in the file).
- A write that kz720 is stopped in the middle of (SIGTERM or kill -9, at a random moment) leaves
  the region old or new, never partly both, and nothing else of the part changes.
- Every start finds its state files sound.

    state_slow_host.py PATH/TO/kz720 [--cycles N] [--busy N] [--bytes N] [--seed S]

The ordinary test run does a few short cycles; by hand, --cycles 100 --busy 8 --bytes 2048 is the
loop of the issue. Exit 0 on success, 1 on failure.
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "common"))
sys.path.insert(0, HERE)
from kzproc import Receiver, Scpi, block, kill_at_exit  # noqa: E402
from state_kill import damaged  # noqa: E402

SYNTH = 20693            # the synthesizer's EEPROM (SPI)
AT = 4096                # its free area
FILE = "eeprom-slot2.state"
HEADER = 20              # the state file's header before the part's bytes
VALUES = (0x5A, 0xA5)

STARTED = []
BUSY = []
kill_at_exit(STARTED, BUSY)


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def part(state):
    with open(os.path.join(state, FILE), "rb") as f:
        return f.read()[HEADER:]


def region(state, n):
    return part(state)[AT:AT + n]


def describe(data):
    runs, i = [], 0
    while i < len(data):
        j = i
        while j < len(data) and data[j] == data[i]:
            j += 1
        runs.append(f"{j - i} x {data[i]:#04x}")
        i = j
    return ", ".join(runs)


def wait_whole(state, n, value, seconds):
    """The region once the file holds it whole with value (the file is written after the answer),
    or as it is when the time is up."""
    end = time.monotonic() + seconds
    while True:
        got = region(state, n)
        if got == bytes([value]) * n or time.monotonic() > end:
            return got
        time.sleep(0.02)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--cycles", type=int, default=4)
    ap.add_argument("--busy", type=int, default=8)
    ap.add_argument("--bytes", type=int, default=1024)
    ap.add_argument("--seed", type=int, default=None)
    a = ap.parse_args()
    seed = a.seed if a.seed is not None else random.randrange(1 << 30)
    rnd = random.Random(seed)
    core = max(os.sched_getaffinity(0))
    for _ in range(a.busy):
        BUSY.append(subprocess.Popen(["sh", "-c", "while :; do :; done"],
                                     preexec_fn=lambda: os.sched_setaffinity(0, {core})))
    n = a.bytes
    state = tempfile.mkdtemp()
    try:
        before = None       # the part outside the region
        current = None      # what the region holds
        took = []           # seconds of each answered write
        counts = {"answered": 0, "SIGTERM": 0, "kill -9": 0, "old": 0, "new": 0}
        for cycle in range(a.cycles):
            rx = Receiver(a.binary, "--service", "--state", state, "--cpu", str(core))
            STARTED.append(rx)
            rx.wait_ready(seconds=300)
            s = Scpi(rx.scpi, timeout=300)
            if before is None:
                p = part(state)
                before = p[:AT] + p[AT + n:]
                current = p[AT:AT + n]
            what = f"cycle {cycle} (seed {seed})"
            # An answered write.
            value = VALUES[cycle % 2]
            t0 = time.monotonic()
            s.send(b"DIAG:SERV:EEPR %d,%d,%d," % (SYNTH, AT, n) + block(bytes([value]) * n) + b"\n")
            err = s.ask("SYST:ERR?")
            took.append(time.monotonic() - t0)
            if not err.startswith("0,"):
                fail(f"{what}: the write answers {err}; the file holds {describe(region(state, n))}")
            got = wait_whole(state, n, value, 30)
            if got != bytes([value]) * n:
                fail(f"{what}: answered {err}, the file holds {describe(got)}")
            current = got
            counts["answered"] += 1
            # A write that is stopped somewhere in its course.
            other = VALUES[(cycle + 1) % 2]
            s.send(b"DIAG:SERV:EEPR %d,%d,%d," % (SYNTH, AT, n) + block(bytes([other]) * n) + b"\n")
            time.sleep(rnd.uniform(0, 1.2 * took[-1]))
            hard = cycle % 2 == 1
            rx.proc.send_signal(signal.SIGKILL if hard else signal.SIGTERM)
            rc = rx.proc.wait(60)
            rx.stop()
            s.close()
            counts["kill -9" if hard else "SIGTERM"] += 1
            if not hard and rc != 0:
                fail(f"{what}: the stop ended with {rc}:\n{rx.log}")
            bad = damaged(rx.log)
            if bad:
                fail(f"{what}: {bad}")
            p = part(state)
            got = p[AT:AT + n]
            if got not in (current, bytes([other]) * n):
                fail(f"{what}: a stop in the middle of a write left {describe(got)} (old {describe(current)})")
            if p[:AT] + p[AT + n:] != before:
                fail(f"{what}: bytes outside the written region changed")
            counts["old" if got == current else "new"] += 1
            current = got
        print(f"{a.cycles} cycles (seed {seed}, {a.busy} busy loops on core {core}, {n} bytes): {counts}; "
              f"answered writes took {min(took):.1f}-{max(took):.1f} s")
    finally:
        shutil.rmtree(state, ignore_errors=True)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
