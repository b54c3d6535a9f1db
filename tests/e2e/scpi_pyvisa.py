#!/usr/bin/env python3
"""End to end over SCPI with pyvisa and pyvisa-py: starts kz720, opens
TCPIP::127.0.0.1::<port>::SOCKET, identifies the receiver, resets it, makes a setting and
reads it back, and reads the error queue after a bad command.

    scpi_pyvisa.py PATH/TO/kz720

Exit 0 on success, 1 on failure, 77 when pyvisa or pyvisa-py is missing.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from kzproc import Receiver, fail, script, visa_manager, visa_socket  # noqa: E402


def main(kz):
    rm = visa_manager()
    if rm is None:
        return 77

    with Receiver(kz) as kz720:
        kz720.wait_ready()
        inst = visa_socket(rm, kz720.scpi)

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


if __name__ == "__main__":
    sys.exit(script(__doc__, main))
