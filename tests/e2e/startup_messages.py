#!/usr/bin/env python3
"""What kz720 says at start and in its log names the reason in words: options that cannot be
used end with status 2 and say why (a scene that is a directory or missing, a state directory
that is a file or cannot be made, a fault frequency out of range), --fault takes frequencies as
scene files write them (145.5M), and an SNTP query of a server that is not there says so, with
the port, which --port-offset does not move. Each listening port's line names its service; the
ready line ("running ...") comes after every line of the start (the units, the listeners, the
serial line, the board's "started in" line), whatever the running receiver says beside them, in
several starts side by side; with --quiet it is the only line and names SCPI and the serial
line's path.

    startup_messages.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from kzproc import Receiver, Scpi, fail  # noqa: E402

START_S = 90
# Starts side by side in which the ready line must come last: the board's "started in" line came
# after it in about one start of four.
STARTS = 8
# How long a start's log is watched after its ready line for lines that come late.
AFTER_READY_S = 3
READY = r"kz720: running \(bus clock \d+ Hz\), web pages at http://127\.0\.0\.1:%d/"
# The lines of a start, by what they say. The running receiver's own lines (what a loaded host
# made it leave out, a client's doings) may come before the ready line or after it.
START_UP = re.compile(r"kz720: (serial line \(SCPI over RS-232\) at |unit: |inet: listening on |started in |"
                      r"the simulated processor runs on host core |state file |still waiting for )")


def listening_lines(rx):
    """Service -> the port its line must name, the ports moved by the receiver's offset."""
    return [("the web pages", rx.http), ("SCPI", rx.scpi), ("measured data", rx.scpi + 10),
            ("the binary protocol", 3579 + rx.offset), ("the replay input", 5566 + rx.offset)]


def start_lines(binary, *options, running=lambda rx, ready: None):
    """The log of a start (until it was stopped), once its ready line has been in it for
    AFTER_READY_S, and the receiver; running(receiver, ready line's match) is called before the
    stop."""
    with Receiver(binary, *options) as rx:
        ready = rx.wait_log(READY % rx.http, START_S)
        time.sleep(AFTER_READY_S)
        running(rx, ready)
    lines = rx.log.splitlines()
    # The lines of its end are no start-up lines.
    return [ln for ln in lines if ln != "kz720: stopping"], rx


def ready_last(binary, out, i):
    try:
        out[i] = start_lines(binary)
    except RuntimeError as e:
        out[i] = str(e)


def check_start(lines, rx, what):
    """The listening lines name their services, the ready line comes after every start-up line."""
    for service, port in listening_lines(rx):
        line = "kz720: inet: listening on 127.0.0.1:%d for %s" % (port, service)
        if lines.count(line) != 1:
            fail(f"{what}: {line!r} {lines.count(line)} times in the log:\n{rx.log}")
    ready = [i for i, ln in enumerate(lines) if re.fullmatch(READY % rx.http + "; stop with Ctrl-C", ln)]
    if len(ready) != 1:
        fail(f"{what}: the ready line {len(ready)} times in the log:\n{rx.log}")
    late = [ln for ln in lines[ready[0] + 1:] if START_UP.match(ln)]
    if late:
        fail(f"{what}: the ready line is not the last start-up line: {late} after it:\n{rx.log}")
    if not any(ln.startswith("kz720: started in ") for ln in lines):
        fail(f"{what}: no \"started in\" line:\n{rx.log}")


