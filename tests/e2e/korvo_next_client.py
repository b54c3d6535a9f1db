#!/usr/bin/env python3
"""End to end over the binary protocol on port 3579: the client that comes right after another
has left is served, however the one before left: connected and closed without a word, closed in
the middle of a frame, reset, gone with frames the receiver had not read yet, or reset while
answers were going out to it, or reset while answers and the confirmations of the LAN driver's
close and reopen commands waited to be written to it (the next client starts at the handshake);
each answer goes to the session it belongs to. A client that
connects while another is served is refused. Two clients that come at once as a session ends are
served one after the other (one may be refused, or in a rare race reset, and comes again; none is
left waiting). A storm of bare connections leaves the receiver's descriptors and threads where
they were, and the next client is served.

    korvo_next_client.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from korvo import (COMMAN, CLIENT, ECHO, END, IFACE, LAN, Link, PARENT, PORT, UNASSIGNED,  # noqa: E402
                   answers_handshake, check, connect, frame, handshake_frame, recv_upto, run)
from soak import status  # noqa: E402

# Invocation ids of what a client sends before it leaves: none may come back to the next one.
LEFT_BEHIND = (0xDEAD, 0xDEAE, 0xDEAF)


def abort(s):
    """Closes with a reset."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


# How the client before leaves.
def leave_bare(port):
    connect_raw(port).close()


def leave_in_a_frame(port):
    s = connect_raw(port)
    s.sendall(frame([0x42, ECHO, PARENT, CLIENT, 0, 0, 0, 0, 6, 1, END], bytes(100))[:30])
    s.close()


def leave_by_reset(port):
    abort(connect_raw(port))


def leave_unread(port):
    """A handshake and an open of the node that the receiver answers after the client is gone."""
    s = connect_raw(port)
    s.sendall(handshake_frame(LEFT_BEHIND[0]) + frame([UNASSIGNED, COMMAN, PARENT, COMMAN, 0, 0, 0x02020004, 0, 3,
                                                 LEFT_BEHIND[1], END], struct.pack(">2I", COMMAN, PARENT)))
    s.close()


def leave_while_answered(port):
    """An open node, then echoes of 60 kB that are never read, and a reset while they go out."""
    link = connect(port, pause=0.005)
    na = 0x00050000
    if not link.start(na)[2]:
        link.close()
        return
    link.s.setblocking(False)
    data = bytes(60000)
    try:
        for _ in range(200):
            link.s.send(frame([na, ECHO, PARENT, CLIENT, 0, 0, 0x1234, 0, 6, LEFT_BEHIND[2], END], data))
    except OSError:
        pass   # the receiver holds it back: its answers wait unread
    time.sleep(0.2)
    abort(link.s)


def leave_with_commands(port, echoes=[125]):
    """A client that reads 2 kB at most fills its connection with unread 16 kB echoes, sends the
    LAN driver's close and reopen commands by the thousand and resets: the host's buffers fill
    while their confirmations wait, around a number of echoes that depends on the host's buffers
    (130 on the machine that showed it), so each round takes one more."""
    echoes[0] = echoes[0] + 1 if echoes[0] < 136 else 126
    deadline = time.monotonic() + 30
    while True:   # the buffer is set before the connection, so that the window is small from the start
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
        s.settimeout(30)
        try:
            s.connect(("127.0.0.1", port))
            break
        except (ConnectionRefusedError, ConnectionAbortedError, ConnectionResetError):
            s.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.005)
    link = Link.__new__(Link)
    link.s, link.buf, link.raw, link.na = s, b"", [], None
    na = 0x00070000
    if not link.start(na)[2]:
        abort(s)
        return
    s.settimeout(10)
    try:
        s.sendall(b"".join(frame([na, ECHO, PARENT, CLIENT, 0, 0, 1, 0, 6, LEFT_BEHIND[2], END], bytes(16000))
                           for _ in range(echoes[0])))
    except OSError:
        pass
    time.sleep(0.2)
    s.settimeout(2)
    try:
        s.sendall(b"".join(frame([na, LAN, PARENT, CLIENT, 0, 0, 0x02040002 + i % 2, 0x02040000, 3, LEFT_BEHIND[2],
                                  END]) for i in range(2000)))
    except OSError:
        pass
    time.sleep(0.3)
    abort(s)


LEAVES = (("bare", leave_bare, 40), ("in a frame", leave_in_a_frame, 10), ("reset", leave_by_reset, 10),
          ("frames unread", leave_unread, 10), ("reset while answered", leave_while_answered, 4),
          ("reset with driver commands waiting", leave_with_commands, 11))


