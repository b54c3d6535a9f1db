#!/usr/bin/env python3
"""End to end on the built kz720 with --state: the trace server (element 82, which takes the
debug output) cannot be pointed at a third host by a parameter-set upload.

- A session without --service uploads a set naming 192.0.2.77 as trace server with
  STATus:EXTension:DATA: refused (-151), nothing of the set changed; its own (loopback) address
  is taken.
- After a restart with the same state directory the loopback address is still there (the
  receiver's own start-up write), the refused one never was; the upload is refused again.
- With --any-destination the same upload is taken.

    trace_server.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from kzproc import Receiver, Scpi, block, expect, fail, script  # noqa: E402

THIRD_HOST = 0xC000024D   # 192.0.2.77
LOOPBACK = 0x7F000001
REFUSED = '-151,"Invalid string data;"""'


def record(element, value):
    body = b"0:0 %d" % value
    return b"%dL%06d:%s" % (element, len(body) + 1, body)


def trace_server(kz):
    """Element 82 as a fresh session's full snapshot of the database gives it."""
    s = Scpi(kz.scpi)
    s.send("STAT:EXT:DATA:ENAB ON")
    text = s.ask_block("STAT:EXT:DATA?")
    s.close()
    found = [r for r in text.split(b";") if r.startswith(b"82L")]
    if len(found) != 1:
        fail("no trace-server record in the snapshot")
    return int(found[0].rsplit(b" ", 1)[1])


def upload(kz, text):
    s = Scpi(kz.scpi)
    s.send(b"STAT:EXT:DATA " + block(text) + b"\n")
    errors = s.errors()
    frequency = s.ask("FREQ?")
    s.close()
    return errors, frequency


def started(kz_binary, state, *options):
    kz = Receiver(kz_binary, "--state", state, *options)
    kz.wait_ready()
    return kz


def stopped(kz):
    rc = kz.stop()
    if rc != 0:
        fail("kz720 ended with %s:\n%s" % (rc, kz.log))


def main(kz_binary):
    with tempfile.TemporaryDirectory(prefix="kz720-trace-") as state:
        kz = started(kz_binary, state)
        try:
            expect(trace_server(kz), 0, "the trace server at first start")
            errors, frequency = upload(kz, record(10, 123400000) + b";" + record(82, THIRD_HOST))
            expect(errors, [REFUSED], "a third host as trace server")
            if frequency == "123400000":
                fail("the frequency of the refused set was taken")
            expect(trace_server(kz), 0, "the trace server after the refused upload")
            errors, _ = upload(kz, record(82, LOOPBACK))
            expect(errors, [], "loopback as trace server")
            expect(trace_server(kz), LOOPBACK, "the trace server after the loopback upload")
        finally:
            stopped(kz)

        kz = started(kz_binary, state)
        try:
            expect(trace_server(kz), LOOPBACK, "the trace server after the restart")
            errors, _ = upload(kz, record(82, THIRD_HOST))
            expect(errors, [REFUSED], "a third host as trace server after the restart")
            expect(trace_server(kz), LOOPBACK, "the trace server after the second refusal")
        finally:
            stopped(kz)

        kz = started(kz_binary, state, "--any-destination")
        try:
            expect(trace_server(kz), LOOPBACK, "the trace server after the second restart")
            errors, _ = upload(kz, record(82, THIRD_HOST))
            expect(errors, [], "a third host with --any-destination")
            expect(trace_server(kz), THIRD_HOST, "the trace server with --any-destination")
        finally:
            stopped(kz)
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(script(__doc__, main))
