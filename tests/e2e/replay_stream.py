"""End to end: replay of recorded IF data. Starts kz720 with its replay input captured to a file,
switches it to replay over SCPI (FREQ:MODE REPL, INIT) and streams IF frames from a loopback
recorder to TCP port 5566; checks what the replay input took byte for byte, the DMA's start after
the fourth buffer, the errors of a stream that runs dry, a second client, a client that leaves in
the middle of a buffer, garbage and impossible frame lengths, and ABORt:

  replay_stream.py PATH/TO/kz720
"""
import os
import re
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
import recorder  # noqa: E402
from kzproc import Receiver, Scpi, expect, fail, script  # noqa: E402
from recorder import BUF, SYNC, Capture  # noqa: E402

DRY_FEW = '500,"Replay error;Buffer empty"'
DRY_MANY = '500,"Replay error;Internal replay error"'


def wait_error(s, want, seconds=60):
    """Reads the error queue until want comes (the errors before it are returned) or fails."""
    seen = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        e = s.ask("SYST:ERR?")
        if e == want:
            return seen
        if e.startswith("0,"):
            time.sleep(0.05)
        else:
            seen.append(e)
    fail("no %s within %d s (saw %s)" % (want, seconds, seen))


def garbage_buffers():
    """Two buffers: garbage, a sync word with an impossible length each side of the limits, and
    one good frame each; the bytes and the number of good frames."""
    too_long = struct.pack(">II", SYNC, 65004 // 4)
    too_short = struct.pack(">II", SYNC, 20 // 4)
    one = b"\x5a" * 1000 + too_long + recorder.frame(os.urandom(BUF - 1008 - 12), 900)
    two = too_long + too_short + b"\xa5" * 984 + recorder.frame(os.urandom(BUF - 1000 - 12), 901)
    assert len(one) == BUF and len(two) == BUF
    return one + two, 2


class Sent:
    """What the recorder has sent that the replay input is to take, and its whole frames."""

    def __init__(self, cap):
        self.cap = cap
        self.data = b""
        self.frames = 0

    def next(self, buffers):
        """Whole buffers of frames that continue the numbering."""
        return recorder.frames(buffers, self.frames)

    def add(self, data, frames):
        self.data += data
        self.frames += frames

    def arrived(self, what, seconds=60):
        """Fails unless the input takes exactly what was sent, in order, within the time."""
        expect(self.cap.wait(len(self.data), seconds), len(self.data), "bytes at the replay input " + what)
        expect(self.cap.read() == self.data, True, "the replay input's bytes are those sent " + what)

    def nothing_more(self, what):
        if not self.cap.still(len(self.data), 1.0):
            fail("the replay input took data " + what)


def body(kz):
    # A capture file that cannot be written, or none named, is refused before anything starts:
    # a state directory named with it is not even made.
    work = tempfile.mkdtemp(prefix="kz-replay-")
    state = os.path.join(work, "state")
    for bad in (["--replay-capture"], ["--replay-capture", "/nonexistent-dir/replay.bin"],
                ["--state", state, "--replay-capture", work]):
        r = subprocess.run([kz, *bad], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)
        expect(r.returncode, 2, "exit status with %s" % " ".join(bad))
        if b"replay-capture" not in r.stderr and b"replay capture" not in r.stderr:
            fail("no reason given for %s: %r" % (" ".join(bad), r.stderr))
        if os.path.exists(state):
            fail("the start refused for %s made the state directory" % " ".join(bad))
    cap = Capture(os.path.join(work, "replay.bin"))
    sent = Sent(cap)
    out = tempfile.TemporaryFile()
    with Receiver(kz, "--replay-capture", cap.path, stdout=out) as rx:
        rx.wait_ready()
        # The probe connects and leaves at once: the next client must still be taken.
        rx.wait_ready(port=recorder.PORT + rx.offset)
        s = Scpi(rx.scpi)
        s.send("FREQ:MODE REPL")
        s.send("INIT")
        expect(s.errors(), [], "errors after FREQ:MODE REPL and INIT")

        # The DMA starts with the fourth filled buffer and the input gets exactly what was sent.
        a = recorder.connect(rx.offset)
        data, n = sent.next(4)
        a.sendall(data[:3 * BUF])
        sent.nothing_more("before the fourth buffer")
        a.sendall(data[3 * BUF:])
        sent.add(data, n)
        sent.arrived("from the first client")
        # Four buffers are soon gone: the DMA runs dry with few buffers about.
        expect(wait_error(s, DRY_FEW), [], "errors before running dry")

        # A second client is closed at once; the first goes on (the replay has primed again).
        b = recorder.connect(rx.offset)
        expect(recorder.closed_by_peer(b), True, "a second client closed")
        b.close()
        data, n = sent.next(4)
        a.sendall(data)
        sent.add(data, n)
        sent.arrived("from the first client after a second one")
        wait_error(s, DRY_FEW)

        # Leaving in the middle of a buffer drops that buffer; the next client is taken.
        a.sendall(recorder.frames(1)[0][:5000])
        a.close()
        sent.nothing_more("of a buffer left half full")
        c = recorder.connect(rx.offset)
        data, n = sent.next(4)
        c.sendall(data)
        sent.add(data, n)
        sent.arrived("from the client after one that left")
        wait_error(s, DRY_FEW)

        # Garbage and impossible lengths never stop the sink: it finds the next frame.
        junk, n = garbage_buffers()
        sent.add(junk, n)
        data, n = sent.next(2)
        c.sendall(junk + data)
        sent.add(data, n)
        sent.arrived("with garbage and frames after it")
        wait_error(s, DRY_FEW)

        # ABORt stops: what comes meanwhile waits at the source until the next INITiate.
        s.send("ABOR")
        expect(s.errors(), [], "errors after ABOR")
        # The replay stops in its own process, after the command's answer: data sent before that
        # would still be taken (and dropped by the stop).
        time.sleep(1.0)
        data, n = sent.next(4)
        c.sendall(data)
        sent.nothing_more("after ABORt")
        s.send("INIT")
        sent.add(data, n)
        sent.arrived("after INITiate again")
        wait_error(s, DRY_FEW)

        # A long run leaves many buffers circulating: running dry then is an error. A host that
        # holds the receiver up for longer than the DMA's few buffers last may make it run dry
        # early: the replay then primes again from what it holds, so all of it arrives, in order.
        data, n = sent.next(300)
        c.sendall(data)
        early = wait_error(s, DRY_MANY, 120)
        if any(e not in (DRY_FEW, DRY_MANY) for e in early):
            fail("errors of the long run: %s" % early)
        sent.add(data, n)
        sent.arrived("of the long run")
        c.close()
        s.close()
        expect(rx.stop(), 0, "kz720's exit status")
        m = re.search(r"replay input took (\d+) bytes: (\d+) frames, (\d+) bytes skipped, (\d+) bad lengths",
                      rx.log)
        if not m:
            fail("no replay input summary in the log (stderr):\n" + rx.log)
        out.seek(0)
        expect(out.read(), b"", "kz720's standard output")
        took, nframes, skipped, bad = (int(x) for x in m.groups())
        expect(took, len(sent.data), "bytes the input counted")
        expect(nframes, sent.frames, "frames the input found")
        expect(bad, 3, "impossible lengths the input skipped")
        expect(skipped, 2008, "garbage bytes the input skipped")
        # The half-full buffer of the client that left is the only data dropped, and it is told.
        expect(re.findall(r"replay source: (\d+) bytes of a partly filled buffer dropped", rx.log), ["5000"],
               "partly filled buffers dropped")
        expect(re.findall(r"replay: .* of recorded data dropped", rx.log), [], "buffers of recorded data dropped")
    os.unlink(cap.path)
    os.rmdir(work)
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(script(__doc__, body))
