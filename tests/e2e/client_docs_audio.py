#!/usr/bin/env python3
"""docs/clients.md, its section on the audio output, works as written: its example, run as the page
says, prints what the page shows, writes a WAV file of the format it names that holds the
broadcaster's 1 kHz tone, queues no error and leaves neither its destination nor the audio on;
with a two-channel mode its print names two channels; every row of its table of modes gives
datagrams of that frame length at that rate; the header fields it names are those the decoder
gives, with the values it describes; 8-bit silence is 128 as it says; the refusals it quotes (a
mode too high, a negative one, one with a point, MIN and MAX) queue those errors and leave the
mode, and the mode after *RST is as it says; a frequency and a memory scan send a datagram of
mode 0 as they start and as they leave each channel they dwelt on, and the channel's audio while
they dwell; the receiver makes no beat tone: a bare carrier is silent in CW, USB and LSB whatever
the BFO, an AM emitter gives its tone there, and the BFO takes the range it gives.

    client_docs_audio.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "common"))
from client_docs import PY, SLOW, TOP, blocks, ended_cleanly, fail, free_udp_port, page_text  # noqa: E402
from client_docs_sections import datagrams_within, section  # noqa: E402
import dgdecode  # noqa: E402  (client_docs puts tools/ on the path)
from audiorate import FORMATS, Series, tone_hz  # noqa: E402
import docrun  # noqa: E402
from kzproc import Receiver, Scpi, expect  # noqa: E402

TONE = 1000.0


def example_program(text, rx, port, path, mode=None):
    """The page's example and what it shows it prints, with this run's ports and file (and
    another mode)."""
    code = blocks(text)
    at = [i for i, (lang, _) in enumerate(code) if lang == "python"]
    expect(len(at), 1, "Python examples in the section")
    program, shown = code[at[0]][1], code[at[0] + 1][1]
    run = program.replace('("127.0.0.1", 5555)', '("127.0.0.1", %d)' % rx.scpi)
    run = run.replace("19002", str(port)).replace('wave.open("audio.wav"', "wave.open(%r" % path)
    if mode is not None:
        run, n = re.subn(r"^MODE, SECONDS = \d+,", "MODE, SECONDS = %d," % mode, run, flags=re.M)
        expect(n, 1, "the example's line that sets the mode")
    return run, shown


def registered_at(s, port):
    """The slots of TRAC:UDP? that name the port."""
    s.send("TRAC:UDP?")
    return [x for x in (s.line() for _ in range(8)) if '"127.0.0.1", %d,' % port in x]


def wav(path):
    with wave.open(path, "rb") as w:
        return (w.getframerate(), w.getnchannels(), w.getsampwidth(), w.getnframes()), w.readframes(w.getnframes())


def example(text, rx, s):
    """The example, as a user runs it, prints what the page shows and writes the tone; afterwards
    its destination is gone and the audio off. Run with a two-channel mode, its print names two
    channels, the file has them, and its session's error queue is empty."""
    port = free_udp_port()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "audio.wav")
        run, shown = example_program(text, rx, port, path)
        try:
            p = subprocess.run([PY, "-c", run], cwd=TOP, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               timeout=SLOW)
        except subprocess.TimeoutExpired as e:
            fail("the example did not end within %d s; it printed:\n%s" % (SLOW, (e.stdout or b"").decode()))
        out = p.stdout.decode()
        if p.returncode != 0 or out != shown:
            fail("the example printed:\n%s\nthe page shows:\n%s" % (out, shown))
        got, raw = wav(path)
    expect(got, (16000, 1, 2, 48000), "the WAV file's rate, channels, bytes a sample and frames")
    samples = [int.from_bytes(raw[i:i + 2], "little", signed=True) for i in range(0, len(raw), 2)]
    hz = tone_hz(samples, 16000)
    if abs(hz - TONE) > TONE / 100 or max(samples) < 4000:
        fail("the WAV file: a tone of %.1f Hz, peak %d; the broadcaster's is %.0f Hz" % (hz, max(samples), TONE))
    # Its last message comes just before it ends: the receiver takes it all the same.
    end = time.monotonic() + 10
    while registered_at(s, port) and time.monotonic() < end:
        time.sleep(0.2)
    expect((registered_at(s, port), s.ask("SYST:AUD:REM:MODE?")), ([], "0"),
           "the example's destination and the audio mode after it")
    print("example: %s, tone %.2f Hz" % (out.strip(), hz))

    # A two-channel mode, its session's error queue read before it ends.
    mode = 9
    rate, bits, channels = FORMATS[mode]
    port = free_udp_port()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "audio.wav")
        run, shown = example_program(text, rx, port, path, mode)
        rc, out, read, sessions = docrun.run_python([run], rx.scpi, s.ask("*IDN?"), TOP, SLOW)
        if rc != 0:
            fail("the example in mode %d ended with %s:\n%s" % (mode, rc, out))
        want = "audio.wav: %d frames, %d Hz, %d channels, %d bits\n" % (3 * rate, rate, channels, bits)
        expect(out, want, "what the example prints in mode %d" % mode)
        expect((sessions, docrun.session_errors(read)), (1, []), "the example's session and its error queue")
        got, raw = wav(path)
    expect(got, (rate, channels, bits // 8, 3 * rate), "the WAV file's rate, channels, bytes a sample and frames")
    left = [int.from_bytes(raw[i:i + 2], "little", signed=True) for i in range(0, len(raw), 4)]
    right = [int.from_bytes(raw[i + 2:i + 4], "little", signed=True) for i in range(0, len(raw), 4)]
    expect(left == right, True, "the two channels the same")
    hz = tone_hz(left, rate)
    if abs(hz - TONE) > TONE / 100:
        fail("the WAV file in mode %d: a tone of %.1f Hz" % (mode, hz))
    expect((registered_at(s, port), s.ask("SYST:AUD:REM:MODE?")), ([], "0"),
           "the destination and the audio mode after the example in mode %d" % mode)


def modes_table(text):
    rows = []
    for line in text.splitlines():
        m = re.fullmatch(r"\| (\d+) \| (\d+) \| (8|16) \| ([12]) \| ([124]) \|", line.strip())
        if m:
            rows.append(tuple(int(g) for g in m.groups()))
    expect([r[0] for r in rows], list(range(1, 13)), "the modes of the table")
    return rows


def audio_socket(timeout):
    """A UDP socket on loopback with room for seconds of audio datagrams, and its port."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(timeout)
    return sock, sock.getsockname()[1]


def datagrams(sock, mode, seconds):
    """The datagrams of the mode for a while (those of the mode before skipped)."""
    got = []
    end = time.time() + seconds
    deadline = time.time() + SLOW
    while time.time() < end or len(got) < 3:
        if time.time() > deadline:
            fail("mode %d: no audio datagrams" % mode)
        try:
            d = dgdecode.decode(sock.recv(70000))
        except socket.timeout:
            continue
        if d["tag"] == 401 and d["opt"].get("mode") == mode:
            got.append(d)
    return got


def formats(text, rx, s):
    """Every row's frame length and rate (over 2 s, by the header's clock), the header's fields,
    8-bit silence."""
    sock, port = audio_socket(1.0)
    s.run("*RST", "FREQ 97.3 MHz;DEM FM", 'TRAC:UDP:TAG "127.0.0.1",%d,AUDio' % port,
          'TRAC:UDP:FLAG "127.0.0.1",%d,"OPT"' % port)
    expect(s.ask("SYST:AUD:REM:MODE?"), "0", "the mode after *RST")
    names = re.findall(r"\| `(\w+)` \|$", section(text, "## The audio output"), re.M)
    for mode, rate, bits, channels, frame in modes_table(text):
        s.send("SYST:AUD:REM:MODE %d" % mode)
        got = datagrams(sock, mode, 2.5)
        series = Series()
        for d in got:
            expect(d["opt"]["frame"], frame, "mode %d: bytes a frame" % mode)
            expect(len(d["data"]), d["items"] * frame, "mode %d: the data of %d frames" % (mode, d["items"]))
            series.add(d)
        got_rate, covered, lossy = series.rate(rate, channels)
        if covered < 1.0 or got_rate > 1.03 * rate or (got_rate < 0.97 * rate and not lossy):
            fail("mode %d: %.0f frames a second over %.1f s, the page says %d" % (mode, got_rate, covered, rate))
        opt = got[-1]["opt"]
        expect(sorted(n for n in opt), sorted(names), "the header's fields")
        expect((opt["freq"], opt["bw"], opt["demod"], opt["demodname"]), (97300000, int(s.ask("BAND?")), 0, "FM"),
               "mode %d: frequency, bandwidth and demodulation in the header" % mode)
        if bits == 8:
            data = b"".join(d["data"] for d in got)
            mean = sum(data) / len(data)
            if abs(mean - 128) > 2:
                fail("mode %d: 8-bit samples centred on %.1f, not 128" % (mode, mean))
    s.send("SYST:AUD:REM:MODE 13")
    quoted = re.search(r'refused with `(-222,"[^"]+")`', text).group(1)
    expect(s.errors(), [quoted], "the errors of mode 13")
    expect(s.ask("SYST:AUD:REM:MODE?"), "12", "the mode after the refused one")
    flat = " ".join(text.split())
    m = re.search(r'a negative number \(`([^`]+)`\) or one with a point \(`([^`]+)`\) is refused with (-\d+) '
                  r'"([^"]+)", and `([^`]+)` and `([^`]+)`, which many other settings take, with (-\d+) "([^"]+)"; '
                  r'the error\'s text is the unit as it was sent \(`([^`]+)`\), and the mode stays as it was', flat)
    if not m:
        fail("the page no longer gives the audio mode's other refusals as this test checks them")
    refused = [(m.group(1), m.group(3), m.group(4)), (m.group(2), m.group(3), m.group(4)),
               (m.group(5), m.group(7), m.group(8)), (m.group(6), m.group(7), m.group(8))]
    expect('%s,"%s;%s"' % (refused[0][1], refused[0][2], refused[0][0]), m.group(9), "the page's example of the text")
    s.send("SYST:AUD:REM:MODE 7")
    for unit, code, reason in refused:
        s.send(unit)
        expect((s.errors(), s.ask("SYST:AUD:REM:MODE?")), (['%s,"%s;%s"' % (code, reason, unit)], "7"),
               "the errors of %r and the mode after it" % unit)
    s.run("SYST:AUD:REM:MODE 0", 'TRAC:UDP:DEL "127.0.0.1",%d' % port)
    sock.close()


def audio_and_rows(sock, seconds_after_end):
    """The audio datagrams ("audio", mode, frequency) and the scan rows ("row", frequency) that
    come to the socket, in order, until the end row of a sweep and for a while after it."""
    got, end = [], None
    deadline = time.monotonic() + SLOW
    while end is None or time.monotonic() < end:
        if time.monotonic() > deadline:
            fail("no end row within %d s: %s" % (SLOW, got[-20:]))
        try:
            d = dgdecode.decode(sock.recv(70000))
        except socket.timeout:
            continue
        if d["tag"] == 401:
            got.append(("audio", d["opt"]["mode"], d["opt"]["freq"]))
        elif d["tag"] in (101, 201):
            for f in d["columns"][0x20000]:
                got.append(("row", f))
                if f == 0:
                    end = time.monotonic() + seconds_after_end
    return got


def scan_audio(text, rx, s):
    """A frequency scan and a memory scan with a dwell time: a datagram of mode 0 as the scan
    starts and as it leaves each channel it dwelt on for the next, the audio of each channel in
    the mode set while it dwells, the mode set answered meanwhile; without a dwell time one
    datagram of mode 0 and no audio until the end row."""
    flat = " ".join(text.split())
    said = ("A frequency scan or a memory scan mutes the audio while it steps: when it starts, and each time it "
            "leaves a channel that it dwelt on for the next one, the destination gets a datagram of mode 0 without "
            "frames", "A scan without a dwell time sends the one datagram of mode 0 as it starts and no audio until "
            "it ends")
    if any(x not in flat for x in said):
        fail("the page no longer says what a scan does to the audio as this test checks it")
    mode = 12
    sock, port = audio_socket(0.5)
    s.run("*RST", "FREQ 97.3 MHz", 'TRAC:UDP:TAG "127.0.0.1",%d,AUDio,FSCan,MSCan' % port,
          'TRAC:UDP:FLAG "127.0.0.1",%d,"OPT","VOLT:AC","FREQ:RX"' % port,
          "MEM:CLE MEM0,MAX", "MEM:CONT MEM1,97300000,0,FM,120000,(@1),0,0,OFF,OFF,ON",
          "MEM:CONT MEM2,124500000,0,AM,9000,(@1),0,0,OFF,OFF,ON", "SYST:AUD:REM:MODE %d" % mode)
    datagrams(sock, mode, 0.5)
    scans = (("the frequency scan", "FREQ:STAR 433.72 MHz;STOP 434.12 MHz;:SWE:STEP 100 kHz;DWEL %s;COUN 1",
              "FREQ:MODE SWE"),
             ("the memory scan", "MSC:DWEL %s;COUN 1", "FREQ:MODE MSC"))
    for name, setting, scan_mode in scans:
        for dwell in ("0.3", "0"):
            s.run("FREQ:MODE CW", setting % dwell, scan_mode)
            datagrams_within(sock, 0.3)
            s.send("INIT")
            got = audio_and_rows(sock, 1.0)
            expect(s.ask("SYST:AUD:REM:MODE?"), str(mode), "the audio mode after %s" % name)
            rows = [i for i, x in enumerate(got) if x[0] == "row"]
            channels = [got[i][1] for i in rows[:-1]]
            muted = [i for i, x in enumerate(got) if x[:2] == ("audio", 0)]
            what = "%s with DWEL %s: %s" % (name, dwell, got)
            if dwell == "0":
                # One at the start; the rows come together at the end.
                if len(muted) != 1 or any(x[0] == "audio" and x[1] == mode for x in got[muted[0]:rows[0]]):
                    fail("%s: not one datagram of mode 0 and no audio before the end row" % what)
                print("%s without a dwell time: one datagram of mode 0, no audio until the end row" % name)
                continue
            # One before the first channel's row and before each next one; none before the end row,
            # the last channel being left for no next one.
            bounds = [-1] + rows
            for k in range(len(rows)):
                between = [i for i in muted if bounds[k] < i < bounds[k + 1]]
                if len(between) != (1 if k < len(channels) else 0):
                    fail("%s: %d datagrams of mode 0 before the %s" % (
                        what, len(between), "row of channel %d" % (k + 1) if k < len(channels) else "end row"))
            heard = set(x[2] for x in got[rows[0]:rows[-1]] if x[0] == "audio" and x[1] == mode)
            if not set(channels) <= heard:
                fail("%s: no audio of the channels %s while the scan dwelt" % (what, sorted(set(channels) - heard)))
            print("%s with DWEL %s: %d channels, %d datagrams of mode 0" % (name, dwell, len(channels), len(muted)))
    s.run("FREQ:MODE CW", "SYST:AUD:REM:MODE 0", 'TRAC:UDP:DEL "127.0.0.1",%d' % port, "MEM:CLE MEM0,MAX", "*RST")
    sock.close()


def rms(samples):
    return (sum(x * x for x in samples) / len(samples)) ** 0.5


def no_beat(text, rx, s):
    """The beacon's bare carrier in CW, USB and LSB is silent (below 1 % of the AM tower's tone in
    RMS) whatever the BFO; the tower in AM, CW, USB and LSB gives its 1 kHz tone, the same with
    either BFO; the BFO's range and start value are the page's."""
    flat = " ".join(text.split())
    m = re.search(r"It makes no beat tone: a bare carrier \(the beacon of the default scene, ([\d.]+) MHz\) is "
                  r"silent in (\w+), (\w+) and (\w+), and the BFO offset, `(DEM:BFO)` \((-?\d+) to (\d+) Hz, (\d+) "
                  r"after `\*RST`\), which the receiver takes and answers, changes nothing that is heard", flat)
    am = re.search(r"FM demodulation gives it for an FM or PM emitter, (\w+), (\w+), (\w+) and (\w+) give it for an AM "
                   r"one", flat)
    if not m or not am:
        fail("the page no longer says what the demodulator gives and that there is no beat tone as this test checks it")
    beacon, demods, bfo, low, high, start = (float(m.group(1)), m.group(2, 3, 4), m.group(5), int(m.group(6)),
                                             int(m.group(7)), int(m.group(8)))
    mode = 10
    rate = FORMATS[mode][0]
    sock, port = audio_socket(0.5)
    s.run("*RST", 'TRAC:UDP:TAG "127.0.0.1",%d,AUDio' % port, 'TRAC:UDP:FLAG "127.0.0.1",%d,"OPT"' % port,
          "SYST:AUD:REM:MODE %d" % mode)
    expect(s.ask(bfo + "?"), str(start), "the BFO after *RST")
    for value, code in ((low, None), (high, None), (low - 1, "-222"), (high + 1, "-222")):
        s.send("%s %d" % (bfo, value))
        errors = s.errors()
        if code is None:
            expect((errors, s.ask(bfo + "?")), ([], str(value)), "%s %d" % (bfo, value))
        elif len(errors) != 1 or not errors[0].startswith(code + ","):
            fail("%s %d: %s, not %s" % (bfo, value, errors, code))

    def heard(setting):
        """Two seconds of audio once the setting is in the datagrams' headers."""
        s.run(setting)
        freq, dem = s.ask("FREQ?;:DEM?").split(";")
        datagrams_within(sock, 0.1)
        samples = []
        deadline = time.monotonic() + SLOW
        while len(samples) < 2 * rate:
            if time.monotonic() > deadline:
                fail("no audio of %r within %d s" % (setting, SLOW))
            try:
                d = dgdecode.decode(sock.recv(70000))
            except socket.timeout:
                continue
            o = d["opt"]
            if d["tag"] == 401 and o.get("mode") == mode and o["freq"] == int(freq) and o["demodname"] == dem:
                samples += [int.from_bytes(d["data"][i:i + 2], "big", signed=True) for i in range(0, 2 * d["items"], 2)]
        # The first datagrams may hold frames made before the setting.
        return samples[rate // 2:]

    tone = heard("FREQ 124.5 MHz;DEM AM;BAND 9 kHz")
    loud = rms(tone)
    for dem in am.group(2, 3, 4):
        for value in (start, low):
            got = heard("DEM %s;:%s %d" % (dem, bfo, value))
            if abs(tone_hz(got, rate) - TONE) > TONE / 100 or abs(rms(got) - loud) > loud / 10:
                fail("the AM tower in %s with the BFO at %d: %.1f Hz, RMS %.0f; in AM %.0f" % (
                    dem, value, tone_hz(got, rate), rms(got), loud))
    s.run("FREQ %d Hz;BAND 1.5 kHz" % round(beacon * 1e6))
    for dem in demods:
        for value in (start, low, high):
            got = rms(heard("DEM %s;:%s %d" % (dem, bfo, value)))
            if got > loud / 100:
                fail("the beacon's carrier in %s with the BFO at %d: RMS %.1f, the tower's tone %.0f" % (
                    dem, value, got, loud))
    print("no beat tone: the carrier in %s below %.1f of RMS, the AM tone %.0f" % (demods, loud / 100, loud))
    s.run("SYST:AUD:REM:MODE 0", 'TRAC:UDP:DEL "127.0.0.1",%d' % port, "*RST")
    sock.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    text = section(page_text("clients.md"), "## The audio output")
    with Receiver(sys.argv[1]) as rx:
        rx.wait_ready()
        s = Scpi(rx.scpi, timeout=SLOW)
        example(text, rx, s)
        formats(text, rx, s)
        scan_audio(text, rx, s)
        no_beat(text, rx, s)
        s.close()
    ended_cleanly(rx)
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
