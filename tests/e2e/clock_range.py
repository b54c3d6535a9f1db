#!/usr/bin/env python3
"""End to end over SCPI: the clock's range.

    clock_range.py PATH/TO/kz720

- Before any setting the clock shows 1970-01-01 and a time past midnight by no more than the
  board's bring-up and the time since the start, and it runs.
- A message whose date, time and zone together come before 1970-01-01 UTC (at the zones 0, +1,
  +0:01 and -12:59, with the zone before or after the date and time, date or time alone) is
  refused as a whole with -222 "Value too low" and changes nothing: the clock runs on from the
  setting before. 1970-01-01 00:00:00 UTC itself is kept, and so is the last local hour of 1969
  just west of Greenwich, with the date before the time or after it; the order of date and time
  in one message never matters. The zone alone sets no time and is taken; a query behind it in
  the same message shows the time in the new zone.
- A parameter-set text (STATus:EXTension:DATA) that sets a time before 1970 is refused the same.
- Set to 2100-12-31 23:59:57, the clock shows 2100-12-31 23:59:59 from two seconds later on,
  neither a day of 2101 under the year 2100 nor a time past it, and so it does at once when a
  new zone moves the local time past the end; set again, it runs on.

Exit 0 on success, 1 on failure.
"""
import calendar
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from kzproc import Receiver, Scpi, block, fail, script  # noqa: E402

WAIT = 60.0   # generous for a sanitizer build on a loaded machine
BRING_UP_S = 15   # the board's bring-up, in its own time: about 10 s
BASE = (2024, 5, 1, 12, 0, 0)
RANGE = '-222,"Data out of range;Value too low"'

# (message, whether it is refused, the local date and time it shows, whether that is a new
# setting or the one before run on).
ROWS = [
    ("SYST:TZON 0,0;:SYST:DATE 1969,12,31", True, BASE, False),
    ("SYST:TZON 0,0;:SYST:TIME 11,0,0;:SYST:DATE 1969,12,31", True, BASE, False),
    ("SYST:TZON 1,0;:SYST:TIME 0,30,0;:SYST:DATE 1970,1,1", True, BASE, False),
    ("SYST:TZON 0,0;:SYST:TIME 0,30,0;:SYST:DATE 1970,1,1;:SYST:TZON 1", True, BASE, False),
    ("SYST:TZON 0,0;:SYST:DATE 1970,1,1;:SYST:TIME 0,0,30", False, (1970, 1, 1, 0, 0, 30), True),
    # The zone alone is taken (it sets no time) and moves what is shown by its minute.
    ("SYST:TZON 0,1", False, (1970, 1, 1, 0, 1, 30), False),
    ("SYST:TIME 0,0,59", True, (1970, 1, 1, 0, 1, 30), False),
    ("SYST:TZON 0,0", False, (1970, 1, 1, 0, 0, 30), False),
    ("SYST:DATE 1970,1,1;:SYST:TIME 0,0,0", False, (1970, 1, 1, 0, 0, 0), True),
    ("SYST:TZON -12,-59;:SYST:DATE 1969,12,31;:SYST:TIME 11,0,59", True, (1970, 1, 1, 0, 0, 0), False),
    ("SYST:TZON -12,-59;:SYST:DATE 1969,12,31;:SYST:TIME 11,1,0", False, (1969, 12, 31, 11, 1, 0), True),
    # Just west of Greenwich the last local hour of 1969 is 1970 in UTC, whichever comes first.
    ("SYST:TZON -1,0;:SYST:DATE 1969,12,31;:SYST:TIME 23,30,0", False, (1969, 12, 31, 23, 30, 0), True),
    ("SYST:TZON 0,0;:SYST:DATE 2024,5,1;:SYST:TIME 12,0,0", False, BASE, True),
    ("SYST:TZON -1,0;:SYST:TIME 23,30,0;:SYST:DATE 1969,12,31", False, (1969, 12, 31, 23, 30, 0), True),
    # The time first on the first day: with the day after it, still 1970.
    ("SYST:TZON 1,0;:SYST:DATE 1970,1,1;:SYST:TIME 6,0,0", False, (1970, 1, 1, 6, 0, 0), True),
    ("SYST:TIME 0,30,0;:SYST:DATE 1970,1,2", False, (1970, 1, 2, 0, 30, 0), True),
    ("SYST:TZON 0,0;:SYST:DATE 2024,5,1;:SYST:TIME 12,0,0", False, BASE, True),
]


def text_item(element, values):
    """One element of a parameter-set text: its id, the length, the values with their indexes."""
    body = b":0:0 " + values
    return b"%dL%06d" % (element, len(body)) + body + b";"


