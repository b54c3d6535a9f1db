#!/usr/bin/python3
"""A small trace server for the receiver's debug terminal, on loopback.

TCP port 700 takes the terminal's framed messages {type, 0x00, 0xFF, length low, length high,
text}; UDP port 701 takes text datagrams, UDP port 702 raw ones. All three ports are moved by the
same offset, the first one from --base upward where all three bind; the server prints
"ready OFFSET" once they do.

Every message is printed as one line:
  tcp TYPE HEXTEXT       a terminal message
  bad HEX                bytes that are no message (header bytes 1 and 2 wrong)
  tcp-open / tcp-closed  a terminal connected / its connection ended
  text HEX               a datagram on port 701
  raw LENGTH HEXHEAD     a datagram on port 702 (its length and first 8 bytes)
With --keys HEX the server sends those bytes to a terminal once its first message came; with
--close it then ends the connection. The server stops when its standard input closes.
"""
import argparse
import select
import socket
import sys


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def bind_all(base):
    for offset in range(base, base + 2000):
        socks = []
        try:
            t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            socks.append(t)
            t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            t.bind(("127.0.0.1", 700 + offset))
            t.listen(4)
            for port in (701, 702):
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                socks.append(u)
                u.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
                u.bind(("127.0.0.1", port + offset))
            return offset, socks
        except OSError:
            for s in socks:
                s.close()
    raise SystemExit("no free ports")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--base", type=int, default=20000)
    ap.add_argument("--keys", default="")
    ap.add_argument("--close", action="store_true")
    args = ap.parse_args()
    keys = bytes.fromhex(args.keys)
    offset, (listener, text, raw) = bind_all(args.base)
    out("ready %d" % offset)
    conns = {}  # socket -> [buffer, keys sent]
    stopping = False
    while True:
        inputs = [listener, text, raw] + list(conns) + ([] if stopping else [sys.stdin])
        # Once told to stop, what is still on its way is read first.
        r, _, _ = select.select(inputs, [], [], 0.3 if stopping else None)
        if stopping and not r:
            break
        if sys.stdin in r and not sys.stdin.readline():
            stopping = True
        if listener in r:
            c, _ = listener.accept()
            conns[c] = [b"", False]
            out("tcp-open")
        if text in r:
            out("text " + text.recv(70000).hex())
        if raw in r:
            d = raw.recv(70000)
            out("raw %d %s" % (len(d), d[:8].hex()))
        for c in [c for c in conns if c in r]:
            try:
                d = c.recv(65536)
            except OSError:
                d = b""
            if not d:
                out("tcp-closed")
                c.close()
                del conns[c]
                continue
            st = conns[c]
            st[0] += d
            while len(st[0]) >= 5:
                b = st[0]
                if b[1] != 0 or b[2] != 0xFF:
                    out("bad " + b.hex())
                    st[0] = b""
                    break
                n = b[3] | b[4] << 8
                if len(b) < 5 + n:
                    break
                out("tcp %d %s" % (b[0], b[5:5 + n].hex()))
                st[0] = b[5 + n:]
                if not st[1]:
                    st[1] = True
                    if keys:
                        c.sendall(keys)
                    if args.close:
                        c.shutdown(socket.SHUT_WR)


if __name__ == "__main__":
    main()
