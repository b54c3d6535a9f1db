#!/usr/bin/env python3
"""A hard stop (kill -9) in the middle of LAN settings never damages --state DIR: the receiver is
killed at a random moment while a client alternates the stored LAN address, mask and gateway
between two sets of values (each change rewrites the whole LAN block, whose checksum and fields
lie on different EEPROM pages), and every next start finds its state files sound (nothing named
on stderr, no broken module data in the log), reads back each setting whole, as one of its two
values, and still takes LAN settings.

    state_kill.py PATH/TO/kz720 [--cycles N] [--seed S]

Exit 0 on success, 1 on failure. The ordinary test run does a few cycles; scripts/soak-state
runs many.
"""
import argparse
import os
import random
import re
import shutil
import signal
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from kzproc import Receiver, Scpi  # noqa: E402

LAN = "SYST:COMM:LAN"
# Setting: the two values poured, as sent and as read back.
SETTINGS = {
    "ADDR": [("10.20.30.40", '"010.020.030.040"'), ("10.20.31.41", '"010.020.031.041"')],
    "SMAS": [("255.255.252.0", '"255.255.252.000"'), ("255.255.255.128", '"255.255.255.128"')],
    "DGAT": [("10.20.30.1", '"010.020.030.001"'), ("10.20.31.254", '"010.020.031.254"')],
}


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def pour(port, stop):
    """Alternates the stored settings until the receiver dies under it."""
    try:
        s = Scpi(port)
        n = 1   # every setting holds its first value: each write changes it
        while not stop.is_set():
            for name, values in SETTINGS.items():
                s.send(f'{LAN}:{name} "{values[n % 2][0]}"')
            # An answer now and then keeps the writes paced by the receiver, not by the socket.
            s.ask("*OPC?")
            n += 1
    except (OSError, RuntimeError):
        pass


def wait_for_writes(path, n, seconds):
    """Returns once the file has been written n times (or the time is up)."""
    def stamp():
        try:
            st = os.stat(path)
            return (st.st_mtime_ns, st.st_ino)
        except OSError:
            return None
    last = stamp()
    end = time.monotonic() + seconds
    while n > 0 and time.monotonic() < end:
        now = stamp()
        if now != last:
            n -= 1
            last = now
        else:
            time.sleep(0.0005)


def damaged(log):
    """Lines of the log that tell of a damaged state file or of module data that are broken (the
    module-data errors 0x7000x; a bus that timed out under load, 0x1000x, is no damage)."""
    return [ln for ln in log.splitlines()
            if "state file" in ln or re.search(r"module data at .* error 0x7000", ln)]


def bus_trouble(log):
    """A module EEPROM that could not be read this time (a bus time-out on a loaded host)."""
    return re.search(r"module data at .* error 0x1000", log) is not None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--cycles", type=int, default=10)
    ap.add_argument("--seed", type=int, default=None)
    a = ap.parse_args()
    seed = a.seed if a.seed is not None else random.randrange(1 << 30)
    rnd = random.Random(seed)
    state = tempfile.mkdtemp()
    try:
        seen = set()
        defaults = {}
        for cycle in range(a.cycles + 1):
            rx = Receiver(a.binary, "--state", state)
            try:
                rx.wait_ready(seconds=120)
                s = Scpi(rx.scpi)
                got = {name: s.ask(f"{LAN}:{name}?") for name in SETTINGS}
                bad = damaged(rx.log)
                if bad:
                    fail(f"cycle {cycle} (seed {seed}): {bad}")
                if bus_trouble(rx.log):
                    # Nothing to judge this time: the next start reads the same files again.
                    print(f"cycle {cycle}: a module EEPROM was not read (bus time-out); skipped")
                    s.close()
                    continue
                if cycle == 0:
                    defaults = got
                for name, answer in got.items():
                    allowed = [v[1] for v in SETTINGS[name]] + [defaults[name]]
                    if answer not in allowed:
                        fail(f"cycle {cycle} (seed {seed}): {name} reads {answer}, neither value")
                    if answer != defaults[name] or cycle == 0:
                        seen.add((name, answer))
                # The LAN settings still work (a damaged mainboard chain refuses them with -240),
                # and the pour below changes each of them from its first value.
                s.send("*CLS")
                for name, values in SETTINGS.items():
                    s.send(f'{LAN}:{name} "{values[0][0]}"')
                    err = s.ask("SYST:ERR?")
                    if not err.startswith("0,"):
                        fail(f"cycle {cycle} (seed {seed}): {LAN}:{name} answers {err}\n{rx.log}")
                s.close()
                if cycle == a.cycles:
                    break
                stop = threading.Event()
                t = threading.Thread(target=pour, args=(rx.scpi, stop), daemon=True)
                t.start()
                if rnd.random() < 0.5:
                    time.sleep(rnd.uniform(0.05, 1.0))
                else:
                    # Right behind a write of the mainboard's file: where a file written in the
                    # middle of an update would be caught half done.
                    wait_for_writes(os.path.join(state, "eeprom-slot4.state"), rnd.randint(1, 4), 3.0)
                rx.proc.send_signal(signal.SIGKILL)
                rx.proc.wait()
                stop.set()
                t.join(10)
            finally:
                rx.stop()
            # The files, the lock and a temporary file the kill cut short (removed at the next start).
            leftovers = [f for f in os.listdir(state)
                         if not f.endswith(".state") and not f.endswith(".tmp") and f != "kz720.lock"]
            if leftovers:
                fail(f"unexpected files in the state directory: {leftovers}")
        print(f"{a.cycles} kills (seed {seed}); {len(seen)} distinct values read back")
    finally:
        shutil.rmtree(state, ignore_errors=True)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
