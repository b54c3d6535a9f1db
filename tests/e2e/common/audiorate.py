"""The audio datagrams' frames against the receiver's own clock, and the tone in their samples.

A datagram's time stamp is when it was begun: right after the datagrams of the reading before
were sent. So the datagrams of one stamp (a series) carry the frames the demodulator made between
that stamp and the next series' stamp, unless the reading was late: a reading takes at most one
block (4095 samples) and the rest waits in the demodulator for the next. A series with less
than a block left nothing behind, so between two such the frames received are exactly the frames
made, unless a pause longer than the demodulator's buffer lost some, which only ever makes fewer.
"""

# samples a second, bits, channels, by mode
FORMATS = {1: (32000, 16, 2), 2: (32000, 16, 1), 3: (32000, 8, 2), 4: (32000, 8, 1),
           5: (16000, 16, 2), 6: (16000, 16, 1), 7: (16000, 8, 2), 8: (16000, 8, 1),
           9: (8000, 16, 2), 10: (8000, 16, 1), 11: (8000, 8, 2), 12: (8000, 8, 1)}
BLOCK = 4095     # samples a reading takes at most
BUFFER = 16384   # samples the demodulator keeps


class Series:
    """Collects datagrams (decoded, with the optional header) into series."""

    def __init__(self):
        self.series = []   # [stamp, frames]

    def add(self, d):
        stamp = d["opt"]["time"]
        if self.series and self.series[-1][0] == stamp:
            self.series[-1][1] += d["items"]
            return False
        self.series.append([stamp, d["items"]])
        return True

    def rate(self, rate, channels):
        """(frames a second, seconds covered, whether a pause may have lost frames) between the
        first and the last series that left nothing behind; (0, 0, False) without two. A pause
        of half the buffer's time (at the nominal rate) is taken as one that may have lost."""
        full = BLOCK // channels
        s = self.series
        # series g left nothing behind: its frames were all made before s[g + 1]'s stamp
        clear = [g for g in range(len(s) - 1) if s[g][1] < full]
        if len(clear) < 2:
            return 0.0, 0.0, False
        a, b = clear[0], clear[-1]
        frames = sum(n for _, n in s[a + 1:b + 1])
        seconds = (s[b + 1][0] - s[a + 1][0]) / 1e9
        limit = BUFFER / channels / rate / 2
        lossy = any((s[g + 1][0] - s[g][0]) / 1e9 > limit for g in range(a + 1, b + 1))
        return (frames / seconds if seconds > 0 else 0.0), seconds, lossy


def tone_hz(s, rate):
    """The frequency of the tone in the samples s: rising zero crossings, interpolated."""
    first = last = None
    n = 0
    for i in range(1, len(s)):
        if s[i - 1] < 0 <= s[i]:
            t = i - 1 + s[i - 1] / (s[i - 1] - s[i])
            first = t if first is None else first
            last = t
            n += 1
    return (n - 1) * rate / (last - first) if n > 1 else 0.0
