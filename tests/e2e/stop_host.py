#!/usr/bin/env python3
"""End to end: what the host does around kz720 never ends it, and a stop always ends it cleanly.

- Its stdout and stderr a pipe whose reader goes away after the ready line, or closed from the
  start: the log lines that follow (the start's last ones, a refused measured-data destination)
  are dropped. The receiver goes on answering SCPI, no log text reaches the serial line's SCPI
  session, and SIGTERM or SIGINT ends it with status 0.
- Its stdout and stderr a pipe whose reader stays but stops reading after the ready line (a pager
  left unscrolled) while far more is logged than the pipe holds: SCPI still answers at once, and
  SIGTERM ends it with status 0 within seconds, also while the reader still takes nothing; a
  reader that reads again finds how many lines were dropped before the next line.
- A stop (SIGTERM, SIGINT) while many SCPI sessions hold large answers their clients do not
  read and others take text traces as they come: status 0, no abort, no sanitizer report.

    stop_host.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import fcntl
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from korvo import check, outcome  # noqa: E402
from ports import free_offset  # noqa: E402

SCPI = 5555
WAIT = 120.0   # generous for a sanitizer build on a loaded machine
# A stalled log reader: an answer and a stop, which never came while a log write held the
# processor, take this long at most (a loaded sanitizer run takes seconds; the fault never answers).
ANSWER_S = 20.0
STOP_S = 30.0
READY = re.compile(rb"^kz720: running \(bus clock \d+ Hz\)", re.M)
REPORTS = ("terminate called", "Aborted", "AddressSanitizer", "LeakSanitizer", "runtime error")


def close_output():
    os.close(1)
    os.close(2)


def start(binary, output, log=None):
    """kz720 on a free offset with its output `output`: "pipe" (read up to the ready line, then
    the reader goes), "stalled" (read up to the ready line, then the reader stays and reads no
    more), "closed", or "file" (the file `log`); (process, offset) once its SCPI port takes
    connections, or (None, offset)."""
    offset = free_offset()
    args = [binary, "--port-offset", str(offset), "--listen", "127.0.0.1"]
    if output in ("pipe", "stalled"):
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if output == "stalled":
            try:
                fcntl.fcntl(proc.stdout.fileno(), fcntl.F_SETPIPE_SZ, 4096)   # full sooner
            except OSError:
                pass   # what was written already does not fit: the pipe keeps its size
        deadline, seen = time.monotonic() + WAIT, b""
        while time.monotonic() < deadline and not READY.search(seen):
            if select.select([proc.stdout], [], [], 1.0)[0]:
                chunk = os.read(proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                seen += chunk
        if not check(READY.search(seen) is not None, "no ready line within %d s: %r" % (WAIT, seen[-500:])):
            proc.kill()
            proc.wait()
            return None, offset
        if output == "pipe":
            proc.stdout.close()   # the reader goes
    elif output == "closed":
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, preexec_fn=close_output)
    else:
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", SCPI + offset), timeout=5).close()
            return proc, offset
        except OSError:
            time.sleep(0.2)
    check(False, "%s: the SCPI port never took connections (kz720 ended with %s)" % (output, proc.poll()))
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    return None, offset


def stop(proc, sig, what):
    """Stops kz720 with sig: its exit status, None when it did not end within WAIT seconds."""
    proc.send_signal(sig)
    try:
        return proc.wait(WAIT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        check(False, "%s: kz720 did not end within %d s of %s" % (what, WAIT, sig.name))
        return None


class Session:
    """An SCPI session on TCP; recv_buffer: a small receive buffer for a client that reads late."""

    def __init__(self, offset, recv_buffer=None):
        self.sock = socket.socket()
        if recv_buffer is not None:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, recv_buffer)
        self.sock.settimeout(WAIT)
        self.sock.connect(("127.0.0.1", SCPI + offset))
        self.buf = b""

    def ask(self, text):
        self.sock.sendall(text.encode() + b"\n")
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the session closed")
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\n")
        return line.rstrip(b"\r").decode("latin-1")

    def close(self):
        self.sock.close()


def serial_error(pid):
    """SYST:ERR? on the serial line's SCPI session, through the pseudo-terminal kz720 made."""
    ptys = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            ptys.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError:
            pass   # closed meanwhile
    ptys = [p for p in ptys if p.startswith("/dev/pts/")]
    if not ptys:
        return "no serial line found"
    fd = os.open(ptys[0], os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd)
        os.write(fd, b"SYST:ERR?\r\n")
        got, deadline = b"", time.monotonic() + WAIT
        while b"\n" not in got and time.monotonic() < deadline:
            if select.select([fd], [], [], 1.0)[0]:
                got += os.read(fd, 4096)
        return got.strip().decode("latin-1")
    finally:
        os.close(fd)


def output_gone(binary, row, output, sig):
    what = "output %s, %s" % (output, sig.name)
    proc, offset = start(binary, output)
    if proc is None:
        return
    try:
        s = Session(offset)
        # Refused and logged; the address is new to this run, so the line is written.
        s.sock.sendall(b'TRAC:UDP:TAG "10.9.%d.1",19000,CW\n' % row)
        check(s.ask("SYST:ERR?").startswith("-151,"), "%s: the foreign destination was not refused" % what)
        check(",KZ720," in s.ask("*IDN?"), "%s: no answer after the logged refusal" % what)
        s.close()
        again = Session(offset)
        check(",KZ720," in again.ask("*IDN?"), "%s: a new session is not answered" % what)
        again.close()
        check(serial_error(proc.pid) == '0,"No error"', "%s: the serial line's session took log text as input: %s"
              % (what, serial_error(proc.pid)))
    except OSError as e:
        check(False, "%s: %s (kz720 ended with %s)" % (what, e, proc.poll()))
    finally:
        rc = stop(proc, sig, what)
    check(rc == 0, "%s: kz720 ended with %s" % (what, rc))


