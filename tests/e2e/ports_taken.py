#!/usr/bin/env python3
"""Every port the receiver listens on is tried before it says "running": with any one of them held
by another program (web pages, SCPI, measured data over TCP, binary protocol, replay; the SCPI
port also where --state has moved it), kz720 names that port with the host's reason and ends
with status 3, and never talks to a client on a port it does not own.

    ports_taken.py PATH/TO/kz720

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
from kzproc import Receiver, Scpi  # noqa: E402
from ports import free_offset  # noqa: E402

# Name in the message, port before the offset.
PORTS = [("HTTP", 80), ("SCPI", 5555), ("measured-data", 5565), ("binary-protocol", 3579), ("replay", 5566)]


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def held(port):
    s = socket.socket()
    s.bind(("127.0.0.1", port))
    s.listen()
    return s


def refused(binary, offset, port, name, *options):
    """Runs kz720 with `port` held by this script; checks status 3 and the message."""
    holder = held(port)
    try:
        p = subprocess.run([binary, "--port-offset", str(offset), *options], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=60)
    finally:
        holder.close()
    out = p.stdout.decode("latin-1")
    if p.returncode != 3:
        fail(f"{name} port {port} taken: status {p.returncode}:\n{out}")
    want = f"cannot open the {name} port on 127.0.0.1 port {port}: Address already in use"
    if want not in out:
        fail(f"{name} port {port} taken, but not named ({want!r}):\n{out}")
    if "running" in out:
        fail(f"{name} port {port} taken, yet running:\n{out}")


def main():
    binary = sys.argv[1]
    for name, port in PORTS:
        offset = free_offset()
        refused(binary, offset, port + offset, name)

    # A SCPI port moved by a stored LAN setting is the one tried, with its data port beside it.
    state = tempfile.mkdtemp()
    try:
        with Receiver(binary, "--state", state) as rx:
            rx.wait_ready()
            s = Scpi(rx.scpi)
            s.send("SYST:COMM:LAN:PORT 5600")
            if s.ask("SYST:ERR?") != '0,"No error"':
                fail("the LAN port setting was refused")
        # The moved ports are free too (another receiver started beside this one may use them).
        offset = free_offset(extra=(5600, 5610))
        refused(binary, offset, 5600 + offset, "SCPI", "--state", state)
        refused(binary, offset, 5610 + offset, "measured-data", "--state", state)
        # The default port is none of the receiver's then: a program holding it does not stop it.
        holder = held(5555 + offset)
        proc = subprocess.Popen([binary, "--port-offset", str(offset), "--state", state], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        try:
            end = time.monotonic() + 60
            while True:
                if proc.poll() is not None:
                    fail(f"kz720 ended with {proc.returncode} although only a port not its own was held")
                try:
                    socket.create_connection(("127.0.0.1", 5600 + offset), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > end:
                        fail("no SCPI listener on the stored port")
                    time.sleep(0.2)
        finally:
            proc.terminate()
            proc.wait(30)
            holder.close()
    finally:
        shutil.rmtree(state, ignore_errors=True)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
