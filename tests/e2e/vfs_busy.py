#!/usr/bin/env python3
"""End to end on the built kz720 (started with --service): a client that dies inside a file
transfer does not lock the RAM volume, and while clients upload, delete and download at the
same moment a file reported stored is never missing, and neither a refused one nor a part of one
is ever there.

- A client announces MMEMory:DATA with a block far longer than it sends and closes (and one
  that resets its connection): soon after another session lists, writes, deletes and formats
  files again; nothing of the cut file is there. A block longer than the room left is refused
  at once and does not keep the volume busy while it comes.
- While a live client is inside its block, MMEMory:INITialize is refused and changes nothing;
  MMEMory:KILL answers -250 too, but formats the volume and frees it, and the block is stored
  whole at its end. As a table, the block over TCP or the serial line, the format over either,
  and a third client that stores a file before the block ends or is inside its own block when it
  ends (which keeps the volume until its own end).
- A client that dies inside DIAGnostic:VFSLoad leaves the volume as it was, and usable.
- For some seconds: two TCP sessions and the serial line upload files of sizes around the input
  chunk (2,048 bytes) and beyond, check each one stored (MMEMory:DATA? and GET) and delete most
  of them; a session and a web client download and list what is there; another session formats
  the volume now and then, also while an upload pauses inside its block. Every upload reported
  stored reads back whole until its client deletes it (or a format that ran after the last byte
  of its block was sent took it), every refused one is never there, every listed or downloaded file is
  whole, and the volume is free and exact at the end. Meanwhile `GET /` and `*IDN?` are
  answered, each pair within WATCH_S.
- A file read over the serial line, whose answer takes minutes and is not even read, keeps no
  other session from its file commands.

    vfs_busy.py PATH/TO/kz720 [--seconds N]

Exit 0 on success, 1 on failure.
"""
import hashlib
import os
import random
import re
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from kzproc import Scpi, block, expect, fail, http_get, run  # noqa: E402
from soak import stayed_flat, status, without_quarantine  # noqa: E402

BUSY = '-250,"Mass storage error;FILE SYSTEM BUSY, try later"'
DIR_FULL = '-255,"Directory full;"""'
# A block announced far longer than it comes (10 MB, which the RAM volume has room for), of
# which three bytes come.
ENDLESS = b"#810000000abc"
# More than the RAM volume holds: refused at its first byte.
TOO_LONG = b"#9999999999abc"
# A lock left behind lasts for ever; a loaded host may take some seconds to end a session.
SETTLE_S = 30


def catalog(s):
    """The RAM volume's files as {name: size}, or None while the file system is busy."""
    line = s.ask("MMEM:CAT?;*OPC?")
    errors = s.errors()
    if errors == [BUSY]:
        return None
    expect(errors, [], "MMEM:CAT?")
    fields = line.rsplit(";", 1)[0].split(",")[2:]
    return {fields[i]: int(fields[i + 2]) for i in range(0, len(fields), 3) if fields[i + 1] == ""}


def usable(kz, what):
    """A new session that finds the volume free within a few seconds; its catalogue."""
    s = Scpi(kz.scpi)
    end = time.monotonic() + SETTLE_S
    while time.monotonic() < end:
        files = catalog(s)
        if files is not None:
            s.close()
            return files
        time.sleep(0.1)
    fail("the volume is still busy %d s after %s" % (SETTLE_S, what))


def wait_busy(s, what):
    """Until the volume is busy as s sees it; a session takes its block in its own time."""
    end = time.monotonic() + SETTLE_S
    while catalog(s) is not None:
        if time.monotonic() > end:
            fail("%s: not within %d s" % (what, SETTLE_S))
        time.sleep(0.05)


def dying_writer(kz, name, reset):
    w = Scpi(kz.scpi)
    w.send(b'MMEM:DATA "' + name.encode() + b'",' + ENDLESS)
    time.sleep(0.3)
    if reset:
        w.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    w.close()


