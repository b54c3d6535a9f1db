"""End to end: a recorder that leaves the replay input while no replay runs, and the next one. A
recorder sends while the receiver is in CW (nothing reads the replay input) and leaves, closing
its socket or killed:

  a little  two buffers, all of which the receiver's host takes in: the recorder's end reaches
            kz720 at once, and the next recorder is served at once (not closed); INITiate then
            replays its frames and nothing of the one that left
  a pour    until kz720 stops taking: the recorder's host holds the rest with its end behind it,
            so kz720 cannot tell it from a recorder that pauses; the next recorders are closed
            at once until INITiate takes what the one that left sent (each byte reaches the
            replay input, in order, or is told dropped in the log: what the replay held when the
            end came), after which kz720 lets it go, a new recorder is served and its frames
            replayed

  replay_recorder_left.py PATH/TO/kz720
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
import recorder  # noqa: E402
from kzproc import Receiver, Scpi, expect, fail, kill_at_exit, sanitizer_report, script  # noqa: E402
from recorder import Capture  # noqa: E402

# The receiver's own events, which come whoever caused them.
REPLAY_EVENT = '500,"Replay error;'
# What kz720's log tells of bytes a recorder sent that the replay did not take.
DROPPED = re.compile(r"replay: \d+ buffers? \((\d+) bytes\) of recorded data dropped")
PART_DROPPED = re.compile(r"replay source: (\d+) bytes of a partly filled buffer dropped")
# TCP states of the host's table (/proc/net/tcp).
FIN_WAIT1, FIN_WAIT2 = 4, 5
# What a pour may send at most: far more than the two hosts' buffers hold.
POUR_BUFFERS = 800
# The pouring recorder's send buffer (the host doubles it), so that the replay takes the rest soon.
POUR_SNDBUF = 256 * 1024
# A recorder served stays open; a recorder turned away is closed as soon as kz720 accepts it.
SERVED_S = 5.0
CASES = [  # (what, buffers it sends before it leaves (None: a pour), how it leaves)
    ("sent a little and closed its socket", 2, "close"),
    ("sent a little and was killed", 2, "kill"),
    ("poured and closed its socket", None, "close"),
    ("poured and was killed", None, "kill"),
]


def leaving_recorder(port, path, sndbuf):
    """The recorder of a case, in a process of its own: sends the bytes of the file at path until
    they are all sent or sending stalls, prints how many it sent and its own port, then closes its
    socket when told "close" on its input and waits there until the input ends (or it is killed)."""
    with open(path, "rb") as f:
        data = f.read()
    sock = socket.socket()
    if sndbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, sndbuf)
    sock.connect(("127.0.0.1", port))
    sent = recorder.pour(sock, data)
    print(sent, sock.getsockname()[1], flush=True)
    if sys.stdin.readline().strip() == "close":
        sock.close()
        print("closed", flush=True)
    sys.stdin.read()
    return 0


class Leaver:
    """A recorder that sends and leaves, in a process of its own so that it can be killed."""

    def __init__(self, offset, data, pour, children):
        fd, self.path = tempfile.mkstemp(prefix="kz-recorder-")
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--leaving-recorder",
                                      str(recorder.PORT + offset), self.path, str(POUR_SNDBUF if pour else 0)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        children.append(self.proc)
        line = self.proc.stdout.readline().split()
        if len(line) != 2:
            fail("the recorder never said what it sent (it ended with %s)" % self.proc.poll())
        self.sent, self.port = int(line[0]), int(line[1])

    def leave(self, how):
        if how == "kill":
            self.proc.kill()
            self.proc.wait()
        else:
            self.proc.stdin.write(b"close\n")
            self.proc.stdin.flush()
            expect(self.proc.stdout.readline().strip(), b"closed", "the recorder's word that it closed its socket")

    def end(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(30)
        os.unlink(self.path)


def connection(local, remote):
    """(state, bytes not yet acknowledged) of this host's TCP connection from the port local to
    remote on 127.0.0.1; None once it is in the table no more."""
    with open("/proc/self/net/tcp") as f:
        for line in f.readlines()[1:]:
            x = line.split()
            if int(x[1].split(":")[1], 16) == local and int(x[2].split(":")[1], 16) == remote:
                return int(x[3], 16), int(x[4].split(":")[0], 16)
    return None


def wait_connection(local, remote, good, what, seconds=30):
    """Waits until good((state, unacknowledged)) holds of the connection from local; fails naming
    what never came and what the connection was."""
    end = time.monotonic() + seconds
    while True:
        now = connection(local, remote)
        if good(now):
            return now
        if time.monotonic() > end:
            fail("%s within %d s: the connection is %s" % (what, seconds, "gone" if now is None else
                                                          "in TCP state %d, %d bytes unacknowledged" % now))
        time.sleep(0.05)


def kz_closed(c):
    """Whether kz720 has closed its end of the connection c (the recorder's side past FIN_WAIT2, or
    gone after a reset)."""
    return c is None or c[0] not in (FIN_WAIT1, FIN_WAIT2)


def own_errors(s):
    return [e for e in s.errors() if not e.startswith(REPLAY_EVENT)]


def served(offset, what):
    """A new recorder, which must be served: not closed."""
    c = recorder.connect(offset)
    if recorder.closed_by_peer(c, SERVED_S):
        fail("%s: a new recorder was closed at once" % what)
    c.settimeout(30)
    return c


def replays(s, cap, sock, at, what):
    """INITiate (when no replay runs); four buffers of frames from sock reach the replay input
    right after the `at` bytes it had taken, and nothing else."""
    if s.ask("FREQ:MODE?") != "REPL":
        s.send("FREQ:MODE REPL;:INIT")
        expect(own_errors(s), [], "%s: errors of FREQ:MODE REPL;:INIT" % what)
    data = recorder.frames(4)[0]
    sock.sendall(data)
    got = cap.wait(at + len(data))
    expect(got, at + len(data), "%s: bytes at the replay input after the new recorder's frames" % what)
    with open(cap.path, "rb") as f:
        f.seek(at)
        expect(f.read() == data, True, "%s: the replay input's last bytes are the new recorder's frames" % what)
    if not cap.still(got, 0.5):
        fail("%s: the replay input took more than the new recorder's frames" % what)


def told_dropped(log):
    """The bytes the log tells dropped: buffers the replay held when its source left, and a
    buffer the source had partly filled."""
    return sum(int(n) for n in DROPPED.findall(log)) + sum(int(n) for n in PART_DROPPED.findall(log))


def taken_or_told(rx, mark, cap, at, data, sent, what, seconds=60):
    """Waits until each of the `sent` bytes the recorder that left sent is at the replay input (from
    `at` on, the first of them, in order) or told dropped in kz720's log from `mark` on (what the
    replay held when the recorder's end came); the bytes that reached the input."""
    end = time.monotonic() + seconds
    while True:
        took, dropped = cap.size() - at, told_dropped(rx.log[mark:])
        if took + dropped == sent:
            break
        if time.monotonic() > end:
            fail("%s: of the %d bytes the recorder that left sent, %d at the replay input and %d told dropped within"
                 " %d s; kz720's log since the run:\n%s" % (what, sent, took, dropped, seconds, rx.log[mark:]))
        time.sleep(0.05)
    with open(cap.path, "rb") as f:
        f.seek(at)
        expect(f.read() == data[:took], True, "%s: the replay input's bytes are the first the recorder that left"
               " sent" % what)
    return took


