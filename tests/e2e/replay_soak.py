"""Soak of the replay port: starts kz720 in replay (FREQ:MODE REPL, INIT) and then, cycle after
cycle, connects a recorder to TCP port 5566, streams four buffers of IF frames until the replay has
taken them and run dry, and leaves in one of four ways: plainly, in the middle of a buffer, after
a second client was turned away, or with a reset after garbage; then checks that the resident
memory and the number of threads of kz720 come back to where they were after a warm-up.

    replay_soak.py PATH/TO/kz720 [--cycles N] [--rss-slack-mb N]

The defaults are the short run of the ordinary tests; `bash scripts/soak-replay` runs the long one.
Only 127.0.0.1 is used. Exit 0 on success, 1 on failure.
"""
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
import recorder  # noqa: E402
from kzproc import Receiver, Scpi  # noqa: E402
from recorder import BUF  # noqa: E402
from soak import cycle_arguments, soak, without_quarantine  # noqa: E402

DRY = '500,"Replay error;Buffer empty"'


def ran_dry(s, seconds=60):
    """Whether the replay reports running dry, and nothing else, within the time."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        e = s.ask("SYST:ERR?")
        if e == DRY:
            return True
        if not e.startswith("0,"):
            print("unexpected error %s" % e)
            return False
        time.sleep(0.02)
    print("the replay did not run dry within %d s" % seconds)
    return False


def cycle(s, offset, i):
    kind = i % 4
    c = recorder.connect(offset)
    if kind == 2:
        # one client at a time: a second is closed at once
        other = recorder.connect(offset)
        if not recorder.closed_by_peer(other):
            print("a second client was served")
            return False
        other.close()
    data = os.urandom(4 * BUF) if kind == 3 else recorder.frames(4, 4 * i)[0]
    c.sendall(data)
    if kind == 1:
        c.sendall(recorder.frames(1)[0][:3000])
    ok = ran_dry(s)
    if kind == 3:
        # gone without a goodbye
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()
    return ok


def main():
    a = cycle_arguments(40)
    without_quarantine()
    with Receiver(a.kz720) as rx:
        rx.wait_ready()
        rx.wait_ready(port=recorder.PORT + rx.offset)
        s = Scpi(rx.scpi)
        s.send("FREQ:MODE REPL;:INIT")
        if s.errors():
            print("FAIL: replay mode")
            return 1
        if not soak(rx.proc.pid, lambda i: cycle(s, rx.offset, i), a.cycles, a.rss_slack_mb, "cycle", a.every):
            return 1
        s.close()
        if rx.stop() != 0:
            print("FAIL: kz720 ended with %s:\n%s" % (rx.proc.returncode, rx.log))
            return 1
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
