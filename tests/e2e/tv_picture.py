#!/usr/bin/env python3
"""End to end for the TV picture: starts kz720 with the default scene, tunes it over SCPI to the
scene's TV transmitter (471.25 MHz, standard B, eight grey bars from white to black) with TV
demodulation on, fetches /tv.bmp over HTTP and decodes it by hand: a 768 x 625 bitmap of 8 bits
with the inverted grey palette, whose bars show the scene's grey levels within a small tolerance.
Then TV demodulation off again: the receiver goes on, the last picture stays.

    tv_picture.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import struct
import sys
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
        with urllib.request.urlopen(url, timeout=20) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, b""
    except OSError:
        return 0, b""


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

    end = time.monotonic() + 60
    data = b""
    while time.monotonic() < end:
        code, data = fetch(base + "/tv.bmp")
        if code == 200 and len(data) == HEADER + WIDTH * LINES:
            break
        time.sleep(0.5)
    else:
        fail("no picture in 60 s (last answer %d, %d bytes)" % (code, len(data)))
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
