#!/usr/bin/env python3
"""End to end over SCPI with pyvisa and pyvisa-py: starts kz720, opens
TCPIP::127.0.0.1::<port>::SOCKET, identifies the receiver, resets it, makes a setting and
reads it back, and reads the error queue after a bad command.

    scpi_pyvisa.py PATH/TO/kz720

Exit 0 on success, 1 on failure, 77 when pyvisa or pyvisa-py is missing.

Kept out of the test run (scripts here are not collected) until kz720 serves SCPI at start;
then it moves to tests/e2e/.
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from ports import free_offset  # noqa: E402

SCPI_PORT = 5555


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def wait_for_port(proc, port, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc.poll() is not None:
            fail("kz720 ended with %s" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.2)
    fail("nothing serves SCPI on port %d" % port)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    try:
        import pyvisa
    except ImportError:
        print("SKIP: pyvisa is not installed")
        return 77
    try:
        rm = pyvisa.ResourceManager("@py")
    except Exception as e:  # pyvisa-py missing
        print("SKIP: pyvisa-py is not available: %s" % e)
        return 77

    kz = sys.argv[1]
    work = tempfile.mkdtemp(prefix="kz720-scpi-")
    offset = free_offset()
    port = SCPI_PORT + offset
    log = open(os.path.join(work, "kz720.log"), "wb")
    proc = subprocess.Popen([kz, "--port-offset", str(offset), "--listen", "127.0.0.1"],
                            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        wait_for_port(proc, port, 60)
        inst = rm.open_resource("TCPIP::127.0.0.1::%d::SOCKET" % port, read_termination="\n",
                                write_termination="\n", timeout=10000)

        def query(q):
            return inst.query(q).rstrip("\r\n")

        idn = query("*IDN?")
        fields = idn.split(",")
        if len(fields) != 4 or fields[0] != "VELTRONA" or not fields[1]:
            fail("*IDN? answered %r" % idn)

        inst.write("*RST")
        if query("*OPC?") != "1":
            fail("*OPC? after *RST")
        if query("FREQ?") != "98500000":
            fail("FREQ? after *RST: %r" % query("FREQ?"))
        inst.write("FREQ 101.1 MHZ")
        if query("FREQ?") != "101100000":
            fail("FREQ? after FREQ 101.1 MHZ")
        if query("SYST:ERR?") != '0,"No error"':
            fail("an error after a good setting")

        inst.write("FREQ:XYZ 5")
        err = query("SYST:ERR?")
        if err != '-113,"Undefined header;FREQ:XYZ 5"':
            fail("SYST:ERR? after a bad command: %r" % err)
        if query("SYST:ERR?") != '0,"No error"':
            fail("the queue still holds an error")

        inst.write("FREQ 5 GHZ")
        err = query("SYST:ERR?")
        if not err.startswith("-222,"):
            fail("FREQ 5 GHZ: %r" % err)
        if query("FREQ?") != "101100000":
            fail("a refused frequency changed the setting")
        inst.close()
        rm.close()
        print("OK: " + idn)
        return 0
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()


if __name__ == "__main__":
    sys.exit(main())
