"""The digital audio through the whole receiver to a loopback receiver, in real time: for a mode
(1 by default: 32000 frames a second, two 16-bit channels, the most the audio carries) the frames
delivered against the nominal rate, by the receiver's clock (the optional headers' time stamps)
and by the host's (arrival times after the first second); sequence gaps (lost datagrams); late
ticks (two datagram series more than 60 ms apart, twice the reading period) and the longest
pause; the receiver's CPU share. The aim: frames within 0.5 % of the nominal rate by both clocks
and no sequence gap.

  audio_bench.py PATH/TO/kz720 [SECONDS] [MODE]
"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from streams_bench import drain, measure, start  # noqa: E402
from audiorate import FORMATS, Series  # noqa: E402  (streams_bench puts the helpers on the path)


def main():
    kz = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    mode = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    rate, _, channels = FORMATS[mode]
    proc, s = start(kz)
    try:
        if s is None:
            return 1
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
        u.bind(("127.0.0.1", 0))
        port = u.getsockname()[1]
        for cmd in ("FREQ 97.3 MHz;DEM FM", 'TRAC:UDP:TAG "127.0.0.1",%d,AUDio' % port,
                    'TRAC:UDP:FLAG "127.0.0.1",%d,"OPT"' % port, "SYST:AUD:REM:MODE %d" % mode):
            s.sendall(cmd.encode() + b"\n")
        time.sleep(1.0)
        drain(u)
        u.settimeout(0.5)
        st = {"series": Series(), "arrivals": [], "n": 0}

        def take(d, at):
            if d["tag"] != 401 or d["opt"].get("mode") != mode:
                return
            st["n"] += 1
            st["series"].add(d)
            st["arrivals"].append((at, d["items"]))

        gaps, wall, cpu = measure(u, proc, seconds, take)
        series, arrivals = st["series"].series, st["arrivals"]
        got_rate, _, lossy = st["series"].rate(rate, channels)
        if len(series) < 3 or not arrivals or got_rate == 0:
            print("no audio")
            return 1
        by_receiver = got_rate / rate
        t0 = arrivals[0][0]
        after = [(t, n) for t, n in arrivals if t - t0 >= 1.0]
        by_host = sum(n for _, n in after[1:]) / (after[-1][0] - after[0][0]) / rate if len(after) > 1 else 0.0
        pauses = [(b[0] - a[0]) / 1e6 for a, b in zip(series, series[1:])]
        late = sum(1 for p in pauses if p > 60.0)
        print("audio mode %d (%d frames/s), to loopback, %.1f s:" % (mode, rate, wall))
        print("  %d datagrams, %d sequence gaps, frames delivered at %.3f %% of the nominal rate by the "
              "receiver's clock, %.3f %% by the host's; %d late ticks of %d, longest pause %.0f ms; "
              "receiver CPU share %.0f %%%s" % (st["n"], gaps, 100 * by_receiver, 100 * by_host, late,
                                                len(pauses), max(pauses), 100 * cpu / wall,
                                                " (a pause may have lost frames)" if lossy else ""))
        ok = gaps == 0 and abs(by_receiver - 1) <= 0.005 and abs(by_host - 1) <= 0.005
        print("  aim (both rates within 0.5 %%, no sequence gap): %s" % ("met" if ok else "MISSED"))
        return 0 if ok else 1
    finally:
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    sys.exit(main())
