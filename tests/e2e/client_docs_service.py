#!/usr/bin/env python3
"""docs/clients.md, its service commands, files and selective-call pages work as written: without
--service the service headers are undefined; on a receiver started with it the file-system image
example prints what the page shows, the module EEPROMs it names have the sizes it gives and refuse
a read or write past their end, a too long read and a write over the identity with the errors it
names, and a trace server at the address set gets nothing; while one session writes a file,
another's upload is refused whole with the error it quotes and stores nothing, its MMEM:INIT
formats nothing and its MMEM:KILL formats and frees the volume with the file under way stored
whole at its end, and the web server serves a file of the RAM volume; the selective-call lists are at the paths it names and its filter
works as it says; the long self test takes about as long as it says, and a page asked behind a
decoder page waiting for it comes once it has ended, while *IDN? comes before.

    client_docs_service.py PATH/TO/kz720

Exit 0 on success, 1 on failure.
"""
import os
import re
import select
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "common"))
from client_docs import PY, SLOW, blocks, fail, on_receiver, page_text, tables  # noqa: E402
from client_docs_sections import section  # noqa: E402
from kzproc import Scpi, expect, http_get  # noqa: E402

# How long a trace server is watched for anything the receiver sends it.
QUIET_S = 3.0


def undefined_without_service(page, _rx, s):
    """On a receiver started without --service each service header of the service table is
    undefined."""
    text = " ".join(section(page, "## The service commands").split())
    code = re.search(r"without it their headers are undefined \((-\d+)\)", text).group(1)
    rows = [r for pre, r in tables(page) if pre.rstrip().endswith("On `kz720 --service`:")][0]
    s.send("*CLS")
    for _, command, _ in rows:
        if not command.startswith("DIAG:"):
            continue
        s.send(command)
        expect(s.ask("*OPC?"), "1", "the line after %r" % command)
        errors = s.errors()
        if len(errors) != 1 or not errors[0].startswith(code + ","):
            fail("%r without --service: %s, the page says %s" % (command, errors, code))


def image_example(page, rx, _s):
    """The file-system image example prints what the page shows."""
    code = blocks(section(page, "## The service commands"))
    at = [lang for lang, _ in code].index("python")
    program = code[at][1].replace('("127.0.0.1", 5555)', '("127.0.0.1", %d)' % rx.scpi)
    shown = code[at + 1][1]
    p = subprocess.run([PY, "-c", program], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=SLOW)
    if p.returncode != 0 or p.stdout.decode().split("\n") != shown.split("\n"):
        fail("the image example printed:\n%s\nthe page shows:\n%s" % (p.stdout.decode(), shown))


def eeproms(page, _rx, s):
    """Each module EEPROM the page names reads its last 4 bytes; a read or a write past its end, a
    too long read and a write over the identity answer the errors the page names, and that write
    changes nothing."""
    text = " ".join(section(page, "## The service commands").split())
    named = text.split("MODULE is the EEPROM's address on its bus:")[1].split("another number")[0]
    names = dict((n, int(a)) for a, n in re.findall(r"(\d+) the ([a-zA-Z ]+?) ?[,(]", named))
    expect(sorted(names), ["IF section", "RF converter", "mainboard", "preselector", "synthesizer"],
           "the modules the page names")
    sizes = re.search(r"The preselector's, the IF section's and the mainboard's EEPROMs hold (\d+) bytes, the RF "
                      r"converter's and the synthesizer's (\d+); a read past the end answers (-\d+), a write past it "
                      r"(-\d+), a LENGTH above (\d+) (-\d+)\. A write that would leave the module's identity \(its "
                      r"first (\d+) bytes\) unreadable is refused with (-\d+)", text)
    small, large, read_past, write_past, most, too_long, ident, ident_err = sizes.groups()
    size = {"preselector": int(small), "IF section": int(small), "mainboard": int(small),
            "RF converter": int(large), "synthesizer": int(large)}

    def error(command, code):
        if "?" in command:
            expect(s.ask(command), "", "the answer to %r" % command)
        else:
            s.send(command)
        errors = s.errors()
        if len(errors) != 1 or not errors[0].startswith(code + ","):
            fail("%r: %s, the page says %s" % (command, errors, code))

    s.send("*CLS")
    for name, module in names.items():
        end = size[name]
        got = s.ask_block("DIAG:SERV:EEPR? %d,%d,4" % (module, end - 4))
        expect((len(got), s.errors()), (4, []), "the last 4 bytes of the %s's EEPROM" % name)
        error("DIAG:SERV:EEPR? %d,%d,4" % (module, end - 2), read_past)
        error("DIAG:SERV:EEPR %d,%d,4,#14abcd" % (module, end - 2), write_past)
        error("DIAG:SERV:EEPR? %d,0,%d" % (module, int(most) + 1), too_long)
        identity = s.ask_block("DIAG:SERV:EEPR? %d,0,%s" % (module, ident))
        error("DIAG:SERV:EEPR %d,0,2,#12xx" % module, ident_err)
        expect(s.ask_block("DIAG:SERV:EEPR? %d,0,%s" % (module, ident)), identity,
               "the %s's identity after a refused write" % name)