def refused_options(binary, tmp):
    """Options -> the words kz720 ends with, status 2."""
    scene_dir = os.path.join(tmp, "scenes")
    os.mkdir(scene_dir)
    missing = os.path.join(tmp, "no-such.scene")
    plain = os.path.join(tmp, "plain-file")
    with open(plain, "w") as f:
        f.write("not a directory\n")
    return [
        (["--scene", scene_dir], f"kz720: cannot read {scene_dir}: Is a directory"),
        (["--scene", missing], f"kz720: cannot open {missing}: No such file or directory"),
        (["--state", plain], f"kz720: state directory {plain} cannot be used: it is not a directory"),
        (["--state", os.path.join(plain, "sub")], f"kz720: state directory {plain}/sub cannot be used: Not a directory"),
        (["--state", os.path.join(missing, "sub")],
         f"kz720: state directory {missing}/sub cannot be used: it cannot be made: No such file or directory"),
        (["--fault", "weak-test-line=19.9M"], "from 20 MHz to 3.6 GHz (in Hz, or with k, M or G as in scene files"),
        (["--fault", "weak-test-line=204M-80M"], "from 20 MHz to 3.6 GHz"),
    ]


def nothing_at_ntp_port():
    """True when nothing answers SNTP on 127.0.0.1 port 123 (the host refuses)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    try:
        s.connect(("127.0.0.1", 123))
        s.send(bytes([0xE3]) + bytes(47))
        s.recv(128)
        return False
    except ConnectionRefusedError:
        return True
    except OSError:
        return False
    finally:
        s.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    binary = sys.argv[1]
    tmp = tempfile.mkdtemp()
    checked = 0
    try:
        for options, words in refused_options(binary, tmp):
            try:
                p = subprocess.run([binary, "--port-offset", "20000", *options], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=60)
            except subprocess.TimeoutExpired:
                fail(f"{options}: kz720 still ran after 60 s")
            out = p.stdout.decode("latin-1")
            if p.returncode != 2 or words not in out:
                fail(f"{options}: status {p.returncode}, expected 2 and {words!r}:\n{out}")
            checked += 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    # Starts side by side: the services of the listening lines, the ready line last.
    logs = [None] * STARTS
    for wave in range(0, STARTS, 4):
        threads = [threading.Thread(target=ready_last, args=(binary, logs, i)) for i in range(wave, wave + 4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    for i, got in enumerate(logs):
        if not isinstance(got, tuple):
            fail(f"start {i + 1} of {STARTS}: {got}")
        check_start(*got, f"start {i + 1} of {STARTS}")
    checked += 1

    # --quiet: the ready line alone, with the SCPI port, which answers, and the path of the
    # serial line, a terminal while it runs.
    quiet = READY + r", SCPI at 127\.0\.0\.1:%d, serial line at (/dev/pts/\d+); stop with Ctrl-C"

    def terminal(rx, _ready):
        m = re.search(quiet % (rx.http, rx.scpi), rx.log)
        if not m or not stat.S_ISCHR(os.stat(m.group(1)).st_mode):
            fail(f"--quiet: no SCPI port or serial line named, or the line is no terminal:\n{rx.log}")
        s = Scpi(rx.scpi)
        if not s.ask("*IDN?").startswith("VELTRONA,KZ720,"):
            fail("--quiet: the SCPI port named does not answer *IDN?")
        s.close()

    lines, rx = start_lines(binary, "--quiet", running=terminal)
    if len(lines) != 1 or not re.fullmatch(quiet % (rx.http, rx.scpi), lines[0]):
        fail(f"--quiet: not the ready line with SCPI and the serial line alone:\n{rx.log}")
    checked += 1

    # A fault frequency in a scene file's form is taken; an SNTP server that is not there is named.
    with Receiver(binary, "--fault", "weak-test-line=145.5M") as rx:
        rx.wait_log(r"kz720: running \(", START_S)
        if nothing_at_ntp_port():
            s = Scpi(rx.scpi)
            s.send('SYST:NTS "127.0.0.1"')
            if s.errors():
                fail("the SNTP server address was refused")
            rx.wait_log(r"ntp: no time taken from 127\.0\.0\.1, UDP port 123 \(not moved by --port-offset\): "
                        r"refused, no time server listens there", START_S)
            s.close()
            checked += 1
        else:
            print("SKIP: something answers on UDP port 123 of this host")
        checked += 1
    if rx.proc.returncode not in (0, -15):
        fail(f"kz720 with --fault weak-test-line=145.5M ended with {rx.proc.returncode}:\n{rx.log}")
    print(f"{checked} passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
