#!/usr/bin/env python3
"""Decoder of the receiver's measured-data datagrams (standard library only).

decode(buf) reads one datagram: the 16-byte header, the generic and trace-attribute headers (big
endian always), the optional header and the data (byte-reversed when the SWAP flag is set).
split_stream(buf) cuts a TCP trace stream into datagrams and raw link frames.

As a program it prints one line per datagram or frame (docs/clients.md describes the fields):

  dgdecode.py --udp [ADDR:]PORT [--count N] [--save FILE]
      receives the datagrams sent to a UDP destination (register it with
      TRAC:UDP:TAG "ADDR",PORT,... and TRAC:UDP:FLAG); ADDR defaults to 127.0.0.1
  dgdecode.py --tcp HOST:PORT [--count N] [--save FILE]
      connects to the receiver's measured-data port (the SCPI port + 10), names the local port
      to register with TRAC:TCP:TAG, and reads the stream
  dgdecode.py FILE
      datagrams saved with --save: records {u32 little-endian length, bytes}
  dgdecode.py --stream FILE
      a raw TCP trace stream as captured
"""
import struct
import sys

MAGIC = 0x000D4A60
LINK_SYNC = 0xFB746572
F_SWAP = 0x20000000
F_SQUELCH = 0x40000000
F_OPTIONAL = 0x80000000

# Scan columns: flag bit, width, signed; sent in ascending bit order.
COLUMNS = [
    (0x1, 2, True), (0x2, 4, True), (0x4, 2, True), (0x8, 2, True), (0x10, 2, True),
    (0x20, 2, True), (0x40, 4, True), (0x80, 4, True), (0x100, 4, True), (0x200, 2, True),
    (0x400, 4, True), (0x800, 2, True), (0x1000, 2, True), (0x2000, 2, True), (0x4000, 2, True),
    (0x10000, 2, True), (0x20000, 4, False), (0x40000, 2, True), (0x200000, 4, False),
]
PSCAN_COLUMNS = [(0x1, 2, True), (0x10000, 2, True), (0x20000, 4, False), (0x200000, 4, False)]

# Optional headers: (offset, struct code, name); 's8'/'s10' are text fields.
OPTIONAL = {
    101: [(0, 'h', 'cycles'), (2, 'h', 'nosig'), (4, 'h', 'dwell'), (6, 'h', 'direction'),
          (8, 'h', 'nosig_on'), (10, 'I', 'start'), (14, 'I', 'stop'), (18, 'I', 'step'),
          (32, 'Q', 'time')],
    201: [(0, 'h', 'cycles'), (2, 'h', 'nosig'), (4, 'h', 'dwell'), (6, 'h', 'direction'),
          (8, 'h', 'nosig_on'), (16, 'Q', 'time')],
    301: [(0, 'I', 'a'), (4, 'I', 'b'), (8, 'I', 'c'), (12, 'I', 'd'), (16, 'h', 'e'),
          (18, 'h', 'f'), (20, 'h', 'g')],
    401: [(0, 'h', 'mode'), (2, 'h', 'frame'), (4, 'I', 'freq'), (8, 'I', 'bw'), (12, 'H', 'demod'),
          (14, 's8', 'demodname'), (32, 'Q', 'time')],
    501: [(0, 'I', 'freq'), (4, 'I', 'span'), (10, 'h', 'mode'), (12, 'I', 'meastime'),
          (20, 'I', 'index'), (24, 'I', 'freq2'), (32, 'Q', 'time')],
    801: [(0, 'I', 'freq'), (8, 'Q', 'time')],
    901: [(0, 'h', 'format'), (2, 'h', 'frame'), (4, 'I', 'rate'), (8, 'I', 'freq'), (12, 'I', 'bw'),
          (16, 'h', 'demod'), (18, 'h', 'att'), (20, 'H', 'status'), (22, 'h', 'level'),
          (24, 's8', 'demodname'), (32, 'Q', 'count'), (48, 'Q', 'start')],
    1201: [(0, 'I', 'start'), (4, 'I', 'stop'), (8, 'I', 'step'), (24, 'Q', 'time')],
    1301: [(0, 'I', 'freq'), (4, 'I', 'bw'), (8, 'H', 'demod'), (10, 's8', 'demodname'),
           (18, 'H', 'mode'), (20, 's10', 'modename'), (40, 'Q', 'time')],
}
OPTIONAL[1001] = OPTIONAL[901]
OPTIONAL[1101] = OPTIONAL[501]
OPTIONAL_LENGTH = {101: 40, 201: 24, 301: 36, 401: 40, 501: 40, 801: 16, 901: 56, 1001: 56,
                   1101: 40, 1201: 32, 1301: 48}


