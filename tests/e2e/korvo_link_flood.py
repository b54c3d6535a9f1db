#!/usr/bin/env python3
"""End to end: TCP client links (master 130, role 1) to peers that pour bytes without a sync
word, impossible lengths, frames over 65000 bytes, junk that hides a valid frame in every
600,000 bytes, valid frames back to back that the link drops, or frames that the route makes
commands to the link master, which answers each to the link; from one link or from all five at
once. While they pour, a watcher's SCPI and web requests every half second, SCPI and the web
pages asked in turn and the master's link list answer within ANSWER_MOST, and each link closes on
request as promptly; once the peers stop, kz720 is idle again. The same holds for two links that
pass frames round between them through a peer that relays them back (over TCP and over UDP).

    korvo_link_flood.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from korvo import PORT, check, connect, run  # noqa: E402
from korvo_links import LOOPBACK, SYNC, Session, frame_bytes, host_listen, open_record, route, words  # noqa: E402
from soak import cpu_share  # noqa: E402
from watcher import Watcher, watched  # noqa: E402
from watcher import scpi_idn as idn_within, web_page as page_within  # noqa: E402

# A hang lasts as long as the pour: every answer must come while the peer still pours, and the
# pour goes on this long at most.
POUR_MOST = 60.0
# The links rest 10 ms after every 10 ms they received together: an answer takes tens of
# milliseconds then, a few hundred on a loaded host under sanitizers. A link that never rests
# keeps the web server and the link's own close from the processor for seconds at a time, or for
# good; one that rests after so many bytes, as long as those bytes take on a slow build or host.
ANSWER_MOST = 2.0
# A pour that goes on after its peer stopped keeps a core busy (on a host loaded beside it, more
# than half of one).
BUSY = 0.25
LINKS = 5   # every link the driver has
# Frames found in a pour are dropped at once, without a fault (a byte budget of 1: only the first
# reaches this client): nothing downstream holds the link back.
BUDGET = 1

# The junk ends in zeros: a partial sync word just before the frame would cost the frame its head.
JUNK_WITH_FRAMES = bytes([0x11, 0xFB, 0x74, 0x65]) * 149999 + bytes(4) + frame_bytes(24)
# Valid frames that the budget drops, nothing between them.
SMALL_FRAMES = (words(SYNC, 6) + bytes(16)) * 4096
LARGE_FRAMES = (words(SYNC, 16250) + bytes(64992)) * 2
# Frames that a route makes open commands to the link master (which refuses them: their role word
# is the length word), every one of them answered to the link.
MASTER_COMMANDS = (words(SYNC, 30) + bytes(112)) * 1000
TO_MASTER = [0xFFFFFF10, 130, 0x02100000, 0x02100000, 3, 0, 0, 0, 0, 0, 0xFFFFFFFF]
POURS = [
    ("bytes without a sync word", bytes([0x11, 0xFB, 0x74, 0x65]) * 16384, 1),
    ("impossible lengths", (words(SYNC, 5) + words(SYNC, 0) + words(SYNC, 0xFFFFFFFF)) * 4096, 1),
    ("frames over 65000 bytes", (words(SYNC, 16251) + bytes(65000)) * 2, 1),
    ("a frame in every 600,000 bytes of junk", JUNK_WITH_FRAMES, 1),
    ("bytes without a sync word on every link", bytes([0x11, 0xFB, 0x74, 0x65]) * 16384, LINKS),
    ("a frame in every 600,000 bytes of junk on every link", JUNK_WITH_FRAMES, LINKS),
    ("24-byte frames back to back", SMALL_FRAMES, 1),
    ("24-byte frames back to back on every link", SMALL_FRAMES, LINKS),
    ("65,000-byte frames back to back on every link", LARGE_FRAMES, LINKS),
    ("frames routed to the master as open commands", MASTER_COMMANDS, 1, TO_MASTER, 0),
]


class Pour(threading.Thread):
    """Sends `chunk` into the accepted connection again and again until told to stop, the
    receiver closes it, or POUR_MOST passes."""

    def __init__(self, conn, chunk):
        super().__init__(daemon=True)
        self.conn, self.chunk = conn, chunk
        self.stop = threading.Event()
        self.sent = 0
        self.ended = None   # why it ended

    def run(self):
        until = time.monotonic() + POUR_MOST
        # Whole chunks, each sent inside one call: a peer that keeps the link's socket full.
        self.conn.settimeout(POUR_MOST)
        while not self.stop.is_set():
            if time.monotonic() > until:
                self.ended = "time"
                return
            try:
                self.conn.sendall(self.chunk)
                self.sent += len(self.chunk)
            except socket.timeout:
                self.ended = "not read for %d s" % POUR_MOST
                return
            except OSError:
                self.ended = "closed"
                return
        self.ended = "stopped"

    def pouring(self):
        return self.is_alive()


def scpi_idn(offset):
    return idn_within(offset, POUR_MOST)


def web_page(offset):
    return page_within(offset, POUR_MOST)


def master_lists(ses, what, when):
    """The master's link list comes within ANSWER_MOST."""
    t0 = time.monotonic()
    m = ses.master(0, 0, 0x02100003, timeout=POUR_MOST)
    took = time.monotonic() - t0
    check(m is not None and m.w[7] == 0 and took < ANSWER_MOST,
          "%s: the master's link list answered within %.1f s %s (after %.2f s)" % (what, ANSWER_MOST, when, took))


