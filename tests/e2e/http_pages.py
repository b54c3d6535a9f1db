#!/usr/bin/env python3
"""End to end over HTTP: starts kz720, fetches every built-in page and every picture the pages
name with curl, follows every link of the welcome page (the decoders' pages among them), checks that upl.cgi stores nothing and answers nothing (GET and POST), lists
and deletes with dir.cgi and del.cgi, and opens the pages in headless Chromium, which must load
them without errors.

    http_pages.py PATH/TO/kz720

Exit 0 on success, 1 on failure, 77 when curl is missing or kz720 takes no --port-offset, or
when Chromium is missing once the checks with curl have passed (reported as skipped).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from kzproc import Receiver, fail, script  # noqa: E402

PAGES = ["index.html", "servicetool.html", "jresetup.html", "tv.html"]
FILES = {
    "index.html": "text/html",
    "servicetool.html": "text/html",
    "jresetup.html": "text/html",
    "tv.html": "text/html",
    "Servicetool.jar": "application/octet-stream",
    "grnball.gif": "image/gif",
    "gryball.gif": "image/gif",
    "vtlogo2.gif": "image/gif",
}

# The decoders' pages (made by the receiver's RDS and selective-call decoders), for the browser.
DECODER_PAGES = ["rds.html", "rdssbar.html", "rdsinfo.html", "rdshelp.html", "rdsfreq.html", "selcall.html",
                 "all", "filtered"]

# What the welcome page links.
WELCOME_LINKS = ["servicetool.html", "jresetup.html", "tv.html", "dir.cgi", "selcall.html", "rds.html"]

# The picture the TV demodulator writes into the RAM volume while it shows a picture; without
# a TV signal there is none, and tv.html shows an empty frame.
TV_PICTURE = "tv.bmp"


def curl(*args, data=None):
    r = subprocess.run(["curl", "-s", "-S", "--max-time", "60", *args], capture_output=True, input=data)
    return r.returncode, r.stdout


def main(kz):
    browser = shutil.which("chromium") or shutil.which("chromium-browser")

    usage = subprocess.run([kz, "--help"], capture_output=True).stdout.decode(errors="replace")
    if "--port-offset" not in usage:
        print("SKIP: this kz720 has no --port-offset option yet")
        return 77

    with tempfile.TemporaryDirectory(prefix="kz720-http-", ignore_cleanup_errors=True) as work, \
            Receiver(kz) as kz720:
        port = kz720.http
        base = "http://127.0.0.1:%d" % port
        # The start-up line is the one to wait for: the web server answers its built-in files a
        # moment before the decoders have added their pages.
        kz720.wait_log(r"running .*, web pages at http://")

        # Every built-in file with its type.
        for name, ctype in FILES.items():
            rc, out = curl("-o", os.path.join(work, name), "-w", "%{http_code} %{content_type}", base + "/" + name)
            if out.decode() != "200 " + ctype:
                fail("%s: %s" % (name, out.decode()))
        for page in PAGES:
            text = open(os.path.join(work, page), encoding="utf-8").read()
            if not text.startswith("<!DOCTYPE html>") or "<title>" not in text or "</html>" not in text:
                fail(page + " is no complete HTML page")

        # Every picture that a page names arrives with a picture type.
        for page in PAGES:
            text = open(os.path.join(work, page), encoding="utf-8").read()
            for src in re.findall(r'<img[^>]*\bsrc="([^"]+)"', text):
                if src == TV_PICTURE:
                    continue
                rc, out = curl("-o", "/dev/null", "-w", "%{http_code} %{content_type}", base + "/" + src)
                if not out.decode().startswith("200 image/"):
                    fail("%s names %s: %s" % (page, src, out.decode()))

        # The welcome page links every page a browser user starts from, the decoders' too, and
        # each link answers.
        text = open(os.path.join(work, "index.html"), encoding="utf-8").read()
        links = re.findall(r'<a[^>]*\bhref="([^"]+)"', text)
        for page in WELCOME_LINKS:
            if page not in links:
                fail("the welcome page does not link %s: %s" % (page, links))
        for link in links:
            rc, out = curl("-o", "/dev/null", "-w", "%{http_code}", base + "/" + link)
            if out != b"200":
                fail("the welcome page links %s: %s" % (link, out.decode()))

        # upl.cgi stores nothing and closes without an answer (curl: empty reply, 52), also for a
        # page that would take the place of a built-in one.
        index = open(os.path.join(work, "index.html"), "rb").read()
        evil = os.path.join(work, "evil.html")
        with open(evil, "wb") as f:
            f.write(b"<!DOCTYPE html><script>alert(1)</script>")
        for args in ([], ["-d", "x=1"], ["-F", "file=@" + evil + ";filename=index.html"],
                     ["--data-binary", "@" + evil]):
            rc, out = curl(*args, base + "/upl.cgi?name=index.html")
            if rc != 52 or out:
                fail("upl.cgi %s: curl %d %r" % (" ".join(args), rc, out))
        rc, out = curl(base + "/dir.cgi")
        listing = out.decode()
        for name in FILES:
            if ">%s<" % name not in listing:
                fail("dir.cgi does not list " + name)
        if "<TR><TD Align=left >1</TD>" in listing:
            fail("the RAM volume is not empty after upl.cgi")
        rc, out = curl(base + "/")
        if out != index:
            fail("/ is no longer the built-in index.html")

        # Nothing to delete in the RAM volume; the built-in volume is out of reach.
        for query in ("0", "18457"):
            rc, out = curl(base + "/del.cgi?" + query)
            if out != b"<p><b>Could not delete file</b>":
                fail("del.cgi?%s: %r" % (query, out))

        if browser is None:
            print("SKIP: chromium is not installed (the checks with curl passed)")
            return 77
        # The browser: every page on its own, without console errors.
        profile = os.path.join(work, "profile")
        flags = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--user-data-dir=" + profile, "--enable-logging=stderr", "--v=0", "--dump-dom"]
        for page in PAGES + ["dir.cgi"] + DECODER_PAGES:
            r = subprocess.run(flags + [base + "/" + page], capture_output=True, timeout=90)
            errors = [l for l in r.stderr.decode(errors="replace").splitlines()
                      if ":CONSOLE" in l and "/" + TV_PICTURE not in l]
            if r.returncode != 0 or errors or b"</html>" not in r.stdout.lower():
                fail("chromium on %s: rc %d %s" % (page, r.returncode, "\n".join(errors)))
        print("OK: %d files, %d pages in the browser" % (len(FILES), len(PAGES) + 1 + len(DECODER_PAGES)))
        return 0


if __name__ == "__main__":
    sys.exit(script(__doc__, main, ("curl",)))
