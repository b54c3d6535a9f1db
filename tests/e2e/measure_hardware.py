#!/usr/bin/env python3
"""End to end over SCPI with pyvisa-py on the default scene: the receiver's settings reach the
simulated hardware and its readouts are measured, not defaults or echoes.

    measure_hardware.py PATH/TO/kz720

- FM deviation of the FM emitters (broadcast 97.3 MHz 75 kHz, amateur 145.5 MHz 2.5 kHz,
  marine16 156.8 MHz 5 kHz, pmr1 446.00625 MHz 2.5 kHz) within 1 % and 10 Hz, and the AM depth of
  the tower (124.5 MHz, 60 %) within 0.5 %, in CONTinuous and in PERiodic mode (a measuring time of
  200 ms, longer than the receiver's 30 ms monitoring tick);
- the occupied bandwidth of marine16 (16 kHz) within 1 %, in both modes;
- CORR:GAIN? is the present conversion gain: 10 dB of attenuation take 10.0 dB off it, and across
  the range it follows the modelled board's path gain (the board's calibration, 0.3 dB below the
  model, within 0.2 dB); CORR:ATT? tells the attenuation switched in ahead of the IF samples,
  50 + the dB set (60 with 10 dB, 50 with none);
- CALC:IFP:AVER:TYPE MAX holds the highest level of every IF-panorama point: after retuning, the
  emitter still shows where it was; CALC:IFP:CLE and TYPE OFF drop it again;
- CAL:FILT:STAT OFF gives the unequalised response: with an equaliser uploaded for the widest
  bandwidth and switched on, the 9.6 MHz IF panorama changes by that equaliser's response; switched
  off, it is the response it was before the upload.

Exit 0 on success, 1 on failure, 77 when pyvisa or pyvisa-py is missing.
"""
import math
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
# The datagram decoder lives beside the tests or, as the users' copy, in tools.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import dgdecode  # noqa: E402
from kzproc import Receiver, block, fail, script, visa_manager, visa_socket  # noqa: E402

# (name, frequency, bandwidth to measure in, deviation in Hz)
FM_EMITTERS = [("broadcast", 97_300_000, 250_000, 75_000), ("amateur", 145_500_000, 30_000, 2_500),
               ("marine16", 156_800_000, 30_000, 5_000), ("pmr1", 446_006_250, 30_000, 2_500)]
TOWER = (124_500_000, 15_000, 60.0)
MARINE = (156_800_000, 16_000)
# The modelled board's path gain up to the IF section in dB (preselector in its normal path,
# converter, and what the calibration missed), at a few frequencies with no attenuation.
MODEL_GAIN = {100_000_000: -14.9, 400_000_000: -15.2, 1_500_000_000: -15.6, 3_000_000_000: -19.3}
MODEL_OFFSET = 0.3
TAG_IFPAN = 501


def values(text):
    return [float(v) for v in text.strip().split(",") if v.strip()]


class Panorama:
    """IF-panorama datagrams to a UDP socket of the test."""

    def __init__(self, inst):
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        port = self.udp.getsockname()[1]
        self.inst = inst
        inst.write('TRAC:UDP:TAG "127.0.0.1",%d,IFPan' % port)
        inst.write('TRAC:UDP:FLAG "127.0.0.1",%d,"VOLT:AC","OPT"' % port)

    def spectrum(self, settle=1.0, span=None):
        """The last IF-panorama spectrum that came after settle seconds (of the span, if given),
        counted from when the session has taken the settings written before."""
        self.inst.query("*IDN?")
        end = time.time() + settle
        self.udp.settimeout(0)
        try:
            while time.time() < end:
                try:
                    self.udp.recv(70000)
                except BlockingIOError:
                    time.sleep(0.02)
        except OSError:
            pass
        last = None
        deadline = time.time() + 10
        while time.time() < deadline:
            self.udp.settimeout(max(0.05, deadline - time.time()))
            try:
                d = dgdecode.decode(self.udp.recv(70000))
            except socket.timeout:
                break
            if d["tag"] != TAG_IFPAN or (span is not None and d["opt"].get("span") != span):
                continue
            last = d
            if time.time() > end + 0.3:
                break
        if last is None:
            fail("no IF panorama%s" % ("" if span is None else " of span %d" % span))
        return last["values"]