def stalled_reader(binary, row, reads_again):
    """A log reader that stops reading after the ready line while kz720 logs many refused
    destinations, each new to the run; then it reads again, or it never does."""
    what = "a log reader that stops reading%s" % (" and reads again" if reads_again else "")
    proc, offset = start(binary, "stalled")
    if proc is None:
        return
    taken, reader = [], None
    try:
        s = Session(offset)
        s.sock.sendall(b"".join(b'TRAC:UDP:TAG "10.%d.%d.%d",19000,CW\n' % (20 + row, i // 250, i % 250 + 1)
                                for i in range(2000)))
        s.sock.settimeout(WAIT)
        check(s.ask("*OPC?") == "1", "%s: the refusals were not all taken" % what)
        t0 = time.monotonic()
        again = Session(offset)
        again.sock.settimeout(ANSWER_S)
        check(",KZ720," in again.ask("*IDN?"), "%s: no answer" % what)
        took = time.monotonic() - t0
        check(took < ANSWER_S, "%s: the answer took %.1f s" % (what, took))
        print("%s: a new session answered in %.2f s" % (what, took))
        again.close()
        if reads_again:
            def read():
                for chunk in iter(lambda: os.read(proc.stdout.fileno(), 65536), b""):
                    taken.append(chunk)
            reader = threading.Thread(target=read, daemon=True)
            reader.start()
            # New refusals until one gets through: those that still find the log full are dropped.
            counted = re.compile(r"^kz720: (\d+) log lines dropped here: the log's reader took nothing\n"
                                 r"kz720: destination 10\.%d\.(\d+)\.1 refused" % (20 + row), re.M)
            deadline, n, found = time.monotonic() + WAIT, 0, None
            while time.monotonic() < deadline and found is None:
                s.sock.sendall(b'TRAC:UDP:TAG "10.%d.%d.1",19000,CW\n' % (20 + row, 100 + n % 150))
                n += 1
                time.sleep(0.2)
                found = counted.search(b"".join(taken).decode("latin-1"))
            text = b"".join(taken).decode("latin-1")
            check(found is not None and int(found.group(1)) > 0 and int(found.group(2)) >= 100,
                  "%s: no count of the dropped lines before the next line; the log's end:\n%s"
                  % (what, text[-1000:]))
        s.close()
    except OSError as e:
        check(False, "%s: %s (kz720 ended with %s)" % (what, e, proc.poll()))
    finally:
        t0 = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        try:
            rc = proc.wait(STOP_S)
        except subprocess.TimeoutExpired:
            proc.kill()
            rc = proc.wait()
            check(False, "%s: kz720 did not end within %d s of SIGTERM" % (what, STOP_S))
        print("%s: SIGTERM ended kz720 in %.2f s" % (what, time.monotonic() - t0))
        if reader is not None:
            reader.join(WAIT)
        proc.stdout.close()
    check(rc == 0, "%s: kz720 ended with %s" % (what, rc))


def stop_while_busy(binary, sig, holders=6, streamers=3):
    """Sessions that send a burst of queries and read nothing (their answers wait in the socket
    buffers and in kz720's queues), and sessions that take text traces as they come."""
    what = "stop with %s while sessions hold and stream answers" % sig.name
    with tempfile.TemporaryFile() as log:
        proc, offset = start(binary, "file", log)
        if proc is None:
            return
        streaming, stopped = [], threading.Event()
        try:
            setup = Session(offset)
            for c in ("FREQ:PSC:STAR 100000000;STOP 136000000", "PSC:STEP 25000", "PSC:COUN INF",
                      "OUTP:SQU OFF", "FREQ:MODE PSC", "INIT"):
                setup.sock.sendall(c.encode() + b"\n")
            check(setup.ask("SYST:ERR?") == '0,"No error"', "%s: the scan did not start" % what)
            held = []
            for _ in range(holders):
                h = Session(offset, recv_buffer=4096)
                h.sock.sendall(b"*IDN?\n" * 6000)
                held.append(h)

            def stream(s):
                try:
                    s.sock.sendall(b"TRAC:FEED:CONT MTRACE,ALW\n")
                    while not stopped.is_set():
                        if "," in s.ask("TRAC? MTRACE"):   # rows, not the empty trace's answer
                            streaming.append(1)
                except OSError:
                    pass

            for _ in range(streamers):
                threading.Thread(target=stream, args=(Session(offset),), daemon=True).start()
            deadline = time.monotonic() + WAIT
            while len(streaming) < 5 * streamers and time.monotonic() < deadline:
                time.sleep(0.05)
            check(len(streaming) >= 5 * streamers, "%s: the trace rows never came" % what)
        except OSError as e:
            check(False, "%s: %s (kz720 ended with %s)" % (what, e, proc.poll()))
        finally:
            rc = stop(proc, sig, what)
            stopped.set()
        log.seek(0)
        text = log.read().decode("latin-1")
    check(rc == 0, "%s: kz720 ended with %s:\n%s" % (what, rc, text[-3000:]))
    reports = [r for r in REPORTS if r in text]
    check(not reports, "%s: %s in the log:\n%s" % (what, reports, text[-3000:]))


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    binary = sys.argv[1]
    for row, (output, sig) in enumerate((("pipe", signal.SIGTERM), ("pipe", signal.SIGINT),
                                         ("closed", signal.SIGINT), ("closed", signal.SIGTERM))):
        output_gone(binary, row, output, sig)
    for row, reads_again in enumerate((False, True)):
        stalled_reader(binary, row, reads_again)
    for sig in (signal.SIGTERM, signal.SIGINT):
        stop_while_busy(binary, sig)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