def case(rx, s, cap, children, what, buffers, how):
    remote = recorder.PORT + rx.offset
    s.send("ABOR;:FREQ:MODE CW")
    expect(own_errors(s), [], "%s: errors of ABOR;:FREQ:MODE CW" % what)
    at = cap.size()
    pour = buffers is None
    data = recorder.frames(POUR_BUFFERS if pour else buffers)[0]
    left = Leaver(rx.offset, data, pour, children)
    try:
        if pour and left.sent == len(data):
            fail("%s: kz720 took all %d bytes while no replay ran" % (what, len(data)))
        if not pour:
            expect(left.sent, len(data), "%s: bytes the recorder's host sent before any replay ran" % what)
        left.leave(how)
        if pour:
            wait_connection(left.port, remote, lambda c: c is not None and c[0] == FIN_WAIT1 and c[1] > 0,
                            "%s: the recorder's host holding the bytes kz720 had not taken, its end behind them"
                            % what)
        else:
            wait_connection(left.port, remote, lambda c: c is None or c[0] != FIN_WAIT1,
                            "%s: the recorder's end reaching kz720's side" % what)
        if not cap.still(at, 0.5):
            fail("%s: the replay input took data while no replay ran" % what)
        if pour:
            # Its end waits behind its bytes: kz720 sees a recorder that pauses, and turns others away.
            for _ in range(2):
                c = recorder.connect(rx.offset)
                if not recorder.closed_by_peer(c, 30):
                    fail("%s: a new recorder was served while the bytes of the one that left waited" % what)
                c.close()
                time.sleep(0.5)
            mark = len(rx.log)
            s.send("FREQ:MODE REPL;:INIT")
            expect(own_errors(s), [], "%s: errors of FREQ:MODE REPL;:INIT" % what)
            # The run takes its bytes and then its end, and kz720 lets it go by itself.
            wait_connection(left.port, remote, kz_closed, "%s: kz720 closing its end of the recorder that left once"
                            " a replay ran" % what, 120)
            took = taken_or_told(rx, mark, cap, at, data, left.sent, what)
            print("%s: %d bytes sent, %d of them replayed, the rest told dropped" % (what, left.sent, took))
            at += took
        nxt = served(rx.offset, what)
        # One that left with its bytes unread gives way when the next one comes.
        wait_connection(left.port, remote, kz_closed, "%s: kz720 closing its end of the recorder that left" % what)
        replays(s, cap, nxt, at, what)
        port = nxt.getsockname()[1]
        nxt.close()
        wait_connection(port, remote, kz_closed, "%s: kz720 closing its end of the served recorder once it left" % what)
    finally:
        left.end()
    print("%s: the next recorder served%s" % (what, " once a replay ran" if pour else " at once"))


def body(kz):
    work = tempfile.mkdtemp(prefix="kz-recorder-left-")
    cap = Capture(os.path.join(work, "replay.bin"))
    children = []
    with Receiver(kz, "--replay-capture", cap.path) as rx:
        kill_at_exit([rx], children)
        rx.wait_ready()
        rx.wait_ready(port=recorder.PORT + rx.offset)
        s = Scpi(rx.scpi)
        for what, buffers, how in CASES:
            case(rx, s, cap, children, what, buffers, how)
        s.close()
        rc = rx.stop()
        report = sanitizer_report(rx.log)
        if rc != 0 or report:
            fail("kz720 ended with %s:\n%s" % (rc, report or rx.log[-3000:]))
    os.unlink(cap.path)
    os.rmdir(work)
    print("OK")
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--leaving-recorder":
        sys.exit(leaving_recorder(int(sys.argv[2]), sys.argv[3], int(sys.argv[4])))
    sys.exit(script(__doc__, body))