def scenario(kz):
    kz.wait_ready()
    s = Scpi(kz.scpi)
    expect(catalog(s), {}, "the RAM volume at start")

    dying_writer(kz, "x.bin", reset=False)
    expect(usable(kz, "a writer closed inside its block"), {}, "the files after the close")
    s.send(b'MMEM:DATA "y.bin",' + block(b"whole") + b"\n")
    expect(s.errors(), [], "MMEM:DATA after the dead writer")
    s.send('MMEM:DEL "y.bin"')
    expect(s.errors(), [], "MMEM:DEL after the dead writer")
    dying_writer(kz, "z.bin", reset=True)
    expect(usable(kz, "a writer reset inside its block"), {}, "the files after the reset")

    # A block the volume has no room for is refused at once: the volume is free again while the
    # rest of the block would still come.
    w = Scpi(kz.scpi)
    w.send(b'MMEM:DATA "big.bin",' + TOO_LONG)
    time.sleep(1)
    expect(usable(kz, "a refused block began"), {}, "the files while a refused block comes")
    w.close()

    # A live writer that never ends its block: INITialize waits for it, KILL frees the volume.
    s.send(b'MMEM:DATA "v.bin",' + block(b"whole") + b"\n")
    expect(s.errors(), [], "MMEM:DATA before the live writer")
    w = Scpi(kz.scpi)
    w.send(b'MMEM:DATA "w.bin",' + ENDLESS)
    wait_busy(s, "the live writer took the volume")
    s.send("MMEM:INIT")
    expect(s.errors(), [BUSY], "MMEM:INIT while a writer is inside its block")
    expect(catalog(s), None, "the catalogue while a writer is inside its block")
    s.send("MMEM:KILL")
    expect(s.errors(), [BUSY], "MMEM:KILL while a writer is inside its block")
    expect(catalog(s), {}, "the volume after MMEM:KILL")
    w.close()
    expect(usable(kz, "the live writer closed"), {}, "the volume after the writer closed")
    kill_table(kz)

    s.send(b'MMEM:DATA "keep.bin",' + block(b"kept") + b"\n")
    expect(s.errors(), [], "MMEM:DATA before the image load")
    v = Scpi(kz.scpi)
    v.send(b"DIAG:VFSL #520000" + b"\0" * 4000)
    time.sleep(0.3)
    v.close()
    expect(usable(kz, "a client died inside DIAG:VFSL"), {"keep.bin": 4}, "the volume after the broken load")
    s.send("MMEM:INIT")
    expect(s.errors(), [], "MMEM:INIT at the end")
    s.close()

    attack(kz, SECONDS)
    slow_reader(kz)


# ---- MMEMory:KILL inside another client's block ----------------------------------------------

# The writer's block (over TCP or the serial line), the client that formats (TCP or the line), and
# what a third client does: store a whole file before the block ends, or be inside a block of its
# own when it ends.
KILL_ROWS = (
    ("tcp", "tcp", "whole"),
    ("serial", "tcp", "whole"),
    ("tcp", "serial", "in its block"),
    ("serial", "tcp", "in its block"),
)


