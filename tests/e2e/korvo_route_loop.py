#!/usr/bin/env python3
"""End to end over the binary protocol: a route indication that the primary interface hands back
to the communication manager is not passed on again.

    korvo_route_loop.py PATH/TO/kz720

A client that has opened the node deletes the default route (object 0x02020006 with the parent's
address 0xFFFFFF20) and opens the primary interface again, naming component 0, the communication
manager itself or the echo task as its source. Such a primary interface hands what the manager
passes on to it back to the manager. A route indication (object 0x02020001) then went round for
ever, the manager holding the processor (with the echo task the two took turns: the processor
stayed busy, the web page answered; with the others the web page went unanswered). For each
source in turn, the web page and *IDN? answer afterwards and kz720's processor thread is not
runnable all the time (a loop keeps it so, however busy the host is).

Exit 0 on success, 1 on failure.
"""
import os
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from korvo import CLIENT, END, PARENT, PORT, check, connect, run  # noqa: E402
from watcher import scpi_idn, web_page  # noqa: E402

COMMAN, ECHO = 0x7FFFFF9B, 62
# A loop never lets the web page through; a slow host answers within this.
PATIENCE = 20.0
# A loop keeps kz720's processor thread runnable; at rest it sleeps most of the time. Whether it is
# runnable does not depend on how busy the host is.
RUNNABLE_MOST = 0.8


def processor_runnable(pid, seconds):
    """The share of samples, every 20 ms over `seconds`, in which kz720's processor thread was
    running or waiting to run."""
    task = "/proc/%d/task" % pid
    thread = next(t for t in os.listdir(task) if open("%s/%s/comm" % (task, t)).read().strip() == "processor")
    runnable = samples = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        with open("%s/%s/stat" % (task, thread)) as f:
            runnable += f.read().rsplit(")", 1)[1].split()[0] == "R"
        samples += 1
        time.sleep(0.02)
    return runnable / samples


def body(proc, offset):
    link = connect(PORT + offset)
    _, _, opened = link.start(0x00010002)
    check(opened, "the node opens")
    na = link.na
    inv = 0x700
    for source in (0, COMMAN, ECHO):
        inv += 3
        link.send([na, COMMAN, PARENT, CLIENT, 0, 0, 0x02020006, 0, 6, inv, END], struct.pack(">2I", 1, PARENT))
        time.sleep(0.3)
        link.send([na, COMMAN, PARENT, source, 0, 0, 0x02020004, 0, 3, inv + 1, END],
                  struct.pack(">2I", COMMAN, PARENT))
        time.sleep(0.3)
        link.send([na, COMMAN, PARENT, CLIENT, 0, 0, 0x02020001, 0, 6, inv + 2, END], struct.pack(">I", 0x00500001))
        time.sleep(0.5)
        share = processor_runnable(proc.pid, 2.0)
        check(share < RUNNABLE_MOST, "primary interface opened by %#x: kz720's processor was runnable in %.0f %% "
              "of the samples, the indication goes round" % (source, 100 * share))
        for _ in range(3):
            check(web_page(offset, PATIENCE) is not None,
                  "primary interface opened by %#x: the web page answers" % source)
            check(scpi_idn(offset, PATIENCE) is not None, "primary interface opened by %#x: *IDN? answers" % source)
    link.close()


if __name__ == "__main__":
    sys.exit(run(__doc__, body))
