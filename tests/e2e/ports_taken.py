#!/usr/bin/env python3
"""Every port the receiver listens on is tried before it says "running": with any one of them held
by another program (web pages, SCPI, measured data over TCP, binary protocol, replay; the SCPI
port also where --state has moved it), kz720 names that port with the host's reason and ends
with status 3, and never talks to a client on a port it does not own.

The receiver's own ports never clash: a LAN port whose SCPI or measured-data port would fall on
another of its ports is refused with -222 (stored or current), and a state directory that holds
such a port (one kept before it was refused) is named at start and ends with status 3. Where
the host refuses the web port, it moves 8000 up, and the LAN ports that would fall on it are
the ones refused (as root the test drops the privilege with setpriv, else skips that part).

    ports_taken.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import shutil
import struct
import zlib
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from kzproc import Receiver, Scpi  # noqa: E402
from ports import PORTS as OWN_PORTS, OffsetRangeError, candidates, free_offset, wait_port  # noqa: E402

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
                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=120)
    except subprocess.TimeoutExpired:
        fail(f"{name} port {port} taken: kz720 did not end within 120 s")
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


def store_lan_port(state, port):
    """Writes `port` into the LAN block kept in the state directory, as an earlier release could
    have stored it: the block's checksum word and the file's CRC made whole again."""
    for name in sorted(os.listdir(state)):
        path = os.path.join(state, name)
        with open(path, "rb") as f:
            data = bytearray(f.read())
        body = data[20:]
        off = 44
        area = struct.unpack_from("<I", body, 8)[0]
        while off + 8 <= min(area, len(body)):
            kind, length = struct.unpack_from("<HH", body, off)
            if kind == 0xFFFF or length < 8:
                break
            if kind == 18033:   # the LAN block: the port's low word at +8, the checksum at +4
                struct.pack_into("<H", body, off + 8, port)
                struct.pack_into("<H", body, off + 4, 0)
                total = sum(struct.unpack_from("<%dH" % (length // 2), body, off)) & 0xFFFF
                struct.pack_into("<H", body, off + 4, (0x10000 - total) & 0xFFFF)
                data[20:] = body
                struct.pack_into(">I", data, 16, zlib.crc32(bytes(body)) & 0xFFFFFFFF)
                with open(path, "wb") as f:
                    f.write(data)
                return
            off += length
    fail("no LAN block in the state directory")


def clash_at_start(binary, state, stored, name, other, *wrap, offset=None):
    """kz720 with the LAN port `stored` kept in `state`: status 3, the clash named."""
    offset = offset if offset is not None else free_offset(extra=(stored, stored + 10))
    try:
        p = subprocess.run([*wrap, binary, "--port-offset", str(offset), "--state", state], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=60)
    except subprocess.TimeoutExpired as e:
        fail(f"stored LAN port {stored}: kz720 still ran after 60 s:\n{(e.output or b'').decode('latin-1')}")
    out = p.stdout.decode("latin-1")
    if p.returncode != 3:
        fail(f"stored LAN port {stored}: status {p.returncode}:\n{out}")
    want = f"the receiver's {other} port is there too (the stored LAN port is {stored})"
    if f"cannot open the {name} port on 127.0.0.1 port " not in out or want not in out:
        fail(f"stored LAN port {stored}: the clash of {name} with {other} not named:\n{out}")
    if "running" in out:
        fail(f"stored LAN port {stored}: running:\n{out}")


def refused_lan_ports(s, ports, what):
    """Each LAN port refused with -222 and its reason, as the stored and as the current port;
    nothing moves."""
    for port in ports:
        for header in ("SYST:COMM:LAN:PORT", "SYST:COMM:LAN:ACT:PORT"):
            before = s.ask(header + "?")
            s.send(f"{header} {port}")
            errors = s.errors()
            if errors != ['-222,"Data out of range;Port used by another service"']:
                fail(f"{what}: {header} {port} answered {errors}, not -222 with its reason")
            if s.ask(header + "?") != before:
                fail(f"{what}: {header} {port} changed the port")


def unprivileged():
    """The command prefix that runs kz720 without the right to bind ports below 1024; None when
    that cannot be had here."""
    if os.geteuid() != 0:
        return []
    if shutil.which("setpriv") is None:
        return None
    return ["setpriv", "--bounding-set=-net_bind_service", "--inh-caps=-net_bind_service"]


def low_offset():
    """An offset that keeps the web port below 1024, its ports free now, 8000 up included, claimed
    as every test's offset is."""
    return free_offset(extra=(80 + 8000,), low=True)


def moved_web_port(binary, wrap):
    """With the web pages moved to 8080 + N, LAN ports 8080 and 8070 are refused and a stored 8080
    is named at start."""
    offset = low_offset()
    state = tempfile.mkdtemp()
    try:
        proc = subprocess.Popen([*wrap, binary, "--port-offset", str(offset), "--state", state],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            if not wait_port(5555 + offset, proc, 60):
                fail(f"no SCPI listener at offset {offset} within 60 s (status {proc.poll()})")
            try:
                socket.create_connection(("127.0.0.1", 8080 + offset), timeout=5).close()
            except OSError:
                fail(f"the web pages did not move to {8080 + offset}")
            s = Scpi(5555 + offset)
            refused_lan_ports(s, (8080, 8070), "web pages at 8080")
            s.close()
        finally:
            proc.terminate()
            proc.wait(30)
        # Stored where the web pages were free, then started where they move onto it.
        with Receiver(binary, "--state", state) as rx:
            rx.wait_ready()
            s = Scpi(rx.scpi)
            s.send("SYST:COMM:LAN:PORT 8080")
            if s.errors():
                fail("LAN port 8080 refused where the web pages are not there")
            s.close()
        clash_at_start(binary, state, 8080, "SCPI", "HTTP", *wrap, offset=low_offset())
    finally:
        shutil.rmtree(state, ignore_errors=True)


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
            end = time.monotonic() + 90
            while True:
                if proc.poll() is not None:
                    fail(f"kz720 ended with {proc.returncode} although only a port not its own was held")
                try:
                    socket.create_connection(("127.0.0.1", 5600 + offset), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > end:
                        fail("no SCPI listener on the stored port within 90 s")
                    time.sleep(0.2)
        finally:
            proc.terminate()
            proc.wait(30)
            holder.close()
    finally:
        shutil.rmtree(state, ignore_errors=True)

    # The receiver's own ports: refused at once, and named at start when a state holds one.
    state = tempfile.mkdtemp()
    try:
        with Receiver(binary, "--state", state) as rx:
            rx.wait_ready()
            s = Scpi(rx.scpi)
            refused_lan_ports(s, (5566, 5556), "replay port")
            s.close()
        for stored, name, other in ((5566, "SCPI", "replay"), (5556, "measured-data", "replay")):
            store_lan_port(state, stored)
            clash_at_start(binary, state, stored, name, other)
    finally:
        shutil.rmtree(state, ignore_errors=True)
    wrap = unprivileged()
    if wrap is None:
        print("SKIP: web pages moved by the host: no setpriv to drop the privilege")
    else:
        try:
            candidates(OWN_PORTS + (80 + 8000,), low=True)
        except OffsetRangeError as e:
            print("not judged: web pages moved by the host: %s" % e)
        else:
            moved_web_port(binary, wrap)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