def closes(ses, what, cpt, when):
    """The link closes on request within ANSWER_MOST."""
    t0 = time.monotonic()
    m = ses.master(0x02100001, 3, 0x02100000, words(cpt), timeout=POUR_MOST)
    took = time.monotonic() - t0
    r = None if m is None else m.w[7]
    check(r == 0 and took < ANSWER_MOST, "%s: link %d closes on request %s within %.1f s (%s after %.2f s)"
          % (what, cpt, when, ANSWER_MOST, r, took))
    print("%s: link %d closed in %.3f s" % (what, cpt, took))


# What the links still had to read when their peers stopped (socket buffers, frames in flight) is
# read within this even on a loaded host under sanitizers; a pour the node keeps up by itself
# keeps it busy for good.
SETTLE_MOST = 20.0


def idle_again(proc, idle, what, when):
    """kz720 comes down to no more than idle + BUSY cores after the traffic stopped: measured
    again and again until it does, or SETTLE_MOST has passed."""
    deadline = time.monotonic() + SETTLE_MOST
    shares = [cpu_share(proc.pid)]
    while shares[-1] >= idle + BUSY and time.monotonic() < deadline:
        shares.append(cpu_share(proc.pid))
    check(shares[-1] < idle + BUSY, "%s: kz720 idle within %.0f s once %s (cores in turn %s, idle %.2f)"
          % (what, SETTLE_MOST, when, ["%.2f" % s for s in shares], idle))


def pour_row(ses, proc, idle, offset, what, chunk, nlinks, rt=None, budget=BUDGET):
    """Opens nlinks client links to peers that pour chunk; asks while they pour; closes the first
    while they pour, stops the others' peers and sees kz720 idle, closes the others."""
    links = []   # (component, listener, connection, pour)
    for i in range(nlinks):
        ls, hp = host_listen()
        cpt, err = ses.open(open_record(1, LOOPBACK, hp, 1, rt or route(), budget))
        check(cpt is not None, "%s: client TCP link %d opens (%s)" % (what, i, err))
        if cpt is None:
            ls.close()
            continue
        c, _ = ls.accept()
        links.append((cpt, ls, c, Pour(c, chunk)))
    for _, _, _, pour in links:
        pour.start()
    watcher = Watcher(offset, POUR_MOST)
    watcher.start()
    # The receiver is reading every pour before the clients ask.
    deadline = time.monotonic() + POUR_MOST
    while (any(p.sent < 4 * len(chunk) and p.pouring() for _, _, _, p in links)
           and time.monotonic() < deadline):
        time.sleep(0.01)
    for cpt, _, _, pour in links:
        check(pour.sent >= 4 * len(chunk), "%s: the receiver reads link %d's pour (%d bytes taken)"
              % (what, cpt, pour.sent))
        if chunk == JUNK_WITH_FRAMES:
            # the first frame found reaches this client (the budget drops the others)
            got = ses.wait(lambda m, c=cpt: m.w[6] == 0x4711 and m.w[3] == c, timeout=POUR_MOST)
            check(got is not None and len(got.data) == 24, "%s: link %d finds the frames in the junk" % (what, cpt))
    askers = (("SCPI *IDN?", scpi_idn), ("web page", web_page), ("web page again", web_page),
              ("SCPI *IDN? again", scpi_idn))
    for name, asker in askers:
        took = asker(offset)
        pouring = all(p.pouring() for _, _, _, p in links)
        check(took is not None and took < ANSWER_MOST and pouring,
              "%s: %s answered within %.1f s while the peers poured (%s s; pours %s)"
              % (what, name, ANSWER_MOST, took, [p.ended for _, _, _, p in links]))
        print("%s: %s in %.3f s" % (what, name, took if took is not None else -1))
    # The watcher has asked a few times while the peers poured.
    deadline = time.monotonic() + POUR_MOST
    while watcher.asked < 4 and all(p.pouring() for _, _, _, p in links) and time.monotonic() < deadline:
        time.sleep(0.05)
    master_lists(ses, what, "while the peers poured")
    for k, (cpt, ls, c, pour) in enumerate(links):
        if k == 1:
            # The other peers stop; their links stay open.
            for _, _, _, p in links[1:]:
                p.stop.set()
                p.join()
            watched(what, watcher, ANSWER_MOST)
            idle_again(proc, idle, what, "the peers stopped")
        closes(ses, what, cpt, "while its peer pours" if k == 0 else "after its peer stopped")
        pour.stop.set()
        pour.join()
        c.close()
        ls.close()
    if len(links) < 2:
        watched(what, watcher, ANSWER_MOST)


