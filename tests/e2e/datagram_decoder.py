"""The measured-data decoder the end-to-end tests use, on datagrams built here byte by byte:
both byte orders, with and without the optional header, the wide layout, and a TCP stream of
datagrams and raw link frames cut at any byte. Needs no receiver (the argument is ignored)."""
import os
import struct
import sys

# The decoder users run on captured datagrams.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools'))
import dgdecode  # noqa: E402


def datagram(seq, tag, items, flags, opt, data, wide=False):
    if wide:
        attr = struct.pack('>IIIII', items, 0, len(opt), flags, 0) + bytes(16) + opt + data
        head = struct.pack('>HHI', tag, 0, len(attr)) + bytes(16)
    else:
        attr = struct.pack('>HBBI', items, 0, len(opt), flags) + opt + data
        head = struct.pack('>HH', tag, len(attr))
    body = head + attr
    return struct.pack('>IHHHHI', 0x000D4A60, 0x51, 2, seq, 0, 16 + len(body)) + body


def check(cond, what):
    if not cond:
        print('FAIL: ' + what)
        sys.exit(1)


def main():
    # Fixed-frequency rows: level and frequency columns, big-endian and reversed.
    for order, swap in (('>', 0), ('<', dgdecode.F_SWAP)):
        opt = struct.pack(order + 'II', 98500000, 0) + struct.pack(order + 'Q', 7)
        data = struct.pack(order + 'hh', -5, 6) + struct.pack(order + 'II', 100, 200)
        d = dgdecode.decode(datagram(3, 801, 2, 0x80020001 | swap, opt, data))
        check(d['opt'] == {'freq': 98500000, 'time': 7}, 'CW optional header %s' % order)
        check(d['columns'] == {0x1: [-5, 6], 0x20000: [100, 200]}, 'CW columns %s' % order)
        d = dgdecode.decode(datagram(4, 801, 2, 0x00020001 | swap, b'', data))
        check(d['opt'] == {} and d['columns'][0x1] == [-5, 6], 'CW without optional header %s' % order)
        # Selective call with its mode name.
        opt = (struct.pack(order + 'IIH', 1, 2, 0) + b'FM' + bytes(6) + struct.pack(order + 'H', 3) + b'CCIR' +
               bytes(6) + bytes(10) + struct.pack(order + 'Q', 9))
        d = dgdecode.decode(datagram(5, 1301, 2, 0x80000000 | swap, opt, struct.pack(order + 'ii', 1, 15)))
        check(d['opt']['modename'] == 'CCIR' and d['values'] == [1, 15], 'selective call %s' % order)
    # The wide layout of tags above 5000.
    d = dgdecode.decode(datagram(1, 6001, 1, 0x1, b'', b'\x00\x01', wide=True))
    check(d['tag'] == 6001 and d['items'] == 1, 'wide layout')
    # Faults the decoder must see.
    good = datagram(1, 501, 2, 0x1, b'', struct.pack('>hh', 1, 2))
    for bad, what in ((good[:-1], 'short'), (good[:12] + b'\x00\x00\x00\x10' + good[16:], 'total length'),
                      (datagram(1, 501, 3, 0x1, b'', struct.pack('>hh', 1, 2)), 'items beyond the data'),
                      (datagram(1, 801, 1, 0x80000001, b'', b'\x00\x01'), 'missing optional header')):
        try:
            dgdecode.decode(bad)
            check(False, 'accepted a datagram with a bad ' + what)
        except (dgdecode.DecodeError, struct.error):
            pass
    # A stream of datagrams and link frames, cut anywhere.
    frame = struct.pack('>II', dgdecode.LINK_SYNC, 4) + bytes(8)
    stream = good + frame + good
    for cut in range(len(stream) + 1):
        items, rest = dgdecode.split_stream(stream[:cut])
        check(sum(len(b) for _, b in items) + len(rest) == cut, 'stream cut at %d' % cut)
    items, rest = dgdecode.split_stream(stream)
    check([k for k, _ in items] == ['datagram', 'frame', 'datagram'] and rest == b'', 'stream items')
    print('decoder ok')
    return 0


if __name__ == '__main__':
    sys.exit(main())