def trace_server(page, rx, s):
    """A trace server at the address set, on the receiver's ports, gets no connection and no
    datagram while the receiver works."""
    text = " ".join(section(page, "## The service commands").split())
    if "Nothing in this receiver sends to the trace server" not in text:
        fail("the page no longer says that nothing is sent to the trace server")
    socks = []
    try:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        socks.append(listener)
        listener.bind(("127.0.0.1", 700 + rx.offset))
        listener.listen(4)
        for port in (701, 702):
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            socks.append(u)
            u.bind(("127.0.0.1", port + rx.offset))
    except OSError as e:
        print("the trace server's silence not checked: %s" % e)
        return
    try:
        s.send('*CLS;:DIAG:SERV:DEB "127.0.0.1"')
        s.ask("TEST? SHORt,QUIet")
        s.ask("DIAG:SERV:IF:LEV?")
        expect(s.errors(), [], "errors while the trace server listens")
        got, _, _ = select.select(socks, [], [], QUIET_S)
        if got:
            fail("the receiver sent to the trace server at ports %s" % [x.getsockname()[1] for x in got])
    finally:
        for x in socks:
            x.close()


def busy_upload(page, rx, _s):
    """While one session's upload is on its way, another session's upload and catalogue answer
    the page's error, and its file is not stored; the first file is stored whole, listed as the page
    says, served by the web server, and its name refused for another upload."""
    text = " ".join(section(page, "## Files").split())
    busy = re.search(r"another session's `MMEM:DATA` is refused as a whole with `([^`]+)` and stores nothing, and "
                     r"so is its `MMEM:CAT\?`", text).group(1)
    taken = re.search(r"a name that is taken is refused with (-\d+)", text).group(1)
    if "The web server serves the files too" not in text:
        fail("the page no longer says that the web server serves the files")
    writer, other = Scpi(rx.scpi, timeout=SLOW), Scpi(rx.scpi, timeout=SLOW)
    try:
        writer.send(b'MMEM:DATA "first.txt",#210hello')
        end = time.monotonic() + SLOW
        while other.ask("MMEM:CAT?") != "" or other.errors() != [busy]:
            if time.monotonic() > end:
                fail("the file system did not become busy within %d s of an upload's first bytes" % SLOW)
            time.sleep(0.1)
        other.send('MMEM:DATA "second.txt",#15world')
        expect(other.errors(), [busy], "an upload while another's is on its way")
        writer.send(b"world\n")
        expect(writer.errors(), [], "errors of the first upload")
        expect(other.ask_block('MMEM:DATA? "first.txt"'), b"helloworld", "the first file")
        expect(other.ask('MMEM:DATA? "second.txt"'), "", "the refused file")
        expect(len(other.errors()), 1, "errors of reading the refused file")
        expect(http_get(rx.http, "/first.txt")[1], b"helloworld", "the first file from the web server")
        listed = other.ask("MMEM:CAT?")
        if not re.fullmatch(r"\d+,\d+,.*,index\.html,READ,\d+,.*,first\.txt,,10", listed):
            fail("MMEM:CAT? answers %r, not the sizes and the files as the page says" % listed)
        other.send('MMEM:DATA "first.txt",#13bye')
        errors = other.errors()
        if len(errors) != 1 or not errors[0].startswith(taken + ","):
            fail("an upload under a name that is taken: %s, the page says %s" % (errors, taken))
        writer.send('MMEM:DEL "first.txt"')
        expect(writer.errors(), [], "errors of deleting the file")
    finally:
        writer.close()
        other.close()


