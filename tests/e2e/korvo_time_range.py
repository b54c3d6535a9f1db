#!/usr/bin/env python3
"""End to end over the binary protocol and SCPI: times the receiver's clock can hold and those it
cannot.

    korvo_time_range.py PATH/TO/kz720

The clock shows 1970-01-01 00:00:00 to 2100-12-31 23:59:59 UTC. A time within that, armed through
the time manager and loaded by the node's time driver, is what the time status (object
0x02020202) and `SYST:DATE?`/`SYST:TIME?` both show. A later one (2101-01-01, the year 9999,
2^63 - 1, 2^63 and 2^64 - 1 µs) is refused with error word 0x02020008 by the time manager and by
the node's time driver alike, arms nothing, and both views go on showing the time set before.
A time reference that answers the time manager's polling with such a time is not taken either.

Exit 0 on success, 1 on failure.
"""
import calendar
import os
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from korvo import CLIENT, END, PARENT, PORT, check, scpi_query, connect, run  # noqa: E402

TIMEMAN, TIMEDRV = 0x7FFFFF9D, 0x111
REFUSED = 0x02020008
LAST = calendar.timegm((2100, 12, 31, 23, 59, 59)) * 1000000 + 999999
WAIT = 30.0
# (name, µs since 1970, whether the clock takes it)
ROWS = [
    ("1970-01-01", 0, True),
    ("2031-07-04 06:30", calendar.timegm((2031, 7, 4, 6, 30, 0)) * 1000000, True),
    ("2100-12-31 23:59:00", calendar.timegm((2100, 12, 31, 23, 59, 0)) * 1000000, True),
    ("2101-01-01 00:00:00", LAST + 1, False),
    ("9999-12-31", calendar.timegm((9999, 12, 31, 0, 0, 0)) * 1000000, False),
    ("2^63 - 1 us", (1 << 63) - 1, False),
    ("2^63 us", 1 << 63, False),
    ("2^64 - 1 us", (1 << 64) - 1, False),
    ("2024-05-01 12:00", calendar.timegm((2024, 5, 1, 12, 0, 0)) * 1000000, True),
]


def scpi(offset, command):
    return scpi_query(offset, command, WAIT)


class Client:
    def __init__(self, offset):
        self.link = connect(PORT + offset)
        self.link.start(0x42)
        self.inv = 0x900

    def request(self, cpt, obj, svc, data=b""):
        self.inv += 1
        inv = self.inv
        self.link.send([self.link.na, cpt, PARENT, CLIENT, 0, 0, obj, 0, svc, inv, END], data)
        return self.link.wait_for(lambda m: m.w[9] == inv and m.w[3] == cpt and m.w[8] == svc + 7, timeout=WAIT)

    def arm(self, cpt, when):
        r = self.request(cpt, 0x02020200, 2, struct.pack(">2I", when & 0xFFFFFFFF, (when >> 32) & 0xFFFFFFFF))
        return None if r is None else r.w[7]

    def load(self):
        self.link.send([self.link.na, TIMEDRV, PARENT, CLIENT, 0, 0, 0x02020201, 0, 6, 1, END])

    def time_set(self):
        r = self.request(TIMEMAN, 0x02020202, 0)
        return None if r is None else struct.unpack_from(">I", r.data, 8)[0]

    def reference_answers(self, when):
        """Polls once a reference of the client's (component 0x300) and answers its query with
        the time, set; the time manager's time-set flag afterwards."""
        r = self.request(TIMEMAN, 0x02020204, 2, struct.pack(">4I", 1, 0, PARENT, 0x300))
        check(r is not None and r.w[7] == 0, "polling the client's reference set")
        q = self.link.wait_for(lambda m: m.w[6] == 0x02020202 and m.w[1] == 0x300 and m.w[8] == 0, timeout=WAIT)
        if not check(q is not None, "the time manager asks the reference"):
            return None
        self.link.send([self.link.na, TIMEMAN, PARENT, 0x300, 0, 0, 0x02020202, 0, 7, q.w[9], END],
                       struct.pack(">4I", when & 0xFFFFFFFF, (when >> 32) & 0xFFFFFFFF, 1, 1))
        time.sleep(0.3)
        return self.time_set()

    def status_seconds(self):
        r = self.request(TIMEMAN, 0x02020202, 0)
        if r is None:
            return None
        low, high = struct.unpack_from(">2I", r.data)
        return ((high << 32) | low) // 1000000


def scpi_seconds(offset):
    y, mo, d = (int(x) for x in scpi(offset, "SYST:DATE?").split(","))
    h, mi, s = (int(x) for x in scpi(offset, "SYST:TIME?").split(","))
    return calendar.timegm((y, mo, d, h, mi, s))


def views(c, offset):
    """The time status's seconds and the SCPI clock's, once the clock was published (every 100 ms)
    after the load."""
    time.sleep(0.5)
    return c.status_seconds(), scpi_seconds(offset)


def body(_proc, offset):
    check(scpi(offset, "SYST:TZON 0,0;*OPC?") == "1", "zone 0")
    c = Client(offset)
    shown = None   # the seconds the last time taken gives, and when it was taken
    for name, when, taken in ROWS:
        for cpt in (TIMEMAN, TIMEDRV):
            err = c.arm(cpt, when)
            want = 0 if taken else REFUSED
            check(err == want, "%s: the arm at 0x%X answers %s, expected 0x%08X"
                  % (name, cpt, None if err is None else "0x%08X" % err, want))
        c.load()
        status, clock = views(c, offset)
        if taken:
            shown = (when // 1000000, time.monotonic())
        expect = shown[0] + int(time.monotonic() - shown[1])
        check(status is not None and abs(status - expect) <= 5,
              "%s: the time status shows %s, expected about %s" % (name, status, expect))
        check(abs(clock - expect) <= 5, "%s: SYST:DATE?/TIME? show %s, expected about %s" % (name, clock, expect))
        check(status is not None and abs(status - clock) <= 5, "%s: the two views agree (%s, %s)" % (name, status, clock))
    # A reference's time past the end is not taken (the time manager's time is not set); one
    # within it is.
    check(c.time_set() == 0, "no time set through the time manager yet")
    check(c.reference_answers(calendar.timegm((9999, 12, 31, 0, 0, 0)) * 1000000) == 0,
          "a reference's time in the year 9999 is not taken")
    check(c.reference_answers(LAST + 1) == 0, "nor one of 2101-01-01")
    check(c.reference_answers(calendar.timegm((2031, 7, 4, 6, 30, 0)) * 1000000) == 1,
          "a reference's time of 2031 is taken")
    c.link.close()


if __name__ == "__main__":
    sys.exit(run(__doc__, body))
