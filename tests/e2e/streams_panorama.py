"""End to end: the IF and video streams, their spectra and the IF panorama, over SCPI and loopback
UDP. Starts kz720 on a scene of its own, registers a UDP trace destination and decodes what comes:

  streams_panorama.py PATH/TO/kz720
"""
import cmath
import math
import os
import re
import socket
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
# The decoder users run on captured datagrams.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import dgdecode  # noqa: E402
import kzproc  # noqa: E402
from kzproc import fail, script  # noqa: E402

SCENE = """noise -40
emitter 100M 60 name=centre
emitter 100.04M 50 name=right
emitter 99.97M 55 name=left
emitter 145M 55 mod=AM depth=80 rate=2k name=am
emitter 160M 55 mod=FM dev=5k rate=1500 name=fm
"""
CENTRE, RIGHT, LEFT = 100_000_000, 100_040_000, 99_970_000
RATE = 256000
BIN = RATE / 4096.0
TAG_IF, TAG_VIDEO, TAG_IFPAN, TAG_VDPAN = 901, 1001, 501, 1101
# How long the datagrams a check needs may take on a loaded host.
WAIT_S = 30


def of_kind(frames, kind):
    return sum(1 for fr in frames if struct.unpack_from(">I", fr, 12)[0] == kind)


def is_start(frame):
    """Whether a link frame begins a stream: its sample count is 0."""
    return struct.unpack_from(">II", frame, 88) == (0, 0)


def last_run(frames, kind):
    """The link frames of a kind from the last start of its stream on (all of them when no start
    came after the first)."""
    mine = [fr for fr in frames if struct.unpack_from(">I", fr, 12)[0] == kind]
    starts = [i for i, fr in enumerate(mine) if i > 0 and is_start(fr)]
    return mine[starts[-1]:] if starts else mine


# While the processor does not keep up with the stream the IF panorama drops whole blocks; they keep
# their place in the count and in time, and the log tells of them: "IF panorama: N blocks (B bytes)
# of samples dropped so far, M since the last report ...", at the first drop and then at most every
# SHED_LOG_S while drops go on (later drops wait for the next line); a line that ends a stretch may
# tell the total "... N blocks (B bytes) of samples dropped in all ...". The video panorama's and
# the IF spectrum's lines tell nothing of these blocks.
SHED_LINE = re.compile(r"\bIF panorama: (?:[^:\n]*: )?(\d+) blocks \(\d+ bytes\) of samples dropped (?:so far|in all)")
SHED_LOG_S = 10.0
# How much later a line or a frame may come than what it tells, on a loaded host.
SHED_LATE_S = 5.0


def shed_reports(lines):
    """[(host time, blocks dropped so far)] of the IF panorama's lines among [(host time, line)]."""
    return [(t, int(m.group(1))) for t, line in lines for m in [SHED_LINE.search(line)] if m]


def shed_verdict(gaps, reports, since, block_s):
    """Whether the IF panorama's log tells of the blocks missing in its frames. gaps: (host time
    the frame before the gap came, host time the frame after it came, blocks missing) of frames
    that came from the host time `since` on; reports: shed_reports() of the whole log so far;
    block_s: a block's time. None when the lines since then tell of as many dropped blocks as
    are missing; else (judged, why), judged False when the log may still owe them: a line less
    than SHED_LOG_S before a drop holds the next lines back."""
    for before, after, k in gaps:
        # Dropped blocks keep their place in time: the stream went on for as long on the board.
        if k * block_s > after - before + SHED_LATE_S:
            return True, "%d blocks (%.1f s) missing between frames that came %.1f s apart" % (
                k, k * block_s, after - before)
    missing = sum(k for _, _, k in gaps)
    if not missing:
        return None
    base = max([n for t, n in reports if t < since], default=0)
    told = max([n for _, n in reports], default=0) - base
    if missing <= told:
        return None
    why = "%d blocks missing in the frames, the log told of %d dropped since they began" % (missing, told)
    # A line well after the last gap counts every block dropped before it.
    if any(t > max(after for _, after, _ in gaps) + SHED_LATE_S for t, _ in reports):
        return True, why
    first = min(before for before, _, _ in gaps)
    return not any(t > first - SHED_LOG_S - SHED_LATE_S for t, _ in reports), why


