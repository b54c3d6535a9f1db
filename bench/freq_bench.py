#!/usr/bin/env python3
"""FREQ? round trips per second on SCPI connections to kz720, beside a dummy rig's control daemon
(rigctld -m 1, command "f") and a plain TCP echo server on the same machine in the same run:
starts kz720 and rigctld on free ports, runs kz_freq_bench against both and stops them.

    freq_bench.py PATH/TO/kz720 PATH/TO/kz_freq_bench [arguments for kz_freq_bench]
"""
import os
import shutil
import socket
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "common"))
from korvo import start_kz720, stop_kz720  # noqa: E402
from ports import free_offset, wait_port  # noqa: E402


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    rigctld = shutil.which("rigctld")
    if rigctld is None:
        print("no rigctld (Debian package libhamlib-utils)")
        return 1
    offset = free_offset()
    rig_port = free_port()
    rig = subprocess.Popen([rigctld, "-m", "1", "-T", "127.0.0.1", "-t", str(rig_port)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    kz = start_kz720(sys.argv[1], offset)
    try:
        if not wait_port(rig_port, rig, 10):
            print("rigctld did not start")
            return 1
        if kz.poll() is not None:
            print("kz720 did not start")
            return 1
        return subprocess.call([sys.argv[2], "--kz", str(5555 + offset), "--rig", str(rig_port)] + sys.argv[3:])
    finally:
        stop_kz720(kz)
        rig.terminate()
        rig.wait()


if __name__ == "__main__":
    sys.exit(main())
