"""Starts the built kz720 for a script, watches its log and stops it again."""
import atexit
import re
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

from ports import free_offset, release_offset


def kill_at_exit(receivers, others=()):
    """When the script ends, a failing one included, every Receiver in `receivers` still running
    is killed, and every host process in `others`: none outlives it. The lists may grow later."""
    def kill_left():
        for rx in receivers:
            if rx.proc.poll() is None:
                rx.proc.kill()
                rx.proc.wait()
        for p in others:
            p.kill()
            p.wait()
    atexit.register(kill_left)


class Receiver:
    """kz720 on a free port offset; the log is collected as it comes."""

    def __init__(self, binary, *options, stdout=None, offset=None, preexec_fn=None):
        """stdout: a file for kz720's standard output, apart from its log; by default the two
        are one. offset: the port offset the caller chose (default: a free one). preexec_fn: run
        in the child before kz720 (a host limit, say)."""
        self.offset = free_offset() if offset is None else offset
        self.scpi = 5555 + self.offset
        self.trace = self.scpi + 10
        self.http = 80 + self.offset
        self.proc = subprocess.Popen([binary, "--port-offset", str(self.offset), "--listen", "127.0.0.1",
                                      *options], stdout=subprocess.PIPE if stdout is None else stdout,
                                     stderr=subprocess.STDOUT if stdout is None else subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, preexec_fn=preexec_fn)
        # The lines as they came, joined when the log is read: a string grown line by line is
        # copied whole at each line, and a log of --cpu-use over minutes then outran its reader.
        self._lines = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def __enter__(self):
        return self

    def __exit__(self, *_exc):
        self.stop()

    def _read(self):
        log = self.proc.stdout or self.proc.stderr
        for raw in iter(log.readline, b""):
            with self._lock:
                self._lines.append(raw.decode("latin-1"))

    @property
    def log(self):
        """What kz720 has logged so far."""
        with self._lock:
            if len(self._lines) != 1:
                self._lines[:] = ["".join(self._lines)]
            return self._lines[0]

    def wait_log(self, pattern, seconds=90):
        """The first match of pattern in the log, waiting for it."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            m = re.search(pattern, self.log)
            if m:
                return m
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise RuntimeError("kz720 never logged %r; log:\n%s" % (pattern, self.log))

    def wait_ready(self, port=None, seconds=90):
        """Waits until the port (the SCPI port by default) answers connections."""
        port = port or self.scpi
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise RuntimeError("kz720 ended with %s:\n%s" % (self.proc.returncode, self.log))
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.2)
        raise RuntimeError("no port %d within %d s:\n%s" % (port, seconds, self.log))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        release_offset(self.offset)
        # The last lines are in the log once the reader has met the end of the output.
        self._reader.join(30)
        return self.proc.returncode


class Scpi:
    """A SCPI session on a TCP connection; answers are lines ending in CR LF."""

    def __init__(self, port, timeout=30):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def send(self, text):
        self.sock.sendall(text if isinstance(text, bytes) else text.encode("latin-1") + b"\n")

    def line(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("session closed")
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\n")
        return line.rstrip(b"\r").decode("latin-1")

    def ask(self, text):
        self.send(text)
        return self.line()

    def _take(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("session closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def ask_block(self, text):
        """The definite-length block a query answers, without its prefix and terminator."""
        self.send(text)
        if self._take(1) != b"#":
            raise RuntimeError("no block: %r" % (self.buf[:40],))
        digits = int(self._take(1))
        data = self._take(int(self._take(digits)))
        self.line()
        return data

    def errors(self):
        out = []
        while True:
            e = self.ask("SYST:ERR?")
            if e.startswith("0,"):
                return out
            out.append(e)

    def run(self, *commands):
        """Sends the commands; the script fails with the errors they left."""
        for c in commands:
            self.send(c)
        errors = self.errors()
        if errors:
            fail("%s: %s" % (commands, errors))

    def close(self):
        self.sock.close()


def script(doc, body, tools=()):
    """The exit status of body(the kz720 named on the command line): 2, with the usage, without
    that one argument; 77 (skipped) when a program in tools is not installed."""
    if len(sys.argv) != 2:
        print(doc)
        return 2
    for tool in tools:
        if shutil.which(tool) is None:
            print("SKIP: %s is not installed" % tool)
            return 77
    return body(sys.argv[1])


def visa_manager():
    """pyvisa's resource manager on pyvisa-py; None, once the skip is said, when either is missing."""
    try:
        import pyvisa
    except ImportError:
        print("SKIP: pyvisa is not installed")
        return None
    try:
        return pyvisa.ResourceManager("@py")
    except Exception as e:  # pyvisa-py missing
        print("SKIP: pyvisa-py is not usable: %s" % e)
        return None