class Relay(threading.Thread):
    """Passes what comes from one link's peer socket to the other link until told to stop."""

    def __init__(self, take, give):
        super().__init__(daemon=True)
        self.take, self.give = take, give
        self.stop = threading.Event()
        self.passed = 0
        self.ended = None

    def run(self):
        self.take.settimeout(0.2)
        while not self.stop.is_set():
            try:
                got = self.take.recv(1 << 16)
            except socket.timeout:
                continue
            except OSError as e:
                self.ended = str(e)
                return
            if not got:
                self.ended = "closed"
                return
            try:
                self.give(got)
            except OSError as e:
                self.ended = str(e)
                return
            self.passed += len(got)
        self.ended = "stopped"


# Firmware ports of the links that relay (the host's are these + the offset).
RELAY_TCP, RELAY_UDP = 7330, 7331
IN_FLIGHT = 8   # frames sent round at once (a TCP server link queues 16 for sending)


def relay_row(ses, proc, idle, offset, transport):
    """Link A transmits what link B receives; the test's peer relays what A sends back into B, so
    frames go round for as long as it relays. While they do, the watcher, the master and the
    closes answer within ANSWER_MOST; once the relay stops kz720 is idle again."""
    what = "frames relayed round two links over " + ("TCP" if transport == 1 else "UDP")
    socks = []
    if transport == 1:
        # A: a server link that sends; B: a client link to the test's listener that receives.
        a, err = ses.open(open_record(0, 0, RELAY_TCP, 1, route()))
        check(a is not None, "%s: the sending link opens (%s)" % (what, err))
        ls, hp = host_listen()
        socks.append(ls)
        b, err = ses.open(open_record(1, LOOPBACK, hp, 1, [0xFFFFFF10, a or 0, 0x4711, 0x22, 6, 0, 0, 0, 0, 0,
                                                             0xFFFFFFFF]))
        check(b is not None, "%s: the receiving link opens (%s)" % (what, err))
        if a is None or b is None:
            return
        pa = socket.create_connection(("127.0.0.1", RELAY_TCP + offset), timeout=30)
        pb, _ = ls.accept()
        socks += [pa, pb]
        est = ses.wait(lambda m: m.w[6] == 0x02100002 and m.w[3] == a)
        check(est is not None, "%s: the sending link has its peer" % what)
        relay = Relay(pa, pb.sendall)
        inject = pb.sendall
    else:
        # A: a client link that sends to the test's socket; B: a server link that receives.
        ua = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        ua.bind(("127.0.0.1", 0))
        socks.append(ua)
        a, err = ses.open(open_record(1, LOOPBACK, ua.getsockname()[1], 2, route()))
        check(a is not None, "%s: the sending link opens (%s)" % (what, err))
        # each message is a whole datagram: word 10 the last part's
        b, err = ses.open(open_record(0, 0, RELAY_UDP, 2, [0xFFFFFF10, a or 0, 0x4711, 0x22, 6, 0, 0, 0xFFFFFFFF,
                                                           0, 0, 0xFFFFFFFF]))
        check(b is not None, "%s: the receiving link opens (%s)" % (what, err))
        if a is None or b is None:
            return
        ub = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        socks.append(ub)
        to_b = ("127.0.0.1", RELAY_UDP + offset)
        relay = Relay(ua, lambda d: ub.sendto(d, to_b))
        inject = lambda d: ub.sendto(d, to_b)  # noqa: E731
    relay.start()
    watcher = Watcher(offset, POUR_MOST)
    watcher.start()
    for i in range(IN_FLIGHT):
        inject(frame_bytes(1000, i))
    # The frames go round while the watcher asks a few times.
    deadline = time.monotonic() + POUR_MOST
    while (watcher.asked < 4 or relay.passed < 1000000) and relay.is_alive() and time.monotonic() < deadline:
        time.sleep(0.05)
    check(relay.passed >= 1000000 and relay.is_alive(), "%s: the frames go round (%d bytes relayed, %s)"
          % (what, relay.passed, relay.ended))
    master_lists(ses, what, "while they went round")
    closes(ses, what, b, "while the frames go round")
    relay.stop.set()
    relay.join()
    print("%s: %d bytes relayed" % (what, relay.passed))
    watched(what, watcher, ANSWER_MOST)
    idle_again(proc, idle, what, "the relay stopped")
    closes(ses, what, a, "afterwards")
    for x in socks:
        x.close()


def session(proc, offset):
    idle = cpu_share(proc.pid)
    print("kz720 idle: %.2f cores" % idle)
    link = connect(PORT + offset)
    hs, _, ok = link.start(0x00010002)
    check(hs is not None and ok, "session opens")
    ses = Session(link)
    for row in POURS:
        pour_row(ses, proc, idle, offset, *row)
    for transport in (1, 2):
        relay_row(ses, proc, idle, offset, transport)
    # The session still serves.
    r = ses.master(0, 0, 0x02100003)
    check(r is not None and r.w[7] == 0, "the master answers after the pours")
    link.close()


if __name__ == "__main__":
    sys.exit(run(__doc__, session, ports=[RELAY_TCP, RELAY_UDP]))
