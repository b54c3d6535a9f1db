"""End to end: what --replay-capture FILE does with what is at FILE, and with a capture the host
cuts short.

- Refused with status 2 and the reason, before anything starts and without waiting: a hard link
  to a file elsewhere, a symbolic link (to a file, and one that names nothing), a FIFO, a
  directory, a path through a plain file, the scene file (also by another path), a name the
  receiver keeps in its --state directory (a state file there or not yet, the lock file, a
  temporary), the lock file's name in a plain folder, a file of procfs and a new one in sysfs,
  and another running kz720's state file or temporary, with its lock file there and with it
  removed (the directory's own lock tells); nothing in the test's folder changes (contents and
  times, nothing made). A second kz720 on the capture of a running one is refused with status 3,
  the first one's capture untouched. A regular file is emptied, a missing one made.
- A kz720 capturing into a plain folder, then another started with --state on that folder: a
  capture named like a temporary is left alone (told) and the start goes on; one at a state
  file's name refuses the start with status 3, naming the capturing kz720. Either way the capture
  is the whole stream and its end says nothing is missing.
- A capture cut short by the host's file-size limit (ulimit -f, 200 KiB) or a full file system (a
  64 KiB tmpfs; needs root, else skipped with the rest checked): the log says so while the
  receiver runs (the bytes kept, the reason) and again beside the frame counts at the stop; the
  file holds exactly the start of the stream, the replay goes on (more input taken after it, SCPI
  answers) and the stop ends with status 0.

    capture_file.py PATH/TO/kz720

Exit 0 on success, 1 on failure, 77 when the full file system could not be tried (the rest passed).
"""
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
import recorder  # noqa: E402
from korvo import FAILS, check  # noqa: E402
from kzproc import Receiver, Scpi, kill_at_exit, script  # noqa: E402
from ports import free_offset, release_offset  # noqa: E402

REFUSE_S = 60.0   # a refusal comes before anything starts: a wait for a FIFO's writer never ends
RECEIVERS = []
kill_at_exit(RECEIVERS)


def snapshot(path):
    """What is at path, not followed: kind, contents of a file, and its times."""
    try:
        st = os.lstat(path)
    except (FileNotFoundError, NotADirectoryError):
        return None
    data = None
    if os.path.isfile(path) and not os.path.islink(path):
        with open(path, "rb") as f:
            data = f.read()
    return (st.st_mode, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns, data)


def launch(binary, *options, preexec_fn=None):
    offset = free_offset()
    try:
        p = subprocess.Popen([binary, "--port-offset", str(offset), *options], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, preexec_fn=preexec_fn)
        try:
            out, _ = p.communicate(timeout=REFUSE_S)
        except subprocess.TimeoutExpired:
            p.kill()
            out, _ = p.communicate()
            return None, out.decode("latin-1")
        return p.returncode, out.decode("latin-1")
    finally:
        release_offset(offset)


def tree(top):
    """A snapshot of everything below top, links not followed: what a refused start must leave."""
    seen = {".": snapshot(top)}
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(root, name)
            seen[os.path.relpath(path, top)] = snapshot(path)
    return seen


def shown(snap):
    """A snapshot for a message: a file's contents cut short."""
    if snap is None or snap[-1] is None or len(snap[-1]) <= 40:
        return snap
    return snap[:-1] + (snap[-1][:40] + b"...",)


SCENE = b"noise -27\nemitter 97.3M 62 name=broadcast\n"
TEMPORARY = "eeprom-slot2.state.Ab3dEf7h.tmp"   # what a stop in the middle of a write leaves
HELD = "holds it locked (another kz720 captures there)"


def running_state(binary, top):
    """A kz720 running on a state directory below top, once it has written its state files."""
    state = os.path.join(top, "running")
    rx = Receiver(binary, "--state", state)
    RECEIVERS.append(rx)
    rx.wait_ready()
    end = time.monotonic() + 60
    while time.monotonic() < end:
        names = sorted(os.listdir(state))
        if names == ["eeprom-slot%d.state" % n for n in range(5)] + ["kz720.lock"]:
            return rx, state
        time.sleep(0.1)
    raise RuntimeError("the state files never came: %s\n%s" % (os.listdir(state), rx.log))