def shed_self_check():
    """shed_verdict on made-up logs: one dropped block told anywhere excuses no jump of any size."""
    line = "kz720: IF panorama: %d blocks (%d bytes) of samples dropped so far, 1 since the last report: ..."
    old, new = (0.0, line % (1, 33120)), (100.5, line % (1, 33120))
    block_s = 4140 / RATE
    cases = [  # lines, gaps (before, after, blocks), verdict
        ([old], [(101.0, 101.05, k)], True) for k in (1, 5, 100)] + [
        ([old], [(101.0, 101.05, 10000)], True),
        ([new], [(101.0, 101.05, 1)], None),
        ([new], [(101.0, 101.05, 5)], False),   # lines held back by their pace may tell the rest
        ([new], [(101.0, 101.05, 10000)], True),
        ([new, (130.0, line % (3, 99360))], [(101.0, 101.05, 5)], True),
        ([new, (130.0, line % (6, 198720))], [(101.0, 101.05, 2), (102.0, 102.05, 3)], None),
        ([new, (101.2, "kz720: IF panorama: the processor keeps up with the stream again: 6 blocks (198720 bytes)"
                       " of samples dropped in all, 6 of them in this stretch")], [(101.0, 101.05, 5)], None),
        ([new, (130.0, "kz720: IF panorama: the stream stops: 3 blocks (99360 bytes) of samples dropped in all, 3 of"
                       " them in this stretch")], [(101.0, 101.05, 5)], True),
        ([(100.5, "kz720: video panorama: 50 blocks (1656000 bytes) of samples dropped so far, 50 since"),
          (100.6, "kz720: IF spectrum: 50 spectra left out so far, 50 since the last report")],
         [(101.0, 101.05, 5)], True),
        ([], [], None),
    ]
    for i, (lines, gaps, want) in enumerate(cases):
        got = shed_verdict(gaps, shed_reports(lines), 100.0, block_s)
        if (got if got is None else got[0]) != want:
            fail("the check of dropped blocks, case %d: %r, want %r" % (i, got, want))


def one_run(datagrams, tag, frame):
    """How many datagrams of tag, each of the frame size, came since the last end of a stream (an
    overrun on a loaded host ends one and starts the next; the mode before may still be
    streaming while a new one is taken)."""
    n = 0
    for d in datagrams.get(tag, []):
        n = n + 1 if d["items"] and d["opt"]["frame"] == frame else 0
    return n


class Receiver(kzproc.Receiver):
    """kz720 on the scene above with an SCPI session and a UDP trace destination of the test."""

    def __init__(self, kz, work):
        path = os.path.join(work, "scene.txt")
        with open(path, "w") as f:
            f.write(SCENE)
        super().__init__(kz, "--scene", path)
        self.lines = []   # (host time it came, line) of the log
        threading.Thread(target=self._time_lines, daemon=True).start()
        try:
            self.wait_ready()
            self.sock = socket.create_connection(("127.0.0.1", self.scpi), timeout=30)
        except BaseException:
            self.stop()
            raise
        self.f = self.sock.makefile("rw")
        self.arrivals = []   # host time each link frame of the last collect() came

        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.port = self.udp.getsockname()[1]

    def _time_lines(self):
        seen = 0
        while True:
            ended = self.proc.poll() is not None
            log = self.log
            end = log.rfind("\n") + 1
            if end > seen:
                now = time.monotonic()
                self.lines += [(now, line) for line in log[seen:end].splitlines()]
                seen = end
            if ended:
                return
            time.sleep(0.1)

    def write(self, cmd):
        self.f.write(cmd + "\n")
        self.f.flush()

    def query(self, cmd):
        self.write(cmd)
        return self.f.readline().strip()

    def check_errors(self, what):
        err = self.query("SYST:ERR?")
        if not err.startswith("0"):
            fail("%s: %s" % (what, err))

    def drain(self):
        kzproc.drain_udp(self.udp)

    def collect(self, seconds, want=None, enough=None):
        """Datagrams and link frames for a while: {tag: [decoded]} and a list of raw frames; with
        want ({tag: count}) or enough(datagrams, frames), until that much has come."""
        self.drain()
        out, frames = {}, []
        self.arrivals = []
        end = time.time() + seconds
        while time.time() < end:
            self.udp.settimeout(max(0.05, end - time.time()))
            try:
                b = self.udp.recv(70000)
            except OSError:
                break
            if len(b) >= 4 and struct.unpack_from(">I", b)[0] == dgdecode.LINK_SYNC:
                frames.append(b)
                self.arrivals.append(time.monotonic())
                if enough and enough(out, frames):
                    break
                continue
            d = dgdecode.decode(b)
            out.setdefault(d["tag"], []).append(d)
            if want and all(len(out.get(t, [])) >= n for t, n in want.items()):
                break
            if enough and enough(out, frames):
                break
        return out, frames


