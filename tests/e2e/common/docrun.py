"""Runs the pages' examples as a user would and tells what they leave behind: the error queues of
the SCPI sessions a Python example opens, and what stays registered or running in the receiver."""
import json
import os
import re
import subprocess
import tempfile

PY = "/usr/bin/python3"

# Runs the chunks of an example one after the other in one interpreter, as a user who copies them
# into one session. Every connection the example makes to the SCPI port is watched: after each
# chunk, and when the example closes it, the connection is asked for its error queue, an entry
# at a time. Each question ends with *IDN?, whose known answer marks the line of the reply among
# answers the example left unread.
WRAPPER = r'''
import atexit, json, re, socket, sys
report, port, identity, chunks = sys.argv[1], int(sys.argv[2]), sys.argv[3], json.load(open(sys.argv[4]))
Plain = socket.socket
watched, events, chunk = [], [], [0]
ANSWER = re.compile(r"^(.*);" + re.escape(identity) + r"\r?$")


def queue(sock, when):
    """The session's error queue, entry by entry, or why it could not be read."""
    errors, buf = [], b""
    try:
        sock.settimeout(30)
        while True:
            Plain.sendall(sock, b"SYST:ERR?;*IDN?\n")
            entry = None
            while entry is None:
                lines = buf.split(b"\n")
                for n, line in enumerate(lines[:-1]):
                    m = ANSWER.match(line.decode("latin-1"))
                    if m:
                        entry, buf = m.group(1), b"\n".join(lines[n + 1:])
                        break
                else:
                    data = Plain.recv(sock, 65536)
                    if not data:
                        raise OSError("the session was closed")
                    buf += data
            if entry.startswith("0,"):
                break
            errors.append(entry)
        events.append({"chunk": chunk[0], "session": watched.index(sock) + 1, "when": when, "errors": errors})
    except OSError as e:
        events.append({"chunk": chunk[0], "session": watched.index(sock) + 1, "when": when,
                       "unread": str(e), "errors": errors})


class Watched(Plain):
    def connect(self, address):
        Plain.connect(self, address)
        self._note(address)

    def connect_ex(self, address):
        r = Plain.connect_ex(self, address)
        if r == 0:
            self._note(address)
        return r

    def _note(self, address):
        if self.family == socket.AF_INET and self.type == socket.SOCK_STREAM and address[1] == port:
            watched.append(self)

    def close(self):
        if any(w is self for w in watched) and self.fileno() != -1:
            queue(self, "close")
        Plain.close(self)


socket.socket = Watched
atexit.register(lambda: json.dump({"events": events, "sessions": len(watched)}, open(report, "w")))
space = {"__name__": "__main__"}
for n, text in enumerate(chunks):
    chunk[0] = n
    exec(compile(text, "example part %d" % (n + 1), "exec"), space)
    sys.stdout.flush()
    for sock in watched:
        if sock.fileno() != -1:
            queue(sock, "end")
'''


def run_python(chunks, scpi, identity, cwd, timeout):
    """Runs the chunks of a Python example in Debian's interpreter in the folder cwd.
    (return code, what it printed, [{"chunk", "session", "when", "errors" or "unread"}], the
    number of SCPI sessions it opened); "errors" are the entries of a session's error queue,
    read after each chunk and when the example closed the session."""
    with tempfile.TemporaryDirectory() as tmp:
        report = os.path.join(tmp, "report.json")
        parts = os.path.join(tmp, "chunks.json")
        with open(parts, "w") as f:
            json.dump(list(chunks), f)
        try:
            p = subprocess.run([PY, "-c", WRAPPER, report, str(scpi), identity, parts], cwd=cwd,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
        except subprocess.TimeoutExpired as e:
            return None, (e.stdout or b"").decode(), [], 0
        got = {"events": [], "sessions": 0}
        if os.path.exists(report):
            with open(report) as f:
                got = json.load(f)
    return p.returncode, p.stdout.decode(), got["events"], got["sessions"]


def session_errors(events):
    """The errors the example's sessions had queued, in the order read; a session that could not
    be asked is named."""
    out = []
    for e in events:
        if "unread" in e:
            out.append("(session %d not asked at its %s: %s)" % (e["session"], e["when"], e["unread"]))
        out += e.get("errors", [])
    return out


def registered(s):
    """What a client can leave registered or running in the receiver, as seen from session s
    (which asks only queries that change nothing): the measured-data destinations and the
    connections waiting to be registered, the lock, the scan mode and a scan that steps or
    dwells, the periodic measurement, the IF, video and audio streams and the files that clients
    put on the RAM volume."""
    def slots(kind):
        s.send("TRAC:%s?" % kind)
        lines = [s.line() for _ in range(8)]
        return [x for x in lines if not re.fullmatch(r"DEF|\d{3}", x)]

    files = s.ask("MMEM:CAT?").split(",")[2:]
    # tv.bmp is the receiver's own, the TV picture that TV demodulation writes.
    ram = [files[i] for i in range(0, len(files) - 2, 3) if files[i + 1] != "READ" and files[i] != "tv.bmp"]
    return {
        "UDP destinations": slots("UDP"),
        "TCP destinations": slots("TCP"),
        "TCP connections waiting": s.ask("TRAC:TCP:SOCK?"),
        "lock": s.ask("SYST:LOCK:OWN?"),
        "scan mode": s.ask("FREQ:MODE?"),
        "scan stepping or dwelling": int(s.ask("STAT:OPER:SWE:COND?")) & 7,
        "measurement mode": s.ask("MEAS:MODE?"),
        "IF stream": s.ask("SYST:IF:REM:MODE?"),
        "video stream": s.ask("SYST:VID:REM:MODE?"),
        "audio mode": s.ask("SYST:AUD:REM:MODE?"),
        "RAM volume files": ram,
    }


def left_behind(before, after, meant=()):
    """The differences between two registered() snapshots, those named in meant excepted."""
    return {k: (before[k], after[k]) for k in before if before[k] != after[k] and k not in meant}
