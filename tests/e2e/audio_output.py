"""End to end in real time: the digital audio over loopback UDP. Tuned to the default scene's
broadcaster (FM, a 1 kHz tone), a destination with the tag AUDio and "OPT": in each mode tried,
10 s of datagrams carry the mode's frames at its rate (counted against the time stamps of the
optional headers, the receiver's own clock), the frame length and sample form of the mode, both
channels alike, the emitter's tone within 1 %, no step at a datagram's edge; a mode change
shows in the next datagrams; a squelch above the emitter stops the audio with a datagram of mode 0
and, switched off, lets it through again at the rate with nothing of the muted time;
SYST:AUD:REM:MODE 0 ends with a datagram of mode 0.

  audio_output.py PATH/TO/kz720
"""
import math
import os
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "common"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import dgdecode  # noqa: E402
from audiorate import BUFFER, FORMATS, Series, tone_hz  # noqa: E402
from kzproc import Scpi, fail, run  # noqa: E402

TAG_AUDIO = 401
TONE = 1000.0
TRIED = (1, 7, 12)
SECONDS = 10.0


def samples(d, mode):
    """The first channel's samples of a datagram as numbers (8 bits scaled to 16), and whether
    every frame's channels are alike."""
    _, bits, channels = FORMATS[mode]
    data = d["data"]
    width = bits // 8
    out, alike = [], True
    for i in range(0, len(data), width * channels):
        ch = []
        for c in range(channels):
            at = data[i + c * width:i + (c + 1) * width]
            ch.append((at[0] - 128) * 256 if width == 1 else int.from_bytes(at, "big", signed=True))
        alike = alike and all(v == ch[0] for v in ch)
        out.append(ch[0])
    return out, alike


def collect(sock, mode, seconds):
    """The datagrams of the mode for the given time (those of a mode before are skipped)."""
    got = []
    end = time.time() + seconds
    deadline = end + 30
    while time.time() < end or not got:
        if time.time() > deadline:
            fail("mode %d: no audio datagram" % mode)
        try:
            buf = sock.recv(70000)
        except socket.timeout:
            continue
        d = dgdecode.decode(buf)
        if d["tag"] != TAG_AUDIO:
            continue
        if d["opt"].get("mode") != mode:
            if got:
                fail("mode %d: a datagram of mode %s among them" % (mode, d["opt"].get("mode")))
            continue
        got.append(d)
    return got


def check_mode(sock, s, mode):
    rate, bits, channels = FORMATS[mode]
    frame = bits // 8 * channels
    s.send("SYST:AUD:REM:MODE %d" % mode)
    got = collect(sock, mode, SECONDS)
    series = Series()
    stream, edges = [], []
    for d in got:
        if d["opt"]["frame"] != frame or len(d["data"]) != d["items"] * frame:
            fail("mode %d: %d frames, %d bytes, frame length %d" % (mode, d["items"], len(d["data"]),
                                                                   d["opt"]["frame"]))
        v, alike = samples(d, mode)
        if not alike:
            fail("mode %d: the channels differ" % mode)
        if series.add(d):
            edges.append((len(stream), len(series.series) - 1))
        else:
            edges.append((len(stream), None))
        stream.extend(v)
    # The frames of series g are read at the next series' stamp: when that came after a long
    # pause, frames may have been lost just before them.
    stamps = [t for t, _ in series.series]
    late = {g for g in range(len(stamps) - 1) if (stamps[g + 1] - stamps[g]) / 1e9 > BUFFER / channels / rate / 2}
    got_rate, covered, lossy = series.rate(rate, channels)
    if covered < 0.7 * SECONDS:
        fail("mode %d: the frames are counted over only %.1f s of %.0f" % (mode, covered, SECONDS))
    # More frames than the rate makes is always wrong; fewer only where a pause may have lost them.
    if got_rate > 1.01 * rate or (got_rate < 0.99 * rate and not lossy):
        fail("mode %d: %.1f frames a second over %.1f s, not %d" % (mode, got_rate, covered, rate))
    hz = tone_hz(stream[:rate], rate)
    if abs(hz - TONE) > TONE / 100:
        fail("mode %d: the tone at %.1f Hz, not %.0f" % (mode, hz, TONE))
    amp = max(abs(v) for v in stream)
    steepest = 2 * math.pi * TONE / rate * amp * 1.05 + (512 if bits == 8 else 50)
    for k, g in edges[1:]:
        if g not in late and abs(stream[k] - stream[k - 1]) > steepest:
            fail("mode %d: a step of %d at a datagram's edge (%d at most)" % (mode, stream[k] - stream[k - 1],
                                                                              steepest))
    print("mode %d: %.1f frames/s over %.1f s%s, tone %.2f Hz, %d datagrams" % (
        mode, got_rate, covered, " (a pause may have lost frames)" if lossy else "", hz, len(got)))