def kill_table(kz):
    """MMEMory:KILL while another client is 10 bytes into a block of 100: -250, and the volume's
    files are gone and the volume free at once; MMEMory:INITialize before it is refused and
    changes nothing. A third client stores a file before the block ends, or is inside a block of
    its own when it ends; the block's file is stored whole at its end and stays, and the third
    client's block keeps the volume until its own end."""
    line = serial_session(kz)
    tcp = Scpi(kz.scpi)
    data, third = content("kill-100"), content("third-3000")
    whole = b'MMEM:DATA "third-3000",' + block(third) + b"\n"
    for writer, killer, how in KILL_ROWS:
        what = "writer over %s, MMEM:KILL over %s, the third %s" % (writer, killer, how)
        if line is None and "serial" in (writer, killer):
            print("note: %s: skipped without the serial line" % what)
            continue
        u = line if writer == "serial" else Scpi(kz.scpi)
        t = line if killer == "serial" else tcp
        t.send("MMEM:INIT")
        for name in ("k1", "k2", "k3"):
            t.send(b'MMEM:DATA "' + name.encode() + b'",' + block(b"kept") + b"\n")
        expect(t.errors(), [], what + ": three files")
        u.send(b'MMEM:DATA "kill-100",#3100' + data[:10])
        wait_busy(t, what + ": the writer's session took the volume")
        t.send("MMEM:INIT")
        expect(t.errors(), [BUSY], what + ": MMEM:INIT")
        expect(catalog(t), None, what + ": the catalogue after MMEM:INIT")
        t.send("MMEM:KILL")
        expect(t.errors(), [BUSY], what + ": MMEM:KILL")
        expect(catalog(t), {}, what + ": the files after MMEM:KILL")
        w = Scpi(kz.scpi)
        if how == "whole":
            w.send(whole)
            expect(w.errors(), [], what + ": the third's file")
            expect(read_file(w, "third-3000"), (third, []), what + ": the third's file read back")
        else:
            w.send(whole[:60])
            wait_busy(t, what + ": the third's session took the volume")
        u.send(data[10:] + b"\n")
        expect(u.errors(), [], what + ": the writer's block")
        if how != "whole":
            expect(catalog(t), None, what + ": the volume after the writer's block")
            t.send('MMEM:DEL "kill-100"')
            expect(t.errors(), [BUSY], what + ": MMEM:DEL while the third is inside its block")
            w.send(whole[60:])
            expect(w.errors(), [], what + ": the third's block")
        expect(catalog(t), {"kill-100": 100, "third-3000": 3000}, what + ": the files at the end")
        expect(read_file(tcp, "kill-100"), (data, []), what + ": the writer's file read back")
        status, body = http_get(kz.http, "/kill-100")
        expect((status[-6:], body), ("200 OK", data), what + ": GET of the writer's file")
        w.close()
        if u is not line:
            u.close()
    print("kill table: %d rows" % (len(KILL_ROWS) if line is not None else 1))
    tcp.send("MMEM:INIT")
    expect(tcp.errors(), [], "MMEM:INIT after the table")
    tcp.close()
    if line is not None:
        line.close()


# ---- uploads, deletions and downloads at the same moment ------------------------------------------

# Sizes around the session's input chunk of 2,048 bytes and further boundaries; the serial line
# takes fewer bytes a second.
SIZES = (1, 2000, 2047, 2048, 2049, 4095, 4096, 4097, 16384, 65535, 65536)
SERIAL_SIZES = (1, 2000, 2048, 2049)
SECONDS = 15
# What the attack may leave in memory: the pages of the RAM volume it wrote (16 MiB) and a little.
RSS_SLACK_MB = 24
# The file system never holds up other answers: far less than a client held by it would wait, far
# more than a loaded host takes.
WATCH_S = 5.0
# A file reported stored is read back before its client deletes it with this chance.
DELETE_CHANCE = 0.7
# An upload pauses inside its block for up to PAUSE_S with this chance, so that formats come
# while it is under way.
PAUSE_CHANCE = 0.25
PAUSE_S = 1.5
# Listing rows of the RAM volume in dir.cgi: name and size.
DIR_ROW = re.compile(r"<TR><TD Align=left >1</TD><TD Align=left >\d+</TD><TD Align=left >([^<]*)</TD>"
                     r"<TD Align=left >(\d+)</TD></TR>")


