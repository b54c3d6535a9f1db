"""End to end: one clock stamps all measured data. After a time setting over SCPI and one through
the binary protocol's time service, the IF stream's datagrams and the fixed-frequency rows carry
the time that was set, as SYST:TIME? and SYST:DATE? show it:

  clock_stamps.py PATH/TO/kz720
"""
import calendar
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import dgdecode  # noqa: E402
import korvo  # noqa: E402
import kzproc  # noqa: E402
from kzproc import fail, script  # noqa: E402

TAG_CW, TAG_IF = 801, 901
TIME_MANAGER, TIME_DRIVER = 0x7FFFFF9D, 0x111
ARM, SET = 0x02020200, 0x02020201
NODE = 0x00000042
WAIT = 60.0   # generous for a sanitizer build on a loaded machine


def first_sample_s(d):
    """Time of an IF datagram's first sample in seconds: the stream's start time (ns) plus the
    samples before it at the stream's rate."""
    o = d["opt"]
    return o["start"] / 1e9 + o["count"] / float(o["rate"])


class Bench:
    def __init__(self, kz):
        self.kz = kz
        self.s = kzproc.Scpi(kz.scpi)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        port = self.udp.getsockname()[1]
        self.s.send('TRAC:UDP:TAG "127.0.0.1",%d,CW,IF' % port)
        self.s.send('TRAC:UDP:FLAG "127.0.0.1",%d,"VOLT:AC","OPT"' % port)
        self.s.send("SYST:TZON 0,0")
        errs = self.s.errors()
        if errs:
            fail("set-up errors %r" % errs)

    def drain(self):
        kzproc.drain_udp(self.udp)

    def stamps(self):
        """The first sample of a freshly started IF stream and a fixed-frequency row, in seconds."""
        self.s.send("SYST:IF:REM:MODE OFF")
        self.s.ask("*OPC?")
        self.drain()
        self.s.send("SYST:IF:REM:MODE SHORT")
        self.s.send("INIT")
        got = {}
        end = time.monotonic() + WAIT
        while time.monotonic() < end and not (TAG_IF in got and TAG_CW in got):
            self.udp.settimeout(max(0.05, end - time.monotonic()))
            try:
                b = self.udp.recv(70000)
            except OSError:
                break
            d = dgdecode.decode(b)
            if d["tag"] == TAG_IF and d["items"] > 0 and TAG_IF not in got:
                got[TAG_IF] = first_sample_s(d)
            elif d["tag"] == TAG_CW and TAG_CW not in got:
                got[TAG_CW] = d["opt"]["time"] / 1e9
            if TAG_IF in got and TAG_CW not in got:
                self.s.send("INIT")
        self.s.send("SYST:IF:REM:MODE OFF")
        for tag, name in ((TAG_IF, "IF datagram"), (TAG_CW, "fixed-frequency row")):
            if tag not in got:
                fail("no %s came within %.0f s" % (name, WAIT))
        return got[TAG_IF], got[TAG_CW]

    def shown(self):
        """SYST:DATE? and SYST:TIME? as UTC seconds (the zone is 0)."""
        d = [int(float(x)) for x in self.s.ask("SYST:DATE?").split(",")]
        t = [int(float(x)) for x in self.s.ask("SYST:TIME?").split(",")]
        return calendar.timegm((d[0], d[1], d[2], t[0], t[1], t[2], 0, 0, 0))

    def wait_shown(self, want, what):
        end = time.monotonic() + WAIT
        while time.monotonic() < end:
            if abs(self.shown() - want) <= WAIT:
                return
            time.sleep(0.1)
        fail("%s: SYST:DATE?/TIME? never showed %s (shows %d)" % (what, time.ctime(want), self.shown()))

    def check(self, want, since, what):
        """Both stamps lie between the time set and that time plus what has passed since."""
        self.wait_shown(want, what)
        if_s, cw_s = self.stamps()
        passed = time.monotonic() - since + 1.0   # the setting drops the part of a second
        for v, name in ((if_s, "IF datagram"), (cw_s, "fixed-frequency row")):
            if not want <= v <= want + passed:
                fail("%s: %s stamped %.3f s (%s), the clock was set to %d %.1f s before"
                     % (what, name, v, time.asctime(time.gmtime(v)), want, passed))
        print("%s: IF %.3f, row %.3f, set %d" % (what, if_s, cw_s, want))


def protocol_set(link, seconds):
    """The time service: the time manager arms every time driver, then the node's own driver is
    told to load the armed time."""
    us = seconds * 1000000
    r = link.request(TIME_MANAGER, ARM, 2, 0, struct.pack(">2I", us & 0xFFFFFFFF, us >> 32))
    if r is None:
        fail("the time manager did not answer the arm request")
    link.send([link.na, TIME_DRIVER, korvo.PARENT, korvo.CLIENT, 0, 0, SET, 0, 6, 0x4242, korvo.END])


def body(kz_path):
    with kzproc.Receiver(kz_path, "--quiet") as kz:
        kz.wait_ready(seconds=90)
        b = Bench(kz)
        # A client setting over SCPI.
        want = calendar.timegm((2024, 5, 1, 12, 0, 0, 0, 0, 0))
        since = time.monotonic()
        b.s.send("SYST:TIME 12,0,0")
        b.s.send("SYST:DATE 2024,5,1")
        errs = b.s.errors()
        if errs:
            fail("time setting errors %r" % errs)
        b.check(want, since, "SCPI")
        # The binary protocol's time service.
        link = korvo.connect(korvo.PORT + kz.offset)
        _hs, _seen, ok = link.start(NODE)
        if not ok:
            fail("the protocol node did not open")
        want = calendar.timegm((2031, 7, 4, 6, 30, 0, 0, 0, 0))
        since = time.monotonic()
        protocol_set(link, want)
        b.check(want, since, "time service")
        link.close()
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(script(__doc__, body))
