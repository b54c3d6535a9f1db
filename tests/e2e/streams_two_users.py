#!/usr/bin/env python3
"""End to end: the users of the receiver's IF data started, changed and stopped while another one
runs. The users: the IF panorama's traces (tag IFPan, to a UDP and a TCP destination), the IF
display (DISP:MENU IFPan), the TV picture (and a download of it), the video panorama (DISP:MENU
FM), the IF stream, the replay input with a recorder that pours frames, pauses until the replay
runs dry, cuts a frame and leaves, again and again, the frequency, memory and panorama scans, the
digital audio (its mode changed, the squelch closed and opened) and the IF filter calibration.
For a pair A, B: A starts, B starts, A changes the size or pace of its buffers (bandwidth, span,
sample format, TV standard, display variant, audio mode, a new run), A stops while
B runs, A starts again, B changes, B stops, A stops, the steps a random while apart (now and then
none, now and then seconds); *RST or ABOR between pairs and now and then in the middle. Every
third pair A and B are each driven by a session of its own at the same time, and so is a user
paired with itself: two clients each start, change and stop the same user. The measured-data
destinations first read what comes over UDP and TCP, which must decode in step and carry the
data of every user that ran; then the TCP reader stops reading halfway and the UDP port is
closed (unreachable); with --all a third round resets the TCP connection halfway as well.
Meanwhile a watcher asks for the web page and *IDN? every half second. Afterwards the receiver's
threads and descriptors are where they were (once one more replay run has taken what the last
recorder left), its processor use is back near idle and a new client is served; last, kz720 is
stopped with SIGTERM while two users run, the replay's recorder pouring, and ends cleanly (a
sanitizer build reports nothing).

    streams_two_users.py PATH/TO/kz720 [--all] [--seed N]

By default each user is A twice and B twice and two users are paired with themselves, a minute
or two, with a seed that changes from run to run (printed); --all runs every ordered pair and
every user with itself with each of the three readers, about twenty minutes
(scripts/attack-streams).

Exit 0 on success, 1 on failure.
"""
import argparse
import os
import random
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "common"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import dgdecode  # noqa: E402
import korvo  # noqa: E402
import recorder  # noqa: E402
from kzproc import Receiver, Scpi, fail, http_get, paused_reads, reset_close, sanitizer_report  # noqa: E402
from soak import cpu_share, status  # noqa: E402
from watcher import Watcher, watched  # noqa: E402

# The IF data at the widest bandwidth keep a sanitizer build's processor nearly all the time, and
# the TV picture's frame takes it for a second and more: there watched answers took up to 5.4 s
# on a loaded host. A receiver that hangs answers never; the bound is the time after which the
# web server itself lets a client go that takes nothing. Answers slower than a second are
# listed with what the users were told meanwhile.
ANSWER_MOST = 10.0
# What a pair's steps are apart: long enough for blocks to flow, a TV frame to be asked for and a
# replay to start; randomised so that stops meet different moments of the other user.
DWELL = (0.15, 0.6)
# Now and then a step comes at once, meeting the one before half done, and now and then one
# waits longer: a TV frame is taken whole, a picture made, a ring runs out (half as often in the
# short run, whose time they would otherwise take a third of).
SHORT_DWELL, SHORT_CHANCE = (0.0, 0.05), 0.2
LONG_DWELL, LONG_CHANCE, LONG_CHANCE_SHORT = (3.0, 6.0), 0.04, 0.02
# How often an *RST or ABOR comes in the middle of a pair.
RESET_CHANCE = 0.05
TAGS = "IF,VIDeo,VDPan,FSCan,MSCan,PSCan,CW,AUDio"
FLAGS = '"VOLT:AC","FREQ:RX","CHAN","OPT"'
# The datagrams a user's run brings to a destination that reads (tag numbers).
BRINGS = {"IF panorama": 501, "IF display": 1101, "video panorama": 1101, "IF stream": 901,
          "frequency scan": 101, "memory scan": 201, "panorama scan": 1201, "audio": 401}
