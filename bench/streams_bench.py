"""The IF stream from the FPGA's sample source to a loopback receiver, through the whole receiver:
1. 1.28 MS/s of 32-bit I/Q samples (1 MHz IF bandwidth) as IF datagrams: datagrams, sequence
   gaps and breaks of the sample count (a block the data reducer dropped shows as one), the
   samples delivered against the nominal rate, and how far the samples' time (the sample count
   over the rate) drifts from the host's clock, which the board's time base follows, after the
   first second, in blocks; the aim is a rate within 0.5 % of the nominal one (or the lost blocks
   shown as breaks) and a drift under one block;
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
from ports import free_offset, wait_port  # noqa: E402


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
        at = time.monotonic()
        seq = struct.unpack_from(">H", b, 8)[0]
        if last is not None and seq != (last + 1) & 0xFFFF:
            gaps += 1
        last = seq
        take(dgdecode.decode(b), at)
    return gaps, time.time() - t0, cpu_seconds(proc.pid) - c0


def start(kz):
    """kz720 on a free port offset, its log in a file of its own: the process and an SCPI
    connection (None, said on the output, when none comes within a minute)."""
    offset = free_offset()
    log = open(os.path.join(tempfile.mkdtemp(prefix="kz720-bench-"), "kz720.log"), "wb")
    proc = subprocess.Popen([kz, "--port-offset", str(offset)], stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
    if not wait_port(5555 + offset, proc, 60):
        print("no SCPI session")
        return proc, None
    return proc, socket.create_connection(("127.0.0.1", 5555 + offset), timeout=5)


def main():
    kz = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    proc, s = start(kz)
    try:
        if s is None:
            return 1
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
        st = {"n": 0, "breaks": 0, "samples": 0, "end": None, "rate": 0, "first": None, "lags": [],
              "block": 0, "status": set()}

        def take_if(d, at):
            if d["tag"] != 901 or d["items"] == 0:
                return
            st["n"] += 1
            count = d["opt"]["count"]
            if st["end"] is not None and count != st["end"]:
                st["breaks"] += 1
            st["end"] = count + d["items"]
            st["samples"] += d["items"]
            st["rate"] = d["opt"]["rate"]
            st["block"] = d["items"]
            st["status"].add(d["opt"]["status"])
            # The samples' time against the host's: how far the last sample lags its arrival.
            if st["first"] is None:
                st["first"] = (count, at)
            elif st["rate"] > 0:
                st["lags"].append((at - st["first"][1], (at - st["first"][1]) - (st["end"] - st["first"][0]) / st["rate"]))

        gaps, wall, cpu = measure(u, proc, seconds, take_if)
        rate, block = st["rate"], st["block"]
        print("IF stream %d S/s, 32-bit, to loopback, %.1f s:" % (rate, wall))
        print("  %d datagrams, %.2f MS/s received, %d sequence gaps, %d sample-count breaks, "
              "receiver CPU share %.0f %%" % (st["n"], st["samples"] / wall / 1e6, gaps, st["breaks"],
                                             100 * cpu / wall))
        lags = [lag for t, lag in st["lags"] if t >= 1.0]
        ok = gaps == 0 and st["n"] > 0 and rate > 0 and len(lags) > 1
        if ok:
            # Delivered samples over the time they took to arrive, after the first second.
            first = next(i for i, (t, _) in enumerate(st["lags"]) if t >= 1.0)
            t0, t1 = st["lags"][first][0], st["lags"][-1][0]
            delivered = (t1 - t0 - (st["lags"][-1][1] - st["lags"][first][1])) / (t1 - t0) if t1 > t0 else 0
            # The least lag of a stretch is the samples' own (the rest is the host delivering late):
            # the least of the last two seconds against the least of the two after the first.
            early = [lag for t, lag in st["lags"] if 1.0 <= t < 3.0]
            late = [lag for t, lag in st["lags"] if t >= st["lags"][-1][0] - 2.0]
            drift = abs(min(late) - min(early)) * rate / block if block and early and late else 0
            print("  after the first second: samples delivered at %.2f %% of the nominal rate, the samples' time "
                  "drifted %.2f blocks (of %d samples) from the host's clock; status words seen: %s"
                  % (100 * delivered, drift, block, " ".join("0x%04X" % v for v in sorted(st["status"]))))
            within = abs(delivered - 1) <= 0.005 or st["breaks"] > 0
            print("  aim (rate within 0.5 %% or lost blocks shown, drift under one block): %s"
                  % ("met" if within and drift < 1.0 else "MISSED"))
            ok = within and drift < 1.0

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

        def take_spectrum(d, _at):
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