def kill_under_upload(page, rx, _s):
    """While one session's upload is on its way, another session's MMEM:INIT answers the page's
    error and formats nothing; its MMEM:KILL answers the same error, formats the volume and frees
    it; the upload's file is stored whole at its end."""
    text = " ".join(section(page, "## Files").split())
    busy = re.search(r"is refused as a whole with `([^`]+)`", text).group(1)
    for said in ("`MMEM:INIT` is refused too: it answers the same -250 and formats nothing",
                 "`MMEM:KILL` answers the same -250 but formats the RAM volume all the same and frees it",
                 "its file is stored whole when its last byte comes, after the format"):
        if said not in text:
            fail("the page no longer says: %s" % said)
    writer, other = Scpi(rx.scpi, timeout=SLOW), Scpi(rx.scpi, timeout=SLOW)
    try:
        other.send(b'MMEM:DATA "old.txt",#13old\n')
        expect(other.errors(), [], "a file before the upload")
        writer.send(b'MMEM:DATA "kept.txt",#210hello')
        end = time.monotonic() + SLOW
        while other.ask("MMEM:CAT?") != "" or other.errors() != [busy]:
            if time.monotonic() > end:
                fail("the file system did not become busy within %d s of an upload's first bytes" % SLOW)
            time.sleep(0.1)
        other.send("MMEM:INIT")
        expect(other.errors(), [busy], "MMEM:INIT while an upload is on its way")
        expect(other.ask('MMEM:DATA? "old.txt"'), "", "a file read while the upload holds the volume")
        expect(other.errors(), [busy], "a file read while the upload holds the volume")
        other.send("MMEM:KILL")
        expect(other.errors(), [busy], "MMEM:KILL while an upload is on its way")
        listed = other.ask("MMEM:CAT?")
        if not re.fullmatch(r"\d+,\d+(,[^,]+,READ,\d+)*", listed):
            fail("MMEM:CAT? after MMEM:KILL answers %r, not the built-in files alone" % listed)
        writer.send(b"world\n")
        expect(writer.errors(), [], "errors of the upload")
        expect(other.ask_block('MMEM:DATA? "kept.txt"'), b"helloworld", "the upload's file")
        writer.send("MMEM:KILL")
        expect(writer.errors(), [], "MMEM:KILL of a free volume")
    finally:
        writer.close()
        other.close()


def selcall_pages(page, rx, s):
    """The calls come to the page's list of all calls in the form it shows; once the page's
    filter query has chosen their mode they come to the filtered list too; the page without a
    query chooses none."""
    text = " ".join(section(page, "## The web pages").split())
    listing, shown = re.search(r"`/(all)`, the last 100 calls that the decoder read .*?, each as `([^`]+)`",
                               text).groups()
    filtered, choose, plain = re.search(r"and `/(filtered)`, the calls of the modes chosen in the page's list since "
                                        r"they were chosen\. `(/selcall\?filter=1)` chooses mode 1 .*?; "
                                        r"`(/selcall\.html)` without a query chooses none", text).groups()
    tune = [c for _, c, _ in tables(page)[0][1] if "SENS:DEC:SELC ON" in c][0]
    s.send("*RST;*CLS")
    s.send(tune)
    expect(s.errors(), [], "errors of %r" % tune)

    def waits_for(path, what):
        end = time.monotonic() + SLOW
        while shown.encode() not in http_get(rx.http, path)[1]:
            if time.monotonic() > end:
                fail("no %r in /%s within %d s of %r (%s)" % (shown, path, SLOW, tune, what))
            time.sleep(0.5)

    waits_for("/" + listing, "the list of all calls")
    if b"selected" not in http_get(rx.http, choose)[1]:
        fail("%s chose no mode" % choose)
    waits_for("/" + filtered, "the filtered list after %s" % choose)
    if b"selected" in http_get(rx.http, plain)[1]:
        fail("%s without a query left a mode chosen" % plain)
    s.send("SENS:DEC:SELC OFF")