# Bytes of an audio frame by audio mode (0: the datagram that ends the audio).
AUDIO_FRAME = {0: 0, 1: 4, 2: 2, 3: 2, 4: 1, 5: 4, 6: 2, 7: 2, 8: 1, 9: 4, 10: 2, 11: 2, 12: 1}
IDN = "VELTRONA,KZ720"
REPLAY_DRY = '500,"Replay error;Buffer empty"'
# A filter calibration that another user disturbs (a scan or the replay started, the IF panorama
# taken, *RST) ends with a hardware error, which every session is told whenever it comes, also
# after the pair that started it.
CALIBRATION_FAILED = '-240,"Hardware error;'


def run(s, *commands):
    """Sends the commands; the script fails with the errors they left (what a calibration ended
    with aside)."""
    for c in commands:
        s.send(c)
    errors = [e for e in s.errors() if not e.startswith(CALIBRATION_FAILED)]
    if errors:
        fail("%s: %s" % (commands, errors))


# What the users were told and when (time.monotonic()), to say what ran while an answer waited.
STEPS = []


def note(what):
    STEPS.append((time.monotonic(), what))


def watched_steps(watcher):
    """The watcher's answers were all there within ANSWER_MOST; says what the users were told in
    the 2 s before and during each slow one."""
    watched("the pairs", watcher, ANSWER_MOST)
    for t0, took, what in watcher.slow:
        during = [text for t, text in STEPS if t0 - 2 <= t <= t0 + (took or watcher.patience)]
        print("%s %s: %s" % (what, "missing" if took is None else "after %.2f s" % took, "; ".join(during)))
    if korvo.FAILS:
        fail("; ".join(korvo.FAILS))


class Pourer(threading.Thread):
    """A recorder that pours frames of random lengths (now and then hundreds back to back), pauses
    now and then until the replay runs dry, cuts its last frame short and leaves, now and then
    with a reset; then the next one comes, until stopped. A recorder turned away (no replay runs,
    or the last one is still replayed) tries again."""

    def __init__(self, offset, rnd):
        super().__init__(daemon=True)
        self.offset = offset
        self.rnd = random.Random(rnd.random())
        self.halt = threading.Event()
        self.rounds = 0

    def run(self):
        r = self.rnd
        while not self.halt.is_set():
            try:
                c = recorder.connect(self.offset, timeout=5)
            except OSError:
                time.sleep(0.1)
                continue
            try:
                seq = 0
                for _ in range(r.randint(200, 400) if r.random() < 0.2 else r.randint(5, 40)):
                    if self.halt.is_set():
                        break
                    c.sendall(recorder.frame(r.randbytes(r.choice([6, 100, 628, 2000, 16250]) * 4 - 12), seq))
                    seq += r.choice([1, 1, 1, 5])
                    if r.random() < 0.08:
                        time.sleep(0.3)
                c.sendall(recorder.frame(r.randbytes(2508), seq)[:r.randrange(13, 2520)])
                time.sleep(r.random() * 0.3)
                self.rounds += 1
            except OSError:
                pass
            finally:
                if r.random() < 0.3:
                    reset_close(c)
                else:
                    c.close()


