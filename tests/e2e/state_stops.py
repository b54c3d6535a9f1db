#!/usr/bin/env python3
"""Orderly stops and the --state directory, with the real binary:

- SIGTERM and SIGINT landing inside stored changes never damage a state file. A client sends
  SYST:COMM:LAN:ADDR "10.N.2.1";SMAS MASK;DGAT "10.N.2.254" (N the round, the mask changing from
  round to round) and kz720 is stopped inside the EEPROM update of a number that changes, right
  behind a file write, or at a random moment up to 1.4 s later. Every next start finds nothing
  damaged and each number of each address reads old or new (each number is an element of its
  own: a new address may come back with the old mask); the stop ends with status 0.
- A damaged state file is kept aside as NAME.damaged, as the log line says, before the defaults
  take its place. Past 99 kept copies it stays at its name, as the log line says, until the first
  change of its module writes the defaults over it.
- A link or a FIFO at a state file, at its old temporary name or at the --replay-capture file
  neither hangs the start nor makes kz720 write outside DIR; nor does DIR moved away after the
  start with a link to another directory put at its path: the change lands in the moved DIR and
  comes back from it. A scene on a FIFO without a writer holds the start, and SIGTERM or SIGINT
  still ends it.
- A second kz720 on the same DIR ends with status 3, naming DIR and the first one's pid, and
  leaves the first one's --replay-capture file as it was; a copy of DIR made with hard links
  (cp -al) has a lock of its own while the first runs; the directory is free again once the
  first is gone, even after kill -9. A hard link at DIR/kz720.lock to a file outside DIR leaves
  that file as it was; a link or FIFO there is refused.
- A state file that cannot be written while the log's reader takes nothing: later changes are
  stored, answers come, and the message comes in its turn once the reader reads.
- A change that cannot be stored is taken without an error, answered by its query, told in the
  log once, and told again when a write fails after one that worked; the next start has the last
  value written.

    state_stops.py PATH/TO/kz720 [--rounds N] [--stops-only] [--seed S]

--rounds N: stops of each signal (scripts/soak-state runs hundreds with --stops-only). Exit 0 on
success, 1 on failure.
"""
import argparse
import fcntl
import os
import random
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "common"))
sys.path.insert(0, HERE)
from kzproc import Receiver, Scpi, kill_at_exit  # noqa: E402
from ports import free_offset, release_offset  # noqa: E402
from state_kill import bus_trouble, damaged  # noqa: E402

LAN = "SYST:COMM:LAN"
START_S = 180
STATE = "eeprom-slot4.state"   # the mainboard's, where the LAN settings live
LOCK = "kz720.lock"
WRITES = 12   # writes of STATE for a message of three addresses: one per number


STARTED = []   # every kz720 started here: none outlives the script, a failing one included
kill_at_exit(STARTED)


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def launch(binary, *options):
    rx = Receiver(binary, *options)
    STARTED.append(rx)
    return rx


def settings(n):
    """Round n's three settings: (setting, value sent, answer read back)."""
    mask = ("255.255.0.0", '"255.255.000.000"') if n % 2 else ("255.255.252.0", '"255.255.252.000"')
    return [("ADDR", f"10.{n}.2.1", f'"010.{n:03d}.002.001"'),
            ("SMAS", mask[0], mask[1]),
            ("DGAT", f"10.{n}.2.254", f'"010.{n:03d}.002.254"')]


def message(n):
    return f"{LAN}:" + ";".join(f'{name} "{value}"' for name, value, _ in settings(n))


def octets(answer):
    """'"010.001.002.001"' -> [10, 1, 2, 1]"""
    return [int(x) for x in answer.strip('"').split(".")]


def stamp(path):
    try:
        st = os.stat(path)
        return (st.st_mtime_ns, st.st_ino)
    except OSError:
        return None


def read(path):
    with open(path, "rb") as f:
        return f.read()