def self_test_pages(page, rx, s):
    """The long self test takes about as long as the page says, and while it runs a page asked
    behind a decoder page waiting for it is answered only once the test has ended, while *IDN?
    on another session is answered before. A try whose decoder page was served before the test
    began (the machine slow to start it) or whose *IDN? came late is made again, three in all."""
    text = " ".join(section(page, "### The self tests").split())
    short, long_s = (float(x) for x in re.search(
        r"the short test takes about ([\d.]+) s, the long one about ([\d.]+) s", text).groups())
    decoders = re.findall(r"`(/[^`]+)`", re.search(r"which also makes the decoder pages \(([^)]*)\)", text).group(1))
    if "a page asked while a decoder page waits for a self test waits until the test has ended" not in text \
            or "`*IDN?` on another SCPI session and the queries of the binary protocol are answered meanwhile" \
            not in text:
        fail("the page no longer says what a self test holds as this test checks it")
    expect(s.ask("*CLS;TEST? SHORt,REPort"), "0", "the short self test")
    other = Scpi(rx.scpi, timeout=SLOW)
    tries = []
    for attempt in range(3):
        decoder = decoders[attempt % len(decoders)]
        got = {}

        def fetch(key, path, after):
            time.sleep(after)
            got[key] = (http_get(rx.http, path, timeout=SLOW)[0], time.monotonic())

        def identify(after):
            time.sleep(after)
            got["*IDN?"] = (other.ask("*IDN?"), time.monotonic())

        # The decoder page once the test runs, the plain page and *IDN? once the decoder page waits.
        threads = [threading.Thread(target=fetch, args=("decoder", decoder, 0.4)),
                   threading.Thread(target=fetch, args=("page", "/", 1.0)),
                   threading.Thread(target=identify, args=(1.0,))]
        start = time.monotonic()
        s.send("TEST? LONG,REPort")
        for t in threads:
            t.start()
        expect(s.line(), "0", "the long self test")
        ended = time.monotonic()
        for t in threads:
            t.join()
        expect(s.errors(), [], "errors of the long self test")
        if ended - start < long_s / 2:
            fail("the long self test took %.2f s, the page says about %g s" % (ended - start, long_s))
        # A decoder page that waited 5 s is answered 503; the plain page always comes whole.
        if got["page"][0] != "HTTP/1.0 200 OK" or got["decoder"][0] not in ("HTTP/1.0 200 OK",
                                                                             "HTTP/1.0 503 Service Unavailable"):
            fail("during the long self test %s answered %r and / %r" % (decoder, got["decoder"][0], got["page"][0]))
        if not got["*IDN?"][0].startswith("VELTRONA,KZ720,"):
            fail("*IDN? during the long self test answered %r" % got["*IDN?"][0])
        at = {k: round(v[1] - start, 2) for k, v in got.items()}
        tries.append("%s; the test's answer at %.2f s" % (at, ended - start))
        if got["decoder"][1] < ended - 0.5 or got["*IDN?"][1] > ended - 0.3:
            continue   # the decoder page came before the test began, or *IDN? was late
        if got["page"][1] < ended - 0.5:
            fail("/ asked behind %s during the long self test came %.2f s before the test's answer: %s"
                 % (decoder, ended - got["page"][1], tries[-1]))
        break
    else:
        fail("in none of three long self tests did a decoder page wait for it with *IDN? answered: %s" % tries)
    other.close()
    print("long self test %.2f s (the page says about %g s, the short one %g s): %s" % (
        ended - start, long_s, short, tries[-1]))


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    page = page_text("clients.md")
    on_receiver(sys.argv[1], (), page, (undefined_without_service, busy_upload, kill_under_upload, selcall_pages,
                                               self_test_pages))
    on_receiver(sys.argv[1], ("--service",), page, (image_example, eeproms, trace_server))
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