class Users:
    """What starts, changes and stops each user, over one SCPI session."""

    def __init__(self, rx, scpi, udp, tcp, rnd, long_chance=LONG_CHANCE):
        self.rx, self.s, self.rnd = rx, scpi, rnd
        self.long_chance = long_chance
        # The recorders pouring, oldest first (two when two sessions each run the replay).
        self.pourers = []
        self.recorders = 0
        self.pictures = []
        # name: (start, changes (one of them is taken), stop)
        self.steps = {
            "IF panorama": ([self.tag("UDP", udp), self.tag("TCP", tcp)],
                            ["FREQ:SPAN 9.6 MHz", "FREQ:SPAN 10 kHz", "FREQ:SPAN 100 kHz"],
                            ["TRAC:UDP:TAG:OFF %s,IFPan" % udp, "TRAC:TCP:TAG:OFF %s,IFPan" % tcp]),
            "IF display": (["SYST:IF:REM:MODE LONG", "DISP:MENU IFPan"],
                           ["SYST:IF:REM:MODE SHORt", "BAND 10 MHz", "BAND 9 kHz", "FREQ:SPAN 2.4 MHz"],
                           ["DISP:MENU OFF", "SYST:IF:REM:MODE OFF"]),
            "TV picture": (["FREQ 471.25 MHz;DEM TV;BAND 10 MHz", self.picture],
                           ["SENS:VID:STAN M", "SENS:VID:STAN L", "SENS:VID:PICT SING", "BAND 5 MHz", "BAND 120 kHz",
                            self.picture],
                           ["DEM FM;BAND 120 kHz;:SENS:VID:STAN B;PICT DOUB"]),
            "video panorama": (["SYST:VID:REM:MODE SHORt", "DISP:MENU FM"],
                               ["SYST:VID:REM:MODE LONG", "DISP:MENU AMSQuare", "DISP:MENU IQ", "BAND 1 MHz"],
                               ["DISP:MENU OFF", "SYST:VID:REM:MODE OFF"]),
            "IF stream": (["SYST:IF:REM:MODE SHORt"],
                          ["SYST:IF:REM:MODE LONG", ["SYST:IF:REM:MODE OFF", "SYST:IF:REM:MODE SHORt"],
                           "BAND 10 MHz", "BAND 150 Hz"],
                          ["SYST:IF:REM:MODE OFF"]),
            "replay": (["FREQ:MODE REPL", "INIT", self.pour],
                       [["ABOR", "INIT"], "BAND 10 MHz", "BAND 9 kHz", "FREQ:REPL 25000", [self.leave, self.pour]],
                       [self.leave, "ABOR", "FREQ:MODE CW"]),
            "frequency scan": (["FREQ:STAR 100 MHz;STOP 300 MHz;:SWE:STEP 1 MHz;DWEL 0;COUN INF",
                                "FREQ:MODE SWE", "INIT"],
                               ["BAND 10 MHz", "SWE:STEP 100 kHz", ["ABOR", "INIT"]],
                               ["ABOR", "FREQ:MODE CW"]),
            "memory scan": (["MSC:DWEL 0;COUN INF", "FREQ:MODE MSC", "INIT"],
                            ["MSC:DIR DOWN", "MSC:DWEL 0.05", ["ABOR", "INIT"]],
                            ["ABOR", "FREQ:MODE CW"]),
            "panorama scan": (["FREQ:PSC:STAR 121450000;STOP 157460000", "PSC:STEP 25000", "FREQ:MODE PSC", "INIT"],
                              ["PSC:STEP 100000", ["ABOR", "INIT"]],
                              ["ABOR", "FREQ:MODE CW"]),
            "audio": (["FREQ 97.3 MHz;DEM FM", "SYST:AUD:REM:MODE 1"],
                      ["SYST:AUD:REM:MODE 12", "SYST:AUD:REM:MODE 6", ["SYST:AUD:REM:MODE 0", "SYST:AUD:REM:MODE 3"],
                       ["OUTP:SQU:THR 100;:OUTP:SQU ON", "OUTP:SQU OFF"], "FREQ 97.4 MHz"],
                      ["SYST:AUD:REM:MODE 0"]),
            "calibration": (["CAL:FILT"], ["CAL:FILT"], []),
        }

    @staticmethod
    def tag(kind, dest):
        return "TRAC:%s:TAG %s,IFPan" % (kind, dest)

    def pour(self):
        p = Pourer(self.rx.offset, self.rnd)
        self.pourers.append(p)
        p.start()

    def leave(self):
        if self.pourers:
            p = self.pourers.pop(0)
            p.halt.set()
            p.join()
            self.recorders += p.rounds

    def picture(self):
        """A download of the TV picture beside the rest (there may be none yet)."""
        def fetch():
            try:
                self.pictures.append(http_get(self.rx.http, "/tv.bmp", timeout=60)[0])
            except OSError as e:
                self.pictures.append(str(e))
        threading.Thread(target=fetch, daemon=True).start()

    def do(self, name, what, session=None, rnd=None):
        """what: 0 start, 1 change, 2 stop; over the session given or the one of the users."""
        steps = self.steps[name][what]
        if what == 1:
            steps = [(rnd or self.rnd).choice(steps)] if steps else []
        for step in steps:
            for one in step if isinstance(step, list) else [step]:
                note("%s: %s" % (name, getattr(one, "__name__", one)))
                if callable(one):
                    one()
                else:
                    (session or self.s).send(one)


