#!/usr/bin/env python3
"""End to end for the TV picture: starts kz720 with the default scene, tunes it over SCPI to the
scene's TV transmitter (471.25 MHz, standard B, eight grey bars from white to black) with TV
demodulation on, fetches /tv.bmp over HTTP and decodes it by hand: a 768 x 625 bitmap of 8 bits
with the inverted grey palette, whose bars show the scene's grey levels within a small tolerance.
At the real TV rate (10 MHz bandwidth, 12.8 MS/s, several pictures a second) every download,
quick or slow, also several at once, gets a whole valid bitmap, and a slow download does not
hold up the others. Then TV demodulation off again: the receiver goes on, the last picture stays.

    tv_picture.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import socket
import struct
import sys
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from kzproc import Scpi, expect, fail, run  # noqa: E402

WIDTH, LINES, HEADER = 768, 625, 1078
# The bars lie between samples 110 and 790 of a line of 819.2 samples; the picture's columns
# start in the middle of the line sync (29 samples on) and take 768 pixels for 819.2 samples.
BARS = 8
TOLERANCE = 4


def bar_column(k):
    sample = 110.0 + 680.0 * (k + 0.5) / BARS
    return int(round((sample - 29.0) * WIDTH / 819.2))


def bar_value(k):
    """Pixel value of bar k: 0 white .. 255 black (the palette is inverted)."""
    return min(255, int(256.0 * k / (BARS - 1)))


def fetch(url):
    try:
        with urllib.request.urlopen(url, timeout=60) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, b""
    except OSError:
        return 0, b""


def download(port, pause=0.0, chunk=65536):
    """(status line, Content-length, body) of /tv.bmp read raw, `chunk` bytes at a time with
    `pause` seconds between reads; a body cut short stays short."""
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    try:
        s.sendall(b"GET /tv.bmp HTTP/1.0\r\n\r\n")
        raw = b""
        while True:
            b = s.recv(chunk)
            if not b:
                break
            raw += b
            if pause:
                time.sleep(pause)
    finally:
        s.close()
    head, _, data = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    length = -1
    for line in lines[1:]:
        if line.lower().startswith("content-length:"):
            length = int(line.split(":", 1)[1])
    return lines[0], length, data


def whole_downloads(port):
    """Downloads while the picture is rewritten: a slow reader beside quick ones in parallel."""
    errors = []
    quick_times = []
    slow_done = threading.Event()

    def check(what, status, length, data):
        if status != "HTTP/1.0 200 OK" or length != len(data) or len(data) != HEADER + WIDTH * LINES:
            errors.append("%s: %s, Content-length %d, %d bytes" % (what, status, length, len(data)))
            return
        try:
            decode_bmp(data)
        except SystemExit:
            errors.append("%s: not a valid bitmap" % what)

    def slow():
        # about 10 s for one picture: a quick download held up behind it would take seconds
        check("slow download", *download(port, pause=0.08, chunk=4096))
        slow_done.set()

    def quick(n):
        for i in range(n):
            t0 = time.monotonic()
            check("quick download %d" % i, *download(port))
            if not slow_done.is_set():
                quick_times.append(time.monotonic() - t0)

    threads = [threading.Thread(target=slow)] + [threading.Thread(target=quick, args=(15,)) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    if errors:
        fail("%d of 61 downloads not whole, first %r" % (len(errors), errors[:3]))
    if not quick_times:
        fail("no quick download ran beside the slow one")
    if max(quick_times) > 5.0:
        fail("a quick download beside the slow one took %.1f s" % max(quick_times))


def decode_bmp(data):
    """(width, height, palette, rows top first) of an uncompressed 8-bit bitmap."""
    if len(data) < HEADER or data[:2] != b"BM":
        fail("not a bitmap: %r" % data[:16])
    size, _, offset, info, width, height, planes, bits, comp, image = struct.unpack_from("<IIIIiiHHII", data, 2)
    if size != len(data) or offset != HEADER or info != 40 or planes != 1 or bits != 8 or comp != 0:
        fail("bitmap header: size %d of %d, offset %d, info %d, planes %d, bits %d, compression %d"
             % (size, len(data), offset, info, planes, bits, comp))
    stride = (width + 3) // 4 * 4
    if image != stride * height or offset + image != len(data):
        fail("image size %d for %d x %d" % (image, width, height))
    palette = [tuple(data[54 + 4 * i:54 + 4 * i + 4]) for i in range(256)]
    rows = [data[offset + (height - 1 - y) * stride:offset + (height - 1 - y) * stride + width]
            for y in range(height)]   # bottom row first in the file
    return width, height, palette, rows


def body(kz):
    kz.wait_ready()
    base = "http://127.0.0.1:%d" % (80 + kz.offset)
    scpi = Scpi(kz.scpi)
    code, _ = fetch(base + "/tv.bmp")
    if code == 200:
        fail("a picture before TV demodulation")
    scpi.send("FREQ 471.25 MHz")
    scpi.send("SENS:VID:STAN B")
    scpi.send("SENS:VID:PICT DOUBLE")
    scpi.send("DEM TV")
    expect(scpi.ask("DEM?"), "TV", "demodulation")
    expect(scpi.errors(), [], "errors of the settings")

    end = time.monotonic() + 120
    data = b""
    while time.monotonic() < end:
        code, data = fetch(base + "/tv.bmp")
        if code == 200 and len(data) == HEADER + WIDTH * LINES:
            break
        time.sleep(0.5)
    else:
        fail("no picture in 120 s (last answer %d, %d bytes)" % (code, len(data)))
    width, height, palette, rows = decode_bmp(data)
    expect((width, height), (WIDTH, LINES), "picture size")
    for i in (0, 1, 128, 255):
        expect(palette[i], (255 - i, 255 - i, 255 - i, 0), "palette entry %d" % i)

    # Both fields (DOUBLE: field 1 in the upper half, field 2 in the lower) show the bars on
    # their picture lines.
    field = LINES // 2
    bad = []
    for fr in range(40, field - 40, 20):
        for y in (fr, field + fr):
            for k in range(BARS):
                got = rows[y][bar_column(k)]
                if abs(got - bar_value(k)) > TOLERANCE:
                    bad.append((y, k, got, bar_value(k)))
    if bad:
        fail("%d bar samples off, first %r" % (len(bad), bad[:5]))
    # The bars are flat across their width.
    for k in range(BARS):
        c = bar_column(k)
        row = rows[100]
        if max(row[c - 20:c + 21]) - min(row[c - 20:c + 21]) > TOLERANCE:
            fail("bar %d not flat: %r" % (k, list(row[c - 20:c + 21])))

    # At the real TV rate the picture is rewritten while it is being downloaded.
    scpi.send("BAND 10 MHz")
    expect(scpi.errors(), [], "errors of the bandwidth")
    time.sleep(1.0)
    whole_downloads(80 + kz.offset)

    # Off again: the last picture stays.
    scpi.send("DEM FM")
    expect(scpi.ask("DEM?"), "FM", "demodulation")
    expect(scpi.errors(), [], "errors of switching off")
    time.sleep(0.5)
    code, data = fetch(base + "/tv.bmp")
    if code != 200 or len(data) != HEADER + WIDTH * LINES:
        fail("the picture is gone after TV demodulation was switched off")
    if kz.proc.poll() is not None:
        fail("kz720 ended")
    scpi.close()


if __name__ == "__main__":
    sys.exit(run(__doc__, body))
