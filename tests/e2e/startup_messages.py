#!/usr/bin/env python3
"""What kz720 says at start and in its log names the reason in words: options that cannot be
used end with status 2 and say why (a scene that is a directory or missing, a state directory
that is a file or cannot be made, a fault frequency out of range), --fault takes frequencies as
scene files write them (145.5M), and an SNTP query of a server that is not there says so, with
the port, which --port-offset does not move.

    startup_messages.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from kzproc import Receiver, Scpi, fail  # noqa: E402

START_S = 90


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
