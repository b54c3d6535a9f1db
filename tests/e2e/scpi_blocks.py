#!/usr/bin/env python3
"""End to end with definite-length blocks on the built kz720 (started with --service):

- MMEMory:DATA stores a file in the RAM volume (the block sent in small pieces); MMEMory:CATalog?
  and dir.cgi list it, HTTP and MMEMory:DATA? fetch it byte for byte, MMEMory:DELete removes it;
  a name that exists is refused and the old file stays.
- A parameter set read with STATus:EXTension:DATA? (the changes of another session), its
  frequency record changed and uploaded with STATus:EXTension:DATA by that session, and read
  again byte for byte; a malformed text changes nothing.
- DIAGnostic:EEPRom writes module EEPROM bytes that DIAGnostic:EEPRom? reads back; a block
  longer than its length item is refused and writes nothing.
- DIAGnostic:VFSLoad loads a RAM-volume image made here; a damaged image leaves the volume.
- A line feed among a block's length digits ends its message (-161 with the unit's text) and the
  next message is answered, also when the bytes arrive cut around it.
- An upload that its client closes or resets before the announced length is neither listed nor
  served over HTTP.

    scpi_blocks.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import socket
import struct
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from kzproc import Scpi, block, expect, fail, http_get, run  # noqa: E402

INVALID_BLOCK = '-161,"Invalid block data;"""'
# The mainboard's EEPROM (type 2, device 0) and a spot behind its data blocks.
EEPROM_MODULE = 2 << 12
EEPROM_OFFSET = 8000


def http(base, path):
    with urllib.request.urlopen(base + path, timeout=20) as r:
        return r.read()


def image(files):
    """A RAM-volume image: directory, checksum, busy byte, then the files in order."""
    directory = b""
    data = b""
    for name, content in files:
        directory += struct.pack(">II", len(content), len(data)) + name.encode().ljust(56, b"\0")
        data += content
    directory = directory.ljust(8192, b"\0")
    checksum = sum(struct.unpack(">4096H", directory)) & 0xFFFF
    return directory + struct.pack(">HB", checksum, 0) + data


def files(s, http_base):
    content = bytes(range(256)) * 20 + b"\nend\n"
    # The block in pieces, as a slow client sends it.
    msg = b'MMEM:DATA "e2e.bin",' + block(content) + b"\n"
    for i in range(0, len(msg), 1000):
        s.send(msg[i:i + 1000])
        time.sleep(0.02)
    expect(s.errors(), [], "MMEM:DATA")
    cat = s.ask("MMEM:CAT?")
    if ",e2e.bin,,%d" % len(content) not in cat:
        fail("MMEM:CAT? %r" % cat[:200])
    if b"e2e.bin" not in http(http_base, "/dir.cgi"):
        fail("dir.cgi does not list the file")
    expect(http(http_base, "/e2e.bin"), content, "the file over HTTP")
    expect(s.ask_block('MMEM:DATA? "e2e.bin"'), content, "MMEM:DATA?")
    s.send(b'MMEM:DATA "e2e.bin",' + block(b"other") + b"\n")
    expect(s.errors(), ['-257,"File name error;"""'], "a file of that name exists")
    expect(s.ask_block('MMEM:DATA? "e2e.bin"'), content, "the old file")
    s.send('MMEM:DEL "e2e.bin"')
    expect(s.errors(), [], "MMEM:DEL")
    if ",e2e.bin," in s.ask("MMEM:CAT?"):
        fail("the file is still listed")


def pending(s, value):
    """The changes s collected, asked for until they hold the value."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        text = s.ask_block("STAT:EXT:DATA?")
        if value in text:
            return text
        time.sleep(0.05)
    fail("no change to %r reached the collecting session within 30 s" % value)


def parameter_set(s, other):
    # s collects what the other session changes; the other session uploads.
    s.send("STAT:EXT:DATA:ENAB ON")
    s.ask_block("STAT:EXT:DATA?")
    other.send("FREQ 101.1 MHz")
    expect(other.ask("FREQ?"), "101100000", "FREQ")
    text = pending(s, b"101100000")
    record = [r for r in text.split(b";") if b"101100000" in r]
    if len(record) != 1:
        fail("no frequency record in %r" % text)
    changed = record[0].replace(b"101100000", b"102200000")
    # A text cut inside a record is refused whole, as a syntax error.
    other.send(b"STAT:EXT:DATA " + block(changed + b";12L000009:x") + b"\n")
    expect(other.errors(), ['-102,"Syntax error;"""'], "a malformed text")
    expect(other.ask("FREQ?"), "101100000", "FREQ after the malformed text")
    other.send(b"STAT:EXT:DATA " + block(changed) + b"\n")
    expect(other.errors(), [], "the text uploaded")
    expect(other.ask("FREQ?"), "102200000", "FREQ from the text")
    # The receiver's own readouts come along; the uploaded record is there byte for byte.
    again = pending(s, b"102200000").split(b";")
    if changed not in again:
        fail("the set read again: %r" % again)
    s.send("STAT:EXT:DATA:ENAB OFF")


