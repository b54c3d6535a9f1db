#!/usr/bin/env python3
"""docs/clients.md, its section on the audio output, works as written: its example, run as the page
says, prints what the page shows and writes a WAV file of the format it names that holds the
broadcaster's 1 kHz tone; every row of its table of modes gives datagrams of that frame length at
that rate; the header fields it names are those the decoder gives, with the values it describes;
8-bit silence is 128 as it says; the refusal it quotes and the mode after *RST are as it says.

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
from client_docs_sections import section  # noqa: E402
import dgdecode  # noqa: E402  (client_docs puts tools/ on the path)
from audiorate import Series, tone_hz  # noqa: E402
from kzproc import Receiver, Scpi, expect  # noqa: E402

TONE = 1000.0


def example(text, rx):
    """The example prints what the page shows; the WAV file holds the tone."""
    code = blocks(text)
    at = [i for i, (lang, _) in enumerate(code) if lang == "python"]
    expect(len(at), 1, "Python examples in the section")
    program, shown = code[at[0]][1], code[at[0] + 1][1]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "audio.wav")
        port = free_udp_port()
        run = program.replace('("127.0.0.1", 5555)', '("127.0.0.1", %d)' % rx.scpi)
        run = run.replace("19002", str(port)).replace('wave.open("audio.wav"', "wave.open(%r" % path)
        try:
            p = subprocess.run([PY, "-c", run], cwd=TOP, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               timeout=SLOW)
        except subprocess.TimeoutExpired as e:
            fail("the example did not end within %d s; it printed:\n%s" % (SLOW, (e.stdout or b"").decode()))
        out = p.stdout.decode()
        if p.returncode != 0 or out != shown:
            fail("the example printed:\n%s\nthe page shows:\n%s" % (out, shown))
        with wave.open(path, "rb") as w:
            got = (w.getframerate(), w.getnchannels(), w.getsampwidth(), w.getnframes())
            raw = w.readframes(w.getnframes())
    expect(got, (16000, 1, 2, 48000), "the WAV file's rate, channels, bytes a sample and frames")
    s = [int.from_bytes(raw[i:i + 2], "little", signed=True) for i in range(0, len(raw), 2)]
    hz = tone_hz(s, 16000)
    if abs(hz - TONE) > TONE / 100 or max(s) < 4000:
        fail("the WAV file: a tone of %.1f Hz, peak %d; the broadcaster's is %.0f Hz" % (hz, max(s), TONE))
    print("example: %s, tone %.2f Hz" % (out.strip(), hz))


def modes_table(text):
    rows = []
    for line in text.splitlines():
        m = re.fullmatch(r"\| (\d+) \| (\d+) \| (8|16) \| ([12]) \| ([124]) \|", line.strip())
        if m:
            rows.append(tuple(int(g) for g in m.groups()))
    expect([r[0] for r in rows], list(range(1, 13)), "the modes of the table")
    return rows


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
    port = free_udp_port()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    sock.bind(("127.0.0.1", port))
    sock.settimeout(1.0)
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
    s.run("SYST:AUD:REM:MODE 0", 'TRAC:UDP:DEL "127.0.0.1",%d' % port)
    sock.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    text = section(page_text("clients.md"), "## The audio output")
    with Receiver(sys.argv[1]) as rx:
        rx.wait_ready()
        s = Scpi(rx.scpi, timeout=SLOW)
        example(text, rx)
        formats(text, rx, s)
        s.close()
    ended_cleanly(rx)
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
