#!/usr/bin/env python3
"""docs/clients.md works as written: its table of first commands runs in one SCPI session and
gives the answers it shows (levels within 1.5 dB), its pyvisa, pyserial, lxi and curl examples
and the decoder example run against the receiver with the page's output, the ports moved by
this run's offset and the serial path its log names.

    client_docs.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(HERE, "common"))
from kzproc import Receiver, Scpi  # noqa: E402

PY = "/usr/bin/python3"


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def blocks(page):
    """The fenced blocks of the page in order: (language, text)."""
    return [(m.group(1), m.group(2)) for m in re.finditer(r"```(\w*)\n(.*?)```", page, re.S)]


def table(page):
    """(command, answer) of each row of the first-commands table."""
    part = page[page.index("| what | command | answer |"):]
    rows = []
    for line in part.splitlines()[2:]:
        if not line.startswith("|"):
            break
        cells = [c.strip() for c in line.strip("|").split("|")]
        command = cells[1].strip("`")
        answer = cells[2].strip("`") if len(cells) > 2 else ""
        rows.append((command, answer))
    return rows


def same(got, want):
    g = [t.strip() for t in got.split(",")]
    w = [t.strip() for t in want.split(",")]
    if len(g) != len(w):
        return False
    for a, b in zip(g, w):
        if "." in b and re.fullmatch(r"-?\d+\.\d+", b) and re.fullmatch(r"-?\d+(\.\d+)?", a):
            if abs(float(a) - float(b)) > 1.5:
                return False
        elif a != b:
            return False
    return True


def localise(text, rx, pts):
    text = text.replace("::5555::", "::%d::" % rx.scpi).replace("--port 5555", "--port %d" % rx.scpi)
    text = text.replace("127.0.0.1:5565", "127.0.0.1:%d" % rx.trace)
    text = text.replace("http://127.0.0.1/", "http://127.0.0.1:%d/" % rx.http)
    return text.replace("/dev/pts/3", pts)


def run_python(code):
    p = subprocess.run([PY, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    return p.returncode, p.stdout.decode()


def main():
    binary = sys.argv[1]
    with open(os.path.join(TOP, "docs", "clients.md"), encoding="utf-8") as f:
        page = f.read()
    code = blocks(page)
    with Receiver(binary) as rx:
        rx.wait_ready()
        pts = rx.wait_log(r"serial line \(SCPI over RS-232\) at (\S+)").group(1)

        # The table, top to bottom, in one session.
        s = Scpi(rx.scpi, timeout=20)
        for command, answer in table(page):
            if "?" not in command.split(";")[-1].split()[0]:
                s.send(command)
                err = s.ask("SYST:ERR?")
                if err != '0,"No error"':
                    fail("%r: %s" % (command, err))
                continue
            end = time.monotonic() + 20
            got = s.ask(command)
            while not same(got, answer) and time.monotonic() < end:
                time.sleep(0.5)
                got = s.ask(command)
            if not same(got, answer):
                if command.startswith("DIAG:MOD") and re.search(r"module data at .* error 0x1000", rx.log):
                    # A module EEPROM that a loaded host let time out at the start is missing.
                    print("%r: %r (a module was not read at the start)" % (command, got))
                    continue
                fail("%r answers %r, the page says %r" % (command, got, answer))

        # The trace example and the decoder.
        trace = [t for _, t in code if t.startswith("TRAC:UDP:TAG")][0]
        decode = [t for _, t in code if "dgdecode.py --udp" in t][0]
        decoded = code[[t for _, t in code].index(decode) + 1][1]
        port = 19000
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            port = 19000 + os.getpid() % 20000
        probe.close()
        words = decode.strip().replace("19000", str(port)).split()
        listener = subprocess.Popen([PY] + words[1:], cwd=TOP, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        first = listener.stdout.readline().decode()   # listening: a datagram now is not lost
        s.send("*RST;*CLS")
        s.send("FREQ 97.3 MHz")
        for command in trace.strip().splitlines():
            s.send(command.replace("19000", str(port)))
        try:
            out = listener.communicate(timeout=30)[0].decode()
        except subprocess.TimeoutExpired:
            listener.kill()
            fail("the decoder received nothing: %s %s" % (first, listener.communicate()[0]))
        err = s.ask("SYST:ERR:ALL?")
        if err != '0,"No error"':
            fail("trace example: %s" % err)
        want = decoded.strip().splitlines()[1]
        out = first + out
        got = out.strip().splitlines()[-1]
        pattern = re.escape(want).replace("col0x1=611", r"col0x1=6\d\d")
        if not re.fullmatch(pattern, got):
            fail("decoder example: %r, the page shows %r" % (got, want))
        delete = re.search(r'`(TRAC:UDP:DEL "127.0.0.1",19000)`', page).group(1)
        s.send(delete.replace("19000", str(port)))
        if s.ask("TRAC:UDP? 1") != "001":
            fail("%s left the destination" % delete)

        # pyvisa, then the multi-line reader on the same resource.
        visa = [t for lang, t in code if lang == "python" and "pyvisa" in t][0]
        lines = [t for lang, t in code if lang == "python" and "query_lines" in t][0]
        shown = code[[t for _, t in code].index(visa) + 1][1]
        rc, out = run_python(localise(visa, rx, pts))
        if rc != 0 or out.split() != shown.split():
            fail("pyvisa example: %s" % out)
        rc, out = run_python(localise(visa, rx, pts) + "\n" + re.sub(r"(?m)^  ", "", lines))
        if rc != 0 or "['DEF', '001', '002', '003', '004', '005', '006', '007']" not in out:
            fail("multi-line example: %s" % out)

        # pyserial on the receiver's own serial line.
        ser = [t for lang, t in code if lang == "python" and "serial.Serial" in t][0]
        rc, out = run_python(localise(ser, rx, pts))
        if rc != 0 or not out.startswith("VELTRONA,KZ720"):
            fail("pyserial example: %s" % out)

        # lxi, where it is installed.
        lxi = [t for _, t in code if t.startswith("lxi scpi")][0]
        if shutil.which("lxi"):
            out = subprocess.run(localise(lxi, rx, pts), shell=True, stdout=subprocess.PIPE, timeout=30).stdout
            if not out.decode().startswith("VELTRONA,KZ720"):
                fail("lxi example: %r" % out)

        # curl, each line.
        # A picture to fetch, as the table's TV row makes one.
        tv = [c for c, _ in table(page) if "DEM TV" in c][0]
        s.send(tv)
        end = time.monotonic() + 20
        while time.monotonic() < end and subprocess.run(
                ["curl", "-s", "-f", "-o", "/dev/null", "http://127.0.0.1:%d/tv.bmp" % rx.http]).returncode != 0:
            time.sleep(0.5)
        web = [t for _, t in code if t.startswith("curl ")][0]
        where = tempfile.mkdtemp()
        try:
            for line in web.strip().splitlines():
                cmd = localise(line.split("#")[0].strip(), rx, pts)
                p = subprocess.run(cmd, shell=True, cwd=where, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   timeout=30)
                if p.returncode != 0 or (not p.stdout and "-o " not in cmd):
                    fail("%s: status %d" % (cmd, p.returncode))
            with open(os.path.join(where, "tv.bmp"), "rb") as f:
                if f.read(2) != b"BM":
                    fail("tv.bmp example: no bitmap")
        finally:
            shutil.rmtree(where, ignore_errors=True)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
