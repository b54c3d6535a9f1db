#!/usr/bin/env python3
"""Every example of docs/clients.md, docs/scene.md, docs/host.md and README.md, sent through the receiver as a
new user copies it, leaves nothing behind: after each, the error queue of every SCPI session it
opened is empty, or holds exactly the error it shows on purpose, and nothing stays registered or
running that it did not mean to leave (measured-data destinations and connections waiting to be
registered, the lock, a scan, the periodic measurement, the IF, video and audio streams, files of
the RAM volume). An example is a fenced code block, a table of commands or messages, or in
README.md and docs/host.md a command in backticks or an indented block. This test knows each one and how it runs
(what each prints is the other client_docs tests' to check); one it does not know fails the run
until it is added here with its check. The tables of "what, command, answer" are run by
client_docs.py, which checks what each one leaves, the other tables of messages by the function
named for them here. Commands of the source tree (scripts/...) are not sent to the receiver: they
are named.

    client_docs_examples.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "common"))
from client_docs import PY, SLOW, TOP, ended_cleanly, fail, free_udp_port, localise, page_text, picocom  # noqa: E402
from client_docs_sections import section  # noqa: E402
import docrun  # noqa: E402
from kzproc import Receiver, Scpi, expect  # noqa: E402

PAGES = ("docs/clients.md", "docs/scene.md", "docs/host.md", "README.md")
# The pages whose commands in backticks are examples too.
SPAN_PAGES = ("README.md", "docs/host.md")


# ---- the examples of a page ---------------------------------------------------------------------

class Example:
    """One example: its page, its line there, its kind ("block", "table" or "span") and its text
    (a table's text is its first command or message)."""

    def __init__(self, page, line, kind, text, lang=""):
        self.page, self.line, self.kind, self.text, self.lang = page, line, kind, text, lang

    def __repr__(self):
        first = self.text.strip().splitlines()[0] if self.text.strip() else ""
        where = "%s line %d" % (self.page, self.line) if self.line else self.page
        return "%s (%s): %r" % (where, self.kind, first[:80])


SCPI_SPAN = re.compile(r"(\*[A-Z]+\??|[A-Z][A-Za-z]*(:[A-Za-z]+)+\??|[A-Z]{3,}\?)( .*)?")
SHELL_SPAN = re.compile(r"(bash |kz720 |build-test/|curl |/usr/bin/python3 |lxi |picocom )")


def page_examples(page):
    """The examples of a page, in order."""
    text = page_text(page[5:]) if page.startswith("docs/") else open(os.path.join(TOP, page), encoding="utf-8").read()
    line = lambda at: text.count("\n", 0, at) + 1  # noqa: E731
    out = []
    for m in re.finditer(r"^( *)```(\w*)\n(.*?)^\1```", text, re.S | re.M):
        body = re.sub(r"(?m)^" + m.group(1), "", m.group(3))
        out.append(Example(page, line(m.start()), "block", body, m.group(2)))
    for m in re.finditer(r"^(\|[^\n]*\|)\n\|[-| ]+\|\n(\|[^\n]*\|)$", text, re.M):
        header = [c.strip() for c in m.group(1).strip("|").split("|")]
        if "command" in header or "message" in header:
            first = [c.strip().strip("`") for c in m.group(2).strip("|").split("|")]
            out.append(Example(page, line(m.start()), "table", first[header.index("command" if "command" in header
                                                                              else "message")]))
    if page in SPAN_PAGES:
        for m in re.finditer(r"(?:^\n)((?:    [^\n]*\n)+)", text, re.M):
            out.append(Example(page, line(m.start(1)), "block", re.sub(r"(?m)^    ", "", m.group(1))))
        # A fenced block's backticks would pair with the spans' own.
        flat = " ".join(re.sub(r"(?ms)^( *)```.*?^\1```", "", text).split())
        seen = set()
        for m in re.finditer(r"`([^`]+)`", flat):
            span = m.group(1)
            if span not in seen and (SCPI_SPAN.fullmatch(span) or SHELL_SPAN.match(span)):
                seen.add(span)
                out.append(Example(page, 0, "span", span))
    return out


# ---- what the receiver holds, before and after -----------------------------------------------------

class Rig:
    """The receivers the examples run on: the usual one and, when an example needs it, one
    started with --service; an observer session on each."""

    def __init__(self, binary):
        self.binary = binary
        self.plain = Receiver(binary)
        self.plain.wait_ready()
        self.pts = self.plain.wait_log(r"serial line \(SCPI over RS-232\) at (\S+)").group(1)
        self.observer = Scpi(self.plain.scpi, timeout=SLOW)
        self.identity = self.observer.ask("*IDN?")
        self.service = None
        self.service_observer = None

    def on(self, options):
        """(receiver, observer) for the options: () or ("--service",)."""
        if not options:
            return self.plain, self.observer
        expect(tuple(options), ("--service",), "the options an example needs")
        if self.service is None:
            self.service = Receiver(self.binary, "--service")
            self.service.wait_ready()
            self.service_observer = Scpi(self.service.scpi, timeout=SLOW)
        return self.service, self.service_observer

    def close(self):
        for s in (self.observer, self.service_observer):
            if s is not None:
                s.close()
        for rx in (self.plain, self.service):
            if rx is not None:
                rx.stop()
                ended_cleanly(rx)


class Watch:
    """What an example leaves: the observer's view before it, compared after it."""

    def __init__(self, observer, name):
        self.observer, self.name = observer, name
        observer.send("*CLS")
        self.before = docrun.registered(observer)

    def done(self, own_errors, shown=(), meant=(), events=()):
        """The example's sessions queued exactly the errors it shows (own_errors, those read from
        its sessions); the observer's queue holds exactly the events it shows to every session
        (events); nothing but what it meant is left."""
        if list(own_errors) != list(shown):
            fail("%s: its sessions queued %s, the example shows %s" % (self.name, list(own_errors), list(shown)))
        got = self.observer.errors()
        if got != list(events):
            fail("%s: a session beside it got %s in its error queue, the example shows %s"
                 % (self.name, got, list(events)))
        # A scan or stream may take a moment to end after the example's last command.
        end = time.monotonic() + 5
        while True:
            left = docrun.left_behind(self.before, docrun.registered(self.observer), meant)
            if not left or time.monotonic() > end:
                break
            time.sleep(0.2)
        if left:
            fail("%s left behind (before, after): %s" % (self.name, left))
        print("%s: nothing left behind%s" % (self.name, "; meant: %s" % ", ".join(meant) if meant else ""))


def serial_errors(pts):
    """The error queue of the serial line's session."""
    import serial
    with serial.Serial(pts, 9600, timeout=5) as line:
        out = []
        while True:
            line.write(b"SYST:ERR?\n")
            e = line.readline().decode("latin-1").rstrip("\r\n")
            if not e:
                return out + ["(no answer on the serial line)"]
            if e.startswith("0,"):
                return out
            out.append(e)


# ---- running the examples ---------------------------------------------------------------------------

def localised(chunks, rx, pts, files):
    """The chunks of an example with this run's ports, serial line and files in place of the ones
    a user's receiver would have; a port of the page is one free port in all of them."""
    ports = dict((port, str(free_udp_port())) for port in ("19000", "19001", "19002"))
    out = []
    for text in chunks:
        text = localise(text, rx, pts)
        text = text.replace('("127.0.0.1", 5555)', '("127.0.0.1", %d)' % rx.scpi)
        text = text.replace('("127.0.0.1", 5566)', '("127.0.0.1", %d)' % (5566 + rx.offset))
        for port, free in ports.items():
            text = text.replace(port, free)
        out.append(text.replace('"audio.wav"', repr(os.path.join(files, "audio.wav"))))
    return out


def python_example(rig, name, chunks, options=(), shown=(), meant=(), events=(), serial=False):
    """The chunks run as one program of the user's; then the checks of Watch.done (and, for a
    program on the serial line, that line's error queue)."""
    rx, observer = rig.on(options)
    watch = Watch(observer, name)
    with tempfile.TemporaryDirectory() as files:
        rc, out, read, _ = docrun.run_python(localised(chunks, rx, rig.pts, files), rx.scpi, rig.identity, TOP,
                                            SLOW)
    if rc != 0:
        fail("%s ended with %s:\n%s" % (name, rc, out))
    own = docrun.session_errors(read)
    if serial:
        own += serial_errors(rig.pts)
    watch.done(own, shown, meant, events)


def block_of(examples, needle):
    found = [e for e in examples if e.kind == "block" and needle in e.text]
    expect(len(found), 1, "blocks holding %r" % needle)
    return found[0].text


def alone(name, options=(), meant=(), shown_events=False):
    """A Python example run on its own, on a receiver started with the options; meant: what it
    leaves on purpose; shown_events: the errors it prints (the output block after it) reach every
    session, as the example shows."""
    def run(rig, ex, all_):
        events = ()
        if shown_events:
            out = [b for b in all_ if b.kind == "block" and b.line > ex.line][0].text
            events = sorted(set(x for x in out.splitlines() if not x.startswith("0,")))
        python_example(rig, name, [ex.text], options=options, meant=meant, events=events)
    return run


def run_query_lines(rig, ex, all_):
    python_example(rig, "the multi-line reader on the pyvisa example's resource",
                   [block_of(all_, "import pyvisa"), ex.text])


def run_pyserial(rig, ex, all_):
    python_example(rig, "the pyserial example", [ex.text], serial=True)


def run_spectra(rig, ex, all_):
    """The first part of the Spectra and scans session and each example after it, as a user who
    runs the first part and then one example."""
    text = section(page_text("clients.md"), "## Spectra and scans")
    parts = [e for e in all_ if e.kind == "block" and e.lang == "python" and e.text in text]
    first = [p for p in parts if "def datagrams" in p.text]
    expect(len(first), 1, "the first part of the Spectra and scans session")
    python_example(rig, "the first part of the Spectra and scans session", [first[0].text])
    for p in parts:
        if p is not first[0]:
            python_example(rig, "the Spectra and scans example at line %d" % p.line, [first[0].text, p.text])


def user_session(rx):
    return Scpi(rx.scpi, timeout=SLOW)


@contextlib.contextmanager
def decoder_run(command):
    """A decoder example's command run from the top of the tree by this Python (in place of the
    command's own first word), killed when it is still running as the block ends."""
    decoder = subprocess.Popen([PY] + command.split()[1:], cwd=TOP, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        yield decoder
    finally:
        if decoder.poll() is None:
            decoder.kill()
            decoder.communicate()


def run_udp_decoder(rig, ex, all_):
    """The decoder over UDP, started first, then the commands in an SCPI session, then the
    deletion the page gives."""
    rx, observer = rig.on(())
    text = " ".join(page_text("clients.md").split())
    commands = block_of(all_, 'TRAC:UDP:TAG "127.0.0.1",19000,CW').strip().splitlines()
    delete = re.search(r'`(TRAC:UDP:DEL "127.0.0.1",19000)` removes the destination', text).group(1)
    port = str(free_udp_port())
    watch = Watch(observer, "the decoder over UDP and its commands")
    with decoder_run(ex.text.strip().replace("19000", port)) as decoder:
        decoder.stdout.readline()   # listening
        user = user_session(rx)
        for c in commands:
            user.send(c.replace("19000", port))
        decoder.communicate(timeout=SLOW)
        user.send(delete.replace("19000", port))
        own = user.errors()
        user.close()
    watch.done(own)


def run_tcp_decoder(rig, ex, all_):
    """The decoder over TCP, then the commands with the port it printed: the destination stays
    registered, as the page says; the block that frees the inactive ones frees it."""
    rx, observer = rig.on(())
    commands = block_of(all_, 'TRAC:TCP:TAG "127.0.0.1",45572,CW').strip().splitlines()
    inactive = block_of(all_, "TRAC:TCP:DEL:INAC").strip()
    watch = Watch(observer, "the decoder over TCP, its commands and %s" % inactive)
    with decoder_run(localise(ex.text.strip(), rx, rig.pts)) as decoder:
        port = re.search(r"connected from 127\.0\.0\.1:(\d+);", decoder.stdout.readline().decode()).group(1)
        user = user_session(rx)
        for c in commands:
            user.send(c.replace("45572", port))
        decoder.communicate(timeout=SLOW)
        own = user.errors()
        kept = docrun.registered(observer)["TCP destinations"]
        if not any('", %s, CW' % port in x for x in kept):
            fail("the TCP example's destination is not kept once its connection closed: %s" % kept)
        user.send(inactive)
        own += user.errors()
        user.close()
    watch.done(own)


def run_lxi(rig, ex, all_):
    """The lxi line of a page: it prints the receiver's identity."""
    if not shutil.which("lxi"):
        print("lxi example not run: lxi is not installed")
        return
    rx, observer = rig.on(())
    watch = Watch(observer, "the lxi line of %s" % ex.page)
    p = subprocess.run(localise(ex.text.strip(), rx, rig.pts), shell=True, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=60)
    if rig.identity not in p.stdout.decode("latin-1"):
        fail("%s printed %r, not the identity %r" % (ex.text.strip(), p.stdout, rig.identity))
    # Its session ends with the example: there is no queue left to ask, and *IDN? queues nothing.
    watch.done([])


def run_picocom(rig, ex, all_):
    """The picocom line of a page, on the path the start-up line printed (the page's /dev/pts/3 or
    /dev/pts/N): *IDN? typed into it shows the identity."""
    if not shutil.which("picocom"):
        print("picocom example not run: picocom is not installed")
        return
    rx, observer = rig.on(())
    watch = Watch(observer, "the picocom line of %s" % ex.page)
    serial_errors(rig.pts)   # what examples before it left to every session, the line's included
    shown = picocom(localise(ex.text.strip().replace("/dev/pts/N", "/dev/pts/3"), rx, rig.pts).split())
    if rig.identity not in shown:
        fail("%s showed %r, not the identity %r" % (ex.text.strip(), shown, rig.identity))
    watch.done(serial_errors(rig.pts))


def run_curl(rig, ex, all_):
    """Each line; the picture's line may find no picture yet, which the page says ends with
    curl's status 22."""
    rx, observer = rig.on(())
    watch = Watch(observer, "the curl lines")
    with tempfile.TemporaryDirectory() as where:
        for line in ex.text.strip().splitlines():
            cmd = localise(line.split("#")[0].strip(), rx, rig.pts)
            p = subprocess.run(cmd, shell=True, cwd=where, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               timeout=60)
            if p.returncode not in ((0, 22) if "tv.bmp" in cmd else (0,)):
                fail("%s: status %d" % (cmd, p.returncode))
    watch.done([])


def run_scene_file(rig, ex, all_):
    """The scene file, as a user saves it, starts a receiver that answers a new session with an
    empty error queue and nothing running; an example scene's emitters are heard at their levels
    (through 12 kHz, where each stands well above the noise)."""
    with tempfile.TemporaryDirectory() as where:
        path = os.path.join(where, "scene.txt")
        with open(path, "w") as f:
            f.write(ex.text)
        with Receiver(rig.binary, "--scene", path) as rx:
            rx.wait_ready()
            s = Scpi(rx.scpi, timeout=SLOW)
            expect(docrun.registered(s), docrun.registered(rig.observer) | {"RAM volume files": []},
                   "what runs on the receiver of the scene at line %d" % ex.line)
            expect(s.errors(), [], "the error queue on the receiver of the scene at line %d" % ex.line)
            if not ex.text.startswith("noise -27"):
                for hz, level in re.findall(r"^emitter (\S+) (\S+)", ex.text, re.M):
                    hz = float(hz[:-1]) * {"M": 1e6, "k": 1e3}[hz[-1]]
                    s.send("FREQ %d;BAND 12 kHz" % hz)
                    end = time.monotonic() + SLOW
                    while abs(float(s.ask("SENS:DATA?")) - float(level)) > 1.5:
                        if time.monotonic() > end:
                            fail("the scene at line %d: %s dBuV at %d Hz, not %s" % (ex.line, s.ask("SENS:DATA?"),
                                                                                   hz, level))
                        time.sleep(0.2)
                expect(s.errors(), [], "the errors of tuning to the scene's emitters")
            s.close()
        ended_cleanly(rx)
    print("the scene file at line %d: taken" % ex.line)


# The commands of README.md and docs/host.md sent to the receiver, by page: span, options of the
# receiver it needs.
SPAN_RUN = {
    "README.md": {"FREQ?": (), "SENS:DATA?": ()},
    "docs/host.md": {
        "*TST?": (), "DIAG:MOD:STAT? ALL": (), "TEST? SHORt,REPort": (), "TEST? LONG,REPort": (),
        "SYST:COMM:LAN:ACT:ADDR?": (), "CAL:ROSC:DATE 2026,12,16;:CAL:ROSC:STOR": (),
        'SYST:COMM:LAN:ADDR "10.1.2.3";SMAS "255.255.0.0";DGAT "10.1.2.254"': (),
        'SYST:COMM:LAN:ADDR "10.1.2.1";SMAS "255.255.0.0";DGAT "10.1.2.254"': (),
        'DIAG:SERV:DEB "127.0.0.1"': ("--service",),
    },
}
# What a page says of a command beside it that makes it work as written.
SPAN_SAID = {
    'DIAG:SERV:DEB "127.0.0.1"': '`DIAG:SERV:DEB "127.0.0.1"` (mainboard, with `--service`, as a service command)',
}


def run_span_command(rig, ex, all_):
    """A command of README.md or docs/host.md, sent on its own in a session of a receiver started
    as the page says."""
    options = SPAN_RUN[ex.page][ex.text]
    said = SPAN_SAID.get(ex.text)
    if said and said not in " ".join(open(os.path.join(TOP, ex.page), encoding="utf-8").read().split()):
        fail("%s no longer says %r" % (ex.page, said))
    rx, observer = rig.on(options)
    watch = Watch(observer, "%s's %r" % (ex.page, ex.text))
    user = user_session(rx)
    if "?" in ex.text:
        user.ask(ex.text)
    else:
        user.send(ex.text)
    own = user.errors()
    user.close()
    watch.done(own)


def run_readme_curl(rig, ex, all_):
    """The README's web client: the welcome page."""
    rx, observer = rig.on(())
    watch = Watch(observer, "the README's curl line")
    p = subprocess.run(localise(ex.text, rx, rig.pts), shell=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       timeout=60)
    if p.returncode != 0 or b"<html" not in p.stdout.lower():
        fail("%s: status %d, %r" % (ex.text, p.returncode, p.stdout[:200]))
    watch.done([])


def run_readme_decoder(rig, ex, all_):
    """The README's measured-data client, registered as docs/clients.md says."""
    run_tcp_decoder(rig, ex, page_examples("docs/clients.md"))


def names_only(reason):
    def note(rig, ex, all_):
        print("%r: %s" % (ex.text.strip().splitlines()[0], reason))
    return note


def script_help(path):
    """The opening comment of a script of the source tree: what its --help prints first."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")[1:]
    head = []
    for line in lines:
        if not line.startswith("#"):
            break
        head.append(re.sub(r"^# ?", "", line))
    return "\n".join(head) + "\n"


def run_tree(rig, ex, all_):
    """A command of the source tree, not sent to the receiver. A script named in backticks is
    there, and its --help prints its own help at once, building nothing."""
    words = ex.text.split()
    if ex.kind != "span" or words[0] != "bash" or not words[1].startswith("scripts/") or words[1] == "scripts/NAME":
        print("%r: a command of the source tree or the host, not sent to the receiver" % ex.text.strip().splitlines()[0])
        return
    path = os.path.join(TOP, words[1])
    if not os.path.isfile(path):
        fail("%s names %s, which is not there" % (ex.page, words[1]))
    try:
        p = subprocess.run(["bash", path, "--help"], cwd=TOP, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=60)
    except subprocess.TimeoutExpired:
        fail("bash %s --help did not end within 60 s: it runs instead of telling its help" % words[1])
    out = p.stdout.decode("utf-8", "replace")
    if p.returncode != 0 or not out.startswith(script_help(path)):
        fail("bash %s --help: status %d, and not its help:\n%s" % (words[1], p.returncode, out[:2000]))
    print("%r: %s is there, its --help tells its help" % (ex.text, words[1]))


OUTPUT = names_only("what an example prints")
TREE = run_tree
PART = names_only("run with the example it belongs to")

# (page, kind, what the example holds, how it is run and checked). A block or a table is known by
# a text it holds (a table by its first command or message), a README.md command by its text.
KNOWN = [
    ("docs/clients.md", "block", "sudo apt-get install python3-pyvisa",
     names_only("installs the clients (client_docs_sections.py checks them)")),
    ("docs/clients.md", "block", 'rm = pyvisa.ResourceManager("@py")', alone("the pyvisa example")),
    ("docs/clients.md", "block", "VELTRONA,KZ720,100.318/001,V01.93-4218.3305.00\n97300000", OUTPUT),
    ("docs/clients.md", "block", "lxi scpi --address", run_lxi),
    ("docs/clients.md", "block", "picocom -b 9600", run_picocom),
    ("docs/clients.md", "block", 'serial.Serial("/dev/pts/3"', run_pyserial),
    ("docs/clients.md", "block", "def query_lines(rx, command):", run_query_lines),
    ("docs/clients.md", "block", 'send("STAT:OPER:SWE:PTR 0;NTR 7;ENAB 7")', alone("the service-request example")),
    ("docs/clients.md", "block", "&SRQ\nended,", OUTPUT),
    # Loading an image is what the example is for: its file stays on the RAM volume.
    ("docs/clients.md", "block", "DIAG:SERV:VFSL",
     alone("the file-system image example", ("--service",), ("RAM volume files",))),
    ("docs/clients.md", "block", "#213hello, volume", OUTPUT),
    ("docs/clients.md", "block", "tools/dgdecode.py --udp 19000", run_udp_decoder),
    ("docs/clients.md", "block", 'TRAC:UDP:TAG "127.0.0.1",19000,CW', PART),
    ("docs/clients.md", "block", "listening on 127.0.0.1:19000", OUTPUT),
    ("docs/clients.md", "block", "tools/dgdecode.py --tcp", run_tcp_decoder),
    ("docs/clients.md", "block", "connected from 127.0.0.1:45572", OUTPUT),
    ("docs/clients.md", "block", 'TRAC:TCP:TAG "127.0.0.1",45572,CW', PART),
    ("docs/clients.md", "block", "TRAC:TCP:DEL:INAC", PART),
    ("docs/clients.md", "block", "def datagrams(tag):", run_spectra),
    ("docs/clients.md", "block", "IFPan',", PART),
    ("docs/clients.md", "block", "512 points over", OUTPUT),
    ("docs/clients.md", "block", '"VOLT:AC","FREQ:RX"\',\n', PART),
    ("docs/clients.md", "block", "433720000 -3.6", OUTPUT),
    ("docs/clients.md", "block", '"SQU"\',', PART),
    ("docs/clients.md", "block", "433920000 45.4\n0 200.0", OUTPUT),
    ("docs/clients.md", "block", "MSCan',", PART),
    ("docs/clients.md", "block", "1 97300000 60.1", OUTPUT),
    ("docs/clients.md", "block", "SYST:AUD:REM:MODE %d", alone("the audio example")),
    ("docs/clients.md", "block", "audio.wav: 48000 frames", OUTPUT),
    # The end of the replay's data goes to every session's queue, as the example shows.
    ("docs/clients.md", "block", "SYNC = 0xFB746572", alone("the replay example", shown_events=True)),
    ("docs/clients.md", "block", '500,"Replay error;Buffer empty"\n500,', OUTPUT),
    ("docs/clients.md", "block", "curl http://127.0.0.1/ ", run_curl),
    ("docs/clients.md", "table", "FREQ:SPAN?;SYST:ERR?", "client_docs_sections.py header_paths"),
    ("docs/clients.md", "table", "FREQ 100 MHz;BAND 1 kHz", "client_docs.py refusals"),
    ("docs/clients.md", "table", "FREQ 433.92 MHz;DEM CW", "client_docs.py demodulation_bandwidths"),
    ("docs/scene.md", "block", "noise -27\nemitter 97.3M", run_scene_file),
    ("docs/scene.md", "block", "noise <level>", names_only("the grammar of a scene file, no file")),
    ("docs/scene.md", "block", "# a quiet band with one repeater", run_scene_file),
    ("README.md", "block", "bash scripts/start", TREE),
    ("README.md", "block", "kz720: running (bus clock", names_only("what kz720 prints (ready_line.py checks it)")),
    ("README.md", "block", "bash scripts/test", TREE),
    ("README.md", "table", "bash scripts/bench", names_only("the table of the other commands, named")),
    ("README.md", "span", 'lxi scpi --address 127.0.0.1 --port 5555 --raw "*IDN?"', run_lxi),
    ("README.md", "span", "/usr/bin/python3 tools/dgdecode.py --tcp 127.0.0.1:5565 --count 1", run_readme_decoder),
    ("README.md", "span", "curl http://127.0.0.1/", run_readme_curl),
    ("README.md", "span", "picocom -b 9600 --omap crlf --echo /dev/pts/N", run_picocom),
    ("docs/host.md", "block", "kz720: processor time over the last", names_only("what kz720 logs (cpu_use.py checks it)")),
] + [(page, "span", span, run_span_command) for page in SPAN_RUN for span in SPAN_RUN[page]] + [
    ("docs/host.md", "span", span, names_only("names a command")) for span in ("TEST?", "SYST:COMM:LAN:ADDR", "DIAG:SERV:EEPR")
]
# Every "what, command, answer" table runs through client_docs.py's run_rows, which checks after
# each table that nothing is left behind.
ROWS = "client_docs.py run_rows"


def how(ex):
    """How the example is run: a function, or for a table the test function that runs it."""
    if ex.kind == "table" and re.search(r"^\| what \| command \| answer \|$", page_table_header(ex), re.M):
        return ROWS
    if ex.kind == "span" and ex.text.startswith(("bash scripts/", "build-test/tests/", "kz720 ")):
        return TREE
    found = [k for k in KNOWN if k[0] == ex.page and k[1] == ex.kind
             and (k[2] == ex.text if ex.kind in ("span", "table") else k[2] in ex.text)]
    if len(found) > 1:
        fail("%r is known %d times: %s" % (ex, len(found), [k[2] for k in found]))
    return found[0][3] if found else None


_headers = {}


def page_table_header(ex):
    """The header line of a table example."""
    if ex.page not in _headers:
        path = os.path.join(TOP, ex.page)
        with open(path, encoding="utf-8") as f:
            _headers[ex.page] = f.read().splitlines()
    return _headers[ex.page][ex.line - 1]


def table_check(where):
    """A table's test function exists and checks what the table leaves (nothing_left)."""
    script, function = where.split()
    with open(os.path.join(HERE, script), encoding="utf-8") as f:
        src = f.read()
    m = re.search(r"^def %s\(.*?(?=^def |\Z)" % function, src, re.S | re.M)
    if not m or "nothing_left(" not in m.group(0):
        fail("%s has no function %s that checks what its table leaves" % (script, function))


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    found = [ex for page in PAGES for ex in page_examples(page)]
    unknown = [ex for ex in found if how(ex) is None]
    if unknown:
        fail("examples this test does not know (add each to KNOWN with how it runs and what it may leave):\n  %s"
             % "\n  ".join(repr(ex) for ex in unknown))
    for page, kind, text, _ in KNOWN:
        n = sum(1 for ex in found if ex.page == page and ex.kind == kind
                and (ex.text == text if kind in ("span", "table") else text in ex.text))
        if n == 0 and kind == "span":
            # A command the page no longer mentions needs no check.
            print("%s no longer has %r" % (page, text))
        elif n != 1:
            fail("%s: %s %r matches %d examples, not one" % (page, kind, text, n))
    rig = Rig(sys.argv[1])
    try:
        for ex in found:
            run = how(ex)
            if isinstance(run, str):
                if run != ROWS:
                    table_check(run)
                print("%r: run by %s, which checks what it leaves" % (ex, run))
                continue
            run(rig, ex, [e for e in found if e.page == ex.page])
    finally:
        rig.close()
    print("%d examples: 1 passed, 0 failed" % len(found))
    return 0


if __name__ == "__main__":
    sys.exit(main())
