#!/usr/bin/env python3
"""End to end over HTTP: starts kz720, fetches every built-in page with curl, uploads a picture
and a check page with upl.cgi, lists and deletes with dir.cgi and del.cgi, and opens the pages in
headless Chromium, which must load them and their pictures without errors.

    http_pages.py PATH/TO/kz720

Exit 0 on success, 1 on failure, 77 when curl or Chromium is missing or kz720 takes no
--port-offset (reported as skipped).
"""
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from ports import free_offset  # noqa: E402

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

# Loads every page in a frame of its own and reports whether each page and each of its pictures
# arrived. Chromium prints the document once the virtual time budget has run out.
CHECK_PAGE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>check</title></head><body>
<pre id="out">RUNNING</pre>
<script>
const pages = %s;
const lines = [];
let left = pages.length;
function done() {
  const bad = lines.filter(l => !l.startsWith("ok "));
  document.getElementById("out").textContent = lines.join("\\n") + "\\n" + (bad.length ? "RESULT: FAIL" : "RESULT: OK");
}
for (const p of pages) {
  const f = document.createElement("iframe");
  f.width = 1000; f.height = 700;
  let seen = false;
  f.onload = () => {
    if (seen) return;
    seen = true;
    const d = f.contentDocument;
    const imgs = Array.from(d.images);
    const broken = imgs.filter(i => !(i.complete && i.naturalWidth > 0)).map(i => i.getAttribute("src"));
    if (!d.title) lines.push("fail " + p + ": no title");
    else if (broken.length) lines.push("fail " + p + ": pictures not loaded: " + broken.join(","));
    else lines.push("ok " + p + " (" + imgs.length + " pictures)");
    if (--left === 0) done();
  };
  f.src = p;
  document.body.appendChild(f);
}
</script></body></html>
"""


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def curl(*args, data=None):
    r = subprocess.run(["curl", "-s", "-S", "--max-time", "20", *args], capture_output=True, input=data)
    return r.returncode, r.stdout


def bmp(width, height):
    """A small 24-bit picture: a grey ramp with a bright frame."""
    row = (width * 3 + 3) & ~3
    pixels = bytearray()
    for y in range(height):
        line = bytearray()
        for x in range(width):
            edge = x in (0, width - 1) or y in (0, height - 1)
            v = 255 if edge else (x * 255) // max(1, width - 1)
            line += bytes((v, v, v))
        pixels += line + bytes(row - len(line))
    head = b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return head + info + bytes(pixels)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    kz = sys.argv[1]
    if shutil.which("curl") is None:
        print("SKIP: curl is not installed")
        return 77
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None:
        print("SKIP: chromium is not installed")
        return 77

    usage = subprocess.run([kz, "--help"], capture_output=True).stdout.decode(errors="replace")
    if "--port-offset" not in usage:
        print("SKIP: this kz720 has no --port-offset option yet")
        return 77

    work = tempfile.mkdtemp(prefix="kz720-http-")
    offset = free_offset()
    port = 80 + offset
    base = "http://127.0.0.1:%d" % port
    log = open(os.path.join(work, "kz720.log"), "wb")
    proc = subprocess.Popen([kz, "--port-offset", str(offset), "--listen", "127.0.0.1"],
                            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        deadline = time.time() + 30
        while True:
            if proc.poll() is not None:
                fail("kz720 ended with %s" % proc.returncode)
            rc, out = curl("-o", "/dev/null", "-w", "%{http_code}", base + "/")
            if out == b"200":
                break
            if time.time() > deadline:
                fail("no HTTP answer on port %d" % port)
            time.sleep(0.2)

        # Every built-in file with its type.
        for name, ctype in FILES.items():
            rc, out = curl("-o", os.path.join(work, name), "-w", "%{http_code} %{content_type}", base + "/" + name)
            if out.decode() != "200 " + ctype:
                fail("%s: %s" % (name, out.decode()))
        for page in PAGES:
            text = open(os.path.join(work, page), encoding="utf-8").read()
            if not text.startswith("<!DOCTYPE html>") or "<title>" not in text or "</html>" not in text:
                fail(page + " is no complete HTML page")

        # A picture for tv.html and the check page go into the RAM volume.
        with open(os.path.join(work, "tv.bmp"), "wb") as f:
            f.write(bmp(96, 78))
        rc, out = curl("-F", "file=@" + os.path.join(work, "tv.bmp"), base + "/upl.cgi")
        if out != b"<p>File uploaded":
            fail("upload of tv.bmp: %r" % out)
        check = (CHECK_PAGE % repr(PAGES)).encode()
        rc, out = curl("--data-binary", "@-", "-H", "Content-Type: text/html", base + "/upl.cgi?name=check.html",
                       data=check)
        if out != b"<p>File uploaded":
            fail("upload of check.html: %r" % out)
        rc, out = curl(base + "/dir.cgi")
        listing = out.decode()
        for want in (">tv.bmp<", ">check.html<", ">Servicetool.jar<"):
            if want not in listing:
                fail("dir.cgi does not list " + want)
        rc, out = curl("-o", "/dev/null", "-w", "%{http_code} %{content_type} %{size_download}", base + "/tv.bmp")
        if out.decode() != "200 image/bmp %d" % len(bmp(96, 78)):
            fail("tv.bmp back: " + out.decode())

        # The browser: every page on its own (no console errors), then the check page.
        profile = os.path.join(work, "profile")
        flags = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--user-data-dir=" + profile, "--enable-logging=stderr", "--v=0", "--dump-dom"]
        for page in PAGES + ["dir.cgi"]:
            r = subprocess.run(flags + [base + "/" + page], capture_output=True, timeout=90)
            errors = [l for l in r.stderr.decode(errors="replace").splitlines() if ":CONSOLE" in l]
            if r.returncode != 0 or errors or b"</html>" not in r.stdout.lower():
                fail("chromium on %s: rc %d %s" % (page, r.returncode, "\n".join(errors)))
        r = subprocess.run(flags + [base + "/check.html"], capture_output=True, timeout=90)
        dom = r.stdout.decode(errors="replace")
        print(dom[dom.find("<pre"):dom.find("</pre>") + 6])
        if "RESULT: OK" not in dom:
            fail("the pages did not load in the browser")
        errors = [l for l in r.stderr.decode(errors="replace").splitlines() if ":CONSOLE" in l]
        if errors:
            fail("console: " + "\n".join(errors))

        # Delete both uploads by their index; the built-in volume stays.
        for _ in range(2):
            rc, out = curl(base + "/del.cgi?0")
            if out != b"<p>File deleted":
                fail("del.cgi: %r" % out)
        rc, out = curl("-o", "/dev/null", "-w", "%{http_code}", base + "/tv.bmp")
        if out != b"404":
            fail("tv.bmp still there: %r" % out)
        rc, out = curl(base + "/del.cgi?18457")
        if out != b"<p><b>Could not delete file</b>":
            fail("del.cgi?18457: %r" % out)
        print("OK: %d files, %d pages in the browser" % (len(FILES), len(PAGES)))
        return 0
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