class Destinations:
    """A UDP socket and a connection to the measured-data port, registered as destinations for
    every tag; what reads them counts the datagrams by tag, and fails on one that does not
    decode or a TCP stream out of step."""

    def __init__(self, rx, s, reader):
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.tcp = socket.create_connection(("127.0.0.1", rx.trace), timeout=10)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.udp_dest = '"127.0.0.1",%d' % self.udp.getsockname()[1]
        self.tcp_dest = '"127.0.0.1",%d' % self.tcp.getsockname()[1]
        self.s = s
        self.seen = {}
        self.broken = []
        self.halt = threading.Event()
        self.reading = threading.Event()
        for kind, dest in (("UDP", self.udp_dest), ("TCP", self.tcp_dest)):
            run(s, "TRAC:%s:TAG %s,%s" % (kind, dest, TAGS), "TRAC:%s:FLAG %s,%s" % (kind, dest, FLAGS))
        self.readers = []
        if reader == "read":
            self.readers = [threading.Thread(target=f, daemon=True) for f in (self.read_udp, self.read_tcp)]
        else:
            # The UDP port is closed: the host answers the datagrams with "unreachable".
            self.udp.close()
            self.readers = [threading.Thread(target=self.read_tcp, daemon=True)]
        self.reading.set()
        for t in self.readers:
            t.start()

    def decoded(self, kind, raw):
        try:
            d = dgdecode.decode(raw)
        except (dgdecode.DecodeError, ValueError) as e:
            self.broken.append("%s datagram of %d bytes: %s" % (kind, len(raw), e))
            return
        tag = d["tag"]
        if tag == 401 and d["opt"].get("frame") != AUDIO_FRAME.get(d["opt"].get("mode")):
            self.broken.append("%s audio datagram of mode %s with frames of %s bytes" % (
                kind, d["opt"].get("mode"), d["opt"].get("frame")))
        self.seen[tag] = self.seen.get(tag, 0) + 1

    def read_udp(self):
        self.udp.settimeout(0.2)
        while not self.halt.is_set():
            try:
                self.decoded("UDP", self.udp.recv(70000))
            except socket.timeout:
                pass
            except OSError:
                return

    def read_tcp(self):
        """Reads while self.reading is set; a reader that stops reading keeps the connection."""
        buf = b""
        for chunk in paused_reads(self.tcp, self.reading, self.halt.is_set):
            if not chunk:
                return
            try:
                items, buf = dgdecode.split_stream(buf + chunk)
            except dgdecode.DecodeError as e:
                self.broken.append("TCP stream: %s" % e)
                return
            for _, raw in items:
                self.decoded("TCP", raw)

    def stop_reading(self):
        """The TCP reader stops reading; the connection stays."""
        self.reading.clear()

    def reset(self):
        self.halt.set()
        reset_close(self.tcp)

    def close(self):
        self.s.send("*RST")
        run(self.s, "TRAC:UDP:DEL %s" % self.udp_dest, "TRAC:TCP:DEL %s" % self.tcp_dest)
        self.halt.set()
        for t in self.readers:
            t.join()
        self.udp.close()
        self.tcp.close()


