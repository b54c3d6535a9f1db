#!/usr/bin/env python3
"""End to end over the serial line: starts kz720, opens the pseudo-terminal it names at start-up
with pyserial and talks SCPI on it: commands and replies, a setting seen by a TCP session, a
chunk that starts with '$' dropped whole, byte escaping switched on and off with
SYSTem:COMMunicate:SERial:BYTeesc (escaped input, escaped binary replies, unescaped
terminators), and BYTeesc refused on a TCP session. Line errors (parity, framing, overrun)
cannot happen on a pseudo-terminal; the serial session's own tests inject them.

    serial_scpi.py PATH/TO/kz720

Exit 0 on success, 1 on failure, 77 when pyserial is missing.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from kzproc import Scpi, fail, run  # noqa: E402

ESC = 0x7D


def escape(data):
    out = bytearray()
    for b in data:
        if b < 0x20 or b == ESC:
            out += bytes([ESC, b ^ 0x20])
        else:
            out.append(b)
    return bytes(out)


def unescape(data):
    out = bytearray()
    it = iter(data)
    for b in it:
        out.append(next(it) ^ 0x20 if b == ESC else b)
    return bytes(out)


class LineQuiet(Exception):
    """Nothing came within a short wait."""


class Line:
    def __init__(self, port):
        self.port = port
        self.buf = b""
        self.last = b""

    def write(self, data):
        self.last = data
        self.port.write(data)
        self.port.flush()

    def read_until(self, ending, seconds=30, quiet=False):
        """What came up to ending; fails (quiet: raises LineQuiet) when it does not come."""
        end = time.monotonic() + seconds
        while ending not in self.buf:
            if time.monotonic() > end:
                if quiet:
                    raise LineQuiet()
                fail("no %r on the line within %d s after %r; have %r" % (ending, seconds, self.last,
                                                                        self.buf[:200]))
            self.buf += self.port.read(self.port.in_waiting or 1)
        i = self.buf.index(ending) + len(ending)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def ask(self, text):
        self.write(text.encode() + b"\n")
        return self.read_until(b"\r\n")[:-2].decode("latin-1")


def scenario(kz):
    import serial
    path = kz.wait_log(r"serial line \(SCPI over RS-232\) at (\S+)").group(1)
    kz.wait_ready()
    port = serial.Serial(path, 9600, bytesize=8, parity="N", stopbits=1, timeout=0.2)
    line = Line(port)

    # Commands and replies; the TCP session sees what the serial one set.
    if "KZ720" not in line.ask("*IDN?"):
        fail("*IDN? over the line")
    line.write(b"FREQ 123.45 MHz\n")
    if line.ask("FREQ?") != "123450000":
        fail("FREQ? over the line")
    tcp = Scpi(kz.scpi)
    if tcp.ask("FREQ?") != "123450000":
        fail("the TCP session does not see the serial session's frequency")
    # A reply longer than one line message (1661 bytes) arrives whole.
    long_reply = line.ask("FUNC?;:FUNC:OFF?;:TRAC:CAT?;:FUNC?;:FUNC:OFF?;:TRAC:CAT?;:FUNC?;:FUNC:OFF?")
    if long_reply.count(";") != 7:
        fail("long reply in pieces: %r" % long_reply[:80])

    # '$' first in a chunk: the chunk is dropped whole, and no error is queued. A query written
    # before the receiver has read that chunk may go with it: it is asked again then.
    line.write(b"$FREQ 1 MHz\n")
    time.sleep(0.5)
    line.write(b"FREQ?\n")
    for _ in range(10):
        try:
            freq = line.read_until(b"\r\n", 3, quiet=True)[:-2].decode("latin-1")
            break
        except LineQuiet:
            line.write(b"FREQ?\n")
    else:
        fail("no answer to FREQ? after a '$' chunk")
    if freq != "123450000":
        fail("a '$' chunk was obeyed")
    # Answers to queries asked again come before this one's.
    line.write(b"*OPC?\n")
    while line.read_until(b"\r\n") != b"1\r\n":
        pass
    if line.ask("SYST:ERR?") != '0,"No error"':
        fail("a '$' chunk queued an error")

    # Byte escaping: off by default, switched by the serial session only.
    if line.ask("SYST:COMM:SER:BYT?") != "0":
        fail("escaping is on at start")
    # The answer comes once the line has switched.
    line.write(b"SYST:COMM:SER:BYT ON;*OPC?\n")
    if line.read_until(b"\r\n") != b"1\r\n":
        fail("BYT ON;*OPC?")
    # Now the line feed that ends a message comes escaped, and the terminator is plain.
    line.write(escape(b"SYST:COMM:SER:BYT?\n"))
    if line.read_until(b"\r\n") != b"1\r\n":
        fail("BYT? with escaping on")
    line.write(escape(b"MEM:CONT MEM3,100000000,20,FM,15000,(@3),0,1,1,0,1;:FORM:MEM PACK\n"))
    line.write(escape(b"MEM:CONT? MEM3\n"))
    raw = line.read_until(b"\r\n")[:-2]
    record = unescape(raw)
    if not record.startswith(b"#216") or record[4:8] != bytes([0x05, 0xF5, 0xE1, 0x00]):
        fail("packed memory record over the escaped line: %r" % raw)
    if bytes([ESC, 0x20]) not in raw or b"\x00" in raw:
        fail("zero bytes of the reply are not escaped: %r" % raw)
    line.write(escape(b"SYST:ERR?\n"))
    if line.read_until(b"\r\n") != b'0,"No error"\r\n':
        fail("errors with escaping on")
    line.write(escape(b"FORM:MEM ASC;:SYST:COMM:SER:BYT OFF;*OPC?\n"))
    if line.read_until(b"\r\n") != b"1\r\n":
        fail("BYT OFF;*OPC?")
    if line.ask("SYST:COMM:SER:BYT?") != "0":
        fail("escaping did not switch off")
    if line.ask("MEM:CONT? MEM3") != "100000000,20,FM,15000,#14(@3),0,1,1,0,1":
        fail("memory record in text form")

    # A TCP session has no serial line to switch.
    tcp.send("SYST:COMM:SER:BYT ON")
    # The refused query answers an empty line.
    if tcp.ask("SYST:COMM:SER:BYT?") != "":
        fail("BYT? answered on a TCP session")
    errs = tcp.errors()
    if errs != ['-221,"Settings conflict;SYST:COMM:SER:BYT ON"', '-221,"Settings conflict;SYST:COMM:SER:BYT?"']:
        fail("BYTeesc on TCP: %r" % errs)
    if line.ask("SYST:COMM:SER:BYT?") != "0":
        fail("a TCP session switched the serial line")
    tcp.close()
    port.close()


def run_on_line(doc, body):
    """run(doc, body), or 77 (skipped) when pyserial is missing."""
    try:
        import serial  # noqa: F401
    except ImportError:
        print("SKIP: pyserial is not installed")
        return 77
    return run(doc, body)


if __name__ == "__main__":
    sys.exit(run_on_line(__doc__, scenario))