def content(name):
    """The bytes of the upload of that name, any byte values (a '$' that begins a chunk of the
    serial line among them): as many as the number after its last '-'."""
    size = int(name.rsplit("-", 1)[1])
    seed = hashlib.sha256(name.encode()).digest() + b"$"
    return (seed * (size // len(seed) + 1))[:size]


class LineSession(Scpi):
    """The serial line's session with the calls of a TCP one."""

    def __init__(self, line):
        self.l = line
        self.buf = b""

    def send(self, text):
        self.l.write(text if isinstance(text, bytes) else text.encode("latin-1") + b"\n")

    def line(self):
        return self.l.read_until(b"\n")[:-1].rstrip(b"\r").decode("latin-1")

    def _take(self, n):
        while len(self.l.buf) < n:
            self.l.buf += self.l.port.read(self.l.port.in_waiting or 1)
        out, self.l.buf = self.l.buf[:n], self.l.buf[n:]
        return out

    def close(self):
        self.l.port.close()


class Ledger:
    """What the clients were told, and what went wrong, for the checks at the end."""

    def __init__(self):
        self.lock = threading.Lock()
        self.stored = {}     # name: time the last byte of its block was sent
        self.refused = set()
        self.deleted = set()
        self.formats = []    # (sent, answered) of every format that ran
        self.problems = []
        self.counts = {}

    def count(self, what):
        with self.lock:
            self.counts[what] = self.counts.get(what, 0) + 1

    def problem(self, text):
        with self.lock:
            self.problems.append(text)

    def formatted_since(self, t0):
        """Whether a format that ran, or one still under way, may have taken a file the last byte
        of whose block was sent at t0: the file is stored at the end of its block, after that."""
        with self.lock:
            return any(answered is None or answered >= t0 for _, answered in self.formats)


def not_found(errors):
    """Whether the errors say the file is not there (-256, with the unit's text)."""
    return len(errors) == 1 and errors[0].startswith('-256,"File name not found;')


def read_file(s, name):
    """MMEMory:DATA? of name on s: (bytes or None, errors)."""
    s.send('MMEM:DATA? "%s"' % name)
    if s._take(1) != b"#":
        s.line()
        return None, s.errors()
    digits = int(s._take(1))
    data = s._take(int(s._take(digits)))
    s.line()
    return data, s.errors()


def check_read(ledger, what, name, data, errors, t0=None):
    """A read of name: whole, or not there (when it may be gone), or the volume busy."""
    if data is not None:
        if data != content(name):
            ledger.problem("%s: %s read back %d bytes, not its %d" % (what, name, len(data), len(content(name))))
    elif not_found(errors):
        if t0 is not None and not ledger.formatted_since(t0):
            ledger.problem("%s: %s reported stored is not there" % (what, name))
    elif errors != [BUSY]:
        ledger.problem("%s: reading %s: %r" % (what, name, errors))


def check_get(ledger, kz, what, name, t0=None, gone=False):
    """GET of name: whole, or 404 when it is gone (refused or deleted) or may be (formatted)."""
    status, body = http_get(kz.http, "/" + name)
    if status.endswith("200 OK"):
        if gone:
            ledger.problem("%s: %s, refused or deleted, is there (%d bytes)" % (what, name, len(body)))
        elif body != content(name):
            ledger.problem("%s: GET %s gave %d bytes, not its %d" % (what, name, len(body), len(content(name))))
    elif status.endswith("404 Not Found"):
        if t0 is not None and not ledger.formatted_since(t0):
            ledger.problem("%s: GET %s reported stored: 404" % (what, name))
    else:
        ledger.problem("%s: GET %s: %s" % (what, name, status))


def uploader(kz, s, tag, sizes, ledger, end):
    """Uploads in one to three pieces, reads each stored file back, deletes most of them."""
    i = 0
    while time.monotonic() < end:
        size = random.choice(sizes)
        name = "%s%d-%d" % (tag, i, size)
        i += 1
        msg = b'MMEM:DATA "' + name.encode() + b'",' + block(content(name)) + b"\n"
        cuts = sorted(random.sample(range(1, len(msg)), min(random.randint(0, 2), len(msg) - 1)))
        pause = PAUSE_S * random.random() if random.random() < PAUSE_CHANCE else 0.02
        for a, b in zip([0] + cuts, cuts + [len(msg)]):
            # The file is stored once the block's last byte is in, before the line's end comes.
            if a <= len(msg) - 2:
                t0 = time.monotonic()
            s.send(msg[a:b])
            if b < len(msg):
                time.sleep(random.random() * pause)
        errors = s.errors()
        # Busy, or (until the next format) as many files as the volume holds: nothing stored.
        if errors in ([BUSY], [DIR_FULL]):
            ledger.count("refused")
            with ledger.lock:
                ledger.refused.add(name)
            check_get(ledger, kz, tag, name, gone=True)
            continue
        if errors:
            ledger.problem("%s: upload of %s: %r" % (tag, name, errors))
            continue
        ledger.count("stored")
        with ledger.lock:
            ledger.stored[name] = t0
        data, errors = read_file(s, name)
        check_read(ledger, tag, name, data, errors, t0)
        check_get(ledger, kz, tag, name, t0)
        if random.random() >= DELETE_CHANCE:
            continue
        while time.monotonic() < end + 30:
            s.send('MMEM:DEL "%s"' % name)
            errors = s.errors()
            if errors != [BUSY]:
                break
            time.sleep(0.01)
        if errors == []:
            ledger.count("deleted")
            with ledger.lock:
                ledger.deleted.add(name)
            check_get(ledger, kz, tag, name, gone=True)
        elif not not_found(errors) or not ledger.formatted_since(t0):
            ledger.problem("%s: deleting %s: %r" % (tag, name, errors))


def downloader(kz, ledger, end):
    """Lists the volume over the web and reads what is listed, over the web and over SCPI."""
    s = Scpi(kz.scpi)
    while time.monotonic() < end:
        status, body = http_get(kz.http, "/dir.cgi")
        if not status.endswith("200 OK"):
            ledger.problem("dir.cgi: %s" % status)
            continue
        rows = DIR_ROW.findall(body.decode("latin-1"))
        for name, size in rows:
            # A listed file is always whole: never one being written, never a part of one.
            if int(size) != len(content(name)):
                ledger.problem("dir.cgi lists %s with %s bytes" % (name, size))
        ledger.count("listings")
        for name, _ in random.sample(rows, min(2, len(rows))):
            check_get(ledger, kz, "download", name)
            data, errors = read_file(s, name)
            check_read(ledger, "download", name, data, errors)
            ledger.count("downloads")
    s.close()


def formatter(kz, ledger, end):
    """Formats the RAM volume now and then. While the volume is busy MMEMory:INITialize is
    refused; MMEMory:KILL says so and formats all the same."""
    s = Scpi(kz.scpi)
    while time.monotonic() < end:
        time.sleep(1.0 + random.random())
        command = random.choice(("MMEM:INIT", "MMEM:KILL"))
        # Under way from its sending on: a file may be gone before the answer says so.
        t0 = time.monotonic()
        with ledger.lock:
            ledger.formats.append((t0, None))
        s.send(command)
        errors = s.errors()
        ran = errors == [] or (command == "MMEM:KILL" and errors == [BUSY])
        with ledger.lock:
            ledger.formats.remove((t0, None))
            if ran:
                ledger.formats.append((t0, time.monotonic()))
        if ran:
            ledger.count("formats" if errors == [] else "kills of a busy volume")
        if errors not in ([], [BUSY]):
            ledger.problem("%s: %r" % (command, errors))
    s.close()


def watcher(kz, ledger, end, slowest):
    """GET / and *IDN? every half second; the longest wait."""
    s = Scpi(kz.scpi)
    while time.monotonic() < end:
        t0 = time.monotonic()
        status, _ = http_get(kz.http, "/")
        idn = s.ask("*IDN?")
        slowest[0] = max(slowest[0], time.monotonic() - t0)
        if not status.endswith("200 OK") or "KZ720" not in idn:
            ledger.problem("watcher: %s, %r" % (status, idn))
        time.sleep(0.5)
    s.close()


def serial_session(kz):
    """The serial line's session, or None without pyserial."""
    try:
        import serial
    except ImportError:
        print("note: pyserial is missing, the serial line uploads nothing")
        return None
    from serial_scpi import Line
    path = kz.wait_log(r"serial line \(SCPI over RS-232\) at (\S+)").group(1)
    return LineSession(Line(serial.Serial(path, 115200, timeout=0.2)))


def attack(kz, seconds):
    start = status(kz.proc.pid)
    ledger = Ledger()
    end = time.monotonic() + seconds
    slowest = [0.0]
    sessions = [(Scpi(kz.scpi), "a", SIZES), (Scpi(kz.scpi), "b", SIZES)]
    line = serial_session(kz)
    if line is not None:
        sessions.append((line, "s", SERIAL_SIZES))

    def guarded(fn, *args):
        def body():
            try:
                fn(*args)
            except BaseException as e:  # also fail()'s exit: the attack ends with the reason
                ledger.problem("%s: %r" % (fn.__name__, e))
        return threading.Thread(target=body)

    threads = [guarded(uploader, kz, s, tag, sizes, ledger, end) for s, tag, sizes in sessions]
    threads += [guarded(downloader, kz, ledger, end), guarded(formatter, kz, ledger, end),
                guarded(watcher, kz, ledger, end, slowest)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + 120)
        if t.is_alive():
            fail("a client of the attack never ended; so far: %r" % ledger.problems[:5])
    for s, _, _ in sessions:
        s.close()
    print("attack: %s; slowest watched answer %.2f s" % (ledger.counts, slowest[0]))
    if slowest[0] > WATCH_S:
        ledger.problem("GET / and *IDN? took %.1f s" % slowest[0])
    if ledger.problems:
        fail("%d problems, first %r" % (len(ledger.problems), ledger.problems[:5]))
    if ledger.counts.get("stored", 0) == 0 or ledger.counts.get("refused", 0) == 0:
        fail("the uploads never met each other: %r" % ledger.counts)

    # At the end: the volume is free, holds nothing refused or deleted, and everything stored
    # since the last format that is not deleted.
    files = usable(kz, "the attack")
    last = max([answered for _, answered in ledger.formats] or [0.0])
    for name in files:
        if name in ledger.refused or name in ledger.deleted or name not in ledger.stored:
            fail("%s is there at the end, though %s" % (
                name, "refused" if name in ledger.refused else "deleted" if name in ledger.deleted else "never stored"))
        if files[name] != len(content(name)):
            fail("%s is there with %d bytes, not %d" % (name, files[name], len(content(name))))
    for name, t0 in ledger.stored.items():
        if t0 > last and name not in ledger.deleted and name not in files:
            fail("%s, whose block ended after the last format, is not deleted and is gone" % name)
    if not stayed_flat(kz.proc.pid, start, RSS_SLACK_MB, "the attack"):
        fail("the attack left threads or memory behind")


def slow_reader(kz):
    """A file read over the serial line, whose answer takes minutes at the line's pace and is not
    even read, holds up no other user of the files."""
    line = serial_session(kz)
    if line is None:
        return
    s = Scpi(kz.scpi)
    s.send(b'MMEM:DATA "slow.bin",' + block(b"r" * 1000000) + b"\n")
    expect(s.errors(), [], "MMEM:DATA of the file for the line")
    line.send('MMEM:DATA? "slow.bin"')
    # The serial session takes the read in its own time; meanwhile and after, the others' file
    # commands go on.
    time.sleep(1)
    end = time.monotonic() + SETTLE_S
    done = 0
    while done < 5:
        if time.monotonic() > end:
            fail("%d of 5 uploads within %d s while the line reads a file" % (done, SETTLE_S))
        s.send(b'MMEM:DATA "beside%d",' % done + block(b"b") + b"\n")
        if s.errors() == [BUSY]:
            time.sleep(0.1)
            continue
        s.send('MMEM:DEL "beside%d"' % done)
        expect(s.errors(), [], "MMEM:DEL while the line reads a file")
        done += 1
    line.close()
    s.close()


def arguments():
    """--seconds N (the attack's length) taken off the command line."""
    global SECONDS
    if "--seconds" in sys.argv:
        i = sys.argv.index("--seconds")
        SECONDS = float(sys.argv[i + 1])
        del sys.argv[i:i + 2]


if __name__ == "__main__":
    arguments()
    without_quarantine()
    sys.exit(run(__doc__, scenario, "--service"))