TCP_STATES = {1: "established", 2: "syn sent", 3: "syn received", 4: "fin wait 1", 5: "fin wait 2",
              6: "time wait", 7: "closed", 8: "close wait", 9: "last ack", 10: "listen", 11: "closing"}
# A socket that is in none of the host's tables, by its protocol.
UNLISTED = {"TCP": "a connection that has ended (reset, or closed at both ends) and is still held, or a socket "
                   "never bound or connected",
            "UDP": "never bound or connected", "PING": "an ICMP echo socket never used"}


def descriptors(pid):
    """What each open descriptor of pid is: a path, or a socket's protocol, state and ends; a
    socket that is in none of the host's tables by its protocol and what that makes it."""
    sockets = {}
    for proto in ("tcp", "udp", "icmp", "raw", "tcp6", "udp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, proto)) as f:
                table = f.readlines()[1:]
        except OSError:
            continue
        for line in table:
            x = line.split()
            ends = ["%d" % int(e.split(":")[1], 16) for e in x[1:3]]
            state = int(x[3], 16)
            sockets[x[9]] = "%s %s->%s %s" % (proto, ends[0], ends[1], TCP_STATES.get(state, state) if
                                              proto.startswith("tcp") else "state %d" % state)
    with open("/proc/%d/net/unix" % pid) as f:
        for line in f.readlines()[1:]:
            x = line.split()
            sockets[x[6]] = "unix %s" % (x[7] if len(x) > 7 else "(unnamed)")
    out = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        path = "/proc/%d/fd/%s" % (pid, fd)
        try:
            what = os.readlink(path)
        except OSError:
            continue
        if what.startswith("socket:"):
            if what[len("socket:["):-1] in sockets:
                what = sockets[what[len("socket:["):-1]]
            else:
                try:
                    proto = os.getxattr(path, "system.sockprotoname").rstrip(b"\0").decode()
                except OSError:
                    proto = "?"
                what = "%s %s, in no table of the host: %s" % (what, proto, UNLISTED.get(proto, "?"))
        out[int(fd)] = what
    return out


def back_to(what, now, start, seconds=30):
    """Waits until now() is start again (what a stop leaves ends late on a loaded host)."""
    end = time.monotonic() + seconds
    while now() > start and time.monotonic() < end:
        time.sleep(0.2)
    if now() > start:
        fail("%s: %d, %d before the pairs" % (what, now(), start))


def last_replay_run(rx, s, pid, fds, seconds=30):
    """The descriptors are back where they were before the pairs once one more replay run has
    taken what the last recorder left. A recorder that left while the replay stood keeps its
    connection, with what it sent and the replay has not taken (its end may even wait behind it in
    the recorder's own host; after a reset the connection is in none of the host's tables), until
    the replay runs again and takes the rest: the port serves one recorder at a time and its data
    in order. The run waits for a filter calibration that a
    pair started to end; a run that is refused leaves the descriptors unjudged; one still open
    after the run is named with what the replay did."""
    refused = recorder.take_what_is_left(s, (REPLAY_DRY, CALIBRATION_FAILED), seconds)
    if refused:
        fail("descriptors not judged: the replay run that takes what the last recorder left was refused: %s"
             % refused)
    end = time.monotonic() + seconds
    while len(descriptors(pid)) > len(fds) and time.monotonic() < end:
        time.sleep(0.2)
    now = descriptors(pid)
    if len(now) <= len(fds):
        return
    dry = any(e.startswith(REPLAY_DRY) for e in s.errors())
    probe = recorder.connect(rx.offset)
    held = recorder.closed_by_peer(probe, 5)
    probe.close()
    fail("descriptors: %d, %d before the pairs %s, %d s after a replay run that %s; the replay source %s"
         % (len(now), len(fds), {fd: what for fd, what in now.items() if fds.get(fd) != what}, seconds,
            "ran dry" if dry else "never ran dry", "still holds a recorder (a new one was turned away)" if held
            else "holds no recorder (a new one was served)"))


def answers(rx, s, what):
    """The receiver still runs and answers *IDN? on the session."""
    idn = s.ask("*IDN?")
    if rx.proc.poll() is not None or not idn.startswith(IDN):
        fail("%s: *IDN? answered %r; kz720 %s:\n%s" % (what, idn, rx.proc.poll(), rx.log))


def dwell(rnd, long_chance):
    x = rnd.random()
    time.sleep(rnd.uniform(*(SHORT_DWELL if x < SHORT_CHANCE else LONG_DWELL if x > 1 - long_chance else DWELL)))


def pair(users, a, b, other=None):
    """A starts, B starts, A changes, A stops, A starts, B changes, B stops, A stops; each step
    after a random while. With another session, A and B are each a client's of their own at
    once (A may be B: two clients each start the same user): each starts, changes, stops, starts
    again, changes and stops on its own time. Whether
    an *RST or ABOR came in the middle (one session alone: now and then after a step)."""
    if other is None:
        cut = False
        for name, what in ((a, 0), (b, 0), (a, 1), (a, 2), (a, 0), (b, 1), (b, 2), (a, 2)):
            users.do(name, what)
            dwell(users.rnd, users.long_chance)
            if users.rnd.random() < RESET_CHANCE:
                cut = users.rnd.choice(["*RST", "ABOR"])
                note(cut)
                users.s.send(cut)
        return bool(cut)
    failed = []

    def drive(name, session, rnd):
        try:
            for what in (0, 1, 2, 0, 1, 2):
                users.do(name, what, session, rnd)
                dwell(rnd, users.long_chance)
        except OSError as e:
            failed.append(e)

    second = threading.Thread(target=drive, args=(b, other, random.Random(users.rnd.random())))
    second.start()
    drive(a, users.s, random.Random(users.rnd.random()))
    second.join()
    if failed:
        raise failed[0]
    return False


def run_pairs(rx, s, pairs, reader, rnd, long_chance):
    """The pairs with the destinations read ("read"), with the TCP reader that stops reading
    halfway and the UDP port unreachable ("stall"), or with the TCP connection reset halfway as
    well ("gone"); the times the replay ran dry."""
    d = Destinations(rx, s, reader)
    users = Users(rx, s, d.udp_dest, d.tcp_dest, rnd, long_chance)
    other = Scpi(rx.scpi, timeout=60)
    ran = set()   # the users that ran in a pair without a reset in its middle
    dry = 0
    for n, (a, b) in enumerate(pairs):
        if n == len(pairs) // 2 and reader != "read":
            note("the TCP reader " + ("stops reading" if reader == "stall" else "resets"))
            if reader == "stall":
                d.stop_reading()
            else:
                d.reset()
        # Every third pair on two sessions at once, and one user with itself.
        two = n % 3 == 2 or a == b
        note("pair %s, %s%s" % (a, b, " on two sessions" if two else ""))
        if not pair(users, a, b, other if two else None):
            ran.update((a, b))
        note("*RST" if n % 2 == 0 else "ABOR")
        s.send("*RST" if n % 2 == 0 else "ABOR")
        answers(rx, s, "readers %s, %s and %s" % (reader, a, b))
        # The replay running dry, a TV setting in a scan: the queues are emptied for the next pair.
        dry += sum(e.startswith(REPLAY_DRY) for e in s.errors())
        other.errors()
    other.close()
    d.close()
    if d.broken:
        fail("readers %s: %s" % (reader, "; ".join(d.broken[:5])))
    if reader == "read":
        missing = sorted(name for name in ran if name in BRINGS and BRINGS[name] not in d.seen)
        if missing:
            fail("readers read: nothing came of %s (datagrams by tag %s)" % (missing, d.seen))
    print("readers %s: %d pairs, %d recorders, the replay %d times dry, datagrams by tag %s, TV picture "
          "downloads %s" % (reader, len(pairs), users.recorders, dry, dict(sorted(d.seen.items())),
                            sorted(set(users.pictures))))
    return dry


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("kz720")
    ap.add_argument("--all", action="store_true", help="every ordered pair, each reader")
    ap.add_argument("--seed", type=int, default=int(time.time()) % 100000, help="of the random choices")
    a = ap.parse_args()
    print("seed %d (--seed %d repeats the choices)" % (a.seed, a.seed))
    rnd = random.Random(a.seed)
    with Receiver(a.kz720, "--quiet") as rx:
        try:
            rx.wait_ready()
            rx.wait_ready(port=recorder.PORT + rx.offset)
            s = Scpi(rx.scpi, timeout=60)
            s.run("MEM:CLE MEM0,MAX",
                  "MEM:CONT MEM1,97300000,0,FM,120000,(@1),0,0,OFF,OFF,ON",
                  "MEM:CONT MEM2,471250000,0,TV,120000,(@1),0,0,OFF,OFF,ON")
            pid = rx.proc.pid
            time.sleep(1)
            threads, fds = status(pid)[1], descriptors(pid)
            idle = cpu_share(pid, 2)
            names = list(Users(rx, s, "", "", rnd).steps)
            if a.all:
                pairs = [(x, y) for x in names for y in names]
                readers = ("read", "stall", "gone")
            else:
                # Each user A twice and B twice, beside a neighbour and one half the list away,
                # and two users each started by two sessions.
                k = len(names)
                pairs = [(names[i], names[(i + d) % k]) for d in (1, k // 2) for i in range(k)]
                pairs += [(x, x) for x in rnd.sample(names, 2)]
                rnd.shuffle(pairs)
                readers = ("read", "stall")
            if not a.all:
                print("pairs: " + "; ".join("%s, %s" % p for p in pairs))
            watcher = Watcher(rx.offset, 3 * ANSWER_MOST)
            watcher.start()
            half = (len(pairs) + 1) // 2
            dry = [run_pairs(rx, s, pairs if a.all else pairs[n * half:(n + 1) * half], reader, rnd,
                             LONG_CHANCE if a.all else LONG_CHANCE_SHORT)
                   for n, reader in enumerate(readers)]
            watched_steps(watcher)
            if sum(dry) == 0:
                fail("the replay never ran dry: it never replayed what the recorders sent")
            # What the users started has ended: threads, descriptors and the processor are back.
            back_to("threads", lambda: status(pid)[1], threads)
            last_replay_run(rx, s, pid, fds)
            s.send("ABOR;:FREQ:MODE CW")
            s.errors()
            time.sleep(2)
            busy = cpu_share(pid, 3)
            print("processor: %.2f of a core before the pairs, %.2f after" % (idle, busy))
            if busy > max(0.5, 3 * idle):
                fail("the receiver keeps %.2f of a core busy after the pairs (%.2f before)" % (busy, idle))
            fresh = Scpi(rx.scpi, timeout=10)
            idn = fresh.ask("*IDN?")
            fresh.close()
            status_line, _ = http_get(rx.http, "/")
            if not idn.startswith(IDN) or not status_line.endswith("200 OK"):
                fail("a new client: *IDN? %r, GET / %r" % (idn, status_line))
            # The stop comes while two users run, the replay's recorder pouring.
            d = Destinations(rx, s, "read")
            users = Users(rx, s, d.udp_dest, d.tcp_dest, rnd)
            last = ("replay", rnd.choice([n for n in names if n not in ("replay", "calibration")]))
            for name in last:
                users.do(name, 0)
                dwell(rnd, users.long_chance)
            answers(rx, s, "before the stop, %s and %s running" % last)
            rc = rx.stop()
            users.leave()
            d.halt.set()
        except (OSError, RuntimeError) as e:
            rx.stop()
            fail("%s; kz720 ended with %s:\n%s" % (e, rx.proc.returncode, rx.log))
        report = sanitizer_report(rx.log)
        if rc != 0 or report:
            fail("stopped while %s and %s ran, kz720 ended with %s:\n%s" % (last + (rc, report or rx.log)))
    print("stopped while %s and %s ran: a clean end" % last)
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
