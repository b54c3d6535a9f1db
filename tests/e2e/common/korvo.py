"""A binary-protocol client for kz720's TCP port 3579: frames, the link handshake and the
parent's side of opening the node (open primary, address answer)."""
import contextlib
import socket
import struct
import subprocess
import sys
import time

from ports import free_offset

LOCAL, PARENT, UNASSIGNED = 0xFFFFFF10, 0xFFFFFF20, 0xFFFFFF21
IFACE, COMMAN, BITEMAN, DEBUGMAN, LAN, ECHO = 0xFFFFFFF0, 0x7FFFFF9B, 0x7FFFFF9C, 0x7FFFFF9E, 0xABCDEF, 62
CLIENT = 0x100   # the client's own component, for its queries
END = 0xFFFFFFFF
PORT = 3579


def frame(words, data=b""):
    assert len(words) == 11
    return struct.pack(">12I", 44 + len(data), *words) + data


def handshake_frame(inv):
    """The client's announcement, the first frame of a session, with the invocation id inv."""
    return frame([UNASSIGNED, IFACE, PARENT, IFACE, 0, 0, 0x02040000, 0x02040000, 3, inv, END])


def recv_upto(s, n):
    """Up to n bytes from a plain socket, fewer when the connection ends first (its time-out and
    errors are raised)."""
    got = b""
    while len(got) < n:
        chunk = s.recv(n - len(got))
        if not chunk:
            break
        got += chunk
    return got


def answers_handshake(got, inv):
    """Whether the bytes are the receiver's answer to the announcement with the invocation id."""
    return len(got) == 48 and struct.unpack(">12I", got)[9:11] == (10, inv)


class Msg:
    def __init__(self, words, data):
        self.w = list(words)
        self.data = data

    def word(self, i):
        return struct.unpack_from(">I", self.data, 4 * i)[0]

    def __repr__(self):
        return "Msg(%s, %d bytes)" % (" ".join("%08X" % w for w in self.w), len(self.data))


class Link:
    def __init__(self, port, timeout=5.0, rcvbuf=None):
        """rcvbuf: the receive buffer's size, set before the connection so the window is small from
        the start (None: the host's)."""
        if rcvbuf is None:
            self.s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        else:
            self.s = socket.socket()
            try:
                self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
                self.s.settimeout(timeout)
                self.s.connect(("127.0.0.1", port))
            except OSError:
                self.s.close()
                raise
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.raw = []   # every frame as received
        self.na = None

    def close(self):
        self.s.close()

    def send(self, words, data=b""):
        self.s.sendall(frame(words, data))

    def _fill(self, n, deadline):
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.s.settimeout(left)
            try:
                chunk = self.s.recv(1 << 16)
            except socket.timeout:
                return False
            if not chunk:
                raise ConnectionError("closed by the receiver")
            self.buf += chunk
        return True

    def recv(self, timeout=30.0):
        """The next frame, or None after the time-out."""
        deadline = time.monotonic() + timeout
        if not self._fill(4, deadline):
            return None
        (length,) = struct.unpack_from(">I", self.buf)
        if not self._fill(4 + length, deadline):
            return None
        raw, self.buf = self.buf[:4 + length], self.buf[4 + length:]
        self.raw.append(raw)
        words = struct.unpack_from(">11I", raw, 4)
        return Msg(words, raw[48:])

    def wait_for(self, pred, timeout=30.0, others=None):
        deadline = time.monotonic() + timeout
        while True:
            m = self.recv(max(0.0, deadline - time.monotonic()))
            if m is None:
                return None
            if pred(m):
                return m
            if others is not None:
                others.append(m)

    def handshake(self, inv=0x1234):
        self.s.sendall(handshake_frame(inv))
        return self.recv()

    def open_node(self, na, inv=0x55, timeout=30.0):
        """Open primary, answer the address query; returns the frames seen until the route
        indication and the open reply have both arrived, in arrival order."""
        self.send([UNASSIGNED, COMMAN, PARENT, COMMAN, 0, 0, 0x02020004, 0, 3, inv, END],
                  struct.pack(">2I", COMMAN, PARENT))
        seen = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = self.recv(max(0.0, deadline - time.monotonic()))
            if m is None:
                break
            seen.append(m)
            if m.w[6] == 0x02020000 and m.w[8] == 0:
                self.send([UNASSIGNED, COMMAN, PARENT, COMMAN, 0, 0, 0x02020000, 0, 7, m.w[9], END],
                          struct.pack(">I", na))
            objs = [(x.w[6], x.w[8]) for x in seen]
            if (0x02020001, 6) in objs and (0x02020004, 10) in objs:
                break
        self.na = na
        return seen

    def wait_open(self, timeout=30.0):
        """Echoes until the driver has taken the address (the node is open)."""
        deadline = time.monotonic() + timeout
        inv = 0x7000
        while time.monotonic() < deadline:
            inv += 1
            self.send([self.na, ECHO, PARENT, CLIENT, 0, 0, 0x1, 0, 6, inv, END])
            m = self.wait_for(lambda x: x.w[9] == inv and x.w[3] == ECHO, timeout=0.2)
            if m:
                return True
        return False

    def start(self, na):
        hs = self.handshake()
        seen = self.open_node(na)
        ok = self.wait_open()
        return hs, seen, ok

    def request(self, cpt, obj, service, group=0, data=b"", inv=None, timeout=30.0):
        """A request from the client's component; the reply with the same invocation id."""
        Link._inv = getattr(Link, "_inv", 0x100) + 1
        inv = inv if inv is not None else Link._inv
        self.send([self.na, cpt, PARENT, CLIENT, 0, 0, obj, group, service, inv, END], data)
        return self.wait_for(lambda m: m.w[9] == inv and m.w[1] == CLIENT and m.w[8] != 6, timeout=timeout)


