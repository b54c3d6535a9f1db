"""The IF stream from the FPGA's sample source to a loopback receiver, through the whole receiver:
1. 1.28 MS/s of 32-bit I/Q samples (1 MHz IF bandwidth) as IF datagrams: datagrams, sequence
   gaps and breaks of the sample count (a block the data reducer dropped shows as one);
2. 12.8 MS/s (10 MHz) with spectra: above the IF output limit only the spectra go out, as
   video-panorama datagrams; spectra received per second and sequence gaps.
Both report the receiver's CPU share.

  streams_bench.py PATH/TO/kz720 [SECONDS]
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "common"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import dgdecode  # noqa: E402
from ports import free_offset  # noqa: E402


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        parts = f.read().rsplit(")", 1)[1].split()
    return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")


def drain(u):
    """Drops what waits in the socket: datagrams of the settings before."""
    u.setblocking(False)
    try:
        while True:
            u.recv(70000)
    except OSError:
        pass


def measure(u, proc, seconds, take):
    """Datagrams for a while, each decoded to take(); sequence gaps, wall and receiver CPU seconds."""
    gaps, last = 0, None
    c0, t0 = cpu_seconds(proc.pid), time.time()
    while time.time() - t0 < seconds:
        try:
            b = u.recv(70000)
        except socket.timeout:
            continue
        seq = struct.unpack_from(">H", b, 8)[0]
        if last is not None and seq != (last + 1) & 0xFFFF:
            gaps += 1
        last = seq
        take(dgdecode.decode(b))
    return gaps, time.time() - t0, cpu_seconds(proc.pid) - c0


def main():
    kz = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    offset = free_offset()
    log = open(os.path.join(tempfile.mkdtemp(prefix="kz720-bench-"), "kz720.log"), "wb")
    proc = subprocess.Popen([kz, "--port-offset", str(offset)], stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
    try:
        deadline = time.time() + 60
        while True:
            try:
                s = socket.create_connection(("127.0.0.1", 5555 + offset), timeout=5)
                break
            except OSError:
                if time.time() > deadline or proc.poll() is not None:
                    print("no SCPI session")
                    return 1
                time.sleep(0.2)
        f = s.makefile("rw")
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
        u.bind(("127.0.0.1", 0))
        for cmd in ('TRAC:UDP:TAG "127.0.0.1",%d,IF,VDPan' % u.getsockname()[1],
                    'TRAC:UDP:FLAG "127.0.0.1",%d,"OPT"' % u.getsockname()[1],
                    "BAND 1000000", "SYST:IF:REM:MODE LONG"):
            f.write(cmd + "\n")
        f.flush()
        time.sleep(1.0)
        drain(u)
        u.settimeout(0.5)
        st = {"n": 0, "breaks": 0, "samples": 0, "end": None, "rate": 0}

        def take_if(d):
            if d["tag"] != 901 or d["items"] == 0:
                return
            st["n"] += 1
            count = d["opt"]["count"]
            if st["end"] is not None and count != st["end"]:
                st["breaks"] += 1
            st["end"] = count + d["items"]
            st["samples"] += d["items"]
            st["rate"] = d["opt"]["rate"]

        gaps, wall, cpu = measure(u, proc, seconds, take_if)
        print("IF stream %d S/s, 32-bit, to loopback, %.1f s:" % (st["rate"], wall))
        print("  %d datagrams, %.2f MS/s received, %d sequence gaps, %d sample-count breaks, "
              "receiver CPU share %.0f %%" % (st["n"], st["samples"] / wall / 1e6, gaps, st["breaks"],
                                             100 * cpu / wall))
        ok = gaps == 0 and st["breaks"] == 0 and st["n"] > 0

        # 12.8 MS/s with spectra: wait until the IF data have stopped and the spectra come.
        for cmd in ("BAND 10000000", "DISP:MENU IFPan"):
            f.write(cmd + "\n")
        f.flush()
        settle = time.time() + 20
        while time.time() < settle:
            try:
                if dgdecode.decode(u.recv(70000))["tag"] == 1101:
                    break
            except socket.timeout:
                pass
        kinds = {"spectra": 0, "other": 0}

        def take_spectrum(d):
            kinds["spectra" if d["tag"] == 1101 and d["items"] == 4096 else "other"] += 1

        gaps, wall, cpu = measure(u, proc, seconds, take_spectrum)
        print("IF stream 12.8 MS/s with spectra, to loopback, %.1f s:" % wall)
        print("  %.0f spectra/s received, %d sequence gaps, %d other datagrams, receiver CPU share %.0f %%"
              % (kinds["spectra"] / wall, gaps, kinds["other"], 100 * cpu / wall))
        return 0 if ok and kinds["spectra"] > 0 and gaps == 0 and kinds["other"] == 0 else 1
    finally:
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    sys.exit(main())