def audio_frames(sock, seconds, stop=lambda d: False):
    """Frames of the audio datagrams for a while, until stop(datagram) holds; and that one."""
    n = 0
    end = time.time() + seconds
    while time.time() < end:
        try:
            d = dgdecode.decode(sock.recv(70000))
        except socket.timeout:
            continue
        if d["tag"] != TAG_AUDIO:
            continue
        if stop(d):
            return n, d
        n += d["items"]
    return n, None


def squelch(sock, s):
    """A squelch above the broadcaster: a datagram of mode 0, then no frames; switched off, the
    frames come again at the rate, nothing of the muted time among them (which would come as
    a burst of up to two seconds' worth at once)."""
    s.send("SYST:AUD:REM:MODE 10")
    audio_frames(sock, 1.0)
    s.send("OUTP:SQU:THR 100;:OUTP:SQU ON")
    _, end = audio_frames(sock, 30, lambda d: d["opt"].get("mode") == 0)
    if end is None or end["items"] != 0:
        fail("the squelch closing: no datagram of mode 0 without frames")
    n, _ = audio_frames(sock, 3.0)
    if n:
        fail("%d frames through the closed squelch" % n)
    t0 = time.time()
    s.send("OUTP:SQU OFF")
    n, _ = audio_frames(sock, 4.0)
    elapsed = time.time() - t0
    # more than the time since the opening could make is the muted time coming out
    if n > 8000 * (elapsed + 0.1) or n < 8000 * 2.0:
        fail("%d frames in the %.1f s after the squelch opened, at 8000 a second" % (n, elapsed))
    print("squelch: closed with a datagram of mode 0, nothing through it; opened, %d frames in %.1f s" % (n, elapsed))


def body(rx):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(1.0)
    port = sock.getsockname()[1]
    rx.wait_ready()
    s = Scpi(rx.scpi)
    s.run("*RST;FREQ 97.3 MHz;DEM FM",
          'TRAC:UDP:TAG "127.0.0.1",%d,AUDio' % port,
          'TRAC:UDP:FLAG "127.0.0.1",%d,"OPT"' % port)
    for mode in TRIED:
        check_mode(sock, s, mode)
    squelch(sock, s)
    s.send("SYST:AUD:REM:MODE 0")
    end = time.time() + 30
    while True:
        if time.time() > end:
            fail("no datagram of mode 0 after SYST:AUD:REM:MODE 0")
        try:
            d = dgdecode.decode(sock.recv(70000))
        except socket.timeout:
            continue
        if d["tag"] == TAG_AUDIO and d["opt"].get("mode") == 0:
            if d["items"] != 0:
                fail("the datagram of mode 0 carries %d frames" % d["items"])
            break
    if s.ask("SYST:AUD:REM:MODE?") != "0":
        fail("SYST:AUD:REM:MODE? after 0")
    errors = s.errors()
    if errors:
        fail("errors: %s" % errors)
    s.close()
    sock.close()


if __name__ == "__main__":
    sys.exit(run(__doc__, body))
