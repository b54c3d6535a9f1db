#!/usr/bin/env python3
"""End to end over the serial line and TCP: another client's *RST resets the serial session's
register answer format only behind what the session had queued before it. The serial client sets
FORMat:SREGister HEXadecimal, then sends without waiting 3,000 *IDN?, 20,000 TRAC:POIN? MTRACE,
SYST:AUD:VOL 0.77;:STAT:OPER:COND? and *IDN?, and reads about 10 kB a second (1 kB a second from
the last *IDN? answer until the reset is sent, so that a slow build's output too still holds the
query when it comes). Once a TCP client reads 0.77 from SYST:AUD:VOL?, it sends *RST;*OPC?. The
serial session answers its queued STAT:OPER:COND? in hexadecimal, as it was asked, and a register
query after the reset in decimal.

    serial_reset_format.py PATH/TO/kz720

Exit 0 on success, 1 on failure, 77 when pyserial is missing.
"""
import os
import select
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from kzproc import Scpi, fail  # noqa: E402
from serial_scpi import Line, run_on_line  # noqa: E402

IDNS = 3000
POINTS = 20000
READ_RATE = 10000   # bytes a second
HOLD_RATE = 1000
# The answers come at READ_RATE: about 20 s of them.
ANSWERS_MOST = 300.0


def scenario(kz):
    import serial
    path = kz.wait_log(r"serial line (?:\(SCPI over RS-232\) )?at ([^\s;]+)").group(1)
    kz.wait_ready()
    port = serial.Serial(path, 9600, bytesize=8, parity="N", stopbits=1, timeout=0.2)
    line = Line(port)
    if line.ask("FORM:SREG HEX;:STAT:OPER:COND?") != "#H0000":
        fail("the register answer format is not hexadecimal")
    tcp = Scpi(kz.scpi)
    tcp.run("SYST:AUD:VOL 0.5")
    before = tcp.ask("SYST:AUD:VOL?")

    data = b"*IDN?\n" * IDNS + b"TRAC:POIN? MTRACE\n" * POINTS + b"SYST:AUD:VOL 0.77;:STAT:OPER:COND?\n*IDN?\n"
    fd = port.fileno()

    def write():
        sent = 0
        while sent < len(data):
            select.select([], [fd], [], 0.2)
            try:
                sent += os.write(fd, data[sent:sent + 4096])
            except BlockingIOError:
                pass

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    # The serial session's answers, read at READ_RATE, in a thread of their own.
    got = bytearray()
    lines_wanted = IDNS + POINTS + 2
    reset_sent = threading.Event()

    def read():
        end = time.monotonic() + ANSWERS_MOST
        while got.count(b"\n") < lines_wanted and time.monotonic() < end:
            time.sleep(0.1)
            holding = got.count(b"\n") >= IDNS and not reset_sent.is_set()
            if select.select([fd], [], [], 0)[0]:
                try:
                    got.extend(os.read(fd, (HOLD_RATE if holding else READ_RATE) // 10))
                except BlockingIOError:
                    pass

    reader = threading.Thread(target=read, daemon=True)
    reader.start()

    # The TCP client resets the receiver once it sees the serial session's volume.
    end = time.monotonic() + ANSWERS_MOST
    while True:
        volume = tcp.ask("SYST:AUD:VOL?")
        if volume != before:
            break
        if time.monotonic() > end:
            fail("the serial session's volume never reached the TCP client")
        time.sleep(0.01)
    if float(volume) != 0.77:
        fail("SYST:AUD:VOL? answered %r" % volume)
    if tcp.ask("*RST;*OPC?") != "1":
        fail("*RST;*OPC? over TCP")
    reset_sent.set()
    reader.join(ANSWERS_MOST)
    writer.join(10)
    lines = bytes(got).split(b"\r\n")
    if len(lines) < lines_wanted + 1:
        fail("the serial client got %d of %d answers" % (len(lines) - 1, lines_wanted))
    answer = lines[lines_wanted - 2].decode("latin-1")
    print("the queued STAT:OPER:COND? answered %r" % answer)
    if answer != "#H0000":
        fail("the serial session's queued STAT:OPER:COND? answered %r, not #H0000" % answer)
    if line.ask("STAT:OPER:COND?") != "0":
        fail("the register answer format was not reset by *RST")
    tcp.close()
    port.close()


if __name__ == "__main__":
    sys.exit(run_on_line(__doc__, scenario))