def follow_on(ds, frame, what):
    """Rate, sample count and start time continue from datagram to datagram (after the empty block
    that ends an earlier stream)."""
    ends = [i for i, d in enumerate(ds) if d["items"] == 0]
    if ends:
        ds = ds[ends[-1] + 1:]
    if len(ds) < 4:
        fail("%s: only %d datagrams" % (what, len(ds)))
    start = ds[0]["opt"]["start"]
    for a, b in zip(ds, ds[1:]):
        if b["opt"]["rate"] != RATE or b["opt"]["frame"] != frame:
            fail("%s: rate %d frame %d" % (what, b["opt"]["rate"], b["opt"]["frame"]))
        if b["opt"]["count"] != a["opt"]["count"] + a["items"]:
            fail("%s: count %d after %d + %d" % (what, b["opt"]["count"], a["opt"]["count"], a["items"]))
        if b["opt"]["start"] != start:
            fail("%s: start time moved" % what)


# Link-frame headers as the frame layout gives them for a block of 33120 bytes at 256 000 S/s,
# 120 kHz bandwidth at CENTRE, attenuation 50 (50 + the 0 dB switched in after the start) and
# no antenna factor; '?' stands for what moves
# from frame to frame (sequence number, times, sample count, the changed mark).
GOLDEN = {
    # 16-bit samples: 4140 words, the frame 26 + 4140 words long.
    2: "FB746572 00001046 ???????? 00000002 00000013 00000000 00000001 0000102C"
       "???????? ???????? ?0000000 00000000 00000000 05F5E100 00000000 0001D4C0"
       "0003E800 00000001 00000001 000001F4 ???????? ???????? ???????? ????????"
       "80000000 FFFF0000",
    # 32-bit samples: 4140 entries of two words.
    1: "FB746572 00002072 ???????? 00000001 00000013 00000000 00000001 00002058"
       "???????? ???????? ?0000000 00000000 00000000 05F5E100 00000000 0001D4C0"
       "0003E800 00000001 00000001 000001F4 ???????? ???????? ???????? ????????"
       "80000000 FFFF0000",
}


def golden_mismatch(kind, frame):
    """The first byte offset where the frame's header leaves its golden one, or None."""
    want = GOLDEN[kind].replace(" ", "")
    have = frame[:104].hex().upper()
    for i, (w, h) in enumerate(zip(want, have)):
        if w != "?" and w != h:
            return i // 2
    return None if len(have) == len(want) else len(have) // 2


def tone_sides(iq, hz):
    """Power of a complex sample list at +hz and at -hz (a plain DFT at the two frequencies)."""
    out = []
    for f in (hz, -hz):
        w = cmath.exp(-2j * math.pi * f / RATE)
        acc, rot = 0j, 1 + 0j
        for z in iq:
            acc += z * rot
            rot *= w
        out.append(abs(acc) ** 2)
    return out