def connect_raw(port, seconds=30.0):
    """A plain connection, tried again while the port refuses (a session before is still ending)."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=seconds)
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.005)


def session(port, na, inv):
    """A whole session right away: None when it went as it should, else what went wrong."""
    try:
        link = connect(port, pause=0.005)
    except OSError as e:
        return "no connection: %s" % e
    try:
        hs = link.handshake(inv)
        if hs is None or hs.w != [PARENT, IFACE, UNASSIGNED, IFACE, 0, 0, 0x02040000, 0, 10, inv, END]:
            return "handshake answered %r" % hs
        seen = link.open_node(na, inv=inv + 1)
        if (0x02020004, 10) not in [(m.w[6], m.w[8]) for m in seen]:
            return "the node did not open: %r" % seen
        if not link.wait_open():
            return "the node took no address"
        link.send([na, ECHO, PARENT, CLIENT, 0, 0, 0x1234, 0, 6, inv + 2, END], b"mine")
        m = link.wait_for(lambda x: x.w[9] == inv + 2 and x.w[3] == ECHO)
        if m is None or m.data != b"mine":
            return "echo answered %r" % m
        stray = [m for m in link.raw if struct.unpack_from(">I", m, 40)[0] in LEFT_BEHIND]
        if stray:
            return "%d answers to the client before came here" % len(stray)
        return None
    except OSError as e:
        return "%s: %s" % (type(e).__name__, e)
    finally:
        link.close()


def after_leaving(port):
    na = 0x00020000
    for what, leave, rounds in LEAVES:
        failed = []
        for i in range(rounds):
            leave(port)
            na += 1
            got = session(port, na, 0x100 + 4 * i)
            if got:
                failed.append("round %d: %s" % (i, got))
        check(not failed, "a session right after a client that left %s: %d of %d failed %s"
              % (what, len(failed), rounds, failed[:3]))


def refused_while_served(port):
    """While a session is up no other client connects."""
    link = connect(port)
    check(link.start(0x00060000)[2], "a session opens")
    try:
        socket.create_connection(("127.0.0.1", port), timeout=10).close()
        got = "connected"
    except OSError as e:
        got = type(e).__name__
    check(got == "ConnectionRefusedError", "a client that connects while another is served is refused: %s" % got)
    link.close()


def two_at_once(port, rounds=10):
    """Two clients wait for a session to end and then connect at once: both are served in turn;
    one may be turned away (refused, or reset in the race with the other's accept) and comes
    again, never left waiting."""
    for r in range(rounds):
        first = connect(port)
        check(first.start(0x00030000 + r)[2], "round %d: the session before opens" % r)
        go = threading.Barrier(3)
        outcome = {}

        def client(name, inv):
            go.wait()
            turned = 0
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                try:
                    s = connect_raw(port, max(1.0, deadline - time.monotonic()))
                except ConnectionResetError:
                    turned += 1
                    continue
                except OSError as e:
                    outcome[name] = "no connection: %s" % e
                    return
                try:
                    s.sendall(handshake_frame(inv))
                    s.settimeout(30)
                    got = recv_upto(s, 48)
                    if answers_handshake(got, inv):
                        outcome[name] = ("served", turned)
                        return
                    outcome[name] = "answered %r" % got
                    return
                except socket.timeout:
                    outcome[name] = "connected, then neither served nor turned away within 30 s"
                    return
                except (ConnectionResetError, BrokenPipeError):
                    turned += 1
                finally:
                    s.close()
                time.sleep(0.005)
            outcome[name] = "not served within 60 s, turned away %d times" % turned

        threads = [threading.Thread(target=client, args=(n, 0x500 + 2 * r + k)) for k, n in enumerate("BC")]
        for t in threads:
            t.start()
        go.wait()
        first.close()
        for t in threads:
            t.join()
        check(all(isinstance(v, tuple) for v in outcome.values()) and len(outcome) == 2,
              "round %d: two clients at once as a session ends are both served in turn: %s" % (r, outcome))


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def bare_storm(proc, port, count=300, seconds=25.0):
    """Bare connections one after the other, as fast as they go: each is served (and ends) in
    turn; descriptors and threads stay where they were, and the next client is served."""
    check(session(port, 0x00040000, 0x900) is None, "a session before the storm")
    time.sleep(0.5)
    fds0, threads0 = descriptors(proc.pid), status(proc.pid)[1]
    done = resets = 0
    end = time.monotonic() + seconds
    while done < count and time.monotonic() < end:
        try:
            connect_raw(port).close()
        except ConnectionResetError:
            resets += 1   # a race with the accept of the one before: that one was served
        done += 1
    got = session(port, 0x00040001, 0x904)
    check(got is None, "a session right after %d bare connections: %s" % (done, got))
    time.sleep(0.5)
    fds1, threads1 = descriptors(proc.pid), status(proc.pid)[1]
    print("%d bare connections (%d reset at connect): descriptors %d -> %d, threads %d -> %d"
          % (done, resets, fds0, fds1, threads0, threads1))
    # (a descriptor or two the receiver may have open for a moment for other work)
    check(fds1 <= fds0 + 2 and threads1 <= threads0, "descriptors and threads stay flat")
    check(resets * 50 <= done, "few bare connections reset: %d of %d" % (resets, done))


def body(proc, offset):
    port = PORT + offset
    after_leaving(port)
    refused_while_served(port)
    two_at_once(port)
    bare_storm(proc, port)


if __name__ == "__main__":
    sys.exit(run(__doc__, body))
