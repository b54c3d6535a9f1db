#!/usr/bin/env python3
"""End to end over the binary protocol on port 3579: a client pours messages at the test packet
source while it runs toward another node with a pause after each message. The source takes them as
they come and refuses each (fault 0x02FF0000 "Ungueltige Nachricht erhalten.", severity 1), so the
session's other components answer at once: the front end and the link master answer within a few
seconds, where a source that read one message per interval held them behind its full queue for
tens of seconds. Its stop still ends the run with the final message. A pause of 1 us still waits a
millisecond after each message.

    korvo_source_pour.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import sys
import time

from korvo_inside_only import FRONT, LINK_PORT, SOURCE, Client, words
from korvo import CLIENT, END, PARENT, check, frame, run  # noqa: E402 (korvo_inside_only set the path)

OTHER_NODE = 0x77
POUR = 500
# Held, the front end answered 500 poured messages after 43 s (8 s after 200); taken as they come,
# within a second on a sanitizer build.
ANSWER_MOST = 5.0


def timed(what, ask):
    t0 = time.monotonic()
    got = ask()
    took = time.monotonic() - t0
    check(got is not None and took < ANSWER_MOST,
          "%s answers within %.0f s of the pour: %s after %.1f s" % (what, ANSWER_MOST, got, took))


def body(proc, offset):
    c = Client(offset, proc)
    c.drain()
    c.faults()
    c.send_as(SOURCE, CLIENT, 2, 0, 3, words(OTHER_NODE, CLIENT, 64, 1, 1, 100, 1000), inv=77)
    run_msg = c.wait(lambda m: m.w[0] == OTHER_NODE and m.w[3] == SOURCE)
    if not check(run_msg is not None, "the source sends toward node 0x%X" % OTHER_NODE):
        return
    c.link.s.sendall(b"".join(frame([c.link.na, SOURCE, PARENT, CLIENT, 0, 0, 0x1234, 0, 3, inv, END])
                              for inv in range(POUR)))
    timed("the front end", lambda: c.request(FRONT, 0x020F0001, 0))
    timed("the link master", c.links)
    refused = [f for f in c.faults() if f[1] == SOURCE]
    check(refused and all(f[2] == 0x02FF0000 and f[3] == 1 and f[4].endswith("Ungueltige Nachricht erhalten.")
                          for f in refused), "the poured messages are refused as invalid: %s" % refused[:3])
    c.send_as(SOURCE, CLIENT, 1, 0, 3, inv=78)
    final = c.wait(lambda m: m.w[3] == SOURCE and m.w[0] == OTHER_NODE and m.w[10] != END and m.w[10] & 0x80000000)
    check(final is not None and final.data == b"", "the stop ends the run with its final message: %s" % final)
    short_pause(c)
    c.link.close()


def short_pause(c):
    """A pause of 1 us is a millisecond: no more messages than milliseconds (and the interval's
    rest) from the start to the final message."""
    c.kept.clear()
    t0 = time.monotonic()
    c.send_as(SOURCE, CLIENT, 2, 0, 3, words(OTHER_NODE, CLIENT, 16, 0, 1, 100, 1), inv=79)
    time.sleep(1.0)
    c.send_as(SOURCE, CLIENT, 1, 0, 3, inv=80)
    final = c.wait(lambda m: m.w[3] == SOURCE and m.w[0] == OTHER_NODE and m.w[10] != END and m.w[10] & 0x80000000)
    ms = (time.monotonic() - t0) * 1000
    sent = final.w[10] & 0x7FFFFFFF if final is not None else None
    check(sent is not None and 0 < sent <= ms + 100,
          "a run with a pause of 1 us: %s messages in %.0f ms, at most one a millisecond" % (sent, ms))


if __name__ == "__main__":
    sys.exit(run(__doc__, body, ports=(LINK_PORT,)))
