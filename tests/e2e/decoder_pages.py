#!/usr/bin/env python3
"""End to end for the decoder pages: starts kz720 with the default scene, tunes it over SCPI to
the scene's RDS broadcaster with RDS on and checks that the RDS pages fetched with curl show the
PS, RT, PI and AF list that SCPI reads; tunes to the channel with the selective calls and checks
that the call page lists them, filters and clears; sends hostile query values.

    decoder_pages.py PATH/TO/kz720

Exit 0 on success, 1 on failure, 77 when curl is missing.
"""
import html
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from kzproc import Receiver, Scpi, fail, script  # noqa: E402


def block(text):
    """The text of a definite-length block answer (#<n><len><text>)."""
    m = re.match(r"#(\d)", text)
    if not m:
        return text
    n = int(m.group(1))
    return text[2 + n:2 + n + int(text[2:2 + n])]


def curl(url):
    r = subprocess.run(["curl", "-s", "-S", "--max-time", "60", url], capture_output=True)
    if r.returncode != 0:
        fail("curl %s: %d" % (url, r.returncode))
    return r.stdout.decode("latin-1")


def until(what, fn, seconds=60):
    end = time.time() + seconds
    while True:
        v = fn()
        if v:
            return v
        if time.time() > end:
            fail("no %s within %d s" % (what, seconds))
        time.sleep(0.3)


def cell(page, ident):
    m = re.search(r'<td[^>]*\bid="%s">(.*?)</td>' % ident, page)
    return m.group(1) if m else None


def main(kz):
    with Receiver(kz) as kz720:
        base = "http://127.0.0.1:%d" % kz720.http
        kz720.wait_ready()
        scpi = Scpi(kz720.scpi)
        if not scpi.ask("*IDN?"):
            fail("no identity")

        # ---- RDS --------------------------------------------------------------------------------
        scpi.send("FREQ 97.3 MHz")
        scpi.send("SENS:FM:RDS ON")
        ps = until("the programme name", lambda: (lambda p: p if "_" not in p else None)(
            block(scpi.ask("SENS:FM:RDS:PS?"))))
        rt = until("the radio text", lambda: (lambda t: t if "_" not in t else None)(
            block(scpi.ask("SENS:FM:RDS:RT?"))))
        data = [int(x) for x in scpi.ask("SENS:FM:RDS:DATA?").split(",")]
        if ps != "KZ RADIO" or not rt.startswith("Radio text from the KZ720 scene"):
            fail("SCPI reads %r / %r" % (ps, rt))
        info = curl(base + "/rdsinfo.html")
        if html.unescape(cell(info, "ps")).replace("\xa0", " ") != ps:
            fail("page PS %r, SCPI %r" % (cell(info, "ps"), ps))
        if html.unescape(cell(info, "rt")).replace("\xa0", " ") != rt:
            fail("page RT %r, SCPI %r" % (cell(info, "rt"), rt))
        if "&amp;" not in cell(info, "rt"):
            fail("the radio text's & is not escaped")
        if cell(info, "pi") != "0x%X" % data[1] or data[1] != 0xD3C2:
            fail("page PI %s, SCPI %d" % (cell(info, "pi"), data[1]))
        if cell(info, "freq") != "97300000" or cell(info, "tp") != "yes" or cell(info, "pty") != "Pop M":
            fail("information page: %s %s %s" % (cell(info, "freq"), cell(info, "tp"), cell(info, "pty")))
        freq = until("the AF list", lambda: (lambda f: f if "(1 Sets)" in f else None)(curl(base + "/rdsfreq.html")))
        for want in ("    3 97.3", "101.1 104.5"):
            if want not in freq:
                fail("AF table lacks %r" % want)
        # the counters reset through the page
        reset = curl(base + "/rdsrset.html")
        if "RDS Information" not in reset:
            fail("rdsrset.html answers no information page")

        # ---- hostile queries --------------------------------------------------------------------
        cases = [("rds.html?rf=5", 'content="5"'), ("rds.html?rf=99999", 'content="9999"'),
                 ("rds.html?rf=-1", None), ("rds.html?rf=" + "9" * 40, None), ("rds.html?rf=%3Cb%3E", None),
                 ("rds?rf=1&rf=", 'content="0"'), ("rdsstop.html", None)]
        for q, tag in cases:
            page = curl(base + "/" + q)
            if "<title>Radio Data System</title>" not in page:
                fail("%s: no frameset" % q)
            if (tag is None) != ("refresh" not in page) or (tag and tag not in page):
                fail("%s: reload tag wrong" % q)

        # ---- selective calls --------------------------------------------------------------------
        scpi.send("FREQ 145.5 MHz")
        scpi.send("SENS:DEC:SELC ON")
        until("a selective call", lambda: "CCIR 1 : 12321<br>" in curl(base + "/all"))
        page = curl(base + "/selcall.html?filter=1")
        if '<option value="1" selected="selected">CCIR 1</option>' not in page:
            fail("the filter is not shown")
        until("a filtered call", lambda: "CCIR 1 : 12321<br>" in curl(base + "/filtered"))
        page = curl(base + "/clear_all")
        left = curl(base + "/all")
        # a call may come in between; the list starts empty again
        if left.count("<br>") > 1:
            fail("clear_all left calls: " + left)
        if '<option value="1" selected="selected">' not in page:
            fail("clear_all changed the filter")
        page = curl(base + "/selcall.html?filter=99&filter=-1&filter=" + "1" * 40)
        if "selected=" in page:
            fail("a bad filter value selected a mode")
        if "CCIR 1 : 12321<br>" not in curl(base + "/filtered"):
            fail("the filtered list lost its calls")
        page = curl(base + "/selcall.html")
        if "selected=" in page:
            fail("the page without a query kept the filter")
        if kz720.proc.poll() is not None:
            fail("kz720 ended")
        print("OK: RDS %r / %r, PI 0x%X, selective calls listed, filtered and cleared" % (ps, rt.strip(), data[1]))
        return 0


if __name__ == "__main__":
    sys.exit(script(__doc__, main, ("curl",)))
