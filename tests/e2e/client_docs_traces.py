#!/usr/bin/env python3
"""docs/clients.md, what its trace section says beyond the UDP example, works as written: the
TCP example (the decoder over TCP, the commands with the port it prints) prints a row; the
destination keeps its slot once the connection has closed, the slots it names fill, after which
both kinds of registration answer the error it quotes, and the deletions it gives free them; after
a datagram that met no listener the next one to that destination is lost and the one after it
comes; the IF and video streams send the sample sizes and formats the stream section gives for
each mode.

    client_docs_traces.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import re
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "common"))
from client_docs import PY, SLOW, TOP, blocks, fail, on_receiver, page_text  # noqa: E402
from client_docs_sections import datagrams_within, destination, first_datagram, section  # noqa: E402
from kzproc import expect  # noqa: E402

# How long a datagram that the page says is lost is waited for once the row sent with it to
# another destination has come: both leave in the same pass.
LATE_S = 1.0


def slot_lines(s, kind):
    """The lines of TRAC:UDP? or TRAC:TCP? (multi-line: each ends in LF, the last in CR LF)."""
    s.send("TRAC:%s?" % kind)
    return [s.line() for _ in range(8)]


def used_slots(s):
    """The slots 001 to 007 that a UDP or a TCP destination holds."""
    udp, tcp = slot_lines(s, "UDP")[1:], slot_lines(s, "TCP")[1:]
    return [u[:3] for u, t in zip(udp, tcp) if u != u[:3] or t != t[:3]]


def tcp_example(page, rx, s):
    """The decoder over TCP, as the page shows it, then the commands with the port it printed:
    the row comes; the slot stays listed after the decoder has gone; the page's deletion of the
    example's destination frees it."""
    text = section(page, "## Measured data (traces)")
    code = [body for _, body in blocks(text)]
    start = [c for c in code if "dgdecode.py --tcp" in c][0]
    shown = code[code.index(start) + 1].strip()
    commands = code[code.index(start) + 2].strip().splitlines()
    port = re.search(r"connected from 127\.0\.0\.1:(\d+);", shown).group(1)
    words = start.strip().replace("127.0.0.1:5565", "127.0.0.1:%d" % rx.trace).split()
    if words[0] != PY:
        fail("the TCP example runs %r, not %s" % (words[0], PY))
    s.send("*RST;*CLS;FREQ 97.3 MHz")
    decoder = subprocess.Popen([PY] + words[1:], cwd=TOP, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        first = decoder.stdout.readline().decode().strip()
        got = re.fullmatch(re.escape(shown).replace(port, r"(\d+)"), first)
        if not got:
            fail("the TCP decoder printed %r, the page shows %r" % (first, shown))
        mine = got.group(1)
        for command in commands:
            s.send(command.replace(port, mine))
        out = decoder.communicate(timeout=SLOW)[0].decode()
    except subprocess.TimeoutExpired:
        decoder.kill()
        fail("the TCP decoder received nothing within %d s: %s" % (SLOW, decoder.communicate()[0]))
    expect(s.errors(), [], "errors of the TCP example")
    row = out.strip().splitlines()[-1]
    if not re.match(r"seq=\d+ tag=801 items=1 .* flags=0x20001 col0x1=\d+ col0x20000=97300000$", row):
        fail("the TCP decoder printed %r, not a fixed-frequency row with level and frequency" % row)
    listed = [line for line in slot_lines(s, "TCP") if '"127.0.0.1", %s, CW' % mine in line]
    if len(listed) != 1:
        fail("the TCP destination of the example is not listed once after its connection closed: %s"
             % slot_lines(s, "TCP"))
    delete = re.search(r'`(TRAC:TCP:DEL "127\.0\.0\.1",%s)` frees the slot' % port, " ".join(text.split())).group(1)
    s.send(delete.replace(port, mine))
    expect(s.errors(), [], "errors of %r" % delete)
    if any('", %s,' % mine in line for line in slot_lines(s, "TCP")):
        fail("%r left the slot taken" % delete)


def full_slots(page, _rx, s):
    """TCP destinations without a connection fill the slots the page names; then a TCP and a UDP
    registration answer the error it quotes; its deletion of inactive TCP destinations frees them
    all."""
    text = " ".join(section(page, "## Measured data (traces)").split())
    first, last, error = re.search(r"Seven such destinations fill the slots (\d+) to (\d+), which UDP destinations "
                                   r"share, and the next `TRAC:TCP:TAG` or `TRAC:UDP:TAG` answers `([^`]+)`",
                                   text).groups()
    inactive = [body.strip() for _, body in blocks(section(page, "## Measured data (traces)"))
                if body.startswith("TRAC:TCP:DEL")][0]
    slots = int(last) - int(first) + 1
    expect(slots, 7, "the slots the page names")
    s.send("*CLS")
    taken = len(used_slots(s))
    # Ports that nothing connects from: the destinations wait for ever.
    for i in range(slots - taken):
        s.send('TRAC:TCP:TAG "127.0.0.1",%d,CW' % (61000 + i))
    expect(s.errors(), [], "errors while the slots fill")
    expect(len(used_slots(s)), slots, "slots taken")
    for kind in ("TCP", "UDP"):
        s.send('TRAC:%s:TAG "127.0.0.1",%d,CW' % (kind, 62000))
        expect(s.errors(), [error], "TRAC:%s:TAG with every slot taken" % kind)
    s.send(inactive)
    expect(s.errors(), [], "errors of %r" % inactive)
    expect(len(used_slots(s)), taken, "slots taken after %r" % inactive)


def refused_datagram(page, _rx, s):
    """A row to a destination where nothing listens, then the listener: the next row to it is
    lost, the one after it comes. A second destination, which listens all the while, tells when
    each row has left."""
    text = " ".join(section(page, "## Measured data (traces)").split())
    if "So is the next datagram to that destination, though the decoder listens by then" not in text:
        fail("the page no longer says what becomes of the row after one that found no listener")
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    s.send("*RST;*CLS;FREQ 97.3 MHz")
    # The destination without a listener first: the rows leave in slot order.
    s.send('TRAC:UDP:TAG "127.0.0.1",%d,CW' % port)
    s.send('TRAC:UDP:FLAG "127.0.0.1",%d,"VOLT:AC"' % port)
    with destination(s) as (witness, wport):
        s.send('TRAC:UDP:TAG "127.0.0.1",%d,CW' % wport)
        s.send('TRAC:UDP:FLAG "127.0.0.1",%d,"VOLT:AC"' % wport)
        expect(s.errors(), [], "errors of the two destinations")

        def row():
            s.send("INIT")
            return first_datagram(witness, "row to the listening destination", lambda d: d["tag"] == 801)

        row()
        late = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            late.bind(("127.0.0.1", port))
            row()
            lost = datagrams_within(late, LATE_S)
            if lost:
                fail("the row after one that found no listener came: seq %s" % [d["seq"] for d in lost])
            row()
            first_datagram(late, "row after the lost one", lambda d: d["tag"] == 801)
        finally:
            late.close()
            s.send('TRAC:UDP:DEL "127.0.0.1",%d' % port)


def stream_forms(page, _rx, s):
    """Each mode of the IF and the video stream sends the bytes a sample and the format that the
    stream section gives it."""
    text = " ".join(section(page, "### The IF and video streams after a clock setting").split())
    sizes = dict((m, int(n)) for m, n in re.findall(r"with `(\w+)` \((\d) bytes a sample\)", text))
    forms = dict((m, int(n)) for n, m in re.findall(r"(\d) for `(\w+)`", text))
    expect(sorted(sizes), ["LONG", "SHORt"], "the modes whose sample sizes the page gives")
    expect(sorted(forms), sorted(sizes), "the modes whose formats the page gives")
    for stream, tag, number in (("IF", "IF", 901), ("VID", "VIDeo", 1001)):
        for mode in sorted(sizes):
            with destination(s) as (sock, port):
                # A narrow bandwidth keeps the streams slow enough for a loaded host.
                s.send("*RST;*CLS;BAND 9 kHz")
                s.send('TRAC:UDP:TAG "127.0.0.1",%d,%s' % (port, tag))
                s.send('TRAC:UDP:FLAG "127.0.0.1",%d,"OPT"' % port)
                s.send("SYST:%s:REM:MODE %s" % (stream, mode))
                d = first_datagram(sock, "%s datagram in mode %s" % (tag, mode),
                                   lambda d: (d["tag"] == number and d["items"] > 0 and d["opt"]
                                              and d["opt"]["format"] == forms[mode]))
                data = d["length"] - 8 - d["optlen"]
                if data != d["items"] * sizes[mode]:
                    fail("%s in mode %s: %d data bytes for %d samples, the page says %d bytes a sample"
                         % (tag, mode, data, d["items"], sizes[mode]))
                s.send("SYST:%s:REM:MODE OFF" % stream)
    expect(s.errors(), [], "errors of the stream forms")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    steps = (tcp_example, full_slots, refused_datagram, stream_forms)
    on_receiver(sys.argv[1], (), page_text("clients.md"), steps)
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