def frame_samples(kind, frame):
    """The complex samples of a link frame: 16-bit words carry Q in the upper and I in the lower half
    (swapped on the way), 32-bit entries I then Q, each in the upper 24 bits."""
    n = struct.unpack_from(">I", frame, 28)[0]
    if kind == 2:
        w = struct.unpack_from(">%dh" % (2 * n), frame, 104)
        return [complex(w[2 * k + 1], w[2 * k]) for k in range(n)]
    w = struct.unpack_from(">%di" % n, frame, 104)
    return [complex(w[2 * k] >> 8, w[2 * k + 1] >> 8) for k in range(n // 2)]


def frame_time(frame):
    """The time of a link frame's first sample (microseconds, low word first)."""
    lo, hi = struct.unpack_from(">II", frame, 32)
    return lo | hi << 32


def peak(values, lo, hi):
    i = max(range(lo, hi), key=lambda k: values[k])
    return i, values[i]


def main(kz):
    shed_self_check()
    with tempfile.TemporaryDirectory(prefix="kz720-streams-", ignore_cleanup_errors=True) as work, \
            Receiver(kz, work) as rx:
        rx.write('TRAC:UDP:TAG "127.0.0.1",%d,IF,VIDeo,VDPan,IFPan,AIF' % rx.port)
        rx.write('TRAC:UDP:FLAG "127.0.0.1",%d,"VOLT:AC","OPT"' % rx.port)
        rx.write("FREQ %d" % CENTRE)
        rx.check_errors("trace destination")

        # IF modes 1 and 2 (16 and 32 bit samples), video modes 1 and 2.
        for mode, frame in (("SHORt", 4), ("LONG", 8)):
            rx.write("SYST:IF:REM:MODE %s" % mode)
            got, _ = rx.collect(WAIT_S, enough=lambda d, _fr, f=frame: one_run(d, TAG_IF, f) >= 16)
            follow_on(got.get(TAG_IF, []), frame, "IF mode %s" % mode)
        rx.write("SYST:IF:REM:MODE OFF")
        for mode, frame in (("SHORt", 4), ("LONG", 8)):
            rx.write("SYST:VID:REM:MODE %s" % mode)
            got, _ = rx.collect(WAIT_S, enough=lambda d, _fr, f=frame: one_run(d, TAG_VIDEO, f) >= 16)
            follow_on(got.get(TAG_VIDEO, []), frame, "video mode %s" % mode)
        rx.write("SYST:VID:REM:MODE OFF")

        # IF modes 3 and 4: link frames.
        rx.write("BAND 120000")
        shed = []   # (mode, host time it was set, gaps of its frames) for shed_verdict
        for mode, kind in (("ASHort", 2), ("ALONg", 1)):
            since = time.monotonic()
            rx.write("SYST:IF:REM:MODE %s" % mode)
            # A stream started again begins at sample 0: with its changed mark after a setting
            # that took effect late, without it after an overrun of a loaded host (whole blocks
            # lost, the channel halted and started anew). Its time goes on from the board's
            # clock, never back. Only the frames of the last start are followed: three seconds
            # of frames, or until eight have come since the last start on a slow host.
            _, frames = rx.collect(WAIT_S, enough=lambda _d, fr, t0=time.time(), k=kind:
                                   time.time() > t0 + 3 and len(last_run(fr, k)) >= 8)
            came = {id(fr): t for fr, t in zip(frames, rx.arrivals)}
            # Frames of the mode before may still be on their way.
            frames = [fr for fr in frames if struct.unpack_from(">I", fr, 12)[0] == kind]
            if len(frames) < 4:
                fail("mode %s: %d link frames" % (mode, len(frames)))
            for i in range(1, len(frames)):
                before, after = frame_time(frames[i - 1]), frame_time(frames[i])
                if is_start(frames[i]) and after <= before:
                    fail("mode %s: a new start at time %d after %d" % (mode, after, before))
            frames = last_run(frames, kind)
            if len(frames) < 4:
                fail("mode %s: %d link frames after the last start within %d s of the mode"
                     % (mode, len(frames), WAIT_S))
            seqs, counts, times = [], [], []
            for i, fr in enumerate(frames):
                w = struct.unpack_from(">26I", fr, 0)
                if w[1] * 4 != len(fr) or w[3] != kind or w[4] != 19 or w[6] != 1 or w[7] * 4 != len(fr) - 104:
                    fail("mode %s: frame header %s" % (mode, [hex(x) for x in w[:8]]))
                if w[13] != CENTRE or w[16] != RATE or w[17] != 1 or w[18] != 1:
                    fail("mode %s: stream parameters %s" % (mode, w[13:19]))
                if w[25] != 0xFFFF0000:
                    fail("mode %s: block header %#x" % (mode, w[25]))
                seqs.append(w[2])
                counts.append((w[22] | w[23] << 32, w[7]))
                times.append(frame_time(fr))
                if i > 1 and w[10] & 0x80000000:
                    fail("mode %s: frame %d marked changed" % (mode, i))
            if any(b != a + 1 for a, b in zip(seqs, seqs[1:])):
                fail("mode %s: sequence %s" % (mode, seqs[:8]))
            for fr in frames[:-1]:
                at = golden_mismatch(kind, fr)
                if at is not None:
                    fail("mode %s: header differs from the golden one at byte %d: %s" % (mode, at, fr[:104].hex()))
            # The emitter 40 kHz above the centre must come out above, not mirrored below: the halves
            # of 16-bit words are swapped, 32-bit words are not.
            up, down = tone_sides(frame_samples(kind, frames[1])[:2048], RIGHT - CENTRE)
            if up < 10 * down:
                fail("mode %s: the emitter above the centre shows %.1f dB below it" % (mode, 10 * math.log10(up / down)))
            per_word = 2 if kind == 1 else 1
            # The count moves on by a block, or by whole blocks dropped: the log must tell of
            # those (judged at the end, when it has had the time).
            gaps = []
            for (c0, n0), (c1, _), t0, t1, f0, f1 in zip(counts, counts[1:], times, times[1:], frames, frames[1:]):
                block = n0 // per_word
                if c1 != c0 + block:
                    if c1 < c0 + block or (c1 - c0) % block:
                        fail("mode %s: sample count %d after %d + %d" % (mode, c1, c0, block))
                    gaps.append((came[id(f0)], came[id(f1)], (c1 - c0) // block - 1))
                if abs((t1 - t0) - (c1 - c0) * 1e6 / RATE) > 1:
                    fail("mode %s: time step %d for %d samples" % (mode, t1 - t0, c1 - c0))
            shed.append((mode, since, gaps))
        # 10 dB of attenuation (ALONg still running): the header's attenuation (tenths of a dB) says
        # 50 + 10, and the emitter's level in the samples drops by those 10 dB once. The samples
        # carry the path's gain, which holds the attenuator; the attenuation is only reported.
        before = tone_sides(frame_samples(1, frames[1])[:2048], RIGHT - CENTRE)[0]
        rx.write("INP:ATT 10")
        deadline = time.time() + 20
        after = []
        while len(after) < 3 and time.time() < deadline:
            _, got_frames = rx.collect(1)
            for fr in got_frames:
                if struct.unpack_from(">I", fr, 12)[0] == 1 and (after or struct.unpack_from(">I", fr, 76)[0] == 600):
                    after.append(fr)
        if len(after) < 3:
            fail("no link frames with the attenuation 60.0 dB after INP:ATT 10")
        drop = 10 * math.log10(before / tone_sides(frame_samples(1, after[2])[:2048], RIGHT - CENTRE)[0])
        if struct.unpack_from(">I", after[2], 76)[0] != 600 or abs(drop - 10) > 0.5:
            fail("INP:ATT 10: attenuation %d tenths, the emitter %.1f dB down; want 600 and 10 dB"
                 % (struct.unpack_from(">I", after[2], 76)[0], drop))
        rx.write("INP:ATT 0")
        rx.check_errors("attenuation")

        # A new mode changes the stream parameters: its first frame is marked.
        rx.write("SYST:IF:REM:MODE ASHort")
        _, frames = rx.collect(WAIT_S, enough=lambda _d, fr: of_kind(fr, 2) >= 3)
        # Frames of the mode before may still be on their way.
        frames = [fr for fr in frames if struct.unpack_from(">I", fr, 12)[0] == 2]
        if not frames or not any(struct.unpack_from(">I", fr, 40)[0] & 0x80000000 for fr in frames[:3]):
            fail("no changed mark after the mode change")
        rx.write("SYST:IF:REM:MODE OFF")

        # Display variant 1: two emitters at their offset bins, 5 dB apart.
        rx.write("SYST:IF:REM:MODE LONG")
        rx.write("DISP:MENU IFPan")
        got, _ = rx.collect(WAIT_S, {TAG_VDPAN: 10})
        vd = got.get(TAG_VDPAN, [])
        if len(vd) < 3 or vd[-1]["items"] != 4096:
            fail("IF spectra: %d" % len(vd))
        v = vd[-1]["values"]
        br = 2048 + round((RIGHT - CENTRE) / BIN)
        bl = 2048 + round((LEFT - CENTRE) / BIN)
        ir, lr = peak(v, br - 3, br + 4)
        il, ll = peak(v, bl - 3, bl + 4)
        if abs(ir - br) > 1 or abs(il - bl) > 1:
            fail("emitters at bins %d and %d, want %d and %d" % (il, ir, bl, br))
        if abs((ll - lr) - 50) > 10:
            fail("level difference %.1f dB, want 5" % ((ll - lr) / 10.0))

        # IF panorama: levels less the gain, marker at the demodulation frequency.
        got, _ = rx.collect(WAIT_S, {TAG_IFPAN: 4})
        ip = got.get(TAG_IFPAN, [])
        if not ip:
            fail("no IF panorama")
        d = ip[-1]
        n = d["items"]
        if d["opt"]["index"] != (n - 1) // 2:
            fail("marker %d of %d points" % (d["opt"]["index"], n))
        top = max(d["values"])
        if abs(top - 600) > 20:
            fail("IF panorama peak %.1f dBuV, scene 60" % (top / 10.0))

        # Above the output limit only spectra go out.
        rx.write("BAND 2000000")
        # IF data already on their way may still come while the setting takes effect.
        deadline = time.time() + WAIT_S
        got, _ = rx.collect(1)
        while got.get(TAG_IF) and time.time() < deadline:
            got, _ = rx.collect(1)
        got, _ = rx.collect(WAIT_S, {TAG_VDPAN: 5})
        if got.get(TAG_IF):
            fail("IF data above the output limit")
        if not got.get(TAG_VDPAN):
            fail("no spectra above the output limit")
        rx.write("BAND 120000")
        rx.write("DISP:MENU OFF")
        rx.write("SYST:IF:REM:MODE OFF")

        # Video variants show the tuned emitter's modulation.
        rx.write("SYST:VID:REM:MODE LONG")
        for freq, menu, tone in ((145_000_000, "AM", 2000), (160_000_000, "FM", 1500)):
            rx.write("FREQ %d" % freq)
            rx.write("DISP:MENU %s" % menu)
            rx.query("FREQ?")   # the session has taken the settings
            time.sleep(0.3)
            got, _ = rx.collect(WAIT_S, {TAG_VDPAN: 4})
            vd = got.get(TAG_VDPAN, [])
            if not vd:
                fail("no video spectrum for %s" % menu)
            v = vd[-1]["values"]
            want = round(tone / BIN)
            i, _ = peak(v, 2048 + 4, 2048 + 400)
            if abs(i - 2048 - want) > 1:
                fail("%s: tone at bin %d, want %d" % (menu, i - 2048, want))
        rx.write("DISP:MENU OFF")
        rx.write("SYST:VID:REM:MODE OFF")

        # Retuning onto the IF panorama's signals.
        rx.write("FREQ %d" % CENTRE)
        rx.query("FREQ?")
        time.sleep(0.5)
        for cmd, want in (("CALC:IFP:MARK:MAX:LEFT", LEFT), ("CALC:IFP:MARK:MAX", CENTRE),
                          ("CALC:IFP:MARK:MAX:RIGH", RIGHT)):
            rx.write("FREQ %d" % CENTRE)
            rx.query("FREQ?")   # the panorama's spectra of the new tuning come from here on
            time.sleep(0.4)
            rx.write(cmd)
            f = int(float(rx.query("FREQ?")))
            if abs(f - want) > 2000:
                fail("%s: tuned to %d, want %d" % (cmd, f, want))
        rx.check_errors("end")

        unjudged = []
        for mode, since, gaps in shed:
            print("mode %s: %d blocks missing in the frames" % (mode, sum(k for _, _, k in gaps)))
            verdict = shed_verdict(gaps, shed_reports(rx.lines), since, 4140 / RATE)
            # A line that the pace held back, or the one that ends the stretch, may still come.
            end = time.monotonic() + SHED_LOG_S + SHED_LATE_S
            while verdict and not verdict[0] and time.monotonic() < end:
                time.sleep(0.5)
                verdict = shed_verdict(gaps, shed_reports(rx.lines), since, 4140 / RATE)
            if verdict and verdict[0]:
                fail("mode %s: %s" % (mode, verdict[1]))
            if verdict:
                unjudged.append("mode %s: %s" % (mode, verdict[1]))
        if unjudged:
            # Everything else passed; what the log may still owe is no pass.
            print("SKIP: dropped blocks not judged (the log tells of later drops only with a pause): %s"
                  % "; ".join(unjudged))
            return 77
        print("streams ok")
        return 0


if __name__ == "__main__":
    sys.exit(script(__doc__, main))
