#!/usr/bin/env python3
"""End to end over SCPI and loopback UDP: the IF and video streams while a frequency scan steps.

    scan_streams.py PATH/TO/kz720

With both streams on and their datagrams (IF 901, video 1001) registered for a UDP socket of
the test, a frequency scan from 100 to 300 MHz without dwell ends each stream with its empty
block and sends no samples while it steps; ABORt brings both back at the frequency the scan
stopped on.

Exit 0 on success, 1 on failure.
"""
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import dgdecode  # noqa: E402
from kzproc import Receiver, Scpi, fail, script  # noqa: E402

TAG_IF, TAG_VIDEO = 901, 1001
STATIC = 433_920_000
# Long enough for dozens of stream datagrams; the scan steps all the while.
QUIET_SECONDS = 3.0


class Datagrams:
    def __init__(self):
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.port = self.udp.getsockname()[1]

    def take(self, seconds, until=None):
        """The stream datagrams that come within seconds (or until until(list) holds)."""
        out = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.udp.settimeout(max(0.05, end - time.monotonic()))
            try:
                b = self.udp.recv(70000)
            except OSError:
                continue
            if len(b) >= 4 and struct.unpack_from(">I", b)[0] == dgdecode.LINK_SYNC:
                continue
            d = dgdecode.decode(b)
            if d["tag"] in (TAG_IF, TAG_VIDEO):
                out.append(d)
                if until and until(out):
                    break
        return out


def samples(ds, tag):
    return [d for d in ds if d["tag"] == tag and d["items"] > 0]


def main(kz):
    with Receiver(kz) as kz720:
        kz720.wait_ready(seconds=60)
        s = Scpi(kz720.scpi, timeout=15)
        dg = Datagrams()

        run = s.run

        def both_running(what):
            ds = dg.take(20, lambda ds: len(samples(ds, TAG_IF)) >= 4 and len(samples(ds, TAG_VIDEO)) >= 4)
            for tag in (TAG_IF, TAG_VIDEO):
                if len(samples(ds, tag)) < 4:
                    fail("%s: %d datagrams of tag %d with samples in 20 s" % (what, len(samples(ds, tag)), tag))
            return ds

        run('TRAC:UDP:TAG "127.0.0.1",%d,IF,VIDeo' % dg.port, 'TRAC:UDP:FLAG "127.0.0.1",%d,"VOLT:AC","OPT"' % dg.port,
            "FREQ %d" % STATIC, "SYST:IF:REM:MODE SHORt", "SYST:VID:REM:MODE SHORt")
        ds = both_running("before the scan")
        if any(d["opt"]["freq"] != STATIC for d in samples(ds, TAG_IF)):
            fail("IF datagrams before the scan at %s" % sorted({d["opt"]["freq"] for d in samples(ds, TAG_IF)}))

        run("FREQ:STAR 100000000", "FREQ:STOP 300000000", "SWE:STEP 100000", "SWE:COUN 1", "SWE:DWEL 0",
            "OUTP:SQU OFF", "FREQ:MODE SWE")
        run("INIT")
        # The scan steps: FREQ? moves.
        first = int(float(s.ask("FREQ?")))
        deadline = time.monotonic() + 15
        while int(float(s.ask("FREQ?"))) == first and time.monotonic() < deadline:
            time.sleep(0.1)
        if int(float(s.ask("FREQ?"))) == first:
            fail("the frequency scan never stepped from %d" % first)
        # Blocks on their way when the scan began may still come; each stream then ends with its
        # empty block and stays silent.
        ds = dg.take(2.0)
        ds = dg.take(QUIET_SECONDS)
        for tag in (TAG_IF, TAG_VIDEO):
            got = samples(ds, tag)
            if got:
                fail("%d datagrams of tag %d with samples during the scan, at %s"
                     % (len(got), tag, sorted({d["opt"]["freq"] for d in got})[:10]))
        run("ABOR")
        stopped = int(float(s.ask("FREQ?")))
        ds = both_running("after ABORt")
        at = {d["opt"]["freq"] for d in samples(ds, TAG_IF)}
        if at != {stopped}:
            fail("IF datagrams after ABORt at %s, the receiver at %d" % (sorted(at), stopped))
        run("SYST:IF:REM:MODE OFF", "SYST:VID:REM:MODE OFF", "FREQ:MODE CW")
        s.close()
        print("OK")
        return 0


if __name__ == "__main__":
    sys.exit(script(__doc__, main))