def visa_socket(rm, port, timeout_ms=30000):
    """A pyvisa session on the receiver's SCPI socket, lines ending in line feed."""
    return rm.open_resource("TCPIP::127.0.0.1::%d::SOCKET" % port, read_termination="\n",
                            write_termination="\n", timeout=timeout_ms)


def http_get(port, path, source=None, timeout=30):
    """(status line, body) of one request on a connection of its own, from the loopback address
    source if one is given; a body that differs from its Content-length makes the status "cut
    short: " and the status line."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.settimeout(timeout)
        if source is not None:
            s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(("GET %s HTTP/1.0\r\nHost: receiver\r\n\r\n" % path).encode())
        raw = b""
        while True:
            b = s.recv(65536)
            if not b:
                break
            raw += b
    finally:
        s.close()
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    for line in lines[1:]:
        if line.lower().startswith("content-length:") and int(line.split(":", 1)[1]) != len(body):
            return "cut short: " + lines[0], body
    return lines[0], body


def drain_udp(sock):
    """Takes every datagram already waiting on sock, without waiting (leaves it non-blocking)."""
    sock.settimeout(0)
    try:
        while True:
            sock.recv(70000)
    except OSError:
        pass


def reset_close(sock):
    """Gone at once, with a reset."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def paused_reads(sock, reading, stopped):
    """The chunks sock brings while the event reading is set, until stopped() says so or the
    connection ends (then b"" comes last when the peer closed, nothing after an error). While
    reading is clear what comes stays in the socket, as with a client that stopped reading."""
    sock.settimeout(0.2)
    while not stopped():
        if not reading.is_set():
            time.sleep(0.05)
            continue
        try:
            chunk = sock.recv(1 << 16)
        except socket.timeout:
            continue
        except OSError:
            return
        yield chunk
        if not chunk:
            return


SANITIZER = re.compile(r"ERROR: (Address|Leak|Thread|Memory)Sanitizer|runtime error:|SUMMARY: \w+Sanitizer")


def sanitizer_report(log):
    """The sanitizers' reports in the log (the first 120 lines from the first one), or ""."""
    m = SANITIZER.search(log)
    if not m:
        return ""
    start = log.rfind("\n", 0, m.start()) + 1
    return "\n".join(log[start:].splitlines()[:120])


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def expect(got, want, what):
    if got != want:
        fail("%s: %r, not %r" % (what, got, want))


def block(data):
    """A definite-length block: '#', the digit count, the length, the bytes."""
    n = str(len(data)).encode()
    return b"#" + str(len(n)).encode() + n + data


def run(doc, body, *options):
    """Starts the kz720 named on the command line with the options, runs body(receiver) and
    stops it again; the exit status of the script (0 when everything passed)."""
    if len(sys.argv) != 2:
        print(doc)
        return 2
    return run_on(sys.argv[1], body, *options)


def run_on(binary, body, *options):
    """The same for the kz720 binary given."""
    kz = Receiver(binary, *options)
    try:
        body(kz)
    finally:
        rc = kz.stop()
    if rc != 0:
        fail("kz720 ended with %s:\n%s" % (rc, kz.log))
    print("OK")
    return 0
