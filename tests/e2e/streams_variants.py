"""End to end: the IF panorama's marker at the demodulation frequency, and the video display
variants IQ, AM squared, FM squared and IQ squared, over SCPI and loopback UDP:

  streams_variants.py PATH/TO/kz720
"""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import streams_panorama as sp  # noqa: E402
from kzproc import fail, script  # noqa: E402

AM_HZ, AM_TONE = 145_000_000, 2000
FM_HZ, FM_TONE = 160_000_000, 1500


def until(rx, tag, ok, what, seconds=60):
    """Collects datagrams of tag until ok(latest) holds for two in a row; fails at the deadline
    with the last one's description (the setting before may still show for a while)."""
    end = time.time() + seconds
    hits, last = 0, None
    while time.time() < end:
        got, _ = rx.collect(1, {tag: 1})
        for d in got.get(tag, []):
            good, last = ok(d)
            hits = hits + 1 if good else 0
            if hits >= 2:
                return d
    fail("%s not within %d s: %s" % (what, seconds, last))


def marker(rx):
    """In replay mode the receiver demodulates the replayed signal off the centre by its
    frequency; the marker of the IF panorama follows it and stays there when the receive
    frequency moves."""
    rx.write("FREQ %d" % sp.CENTRE)

    def at(offset):
        def ok(d):
            n, span = d["items"], d["opt"]["span"]
            half = (n - 1) // 2
            x = offset * (n - 1) / span
            want = min(n - 1, max(0, half + int(x + 0.5 if x >= 0 else x - 0.5)))
            return d["opt"]["index"] == want, "marker %d of %d points over %d Hz, want %d" % (
                d["opt"]["index"], n, span, want)
        return ok

    d = until(rx, sp.TAG_IFPAN, at(0), "marker at the centre")
    quarter = d["opt"]["span"] // 4
    rx.write("FREQ:REPL %d" % quarter)
    rx.write("FREQ:MODE REPL")
    until(rx, sp.TAG_IFPAN, at(quarter), "marker in replay mode")
    rx.write("FREQ:REPL %d" % -quarter)
    until(rx, sp.TAG_IFPAN, at(-quarter), "marker below the centre")
    rx.write("FREQ %d" % (sp.CENTRE + 100_000))
    until(rx, sp.TAG_IFPAN, at(-quarter), "marker after a new receive frequency")
    rx.write("FREQ:MODE FIX")
    until(rx, sp.TAG_IFPAN, at(0), "marker back at the centre")
    rx.check_errors("marker")


# Variant, emitter, whether its tone shows and whether twice its tone shows.
VARIANTS = [
    ("IQ", "AM", True, False), ("IQ", "FM", True, False),
    ("AMSQuare", "AM", True, True), ("AMSQuare", "FM", False, False),
    ("FMSQuare", "AM", False, False), ("FMSQuare", "FM", False, True),
    ("IQSQuare", "AM", True, True), ("IQSQuare", "FM", True, True),
]


def shows(v, bin_):
    """A line 20 dB above the bins beside it (the window's main lobe is three bins wide)."""
    top = max(v[bin_ - 1:bin_ + 2])
    beside = max(v[bin_ - 10:bin_ - 5] + v[bin_ + 6:bin_ + 11])
    return top - beside > 200


def variants(rx):
    rx.write("SYST:VID:REM:MODE LONG")
    for menu, mod, tone, twice in VARIANTS:
        freq, hz = (AM_HZ, AM_TONE) if mod == "AM" else (FM_HZ, FM_TONE)
        k = round(hz / sp.BIN)
        rx.write("FREQ %d" % freq)
        rx.write("DISP:MENU %s" % menu)

        def ok(d):
            v = d["values"]
            if d["items"] != 4096:
                return False, "%d points" % d["items"]
            got = [(shows(v, 2048 + s * k), shows(v, 2048 + s * 2 * k)) for s in (-1, 1)]
            return all(g == (tone, twice) for g in got), "tone, double (below, above) %s, want %s" % (
                got, (tone, twice))

        until(rx, sp.TAG_VDPAN, ok, "%s of the %s emitter" % (menu, mod))
    rx.write("DISP:MENU OFF")
    rx.write("SYST:VID:REM:MODE OFF")
    rx.check_errors("variants")


def main(kz):
    with tempfile.TemporaryDirectory(prefix="kz720-variants-", ignore_cleanup_errors=True) as work, \
            sp.Receiver(kz, work) as rx:
        rx.write('TRAC:UDP:TAG "127.0.0.1",%d,VDPan,IFPan' % rx.port)
        rx.write('TRAC:UDP:FLAG "127.0.0.1",%d,"VOLT:AC","OPT"' % rx.port)
        rx.write("BAND 120000")
        rx.check_errors("trace destination")
        marker(rx)
        variants(rx)
        print("variants ok")
        return 0


if __name__ == "__main__":
    sys.exit(script(__doc__, main))