def main(kz):
    launched = time.monotonic()
    with Receiver(kz) as kz720:
        kz720.wait_ready(seconds=90)
        s = Scpi(kz720.scpi, timeout=15)

        def shown():
            d = [int(x) for x in s.ask("SYST:DATE?").split(",")]
            t = [int(x) for x in s.ask("SYST:TIME?").split(",")]
            return tuple(d + t)

        def seconds(local):
            return calendar.timegm(local + (0, 0, 0))

        def runs_from(local, since, what):
            """The clock shows the local time set at since, run on by what has passed (and the
            part of a second the setting dropped)."""
            end = time.monotonic() + WAIT
            while True:
                now = shown()
                passed = time.monotonic() - since + 1.0
                if 0 <= seconds(now) - seconds(local) <= passed:
                    return
                if time.monotonic() > end:
                    fail("%s: the clock shows %s, not %s run on by %.1f s" % (what, now, local, passed))
                time.sleep(0.1)

        # Set to 1970-01-01 00:00:00 UTC during the bring-up, whatever the host's clock says.
        first = shown()
        bound = BRING_UP_S + time.monotonic() - launched
        if first[:3] != (1970, 1, 1) or not 0 <= seconds(first) - seconds((1970, 1, 1, 0, 0, 0)) <= bound:
            fail("after the start the clock shows %s, not 1970-01-01 within %.0f s of midnight" % (first, bound))
        end = time.monotonic() + WAIT
        while shown() <= first:
            if time.monotonic() > end:
                fail("after the start the clock stays at %s for %.0f s" % (first, WAIT))
            time.sleep(0.2)
        print("after the start: %s, and it runs" % (first,))

        s.run("SYST:TZON 0,0;:SYST:DATE 2024,5,1;:SYST:TIME 12,0,0")
        since = time.monotonic()
        runs_from(BASE, since, "set to %s" % (BASE,))
        for message, refused, local, new in ROWS:
            sent = time.monotonic()
            s.send(message)
            got = s.errors()
            want = [RANGE] if refused else []
            if got != want:
                fail("%s: errors %s, not %s" % (message, got, want))
            if new:
                since = sent
            runs_from(local, since, message)
            print("%s: %s" % (message, got or "kept"))

        # A query behind the zone in its own message shows the time in the new zone.
        for zone, hour in (("3,0", 15), ("-2,0", 10), ("0,0", 12)):
            answer = s.ask("SYST:TZON %s;:SYST:TIME?;:SYST:TZON?" % zone)
            if int(answer.split(",")[0]) != hour or not answer.endswith(";" + zone):
                fail("SYST:TZON %s;:SYST:TIME?;:SYST:TZON? answers %s, not the hour %d" % (zone, answer, hour))
        left = s.errors()
        if left:
            fail("the zone and its query: %s" % left)

        # The same setting as a parameter-set text: zone 0, 1969-12-31 12:00:00.
        text = text_item(265, b"0,1 0") + text_item(264, b"1969,1 12,2 31") + text_item(263, b"12,1 0,2 0")
        s.send(b"STAT:EXT:DATA " + block(text) + b"\n")
        got = s.errors()
        if got != [RANGE]:
            fail("a parameter-set text of 1969: errors %s, not %s" % (got, [RANGE]))
        runs_from(BASE, since, "a parameter-set text of 1969")

        # The end of 2100.
        # The time first, from a live date of 1969-12-31: the message counts as a whole.
        s.run("SYST:TZON -1,0;:SYST:DATE 1969,12,31;:SYST:TIME 23,30,0")
        s.run("SYST:TZON 0,0;:SYST:TIME 23,59,57;:SYST:DATE 2100,12,31")
        last = (2100, 12, 31, 23, 59, 59)
        end = time.monotonic() + WAIT
        while shown() != last:
            if time.monotonic() > end or shown()[0] != 2100:
                fail("the clock set to 2100-12-31 23:59:57 never showed %s: %s" % (last, shown()))
            time.sleep(0.2)
        for _ in range(10):
            time.sleep(0.3)
            if shown() != last:
                fail("after %s the clock shows %s" % (last, shown()))
        # A zone that moves the local time past the end at once shows the end too.
        s.run("SYST:TZON 0,0;:SYST:TIME 23,59,30;:SYST:DATE 2100,12,31")
        s.run("SYST:TZON 1,0")
        if shown() != last:
            fail("at 2100-12-31 23:59:30 UTC and the zone +1 the clock shows %s, not %s" % (shown(), last))
        s.run("SYST:TZON 0,0;:SYST:DATE 2024,5,1;:SYST:TIME 12,0,0")
        runs_from(BASE, time.monotonic(), "set back")
        s.close()
        print("OK")
        return 0


if __name__ == "__main__":
    sys.exit(script(__doc__, main))