def refusals(binary, top, running):
    """The table of paths refused with status 2, each leaving everything below top as it was."""
    other = os.path.join(top, "other")   # a file of someone else's

    def put(path, data):
        with open(path, "wb") as f:
            f.write(data)

    def made(make):
        """A case of what is made at DIR/cap: the path, no options."""
        def setup(case):
            at = os.path.join(case, "cap")
            make(at)
            return at, []
        return setup

    def scene(case, by_another_path=False):
        put(os.path.join(case, "scene"), SCENE)
        at = os.path.join(case, "..", os.path.basename(case), "scene") if by_another_path else os.path.join(case, "scene")
        return at, ["--scene", os.path.join(case, "scene")]

    def state(name, *files):
        """A case of a name in this run's state directory, which holds `files` (copies of the
        running kz720's state files or leftovers of an earlier run)."""
        def setup(case):
            d = os.path.join(case, "state")
            os.mkdir(d)
            for f in files:
                if f.endswith(".state"):
                    shutil.copy(os.path.join(running, f), d)
                else:
                    put(os.path.join(d, f), b"12345\n" if f == "kz720.lock" else b"half a write")
            return os.path.join(d, name), ["--state", d]
        return setup

    def lock_removed(name):
        """A case of a name in the running kz720's state directory once its lock file is gone."""
        def setup(case):
            lock = os.path.join(running, "kz720.lock")
            if os.path.exists(lock):
                os.unlink(lock)
            return os.path.join(running, name), []
        return setup

    in_run = "in this run's state directory"
    locked = "in a running kz720's state directory (the directory is locked)"
    interface = ", the kernel's interface: a file there does not keep what is written to it"
    cases = [
        ("a hard link to a file elsewhere", "it is a hard link", made(lambda at: os.link(other, at))),
        ("a symbolic link to a file", "it is a symbolic link", made(lambda at: os.symlink(other, at))),
        ("a symbolic link that names nothing", "it is a symbolic link",
         made(lambda at: os.symlink(os.path.join(top, "nothing-yet"), at))),
        ("a FIFO", "it is a FIFO", made(os.mkfifo)),
        ("a directory", "it is a directory", made(os.mkdir)),
        ("a path through a plain file", "a part of its path is not a directory",
         lambda case: (os.path.join(other, "cap"), [])),
        ("the scene file", "it is the scene file (--scene)", scene),
        ("the scene file by another path", "it is the scene file (--scene)", lambda case: scene(case, True)),
        ("this run's state file", "it is the state file of slot 4 " + in_run,
         state("eeprom-slot4.state", "eeprom-slot4.state", "eeprom-slot0.state")),
        ("this run's state file not made yet", "it is the state file of slot 1 " + in_run,
         state("eeprom-slot1.state")),
        ("this run's lock file", "it is the lock file " + in_run,
         state("kz720.lock", "kz720.lock", "eeprom-slot4.state")),
        ("a temporary's name", "it is a temporary of the state file of slot 2 " + in_run,
         state(TEMPORARY, TEMPORARY, "eeprom-slot2.state")),
        ("another running kz720's state file",
         "it is the state file of slot 4 in a kz720 state directory (it holds kz720.lock)",
         lambda case: (os.path.join(running, "eeprom-slot4.state"), [])),
        ("the lock file's name in a plain folder",
         "it is the name of a state directory's lock file: a folder that holds a kz720.lock is taken for a kz720 "
         "state directory", lambda case: (os.path.join(case, "kz720.lock"), [])),
        ("a file of procfs", "it is on procfs" + interface, lambda case: ("/proc/self/comm", [])),
        ("a new file in sysfs", "it is on sysfs" + interface, lambda case: ("/sys/kernel/kz720-capture", [])),
        # Last: the running kz720's lock file is removed from here on.
        ("another running kz720's state file, its lock file removed", "it is the state file of slot 4 " + locked,
         lock_removed("eeprom-slot4.state")),
        ("a temporary's name there, its lock file removed", "it is a temporary of the state file of slot 0 " + locked,
         lock_removed("eeprom-slot0.state.ABCDEFGH.tmp")),
    ]
    for what, reason, setup in cases:
        case = tempfile.mkdtemp(dir=top)
        put(other, b"a file of someone else's, 40 bytes long")
        at, options = setup(case)
        before = tree(top)
        existed = os.path.exists(at)   # a path outside the folder too
        t0 = time.monotonic()
        rc, log = launch(binary, *options, "--replay-capture", at)
        took = time.monotonic() - t0
        after = tree(top)
        said = "kz720: replay capture file %s cannot be written: %s" % (at, reason)
        ok = check(rc == 2, "%s: status %s, not 2 (%.1f s):\n%s" % (what, rc, took, log))
        ok &= check(said in log, "%s: not named as %r:\n%s" % (what, said, log))
        changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
        ok &= check(not changed, "%s: changed or made:%s" % (what, "".join(
            "\n  %s\n    before %s\n    after  %s" % (k, shown(before.get(k)), shown(after.get(k))) for k in changed)))
        ok &= check("listening on" not in log, "%s: the receiver started before the refusal:\n%s" % (what, log))
        ok &= check(os.path.exists(at) == existed, "%s: %s %s" % (what, at, "removed" if existed else "made"))
        if ok:
            print("ok: %s refused with status 2 in %.1f s, everything as it was" % (what, took), flush=True)
        os.unlink(other)
        shutil.rmtree(case)


