#!/usr/bin/env python3
"""Round trips per second of the binary-protocol front end on one connection (TCP 3579, the LAN
driver, the message layer, the input task, the parser and the data container), beside the SCPI
FREQ? query on one session of the same receiver in the same run: get of the frequency (object
0x0283000A), set of the frequency, and FREQ?.

    korvo_front_bench.py PATH/TO/kz720 [seconds per measurement, default 3]
"""
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "common"))
from korvo import PARENT, CLIENT, PORT, SCPI_PORT, Link, start_kz720, stop_kz720  # noqa: E402
from ports import free_offset  # noqa: E402


def rate(fn, seconds):
    n = 0
    end = time.monotonic() + seconds
    start = time.monotonic()
    while time.monotonic() < end:
        fn()
        n += 1
    return n / (time.monotonic() - start)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 3.0
    offset = free_offset()
    proc = start_kz720(sys.argv[1], offset)
    try:
        link = Link(PORT + offset)
        _hs, _seen, ok = link.start(0x00010002)
        if not ok:
            print("node did not open")
            return 1
        inv = [0]

        def exchange(service, data):
            inv[0] += 1
            link.send([link.na, 0x02830000, PARENT, CLIENT, 0, 0, 0x0283000A, 0, service, inv[0], 0xFFFFFFFF], data)
            m = link.wait_for(lambda x: x.w[9] == inv[0] and x.w[8] == service + 7, timeout=2)
            if m is None or m.w[7] != 0:
                raise RuntimeError("no good reply")
            link.raw.clear()

        scpi = socket.create_connection(("127.0.0.1", SCPI_PORT + offset), timeout=2)
        scpi.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        f = scpi.makefile("rb")

        def freq_query():
            scpi.sendall(b"FREQ?\n")
            if not f.readline():
                raise RuntimeError("no SCPI answer")

        freqs = [100000000, 100025000]
        k = [0]

        def freq_set():
            k[0] ^= 1
            exchange(2, struct.pack(">I", freqs[k[0]]))

        get_rate = rate(lambda: exchange(0, b""), seconds)
        set_rate = rate(freq_set, seconds)
        scpi_rate = rate(freq_query, seconds)
        print("binary protocol get frequency: %8.0f round trips/s" % get_rate)
        print("binary protocol set frequency: %8.0f round trips/s" % set_rate)
        print("SCPI FREQ? (same receiver):    %8.0f round trips/s" % scpi_rate)
        print("get / FREQ? ratio: %.2f%s" % (get_rate / scpi_rate, "" if get_rate >= scpi_rate else "  (below FREQ?)"))
        scpi.close()
        link.close()
    finally:
        stop_kz720(proc)
    return 0


if __name__ == "__main__":
    sys.exit(main())