def median(values):
    return sorted(values)[len(values) // 2]


class Writes:
    """The times of a file's writes from now on, as they are seen."""

    def __init__(self, path):
        self.path = path
        self.last = stamp(path)
        self.times = []

    def wait(self, count, seconds=10.0):
        """Whether `count` writes have been seen within the time."""
        end = time.monotonic() + seconds
        while len(self.times) < count and time.monotonic() < end:
            now = stamp(self.path)
            if now != self.last:
                self.times.append(time.monotonic())
                self.last = now
            else:
                time.sleep(0.0002)
        return len(self.times) >= count

    def gaps(self):
        return [b - a for a, b in zip(self.times, self.times[1:])]


def stops_blocked(pid, seconds):
    """Whether the process's main thread blocks SIGINT and SIGTERM within the time."""
    want = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            with open(f"/proc/{pid}/status") as f:
                blocked = [int(ln.split()[1], 16) for ln in f if ln.startswith("SigBlk:")]
        except OSError:
            return False
        if blocked and blocked[0] & want == want:
            return True
        time.sleep(0.01)
    return False


def start(binary, state, *options):
    rx = launch(binary, "--state", state, *options)
    try:
        rx.wait_ready(seconds=START_S)
    except RuntimeError as e:
        rx.stop()
        fail(str(e))
    return rx


def read_lan(rx):
    s = Scpi(rx.scpi)
    try:
        return {name: s.ask(f"{LAN}:{name}?") for name in ("ADDR", "SMAS", "DGAT")}
    finally:
        s.close()


def stops(binary, rounds, rnd):
    """SIGTERM and SIGINT, `rounds` of each, inside stored changes; the counts.

    The receiver writes the file once per number set (WRITES per message), each write the end of
    an EEPROM update that spends most of the gap between two writes reading the module data and
    its last tens of milliseconds in write cycles. A stop shortly before an expected write lands
    in those cycles: where a stop that kept a half-made update would damage the file."""
    state = tempfile.mkdtemp()
    counts = {"SIGTERM": 0, "SIGINT": 0, "inside an update that changes a number": 0, "behind a write": 0,
              "at random": 0, "new address with the old mask": 0, "an address between old and new": 0,
              "not judged (bus time-out)": 0}
    path = os.path.join(state, STATE)
    try:
        rx = start(binary, state)
        # One message as it runs without a stop: the gap between two writes, and which writes
        # change the file (the first of each address, as the receiver takes a whole address in).
        s = Scpi(rx.scpi)
        w = Writes(path)
        s.send(message(250))
        contents, changing = read(path), []
        while len(w.times) < WRITES and w.wait(len(w.times) + 1, 60):
            if read(path) != contents:
                changing.append(len(w.times) - 1)
            contents = read(path)
        s.close()
        changing = [j for j in changing if j > 0]
        if len(w.times) < WRITES or not changing:
            fail(f"{len(w.times)} writes of {STATE} for a message of three addresses, not {WRITES}, "
                 f"the ones that change it: {changing}")
        gaps = w.gaps()
        now = read_lan(rx)   # None: not known (a start that could not read a module EEPROM)
        for i in range(2 * rounds):
            n = 1 + i % 249
            sig = signal.SIGTERM if i % 2 == 0 else signal.SIGINT
            new = settings(n)
            mode = rnd.random()
            s = Scpi(rx.scpi)
            w = Writes(path)
            s.send(message(n))
            if mode < 0.6:
                # Inside the write cycles of an update that changes the file: they end some
                # milliseconds before its write.
                k = rnd.choice(changing)
                w.wait(k)
                own = w.gaps()
                gap = median(own if len(own) >= 2 else gaps)
                if len(w.times) == k:
                    time.sleep(max(0.0, w.times[-1] + gap - rnd.uniform(0.012, 0.034) - time.monotonic()))
                counts["inside an update that changes a number"] += 1
            elif mode < 0.8:
                w.wait(rnd.randint(1, WRITES - 1))
                counts["behind a write"] += 1
            else:
                time.sleep(rnd.uniform(0.0, 1.4))
                counts["at random"] += 1
            rx.proc.send_signal(sig)
            counts[sig.name] += 1
            gaps = (gaps + w.gaps())[-50:]
            rc = rx.stop()
            s.close()
            if rc != 0:
                fail(f"round {i}: {sig.name} ended kz720 with {rc}\n{rx.log}")
            rx = start(binary, state)
            bad = damaged(rx.log) + [f for f in os.listdir(state) if ".damaged" in f]
            if bad:
                fail(f"round {i} ({sig.name}): {bad}\n{rx.log}")
            got = read_lan(rx)
            if bus_trouble(rx.log):
                counts["not judged (bus time-out)"] += 1
                now = None
                continue
            if now is not None:
                for name, _, answer in new:
                    if any(g not in (o, a) for g, o, a in zip(octets(got[name]), octets(now[name]), octets(answer))):
                        fail(f"round {i} ({sig.name}): {name} reads {got[name]}, a number neither old "
                             f"({now[name]}) nor new ({answer})\n{rx.log}")
                    if got[name] not in (now[name], answer):
                        counts["an address between old and new"] += 1
                if got["ADDR"] == new[0][2] != now["ADDR"] and got["SMAS"] == now["SMAS"] != new[1][2]:
                    counts["new address with the old mask"] += 1
            now = got
        rx.stop()
    finally:
        shutil.rmtree(state, ignore_errors=True)
    return counts


def damaged_kept_aside(binary):
    state = tempfile.mkdtemp()
    try:
        rx = start(binary, state)
        rx.stop()
        path = os.path.join(state, STATE)
        with open(path, "r+b") as f:
            f.seek(200)
            f.write(b"\xff\xff\xff\xff")
        with open(path, "rb") as f:
            spoilt = f.read()
        rx = start(binary, state)
        rx.stop()
        if f"state file {path}: damaged" not in rx.log or f"kept as {path}.damaged" not in rx.log:
            fail(f"the damaged file is not named as kept aside:\n{rx.log}")
        with open(path + ".damaged", "rb") as f:
            if f.read() != spoilt:
                fail("the file kept aside is not the damaged one")
        rx = start(binary, state)
        rx.stop()
        if damaged(rx.log):
            fail(f"the defaults written in its place are not sound:\n{rx.log}")
        # Past 99 kept copies the file stays at its name, and the defaults are used without being
        # written over it, until a change of the module's data writes them.
        for n in range(2, 100):
            with open(f"{path}.damaged.{n}", "wb") as f:
                f.write(b"kept before")
        with open(path, "r+b") as f:
            f.seek(200)
            f.write(b"\xff\xff\xff\xff")
        spoilt = read(path)
        rx = start(binary, state)
        try:
            if (f"state file {path}: damaged" not in rx.log
                    or "cannot be kept aside (99 damaged files are kept already), the defaults are used" not in rx.log):
                fail(f"the 100th damaged file is not named as left in place:\n{rx.log}")
            if read(path) != spoilt:
                fail("the 100th damaged file was written over at the start")
            s = Scpi(rx.scpi)
            if (got := s.ask(f"{LAN}:ADDR?")) != '"172.016.002.004"':
                fail(f"beside the 100th damaged file the address is {got}, not the default")
            writes = Writes(path)
            s.send(f"{LAN}:AUTO NONE")
            if not writes.wait(1, 60):
                fail("a change beside the 100th damaged file was not written within 60 s")
            s.close()
        finally:
            rx.stop()
        if os.path.exists(f"{path}.damaged.100") or read(f"{path}.damaged.99") != b"kept before":
            fail("a copy past the 99th was kept, or a kept one changed")
        rx = start(binary, state)
        rx.stop()
        if damaged(rx.log):
            fail(f"the defaults written over the 100th damaged file are not sound:\n{rx.log}")
    finally:
        shutil.rmtree(state, ignore_errors=True)


# What is planted where: (what, the name in DIR or "capture" for --replay-capture, link or FIFO;
# "moved": DIR itself is moved away once kz720 runs and a link to another directory put there).
PLANTED = [
    ("a link in place of the state file", STATE, "link"),
    ("a FIFO in place of the state file", STATE, "fifo"),
    ("a link at the old temporary name", STATE + ".tmp", "link"),
    ("a FIFO at the old temporary name", STATE + ".tmp", "fifo"),
    ("a link as --replay-capture", "capture", "link"),
    ("a FIFO as --replay-capture", "capture", "fifo"),
    ("DIR moved away after the start, a link to another directory at its path", "", "moved"),
    ("a hard link to the file outside DIR at the lock file", LOCK, "hardlink"),
    ("a link at the lock file", LOCK, "link"),
    ("a FIFO at the lock file", LOCK, "fifo"),
]
ADDR = ("10.77.2.1", '"010.077.002.001"')   # the address set in each case, as sent and as read


def remove(path):
    """Removes what is at the path, a link or a directory tree; nothing is followed."""
    if os.path.islink(path) or os.path.isfile(path):
        os.unlink(path)
    elif os.path.isdir(path):
        shutil.rmtree(path)


def holds(path, text, seconds):
    """Whether the file comes to hold the text within the time."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            if text.encode() in read(path):
                return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


def stored_addr(binary, state):
    """The address a kz720 started on `state` has; a start that could not read the module
    EEPROMs (bus time-out on a loaded host) is tried again."""
    for _ in range(3):
        rx = start(binary, state)
        try:
            trouble = bus_trouble(rx.log)
            got = read_lan(rx)["ADDR"]
        finally:
            rx.stop()
        if not trouble:
            return got
    fail(f"three starts on {state} could not read the module EEPROMs:\n{rx.log}")


def planted(binary):
    """A link and a FIFO at each path kz720 opens in DIR or is given, and DIR swapped after the
    start."""
    top = tempfile.mkdtemp()
    outside = os.path.join(top, "outside")
    state = os.path.join(top, "state")
    moved = state + "-moved"                      # where DIR is moved to
    elsewhere = os.path.join(top, "elsewhere")    # the directory the link at DIR's path names
    try:
        for what, name, kind in PLANTED:
            for path in (state, moved, elsewhere):
                remove(path)
            os.mkdir(state)
            os.mkdir(elsewhere)
            with open(outside, "w") as f:
                f.write("not the receiver's\n")
            before = os.stat(outside)
            at = os.path.join(state, name)
            if kind == "link":
                os.symlink(outside, at)
            elif kind == "fifo":
                os.mkfifo(at)
            elif kind == "hardlink":
                os.link(outside, at)
            options = ["--replay-capture", at] if name == "capture" else []
            refusal = {"capture": f"replay capture file {at} cannot be written",
                       LOCK: f"state directory {state} cannot be used: {at} is not a regular file"}.get(name)
            if kind == "hardlink":
                refusal = None
            rx = launch(binary, "--state", state, *options)
            try:
                if refusal is not None:
                    try:
                        rc = rx.proc.wait(60)
                    except subprocess.TimeoutExpired:
                        fail(f"{what}: not refused, the start goes on (no end within 60 s):\n{rx.log}")
                    rx.stop()
                    if rc != 2 or refusal not in rx.log:
                        fail(f"{what}: not refused with status 2 (status {rc}):\n{rx.log}")
                else:
                    try:
                        rx.wait_ready(seconds=START_S)
                    except RuntimeError as e:
                        fail(f"{what}: {e}")
                    if name == STATE and f"state file {at}: not a regular file" not in rx.log:
                        fail(f"{what}: not named:\n{rx.log}")
                    where = state
                    if kind == "moved":
                        os.rename(state, moved)
                        os.symlink(elsewhere, state)
                        where = moved
                    s = Scpi(rx.scpi)
                    s.send(f'{LAN}:ADDR "{ADDR[0]}"')
                    if s.ask("SYST:ERR?") != '0,"No error"':
                        fail(f"{what}: the address was refused")
                    s.close()
                    # The LAN block keeps the address as its text: the file has taken it in once
                    # that text is there.
                    if kind == "moved" and not holds(os.path.join(moved, STATE), ADDR[1].strip('"'), 60):
                        fail(f"{what}: {STATE} in the moved DIR never took the address in within 60 s; "
                             f"in the other directory: {sorted(os.listdir(elsewhere))}")
                    if rx.stop() != 0:
                        fail(f"{what}: status {rx.proc.returncode}:\n{rx.log}")
                    st = os.lstat(os.path.join(where, STATE))
                    if not stat.S_ISREG(st.st_mode):
                        fail(f"{what}: the state file is no regular file after a change")
                    # The files, what was planted (or kept aside) and the lock: no temporary file.
                    leftovers = [f for f in os.listdir(where)
                                 if f not in (name, STATE + ".damaged", LOCK)
                                 and not re.fullmatch(r"eeprom-slot\d\.state", f)]
                    if leftovers:
                        fail(f"{what}: unexpected files in DIR: {leftovers}")
                    if os.listdir(elsewhere):
                        fail(f"{what}: written into the other directory: {sorted(os.listdir(elsewhere))}")
                    if kind == "moved" and (got := stored_addr(binary, moved)) != ADDR[1]:
                        fail(f"{what}: the moved DIR keeps the address {got}, not {ADDR[1]}")
            finally:
                rx.stop()
            after = os.stat(outside)
            if read(outside) != b"not the receiver's\n" or after.st_mtime_ns != before.st_mtime_ns:
                fail(f"{what}: the file outside DIR was written ({read(outside)[:40]!r})")
        # A scene on a FIFO nobody writes holds the start, but a stop still ends it.
        fifo = os.path.join(top, "scene")
        os.mkfifo(fifo)
        for sig in (signal.SIGTERM, signal.SIGINT):
            rx = launch(binary, "--scene", fifo)
            # Sent once kz720 has taken the stop signals over (before that, their default action
            # would end it), and while it waits for a writer of the scene.
            if not stops_blocked(rx.proc.pid, 60):
                fail(f"kz720 never blocked the stop signals:\n{rx.log}")
            time.sleep(0.5)
            rx.proc.send_signal(sig)
            try:
                rc = rx.proc.wait(60)
            except subprocess.TimeoutExpired:
                fail(f"a scene on a FIFO: {sig.name} does not end the start within 60 s")
            rx.stop()
            if rc != 0:
                fail(f"a scene on a FIFO: {sig.name} ended the start with {rc}:\n{rx.log}")
    finally:
        shutil.rmtree(top, ignore_errors=True)


def second_instance(binary):
    state = tempfile.mkdtemp()
    capture = os.path.join(state, "capture")
    try:
        first = start(binary, state, "--replay-capture", capture)
        try:
            # What the first one captured so far; a refused start must leave it alone.
            with open(capture, "ab") as f:
                f.write(b"captured by the first kz720")
            second = launch(binary, "--state", state, "--replay-capture", capture)
            try:
                rc = second.proc.wait(120)
            except subprocess.TimeoutExpired:
                second.stop()
                fail(f"a second kz720 on the same DIR runs:\n{second.log}")
            second.stop()
            if rc != 3 or state not in second.log or f"kz720 process {first.proc.pid}" not in second.log:
                fail(f"a second kz720 on the same DIR: status {rc}, log:\n{second.log}")
            if first.proc.poll() is not None:
                fail(f"the first kz720 ended:\n{first.log}")
            if read(capture) != b"captured by the first kz720":
                fail(f"the refused second kz720 changed the first one's replay capture: {read(capture)[:80]!r}")
            # A copy made with hard links, the lock file too, has a lock of its own: a kz720 on it
            # starts, and the original stays the first one's.
            copy = state + "-copy"
            subprocess.run(["cp", "-al", state, copy], check=True)
            try:
                start(binary, copy).stop()
                if first.proc.poll() is not None:
                    fail(f"the first kz720 ended:\n{first.log}")
                if read(os.path.join(state, LOCK)) != b"%d\n" % first.proc.pid:
                    fail(f"the first kz720's lock file was changed: {read(os.path.join(state, LOCK))!r}")
                third = launch(binary, "--state", state)
                rc = third.proc.wait(120)
                third.stop()
                if rc != 3 or f"kz720 process {first.proc.pid}" not in third.log:
                    fail(f"with a copy beside it, a second kz720 on the same DIR: status {rc}, log:\n{third.log}")
            finally:
                shutil.rmtree(copy, ignore_errors=True)
            first.proc.send_signal(signal.SIGKILL)
            first.proc.wait()
        finally:
            first.stop()
        # However the holder ended, the directory is free again.
        start(binary, state).stop()
    finally:
        shutil.rmtree(state, ignore_errors=True)


def stalled_log(binary):
    """A change that cannot be stored while the log's reader takes nothing and the pipe is full:
    the message waits in the log's buffer, later changes are stored and answers come; once the
    reader reads, the message comes in its place among the other lines."""
    what = "a state file that cannot be written, the log's reader taking nothing"
    state = tempfile.mkdtemp()
    path = os.path.join(state, STATE)
    r, w = os.pipe()
    offset = free_offset()
    try:
        fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 4096)   # full sooner
        proc = subprocess.Popen([binary, "--state", state, "--port-offset", str(offset), "--listen", "127.0.0.1"],
                                stdin=subprocess.DEVNULL, stdout=w, stderr=w)
        STARTED.append(types.SimpleNamespace(proc=proc))
        seen, end = b"", time.monotonic() + START_S
        while b"kz720: running" not in seen and time.monotonic() < end and proc.poll() is None:
            if select.select([r], [], [], 1.0)[0]:
                seen += os.read(r, 65536)
        if b"kz720: running" not in seen or not os.path.isfile(path):
            fail(f"{what}: no start:\n{seen.decode('latin-1')}")
        s = Scpi(5555 + offset)
        refuse = 'TRAC:UDP:TAG "10.{}.0.1",19000,CW'   # a line in the log, in its turn
        s.send(refuse.format(1))
        s.errors()   # the refusal's own
        # The reader stops; the pipe is filled to the last byte, so kz720 can write nothing more.
        # Through a descriptor of its own: kz720's stay blocking.
        fill = os.open(f"/proc/self/fd/{w}", os.O_WRONLY | os.O_NONBLOCK)
        for size in (4096, 1):
            try:
                while True:
                    os.write(fill, b"x" * size)
            except BlockingIOError:
                pass
        os.close(fill)
        # A directory at the state file's name: the file cannot be replaced. The directory's time
        # is set back, so that a write's temporary file (made, then removed) shows in it.
        os.rename(path, path + ".away")
        os.mkdir(path)
        os.utime(state, ns=(0, 0))
        s.send(f'{LAN}:ADDR "10.77.3.1"')
        if s.ask("SYST:ERR?") != '0,"No error"':
            fail(f"{what}: the first address was refused")
        end = time.monotonic() + 60
        while time.monotonic() < end and (os.stat(state).st_mtime_ns == 0
                                          or any(f.endswith(".tmp") for f in os.listdir(state))):
            time.sleep(0.02)
        if os.stat(state).st_mtime_ns == 0:
            fail(f"{what}: no write of the first address was tried within 60 s")
        # The way is free again: the next change is stored though the message still waits.
        os.rmdir(path)
        s.send(f'{LAN}:ADDR "{ADDR[0]}"')
        if s.ask("SYST:ERR?") != '0,"No error"':
            fail(f"{what}: the second address was refused")
        if not holds(path, ADDR[1].strip('"'), 30):
            fail(f"{what}: the second address was not stored within 30 s: the writes wait behind the log")
        t0 = time.monotonic()
        if ",KZ720," not in Scpi(5555 + offset).ask("*IDN?") or time.monotonic() - t0 > 20:
            fail(f"{what}: a new session's answer took {time.monotonic() - t0:.1f} s")
        s.send(refuse.format(2))
        s.ask("*OPC?")
        s.close()
        # The reader reads again: the lines come, each in its turn.
        os.set_blocking(r, False)
        text, end = "", time.monotonic() + 60
        want = [f"destination 10.1.0.1 refused", f"state file {path} cannot be written", "destination 10.2.0.1 refused"]
        while time.monotonic() < end and want[-1] not in text:
            if select.select([r], [], [], 1.0)[0]:
                text += os.read(r, 65536).decode("latin-1")
        text = text.lstrip("x")
        at = [text.find(line) for line in want]
        if -1 in at or at != sorted(at) or text.count("cannot be written") != 1:
            fail(f"{what}: the lines are not there once each in their order {want}:\n{text}")
        proc.send_signal(signal.SIGTERM)
        try:
            rc = proc.wait(60)
        except subprocess.TimeoutExpired:
            fail(f"{what}: SIGTERM did not end kz720 within 60 s")
        if rc != 0:
            fail(f"{what}: kz720 ended with {rc}")
    finally:
        os.close(r)
        os.close(w)
        release_offset(offset)
        shutil.rmtree(state, ignore_errors=True)


def told_again(binary):
    """A failing write is told in the log once more after a write that worked. A directory at the
    state file's name keeps the file from being replaced; SYST:COMM:LAN:AUTO is one setting, so
    one write."""
    what = "a state file that cannot be written, then can, then cannot again"
    state = tempfile.mkdtemp()
    path = os.path.join(state, STATE)
    told = f"state file {path} cannot be written"
    try:
        rx = start(binary, state)
        s = Scpi(rx.scpi)

        def blocked_change(mode, times):
            os.rename(path, path + ".away")
            os.mkdir(path)
            s.send(f"{LAN}:AUTO {mode}")
            if s.ask(f"{LAN}:AUTO?") != mode or s.errors():
                fail(f"{what}: AUTO {mode} not taken as if stored")
            end = time.monotonic() + 60
            while rx.log.count(told) < times and time.monotonic() < end:
                time.sleep(0.05)
            if rx.log.count(told) != times:
                fail(f"{what}: want the failure told {times} times within 60 s:\n{rx.log}")

        blocked_change("NONE", 1)
        os.rmdir(path)
        os.rename(path + ".away", path)
        writes = Writes(path)
        s.send(f"{LAN}:AUTO DHCP")
        if not writes.wait(1, 60):
            fail(f"{what}: AUTO DHCP not stored within 60 s")
        blocked_change("NONE", 2)
        s.close()
        rx.stop()
        # Where the writes went before: the last one that worked holds DHCP.
        os.rmdir(path)
        os.rename(path + ".away", path)
        rx = start(binary, state)
        try:
            s = Scpi(rx.scpi)
            if (got := s.ask(f"{LAN}:AUTO?")) != "DHCP":
                fail(f"{what}: the next start has AUTO {got}, not the DHCP last written")
            s.close()
        finally:
            rx.stop()
    finally:
        shutil.rmtree(state, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--rounds", type=int, default=8)
    ap.add_argument("--stops-only", action="store_true")
    ap.add_argument("--seed", type=int, default=None)
    a = ap.parse_args()
    seed = a.seed if a.seed is not None else random.randrange(1 << 30)
    if not a.stops_only:
        second_instance(a.binary)
        stalled_log(a.binary)
        told_again(a.binary)
        damaged_kept_aside(a.binary)
        planted(a.binary)
    counts = stops(a.binary, a.rounds, random.Random(seed))
    print(f"stops (seed {seed}): " + ", ".join(f"{k} {v}" for k, v in counts.items()) + "; 0 damaged")
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