def accepted_and_second(binary, top):
    """A regular file is emptied and a missing one made; a second kz720 on a running one's capture
    is refused with status 3 and leaves it alone."""
    failed = len(FAILS)
    made = os.path.join(top, "made")
    full = os.path.join(top, "full")
    with open(full, "wb") as f:
        f.write(b"an old capture")
    first = Receiver(binary, "--replay-capture", full)
    RECEIVERS.append(first)
    try:
        first.wait_ready()
        check(os.path.getsize(full) == 0, "a regular file as the capture is not emptied at the start")
        with open(full, "ab") as f:   # as if the first one had captured it
            f.write(b"captured by the first kz720")
        before = snapshot(full)
        rc, log = launch(binary, "--replay-capture", full)
        check(rc == 3 and re.search(r"replay capture file %s cannot be written: process %d holds it locked" %
                                    (re.escape(full), first.proc.pid), log),
              "a second kz720 on the first one's capture: status %s, not 3 with the first one's process:\n%s" % (
                  rc, log))
        check(snapshot(full) == before, "the refused second kz720 changed the first one's capture")
    finally:
        check(first.stop() == 0, "the first kz720's exit status is not 0:\n" + first.log)
    second = Receiver(binary, "--replay-capture", made)
    RECEIVERS.append(second)
    try:
        second.wait_ready()
        check(os.path.isfile(made) and os.path.getsize(made) == 0, "a missing capture file is not made")
    finally:
        check(second.stop() == 0, "exit status is not 0:\n" + second.log)
    if len(FAILS) == failed:
        print("ok: a regular file emptied, a missing one made, a second kz720 refused with status 3", flush=True)