def main(kz):
    rm = visa_manager()
    if rm is None:
        return 77
    with Receiver(kz) as kz720:
        kz720.wait_ready()
        inst = visa_socket(rm, kz720.scpi)

        def q(cmd):
            return inst.query(cmd).strip()

        def reading(good, what, seconds=60):
            """SENS:DATA? once the readings are good (a loaded machine may take a few measuring
            cycles to retune and measure)."""
            deadline = time.time() + seconds
            time.sleep(0.3)
            v = values(q("SENS:DATA?"))
            while not good(v) and time.time() < deadline:
                time.sleep(0.2)
                v = values(q("SENS:DATA?"))
            if not good(v):
                fail("%s: %s" % (what, v))
            return v

        def no_errors(what):
            err = q("SYST:ERR?")
            if not err.startswith("0"):
                fail("%s: error queue %s" % (what, err))

        def near(got, want, rel, absolute):
            return abs(got - want) <= max(abs(want) * rel, absolute)

        # ---- modulation and bandwidth, continuous and periodic ----
        for mode in ("CONT", "PER"):
            inst.write("MEAS:MODE %s" % mode)
            inst.write("MEAS:TIME %s" % ("200 ms" if mode == "PER" else "DEF"))
            if q("MEAS:MODE?") != mode:
                fail("measuring mode %s not taken" % mode)
            for name, freq, bw, dev in FM_EMITTERS:
                inst.write("FREQ %d" % freq)
                inst.write("BAND %d" % bw)
                inst.write("FUNC:OFF 'VOLT:AC','FREQ:OFFS','AM','FM','BAND'")
                inst.write("FUNC 'VOLT:AC','FM'")
                reading(lambda v: len(v) == 2 and near(v[1], dev, 0.01, 10),
                        "%s %s: FM deviation, scene %d Hz" % (mode, name, dev))
            inst.write("FREQ %d" % TOWER[0])
            inst.write("BAND %d" % TOWER[1])
            inst.write("FUNC:OFF 'VOLT:AC','FM'")
            inst.write("FUNC 'VOLT:AC','AM'")
            reading(lambda v: len(v) == 2 and abs(v[1] - TOWER[2]) <= 0.5,
                    "%s tower: AM depth, scene %.0f %%" % (mode, TOWER[2]))
            inst.write("FREQ %d" % MARINE[0])
            inst.write("BAND 30000")
            inst.write("FUNC:OFF 'VOLT:AC','AM'")
            inst.write("FUNC 'VOLT:AC','BAND'")
            reading(lambda v: len(v) == 2 and near(v[1], MARINE[1], 0.01, 0),
                    "%s marine16: occupied bandwidth, scene %d Hz" % (mode, MARINE[1]))
            inst.write("FUNC:OFF 'VOLT:AC','BAND'")
            inst.write("FUNC 'VOLT:AC'")
            no_errors("%s readouts" % mode)
        inst.write("MEAS:MODE CONT")
        inst.write("MEAS:TIME DEF")

        # ---- correction queries: the present path ----
        def gain():
            text = q("CORR:GAIN?")
            try:
                return float(text)
            except ValueError:
                fail("CORR:GAIN? answered %r" % text)

        inst.write("INP:ATT:AUTO OFF")
        for freq, model in sorted(MODEL_GAIN.items()):
            inst.write("FREQ %d" % freq)
            inst.write("INP:ATT 0")
            g0 = gain()
            if abs(g0 - (model - MODEL_OFFSET)) > 0.2:
                fail("CORR:GAIN? %.1f dB at %d Hz; the modelled path %.1f dB less %.1f" %
                     (g0, freq, model, MODEL_OFFSET))
            inst.write("INP:ATT 10")
            g10 = gain()
            if abs((g0 - g10) - 10.0) > 0.05:
                fail("10 dB of attenuation at %d Hz: CORR:GAIN? %.1f then %.1f" % (freq, g0, g10))
            att = int(q("CORR:ATT?"))
            if att != 60:
                fail("CORR:ATT? %d at %d Hz with 10 dB of attenuation, want 50 + 10" % (att, freq))
        inst.write("INP:ATT 0")
        att = int(q("CORR:ATT?"))
        if att != 50:
            fail("CORR:ATT? %d without attenuation, want 50" % att)
        no_errors("correction queries")

        pan = Panorama(inst)

        # ---- maximum hold of the IF panorama ----
        inst.write("FREQ:SPAN 100 kHz")
        inst.write("FREQ %d" % MARINE[0])
        plain = pan.spectrum(span=100_000)
        n = len(plain)
        centre = (n - 1) // 2
        away = centre - round(30_000 / (100_000 / (n - 1)))    # 30 kHz below the centre
        peak = plain[centre]
        noise = plain[away]
        if peak - noise < 300:
            fail("IF panorama at marine16: centre %.1f, 30 kHz off %.1f dBuV" % (peak / 10, noise / 10))
        inst.write("CALC:IFP:AVER:TYPE MAX")
        if q("CALC:IFP:AVER:TYPE?") != "MAX":
            fail("averaging type not taken")
        pan.spectrum(span=100_000)
        inst.write("FREQ %d" % (MARINE[0] + 30_000))
        held = pan.spectrum(span=100_000)
        if abs(held[away] - peak) > 20 or abs(held[centre] - peak) > 20:
            fail("maximum hold after retuning 30 kHz up: at the old place %.1f, at the new %.1f, emitter %.1f dBuV"
                 % (held[centre] / 10, held[away] / 10, peak / 10))
        inst.write("CALC:IFP:CLE")
        cleared = pan.spectrum(span=100_000)
        if cleared[centre] > noise + 60 or abs(cleared[away] - peak) > 20:
            fail("after CALC:IFP:CLE: %.1f where the emitter was, %.1f where it is" %
                 (cleared[centre] / 10, cleared[away] / 10))
        inst.write("FREQ %d" % MARINE[0])
        pan.spectrum(span=100_000)
        inst.write("CALC:IFP:AVER:TYPE OFF")
        inst.write("FREQ %d" % (MARINE[0] + 30_000))
        each = pan.spectrum(span=100_000)
        if each[centre] > noise + 60:
            fail("averaging off still holds %.1f dBuV" % (each[centre] / 10))
        no_errors("IF-panorama averaging")

        # ---- the widest bandwidth's equaliser ----
        inst.write("FREQ 300000000")            # noise only: the response itself shows
        inst.write("FREQ:SPAN 9600 kHz")
        before = pan.spectrum(span=9_600_000)
        n = len(before)
        centre = (n - 1) // 2
        if max(before) - min(before) < 10:
            fail("the unequalised 9.6 MHz panorama is flat (%d..%d)" % (min(before), max(before)))
        taps = [0.5, 0.5, 0, 0, 0, 0]
        record = struct.pack(">II", 10_000_000, 6) + b"".join(struct.pack(">dd", t, 0.0) for t in taps)
        inst.write_raw(b"CAL:FILT:DATA " + block(record) + b"\n")
        no_errors("equaliser upload")
        inst.write("CAL:FILT:STAT ON")
        shaped = pan.spectrum(span=9_600_000)
        for i in (0, n // 8, n // 4, centre, 3 * n // 4, n - 1):
            f = (i - centre) * 9_600_000 / (n - 1)
            want = 200 * math.log10(abs(math.cos(math.pi * f / 12.8e6)))
            if abs((shaped[i] - before[i]) - want) > 10:
                fail("equaliser on: point %d (%.2f MHz) moved %.1f dB, its response %.1f dB" %
                     (i, f / 1e6, (shaped[i] - before[i]) / 10, want / 10))
        inst.write("CAL:FILT:STAT OFF")
        after = pan.spectrum(span=9_600_000)
        worst = max(abs(a - b) for a, b in zip(after, before))
        if worst > 2:
            fail("CAL:FILT:STAT OFF: %.1f dB off the unequalised response" % (worst / 10))
        no_errors("equaliser")
        inst.close()
        print("OK")
        return 0


if __name__ == "__main__":
    sys.exit(script(__doc__, main))