def unpack_string(b):
    """A packed string: each 32-bit word byte-reversed."""
    out = b"".join(b[i:i + 4][::-1] for i in range(0, len(b) - len(b) % 4, 4))
    return out.split(b"\0")[0].decode("latin-1")


def fault_records(data):
    """{lost, [(na, cpt, code, severity, text)]} of a fault-log report."""
    lost, n = struct.unpack_from(">2I", data, 8)
    recs = []
    for i in range(n):
        r = data[16 + 104 * i:16 + 104 * (i + 1)]
        na, cpt, _lo, _hi, code, sev = struct.unpack_from(">6I", r)
        recs.append((na, cpt, code, sev, unpack_string(r[24:])))
    return lost, recs


SCPI_PORT = 5555


def scpi_query(offset, command, timeout=30.0):
    """The answer line of one SCPI query, on a connection of its own."""
    s = socket.create_connection(("127.0.0.1", SCPI_PORT + offset), timeout=timeout)
    s.sendall(command.encode() + b"\n")
    data = b""
    while not data.endswith(b"\n"):
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    s.close()
    return data.decode("latin-1").strip()


def start_kz720(kz, offset, stderr=subprocess.DEVNULL, timeout=90.0, preexec_fn=None):
    """Starts kz720 and returns once its start-up is complete: the receiver opens the SCPI port
    last, after the modules (the FPGA load alone takes seconds at the modelled SPI rate).
    preexec_fn runs in the child before kz720 starts (limits, say)."""
    proc = subprocess.Popen([kz, "--port-offset", str(offset), "--listen", "127.0.0.1", "--quiet"],
                            stdout=subprocess.DEVNULL, stderr=stderr, preexec_fn=preexec_fn)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", SCPI_PORT + offset), timeout=1.0).close()
            return proc
        except OSError:
            time.sleep(0.1)
    ended = proc.poll()
    stop_kz720(proc)
    if ended is not None:
        raise RuntimeError("kz720 ended with %s before its SCPI port took connections" % ended)
    raise RuntimeError("no SCPI port %d within %d s" % (SCPI_PORT + offset, timeout))


def stop_kz720(proc):
    proc.terminate()
    try:
        proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()


@contextlib.contextmanager
def running(kz, offset, stderr=subprocess.DEVNULL, preexec_fn=None):
    """kz720 started as start_kz720 does, stopped again when the block ends."""
    proc = start_kz720(kz, offset, stderr, preexec_fn=preexec_fn)
    try:
        yield proc
    finally:
        stop_kz720(proc)


def connect(port, seconds=30.0, pause=0.1, rcvbuf=None):
    """A link to the port, tried again while the receiver does not accept yet."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            return Link(port, rcvbuf=rcvbuf)
        except OSError:
            if time.monotonic() > deadline:
                raise OSError("port %d does not accept within %d s" % (port, seconds))
            time.sleep(pause)


def opens(port, na):
    """Whether a new client opens the node at the address na (its link is closed again)."""
    link = connect(port)
    try:
        hs, _, ok = link.start(na)
        return hs is not None and ok
    finally:
        link.close()


FAILS = []


def check(cond, what):
    """Notes a failed check and goes on with the next; returns cond."""
    if not cond:
        FAILS.append(what)
        print("FAIL: " + what, flush=True)
    return cond


def judged(outcomes, why):
    """The status of a script whose runs may not all be judged ("judged" among outcomes for each
    that was): 1 when a check failed; 77, saying why, when no run was judged; else 0."""
    if FAILS:
        return 1
    if "judged" not in outcomes:
        print("SKIP: " + why)
        return 77
    print("1 passed, 0 failed")
    return 0


def outcome():
    """The script's exit status once its checks have run: 1, with their count, when one failed;
    0, with OK, when none did."""
    if FAILS:
        print("%d checks failed" % len(FAILS))
        return 1
    print("OK")
    return 0


def run(doc, body, ports=(), preexec_fn=None):
    """Starts the kz720 named on the command line, runs body(proc, offset) and stops it again; the
    exit status of the script: 0 when every check passed and kz720 ended cleanly. ports: the
    ports (before the offset) the body opens besides kz720's own; they are free too. preexec_fn
    as for start_kz720."""
    if len(sys.argv) != 2:
        print(doc)
        return 2
    offset = free_offset(ports)
    with running(sys.argv[1], offset, subprocess.PIPE, preexec_fn) as proc:
        body(proc, offset)
    if proc.returncode not in (0, -15):
        check(False, "kz720 ended with %s: %s" % (proc.returncode, proc.stderr.read().decode()[-2000:]))
    return outcome()