def state_around_capture(binary, top):
    """A kz720 (B) captures into a plain folder D while a recorder pours; then another (A) starts
    with --state D. A capture named like a temporary is left alone, told, and A runs; one at a
    state file's name refuses A's start with status 3, naming B. Either way B's capture is the whole
    stream, and B's end says nothing is missing."""
    cases = [
        ("a capture named like a temporary", "eeprom-slot0.state.ABCDEFGH.tmp", True),
        ("a capture at a state file's name", "eeprom-slot0.state", False),
    ]
    for n, (what, name, runs) in enumerate(cases):
        failed = len(FAILS)
        d = os.path.join(top, "around%d" % n)
        os.mkdir(d)
        cap = os.path.join(d, name)
        b = Receiver(binary, "--replay-capture", cap)
        RECEIVERS.append(b)
        sent = b""
        try:
            s, r = replaying(b)
            data, seq = recorder.frames(20)
            r.sendall(data)
            sent += data
            check(recorder.Capture(cap).wait(len(sent), 60) == len(sent), "%s: the first frames never came" % what)
            held = "process %d %s" % (b.proc.pid, HELD)
            if runs:
                a = Receiver(binary, "--state", d)
                RECEIVERS.append(a)
                try:
                    a.wait_ready()
                    told = "kz720: %s is left as it is: %s" % (cap, held)
                    check(told in a.log, "%s: the start does not say %r:\n%s" % (what, told, a.log))
                    check(os.path.exists(cap), "%s: removed by the start on the folder" % what)
                    more, m = recorder.frames(20, seq)
                    r.sendall(more)
                    sent += more
                    seq += m
                    check(recorder.Capture(cap).wait(len(sent), 60) == len(sent),
                          "%s: the capture stopped growing while the other kz720 ran" % what)
                finally:
                    check(a.stop() == 0, "%s: the kz720 on the folder: exit status is not 0:\n%s" % (what, a.log))
            else:
                rc, log = launch(binary, "--state", d)
                said = "kz720: cannot use the state directory %s: %s: %s" % (d, cap, held)
                check(rc == 3 and said in log, "%s: the start on the folder: status %s, not 3 with %r:\n%s" % (
                    what, rc, said, log))
            more, _ = recorder.frames(20, seq)
            r.sendall(more)
            sent += more
            check(recorder.Capture(cap).wait(len(sent), 60) == len(sent), "%s: the last frames never came" % what)
            r.close()
            s.close()
        finally:
            rc = b.stop()
        check(rc == 0, "%s: the capturing kz720's exit status %s:\n%s" % (what, rc, b.log))
        got = open(cap, "rb").read() if os.path.isfile(cap) else b""
        check(got == sent, "%s: the capture holds %d bytes of %d sent; the stream's start: %s" % (
            what, len(got), len(sent), got == sent[:len(got)]))
        end = re.search(r"kz720: replay input took (\d+) bytes[^\n]*\n", b.log)
        check(end is not None and "holds only" not in end.group(0) and "no longer" not in end.group(0) and
              int(end.group(1)) == len(sent), "%s: the capturing kz720's end line: %r" % (
                  what, end and end.group(0)))
        kept = [x for x in os.listdir(d) if "damaged" in x]
        check(not kept, "%s: moved aside: %s" % (what, kept))
        if len(FAILS) == failed:
            print("ok: %s left alone by a start on its folder (%s), %d bytes whole" % (
                what, "told, it runs" if runs else "refused with status 3", len(got)), flush=True)


def replaying(rx):
    """An SCPI session with rx and a recorder's link to it, once rx is ready and replaying."""
    rx.wait_ready()
    rx.wait_ready(port=recorder.PORT + rx.offset)
    s = Scpi(rx.scpi)
    s.send("FREQ:MODE REPL;:INIT")
    return s, recorder.connect(rx.offset, timeout=60)


