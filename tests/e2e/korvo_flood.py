#!/usr/bin/env python3
"""End to end over the binary protocol on port 3579: requests that once ended or saturated the
receiver. Count thresholds of all ones for the BITE and debug logs followed by records; a report
address that refuses the reports (each service, the time driver, the echo task, the LAN and VXI
drivers) with a severity trigger; floods of a few thousand largest frames to the echo task
without reading the echoes and while reading them, to the replay link source without a link and
to a link that was never opened. kz720 must live through all of it with its resident memory
bounded, and still answer SCPI, HTTP and a new protocol client.

    korvo_flood.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import select
import struct
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from korvo import (BITEMAN, CLIENT, COMMAN, DEBUGMAN, ECHO, END, LAN, LOCAL, PARENT, PORT,  # noqa: E402
                   check, connect, fault_records, run, scpi_query)
from soak import status, without_quarantine  # noqa: E402

TIME_DRIVER, VXI, REPLAY_LINK, NEVER_OPENED_LINK = 0x111, 293, 0x02830010, 131
UNSET_NA, UNSET_CPT = 0xFFFFFF00, 0xFFFFFFF1
FRAMES = 2000
LARGEST = 65504   # length word of the largest frame
RSS_BOUND_MB = 64   # growth over the start; the floods alone would take far more without a bound


def words(*ws):
    return struct.pack(">%dI" % len(ws), *ws)


def alive(proc, what):
    check(proc.poll() is None, "kz720 lives after %s" % what)
    return proc.poll() is None


def rss_mb(proc):
    """Resident memory in MB (0 once kz720 has ended)."""
    try:
        return (status(proc.pid)[0] or 0) / 1024.0
    except OSError:
        return 0.0


def new_client(port, na):
    link = connect(port, 300, 0.1)
    _hs, _seen, ok = link.start(na)
    check(ok, "a new protocol client opens the node (%08X)" % na)
    return link


def record(code, severity=2):
    return words(0, CLIENT, 0, 0, code, severity) + bytes(80)


def extreme_thresholds(link):
    # the BITE log: count trigger with threshold all ones, then one fault record
    cfg = words(PARENT, CLIENT, 0, 1, 0, 0, 0xFFFFFFFF, 4) + bytes(104)
    r = link.request(BITEMAN, 0x02020106, 2, data=cfg)
    check(r is not None and r.w[7] == 0, "BITE log configured with threshold all ones")
    link.send([link.na, BITEMAN, PARENT, CLIENT, 0, 0, 0x02020104, 0, 6, 1, END], record(0x0ABC0001))
    # the debug log likewise
    cfg = words(PARENT, CLIENT, 1, 0, 0, 0xFFFFFFFF) + bytes(104) + words(UNSET_CPT, 0x7FFFFFFF, 0)
    r = link.request(DEBUGMAN, 0x02020303, 2, data=cfg)
    check(r is not None and r.w[7] == 0, "debug log configured with threshold all ones")
    link.send([link.na, DEBUGMAN, PARENT, CLIENT, 0, 0, 0x02020301, 0, 6, 2, END], record(0x0ABC0002))
    for cpt in (BITEMAN, DEBUGMAN):
        r = link.request(cpt, 0, 0, group=2)
        check(r is not None and struct.unpack_from(">I", r.data, 8)[0] == 629,
              "%08X keeps a maximum that one report can carry" % cpt)
    # back to quiet logs
    link.request(BITEMAN, 0x02020106, 2, data=words(UNSET_NA, UNSET_CPT, 0, 0, 0, 0, 0, 4) + bytes(104))
    link.request(DEBUGMAN, 0x02020303, 2, data=words(UNSET_NA, UNSET_CPT, 0, 0, 0, 0) + bytes(104) +
                 words(UNSET_CPT, 0x7FFFFFFF, 0))


def refused_reports(link, proc):
    for name, cpt in (("time driver", TIME_DRIVER), ("echo task", ECHO), ("BITE manager", BITEMAN),
                      ("debug manager", DEBUGMAN), ("communication manager", COMMAN), ("LAN driver", LAN),
                      ("VXI driver", VXI)):
        link.request(BITEMAN, 0x02020103, 0, data=words(1))   # empty the log
        cfg = words(LOCAL, cpt, 0, 0, 0, 1, 0, 1) + bytes(104)
        r = link.request(BITEMAN, 0x02020106, 2, data=cfg)
        check(r is not None and r.w[7] == 0, "reports to the %s" % name)
        link.send([link.na, BITEMAN, PARENT, CLIENT, 0, 0, 0x02020104, 0, 6, 3, END], record(0x0ABC0003))
        # The fault and the refused report are logged in their own time.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            r = link.request(BITEMAN, 0x02020103, 0, data=words(0))
            if r is not None and fault_records(r.data)[1]:
                break
            time.sleep(0.05)
        time.sleep(0.5)
        r = link.request(BITEMAN, 0x02020106, 2, data=words(UNSET_NA, UNSET_CPT, 0, 0, 0, 0, 0, 4) + bytes(104))
        check(r is not None, "the BITE manager answers after reports to the %s" % name)
        r = link.request(BITEMAN, 0x02020103, 0, data=words(1))
        lost, recs = fault_records(r.data) if r else (None, [])
        check(lost == 0 and 1 <= len(recs) <= 4,
              "reports to the %s end with its refusal: lost %s, %d records" % (name, lost, len(recs)))
        if not alive(proc, "reports to the %s" % name):
            return


def flood(port, na, cpt, read, proc, peak):
    """FRAMES largest frames to cpt; returns whether the receiver held the client back."""
    link = new_client(port, na)
    s = link.s
    s.setblocking(False)
    f = struct.pack(">12I", LARGEST, na, cpt, PARENT, CLIENT, 0, 0, 0x1234, 0, 6, 0, END) + bytes(LARGEST - 44)
    held = False
    for i in range(FRAMES):
        view = memoryview(f)
        while view:
            # Held back, the client waits for ever; beside a loaded host only a while.
            r, w, _ = select.select([s] if read else [], [s], [], 10.0)
            if r:
                try:
                    s.recv(1 << 20)
                except BlockingIOError:
                    pass
            if not w:
                if not r:
                    held = True
                    break
                continue
            try:
                view = view[s.send(view):]
            except BlockingIOError:
                pass
            except OSError:
                held = True
                break
        if held:
            break
        if i % 100 == 0:
            peak[0] = max(peak[0], rss_mb(proc))
    peak[0] = max(peak[0], rss_mb(proc))
    link.close()
    return held


def within(seconds, pred):
    """Whether pred() holds within the time (tried again a second apart)."""
    deadline = time.monotonic() + seconds
    while True:
        if pred():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(1)


def answers_scpi(offset):
    try:
        return scpi_query(offset, "*IDN?", 10) != ""
    except OSError:
        return False


def answers_http(offset):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/" % (80 + offset), timeout=10) as r:
            return r.status == 200 and len(r.read()) > 0
    except OSError:
        return False


def body(proc, offset):
    port = PORT + offset
    t0 = time.monotonic()
    link = new_client(port, 0x00070001)
    link.close()
    start = rss_mb(proc)
    link = new_client(port, 0x00070002)
    extreme_thresholds(link)
    alive(proc, "count thresholds of all ones")
    refused_reports(link, proc)
    link.close()
    peak = [start]
    cases = (("echoes left unread", ECHO, False, True), ("echoes read", ECHO, True, False),
             ("the replay link source without a link", REPLAY_LINK, True, False),
             ("a link never opened", NEVER_OPENED_LINK, True, False))
    for i, (what, cpt, read, held_back) in enumerate(cases):
        held = flood(port, 0x00070010 + i, cpt, read, proc, peak)
        if not alive(proc, "a flood of %s" % what):
            return
        check(held == held_back, "a flood of %s %s" % (what, "is held back" if held_back else "is taken whole"))
    print("rss: %.1f MB at the start, at most %.1f MB during the floods" % (start, peak[0]))
    check(peak[0] - start < RSS_BOUND_MB, "memory stays bounded: %.1f -> %.1f MB" % (start, peak[0]))
    check(within(30, lambda: answers_scpi(offset)), "SCPI answers")
    check(within(30, lambda: answers_http(offset)), "HTTP answers")
    link = new_client(port, 0x00070020)
    link.send([link.na, ECHO, PARENT, CLIENT, 0, 0, 0x1234, 0, 6, 0x4242, END], b"still here")
    m = link.wait_for(lambda x: x.w[9] == 0x4242 and x.w[3] == ECHO)
    check(m is not None and m.data == b"still here", "a new protocol client is echoed")
    link.close()
    print("took %.1f s" % (time.monotonic() - t0))


if __name__ == "__main__":
    without_quarantine()
    sys.exit(run(__doc__, body))