def eeprom(s):
    data = b"\x12\x34\x0a\x7d"
    where = "%d,%d" % (EEPROM_MODULE, EEPROM_OFFSET)
    before = s.ask_block("DIAG:EEPR? %s,4" % where)
    s.send(("DIAG:EEPR %s,4," % where).encode() + block(data) + b"\n")
    expect(s.errors(), [], "DIAG:EEPR")
    expect(s.ask_block("DIAG:EEPR? %s,4" % where), data, "EEPROM read back")
    s.send(("DIAG:EEPR %s,4," % where).encode() + block(b"ABCDE") + b"\n")
    expect(s.errors(), [INVALID_BLOCK], "a block longer than its length item")
    expect(s.ask_block("DIAG:EEPR? %s,4" % where), data, "EEPROM after the refused block")
    s.send(("DIAG:EEPR %s,4," % where).encode() + block(before) + b"\n")
    expect(s.errors(), [], "DIAG:EEPR back")


def volume_image(s, http_base):
    good = image([("one.txt", b"first file\n"), ("two.bin", bytes(range(200)))])
    bad = bytearray(good)
    bad[64:68] = struct.pack(">I", 10 ** 6)  # two.bin beyond the image
    s.send(b"DIAG:VFSL " + block(bytes(bad)) + b"\n")
    expect(s.errors(), [INVALID_BLOCK], "a damaged image")
    if ",one.txt," in s.ask("MMEM:CAT?"):
        fail("a damaged image went live")
    s.send(b"DIAG:VFSL " + block(good) + b"\n")
    expect(s.errors(), [], "DIAG:VFSL")
    cat = s.ask("MMEM:CAT?")
    if ",one.txt,,11" not in cat or ",two.bin,,200" not in cat:
        fail("MMEM:CAT? after the load: %r" % cat[-200:])
    expect(http(http_base, "/two.bin"), bytes(range(200)), "a loaded file over HTTP")
    s.send("MMEM:INIT")
    expect(s.errors(), [], "MMEM:INIT")


def length_line_feed(s):
    """A line feed where a length digit belongs ends its message: the error names the unit up to
    it and the next message is answered, whole or cut around the line feed."""
    for unit in (b'MMEM:DATA "x",#9', b"STAT:EXT:DATA #312"):
        message = unit + b"\nSYST:ERR:ALL?\n"
        for cut in (None, len(unit) - 1, len(unit), len(unit) + 1):
            if cut is None:
                s.send(message)
            else:
                s.send(message[:cut])
                time.sleep(0.05)
                s.send(message[cut:])
            expect(s.line(), '-161,"Invalid block data;%s"' % unit.decode(), "%r cut at %s" % (unit, cut))
            if not s.ask("*IDN?").startswith("VELTRONA,KZ720,"):
                fail("*IDN? after %r cut at %s" % (unit, cut))


def cut_uploads(kz, s):
    """An upload its client closes or resets before the announced length leaves no file, neither
    while it comes nor after."""
    for reset in (False, True):
        w = Scpi(kz.scpi)
        w.send(b'MMEM:DATA "trunc1",#6100000' + b"t" * 5000)
        # The writer's session is inside the block (the volume busy) before the client goes.
        end = time.monotonic() + 30
        while True:
            s.ask("MMEM:CAT?;*OPC?")
            if s.errors() == ['-250,"Mass storage error;FILE SYSTEM BUSY, try later"']:
                break
            if time.monotonic() > end:
                fail("the upload never took the file system within 30 s")
            time.sleep(0.05)
        expect(http_get(kz.http, "/trunc1")[0], "HTTP/1.0 404 Not Found", "a part of the upload over HTTP")
        if reset:
            w.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        w.close()
        end = time.monotonic() + 30
        while True:
            status = http_get(kz.http, "/trunc1")[0]
            cat = s.ask("MMEM:CAT?")
            errors = s.errors()
            if status.split()[1] == "404" and "trunc1" not in cat and not errors:
                break
            if time.monotonic() > end:
                fail("30 s after the %s: HTTP %r, MMEM:CAT? %r, %r" % ("reset" if reset else "close", status, cat[-80:],
                                                                      errors))
            time.sleep(0.1)


def scenario(kz):
    kz.wait_ready()
    http_base = "http://127.0.0.1:%d" % (80 + kz.offset)
    kz.wait_ready(80 + kz.offset)
    s = Scpi(kz.scpi)
    other = Scpi(kz.scpi)
    files(s, http_base)
    parameter_set(s, other)
    eeprom(s)
    volume_image(s, http_base)
    length_line_feed(s)
    cut_uploads(kz, s)
    s.close()
    other.close()


if __name__ == "__main__":
    sys.exit(run(__doc__, scenario, "--service"))