class DecodeError(Exception):
    pass


def _values(data, width, signed, order, count):
    code = {2: 'h', 4: 'i'}[width]
    if not signed:
        code = code.upper()
    if len(data) < width * count:
        raise DecodeError('column shorter than its items')
    return list(struct.unpack(order + code * count, data[:width * count]))


def _optional(tag, raw, order):
    fields = {}
    for off, code, name in OPTIONAL.get(tag, []):
        if code.startswith('s'):
            n = int(code[1:])
            fields[name] = raw[off:off + n].split(b'\0', 1)[0].decode('latin-1')
        else:
            fields[name] = struct.unpack_from(order + code, raw, off)[0]
    return fields


def decode(buf):
    """One datagram as a dict; raises DecodeError for anything malformed."""
    if len(buf) < 16:
        raise DecodeError('shorter than the datagram header')
    magic, fix1, fix2, seq, zero, total = struct.unpack_from('>IHHHHI', buf, 0)
    if magic != MAGIC or fix1 != 0x51 or fix2 != 2:
        raise DecodeError('bad datagram header')
    if total != len(buf):
        raise DecodeError('total length %d, datagram %d bytes' % (total, len(buf)))
    d = {'seq': seq, 'total': total}
    p = 16
    tag = struct.unpack_from('>H', buf, p)[0]
    if tag > 5000:
        _, length = struct.unpack_from('>HI', buf, p + 2)
        p += 24
        items, channel, optlen, low, high = struct.unpack_from('>IIIII', buf, p)
        th = 36
    else:
        length = struct.unpack_from('>H', buf, p + 2)[0]
        p += 4
        items, channel, optlen, low = struct.unpack_from('>HBBI', buf, p)
        high = 0
        th = 8
    d.update(tag=tag, length=length, items=items, channel=channel, optlen=optlen, flags=low,
             flags_high=high)
    if p + length != len(buf):
        raise DecodeError('attribute length %d does not end the datagram' % length)
    p += th
    order = '<' if low & F_SWAP else '>'
    want = OPTIONAL_LENGTH.get(tag, 0) if low & F_OPTIONAL else 0
    if optlen != want:
        raise DecodeError('optional header %d bytes, expected %d' % (optlen, want))
    d['opt'] = _optional(tag, buf[p:p + optlen], order) if optlen else {}
    p += optlen
    data = buf[p:]
    d['data'] = data
    if tag in (101, 201, 801):
        d['columns'] = _columns(COLUMNS, low, data, order, items)
    elif tag == 1201:
        d['columns'] = _columns(PSCAN_COLUMNS, low, data, order, items)
    elif tag in (501, 1101):
        d['values'] = _values(data, 2, True, order, items)
    elif tag == 1301:
        d['values'] = _values(data, 4, True, order, items)
    elif tag in (901, 1001):
        if items and len(data) % items:
            raise DecodeError('IF data not whole frames')
        frame = len(data) // items if items else 0
        word = {4: 2, 8: 4}.get(frame)
        d['values'] = _values(data, word, True, order, len(data) // word) if word else []
    elif tag == 401:
        if items and len(data) % items:
            raise DecodeError('audio data not whole frames')
        frame = len(data) // items if items else 0
        d['values'] = _values(data, frame, True, order, items) if frame in (2, 4) else []
    return d


def _columns(table, flags, data, order, items):
    cols = {}
    p = 0
    for bit, width, signed in table:
        if flags & bit:
            cols[bit] = _values(data[p:], width, signed, order, items)
            p += width * items
    if p != len(data):
        raise DecodeError('columns hold %d bytes, data %d' % (p, len(data)))
    return cols


def split_stream(buf):
    """(items, rest): datagrams and link frames of a TCP stream, and an incomplete tail."""
    items = []
    p = 0
    while len(buf) - p >= 8:
        first, second = struct.unpack_from('>II', buf, p)
        if first == MAGIC:
            if len(buf) - p < 16:
                break
            n = struct.unpack_from('>I', buf, p + 12)[0]
            kind = 'datagram'
        elif first == LINK_SYNC:
            n = second * 4
            kind = 'frame'
        else:
            raise DecodeError('stream out of step at byte %d' % p)
        if n < 8:
            raise DecodeError('length %d at byte %d' % (n, p))
        if len(buf) - p < n:
            break
        items.append((kind, bytes(buf[p:p + n])))
        p += n
    return items, bytes(buf[p:])


def describe(d):
    """One line of key=value tokens."""
    parts = ['seq=%d' % d['seq'], 'tag=%d' % d['tag'], 'items=%d' % d['items'],
             'length=%d' % d['length'], 'total=%d' % d['total'], 'chan=%d' % d['channel'],
             'optlen=%d' % d['optlen'], 'flags=0x%x' % d['flags']]
    for k, v in d['opt'].items():
        parts.append('%s=%s' % (k, v))
    for bit, vals in d.get('columns', {}).items():
        parts.append('col0x%x=%s' % (bit, ','.join(str(v) for v in vals)))
    if 'values' in d:
        parts.append('values=%s' % ','.join(str(v) for v in d['values']))
    return ' '.join(parts)


def _records(blob):
    p = 0
    while p + 4 <= len(blob):
        n = struct.unpack_from('<I', blob, p)[0]
        yield blob[p + 4:p + 4 + n]
        p += 4 + n


def _show(kind, b, save):
    if save is not None:
        save.write(struct.pack('<I', len(b)) + b)
        save.flush()
    if kind == 'frame':
        print('frame length=%d' % len(b), flush=True)
    else:
        try:
            print(describe(decode(b)), flush=True)
        except DecodeError as e:
            print('error: %s' % e, flush=True)


def _address(text, default_host):
    host, _, port = text.rpartition(':')
    return (host or default_host, int(port))


def _live_udp(where, count, save):
    import socket
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(_address(where, '127.0.0.1'))
    print('listening on %s:%d' % s.getsockname(), flush=True)
    seen = 0
    while count is None or seen < count:
        b, _ = s.recvfrom(65536)
        _show('datagram', b, save)
        seen += 1


def _live_tcp(where, count, save):
    import socket
    t = socket.create_connection(_address(where, '127.0.0.1'))
    print('connected from %s:%d; register this address and port with TRAC:TCP:TAG' % t.getsockname(),
          flush=True)
    buf = b''
    seen = 0
    while count is None or seen < count:
        chunk = t.recv(65536)
        if not chunk:
            print('closed by the receiver', flush=True)
            return
        buf += chunk
        items, buf = split_stream(buf)
        for kind, b in items:
            _show(kind, b, save if kind == 'datagram' else None)
            seen += 1
            if count is not None and seen >= count:
                return


def main(argv):
    import argparse
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('file', nargs='?', help='datagrams saved with --save, or a raw stream with --stream')
    ap.add_argument('--stream', action='store_true', help='FILE is a raw TCP trace stream')
    ap.add_argument('--udp', metavar='[ADDR:]PORT', help='receive datagrams on this UDP port')
    ap.add_argument('--tcp', metavar='HOST:PORT', help="connect to the receiver's measured-data port")
    ap.add_argument('--count', type=int, help='stop after this many datagrams')
    ap.add_argument('--save', metavar='FILE', help='also append what arrives to FILE')
    a = ap.parse_args(argv)
    if sum(x is not None for x in (a.file, a.udp, a.tcp)) != 1:
        ap.print_usage()
        return 2
    if a.udp or a.tcp:
        save = open(a.save, 'ab') if a.save else None
        try:
            if a.udp:
                _live_udp(a.udp, a.count, save)
            else:
                _live_tcp(a.tcp, a.count, save)
        except KeyboardInterrupt:
            pass
        finally:
            if save is not None:
                save.close()
        return 0
    with open(a.file, 'rb') as f:
        blob = f.read()
    try:
        if a.stream:
            items, rest = split_stream(blob)
            for kind, b in items:
                if kind == 'frame':
                    print('frame length=%d' % len(b))
                else:
                    print(describe(decode(b)))
            if rest:
                print('rest=%d' % len(rest))
        else:
            for rec in _records(blob):
                print(describe(decode(rec)))
    except DecodeError as e:
        print('error: %s' % e)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