def cut_short(binary, cap, limit, reason, preexec_fn=None):
    """kz720 capturing to cap while the recorder pours far more than `limit` bytes: told at the
    cut and at the stop, the file the stream's start, the replay going on."""
    failed = len(FAILS)
    rx = Receiver(binary, "--replay-capture", cap, preexec_fn=preexec_fn)
    RECEIVERS.append(rx)
    what = "capture cut short by %s" % reason
    sent = b""
    try:
        s, r = replaying(rx)
        # Poured until the capture is cut short, then as much again: the replay goes on.
        seq = 0
        deadline = time.monotonic() + 120
        told = None
        while time.monotonic() < deadline and told is None:
            data, n = recorder.frames(8, seq)
            r.sendall(data)
            sent += data
            seq += n
            told = re.search(r"kz720: replay capture %s cut short at (\d+) bytes \(([^\n]*)\): the replay goes on" %
                             re.escape(cap), rx.log)
            time.sleep(0.05)
        if not check(told is not None, "%s: not told while the receiver runs (%d bytes poured):\n%s" % (
                what, len(sent), rx.log)):
            return
        kept = int(told.group(1))
        check(reason in told.group(2), "%s: the reason told is %r" % (what, told.group(2)))
        more, _ = recorder.frames(16, seq)
        r.sendall(more)
        sent += more
        check(s.ask("*IDN?").count(",") == 3, "%s: no *IDN? answer after the cut" % what)
        time.sleep(2)
        r.close()
        s.close()
    finally:
        rc = rx.stop()
    check(rc == 0, "%s: exit status %s:\n%s" % (what, rc, rx.log))
    with open(cap, "rb") as f:
        got = f.read()
    check(len(got) == kept and got == sent[:kept],
          "%s: the file holds %d bytes, the log says %d; the stream's start: %s" % (
              what, len(got), kept, got == sent[:len(got)]))
    check(0 < kept <= limit, "%s: %d bytes kept under a limit of %d" % (what, kept, limit))
    end = re.search(r"replay input took (\d+) bytes: \d+ frames, \d+ bytes skipped, \d+ bad lengths; the capture %s "
                    r"holds only the first (\d+) of them \(([^\n]*)\)\n" % re.escape(cap), rx.log)
    if check(end is not None, "%s: not told at the stop beside the counts:\n%s" % (what, rx.log)):
        took, held = int(end.group(1)), int(end.group(2))
        check(held == kept and reason in end.group(3), "%s: the stop says %d bytes kept (%s), the cut %d" % (
            what, held, end.group(3), kept))
        check(took > kept + 4 * recorder.BUF, "%s: the replay input took %d bytes in all: it did not go on after %d" % (
            what, took, kept))
    if len(FAILS) == failed:
        print("ok: %s: told at the cut and the stop, %d bytes kept of the stream's start" % (what, kept), flush=True)


def whole(binary, cap):
    """With a disk that takes everything, nothing is said to be missing and the file is whole."""
    failed = len(FAILS)
    rx = Receiver(binary, "--replay-capture", cap)
    RECEIVERS.append(rx)
    try:
        s, r = replaying(rx)
        sent, _ = recorder.frames(60)
        r.sendall(sent)
        size = recorder.Capture(cap).wait(len(sent), 120)
        r.close()
        s.close()
    finally:
        rc = rx.stop()
    check(rc == 0 and size == len(sent), "a whole capture: %d of %d bytes, status %s" % (size, len(sent), rc))
    with open(cap, "rb") as f:
        check(f.read() == sent, "a whole capture differs from what was sent")
    check("cut short" not in rx.log and "holds only" not in rx.log, "a whole capture told as cut short:\n" + rx.log)
    if len(FAILS) == failed:
        print("ok: a whole capture, %d bytes, nothing said missing" % size, flush=True)


def limit_size(n):
    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (n, n))


def main(binary):
    top = tempfile.mkdtemp(prefix="kz-capture-")
    skipped = None
    try:
        rx, running = running_state(binary, top)
        try:
            refusals(binary, top, running)
        finally:
            check(rx.stop() == 0, "the kz720 on a state directory: exit status is not 0:\n" + rx.log)
        accepted_and_second(binary, top)
        state_around_capture(binary, top)
        whole(binary, os.path.join(top, "whole"))
        cut_short(binary, os.path.join(top, "limited"), 200 * 1024, "ulimit -f", limit_size(200 * 1024))
        mnt = os.path.join(top, "small")
        os.mkdir(mnt)
        if os.getuid() != 0:
            skipped = "not root: no tmpfs can be mounted"
        else:
            m = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", mnt], capture_output=True)
            if m.returncode != 0:
                skipped = "a 64 KiB tmpfs cannot be mounted: %s" % m.stderr.decode("latin-1").strip()
        if skipped is None:
            try:
                cut_short(binary, os.path.join(mnt, "cap"), 64 * 1024, "No space left on device")
            finally:
                subprocess.run(["umount", mnt])
    finally:
        shutil.rmtree(top, ignore_errors=True)
    if FAILS:
        return 1
    if skipped is not None:
        print("SKIP: a capture cut short by a full file system not tried (%s); the rest passed" % skipped)
        return 77
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(script(__doc__, main))
