#!/usr/bin/env python3
"""End to end on the built kz720 (started with --service): a client that dies inside a file
transfer does not lock the RAM volume.

- A client announces MMEMory:DATA with a block far longer than it sends and closes (and one
  that resets its connection): soon after another session lists, writes, deletes and formats
  files again; the partly written file is gone.
- While a live client is inside its block, MMEMory:KILL and MMEMory:INITialize are refused and
  change nothing; once that client is gone they run.
- A client that dies inside DIAGnostic:VFSLoad leaves the volume as it was, and usable.

    vfs_busy.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from kzproc import Scpi, block, expect, fail, run  # noqa: E402

BUSY = '-250,"Mass storage error;FILE SYSTEM BUSY, try later"'
# A block announced far longer than the RAM volume, of which three bytes come.
ENDLESS = b"#9999999999abc"
# A lock left behind lasts for ever; a loaded host may take some seconds to end a session.
SETTLE_S = 30


def catalog(s):
    """The RAM volume's files as {name: size}, or None while the file system is busy."""
    line = s.ask("MMEM:CAT?;*OPC?")
    errors = s.errors()
    if errors == [BUSY]:
        return None
    expect(errors, [], "MMEM:CAT?")
    fields = line.rsplit(";", 1)[0].split(",")[2:]
    return {fields[i]: int(fields[i + 2]) for i in range(0, len(fields), 3) if fields[i + 1] == ""}


def usable(kz, what):
    """A new session that finds the volume free within a few seconds; its catalogue."""
    s = Scpi(kz.scpi)
    end = time.monotonic() + SETTLE_S
    while time.monotonic() < end:
        files = catalog(s)
        if files is not None:
            s.close()
            return files
        time.sleep(0.1)
    fail("the volume is still busy %d s after %s" % (SETTLE_S, what))


def dying_writer(kz, name, reset):
    w = Scpi(kz.scpi)
    w.send(b'MMEM:DATA "' + name.encode() + b'",' + ENDLESS)
    time.sleep(0.3)
    if reset:
        w.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    w.close()


def scenario(kz):
    kz.wait_ready()
    s = Scpi(kz.scpi)
    expect(catalog(s), {}, "the RAM volume at start")

    dying_writer(kz, "x.bin", reset=False)
    expect(usable(kz, "a writer closed inside its block"), {}, "the files after the close")
    s.send(b'MMEM:DATA "y.bin",' + block(b"whole") + b"\n")
    expect(s.errors(), [], "MMEM:DATA after the dead writer")
    s.send('MMEM:DEL "y.bin"')
    expect(s.errors(), [], "MMEM:DEL after the dead writer")
    dying_writer(kz, "z.bin", reset=True)
    expect(usable(kz, "a writer reset inside its block"), {}, "the files after the reset")

    # A live writer holds the volume: neither format runs under it.
    s.send(b'MMEM:DATA "v.bin",' + block(b"whole") + b"\n")
    expect(s.errors(), [], "MMEM:DATA before the live writer")
    w = Scpi(kz.scpi)
    w.send(b'MMEM:DATA "w.bin",' + ENDLESS)
    # The writer's session takes the volume in its own time.
    end = time.monotonic() + SETTLE_S
    while catalog(s) is not None:
        if time.monotonic() > end:
            fail("the live writer did not take the volume within %d s" % SETTLE_S)
        time.sleep(0.05)
    for command in ("MMEM:KILL", "MMEM:INIT"):
        s.send(command)
        expect(s.errors(), [BUSY], command + " while a writer is inside its block")
    expect(catalog(s), None, "the catalogue while a writer is inside its block")
    w.close()
    expect(usable(kz, "the live writer closed"), {"v.bin": 5}, "nothing was formatted")
    s.send("MMEM:KILL")
    expect(s.errors(), [], "MMEM:KILL once the writer is gone")
    expect(catalog(s), {}, "the volume after MMEM:KILL")

    s.send(b'MMEM:DATA "keep.bin",' + block(b"kept") + b"\n")
    expect(s.errors(), [], "MMEM:DATA before the image load")
    v = Scpi(kz.scpi)
    v.send(b"DIAG:VFSL #520000" + b"\0" * 4000)
    time.sleep(0.3)
    v.close()
    expect(usable(kz, "a client died inside DIAG:VFSL"), {"keep.bin": 4}, "the volume after the broken load")
    s.send("MMEM:INIT")
    expect(s.errors(), [], "MMEM:INIT at the end")
    s.close()


if __name__ == "__main__":
    sys.exit(run(__doc__, scenario, "--service"))
