#!/usr/bin/env python3
"""LAN settings made over SCPI survive a restart with --state DIR: the stored address, mask,
gateway, configuration mode and port come back, the SCPI listener moves to the stored port and
the interface starts with the stored values; a setting of the current values only, or one the
receiver refuses, is not kept. Without --state the next start has the defaults again.

    lan_state.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from ports import free_offset  # noqa: E402
from scpi_raw import Session, connect, fail, stop_cleanly  # noqa: E402

START_S = 90
LAN = "SYST:COMM:LAN"
# Query -> answer after the settings below.
STORED = {
    f"{LAN}:ADDR?": '"010.020.030.040"',
    f"{LAN}:SMAS?": '"255.255.252.000"',
    f"{LAN}:DGAT?": '"010.020.030.001"',
    f"{LAN}:AUTO?": "NONE",
    f"{LAN}:PORT?": "5600",
}
# A static interface starts with the stored values.
ACTUAL = {
    f"{LAN}:ACT:ADDR?": '"010.020.030.040"',
    f"{LAN}:ACT:SMAS?": '"255.255.252.000"',
    f"{LAN}:ACT:DGAT?": '"010.020.030.001"',
    f"{LAN}:ACT:PORT?": "5600",
}


class Receiver:
    """A kz720 run on a port offset, optionally with a state directory."""

    def __init__(self, binary, offset, state=None):
        args = [binary, "--port-offset", str(offset)]
        if state:
            args += ["--state", state]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def session(self, port):
        sock = connect(port, time.monotonic() + START_S)
        if sock is None:
            self.stop()
            fail(f"no SCPI listener on port {port} within {START_S} s")
        return Session(sock)

    def stop(self):
        stop_cleanly(self.proc)


def answers(session, queries):
    return {q: session.ask(q) for q in queries}


def expect(got, want, when):
    wrong = {q: (got[q], a) for q, a in want.items() if got[q] != a}
    if wrong:
        fail(f"{when}: (got, expected) {wrong}")


def listens(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


def main():
    binary = sys.argv[1]
    offset = free_offset()
    state = tempfile.mkdtemp()
    try:
        rx = Receiver(binary, offset, state)
        s = rx.session(5555 + offset)
        defaults = answers(s, list(STORED) + list(ACTUAL))
        for cmd in (f'{LAN}:ADDR "10.20.30.40"', f'{LAN}:SMAS "255.255.252.0"', f'{LAN}:DGAT "10.20.30.1"',
                    f"{LAN}:AUTO NONE", f"{LAN}:PORT 5600",
                    # the current address only: gone at the next start
                    f'{LAN}:ACT:ADDR "10.20.30.41"'):
            s.send(cmd)
        expect(answers(s, ["SYST:ERR?"]), {"SYST:ERR?": '0,"No error"'}, "the settings")
        # Refused settings: an error each, the stored value stays.
        for bad in (f'{LAN}:ADDR "10.20.30"', f'{LAN}:ADDR "10.20.30.400"', f"{LAN}:PORT 70000",
                    f'{LAN}:SMAS "255.x.0.0"', f"{LAN}:AUTO SOMETIMES"):
            s.send(bad)
            err = s.ask("SYST:ERR?")
            if err.startswith("0,"):
                fail(f"{bad!r} was taken")
        expect(answers(s, STORED), STORED, "before the restart")
        expect(answers(s, [f"{LAN}:ACT:ADDR?"]), {f"{LAN}:ACT:ADDR?": '"010.020.030.041"'}, "before the restart")
        s.sock.close()
        rx.stop()

        rx = Receiver(binary, offset, state)
        s = rx.session(5600 + offset)
        expect(answers(s, STORED), STORED, "after the restart")
        expect(answers(s, ACTUAL), ACTUAL, "after the restart")
        if listens(5555 + offset):
            fail("the SCPI port of before the restart still listens")
        s.sock.close()
        rx.stop()

        rx = Receiver(binary, offset)
        s = rx.session(5555 + offset)
        expect(answers(s, defaults), defaults, "a start without --state")
        s.sock.close()
        rx.stop()
    finally:
        shutil.rmtree(state, ignore_errors=True)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
