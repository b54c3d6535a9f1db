#!/usr/bin/env python3
"""Soak over HTTP: starts kz720, sends many ordinary requests (one connection each) and opens and
closes many connections without a request, then checks that the resident memory and the number
of threads of kz720 come back to where they were after a warm-up.

    http_soak.py PATH/TO/kz720 [--requests N] [--connections N] [--rss-slack-mb N] [--minutes N]

The defaults are the short run of the ordinary tests; `bash scripts/soak` runs the long one.
Only 127.0.0.1 is used. Exit 0 on success, 1 on failure.
"""
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from kzproc import http_get  # noqa: E402
from ports import free_offset  # noqa: E402
from soak import status  # noqa: E402


def fail(msg, log=None):
    print("FAIL: " + msg)
    if log:
        with open(log, "rb") as f:
            sys.stdout.write(f.read()[-4000:].decode(errors="replace"))
    sys.exit(1)


def request(port):
    """One GET / on a connection of its own; returns the status line."""
    return http_get(port, "/", timeout=10)[0].encode("latin-1")


def touch(port):
    """Opens a connection and closes it without a word."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.close()


def settle(pid, threads0, seconds=30):
    """Waits until the thread count is back at threads0 (connections end asynchronously)."""
    end = time.time() + seconds
    rss, threads = status(pid)
    while threads > threads0 and time.time() < end:
        time.sleep(0.1)
        rss, threads = status(pid)
    return rss, threads


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kz720")
    ap.add_argument("--requests", type=int, default=1500)
    ap.add_argument("--connections", type=int, default=500)
    ap.add_argument("--rss-slack-mb", type=int, default=8)
    ap.add_argument("--minutes", type=float, default=4)
    a = ap.parse_args()

    work = tempfile.mkdtemp(prefix="kz720-soak-")
    logname = os.path.join(work, "kz720.log")
    log = open(logname, "wb")
    offset = free_offset()
    port = 80 + offset
    # A sanitizer build keeps freed memory aside for a while; that is not growth.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "quarantine_size_mb=0",
                                                 "thread_local_quarantine_size_kb=0"]))
    proc = subprocess.Popen([a.kz720, "--port-offset", str(offset), "--listen", "127.0.0.1"],
                            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
    deadline = time.time() + a.minutes * 60
    try:
        up_by = time.time() + 90
        while True:
            if proc.poll() is not None:
                fail("kz720 ended with %s" % proc.returncode, logname)
            try:
                if request(port).split(b" ")[1:2] == [b"200"]:
                    break
            except (OSError, IndexError):
                pass
            if time.time() > up_by:
                fail("no HTTP answer on port %d within 90 s" % port, logname)
            time.sleep(0.2)

        warm = max(200, a.requests // 50)
        for _ in range(warm):
            request(port)
        for _ in range(warm // 4):
            touch(port)
        rss0, threads0 = settle(proc.pid, 0, 1)
        print("start: VmRSS %d kB, %d threads" % (rss0, threads0))

        step = max(1, a.requests // 10)
        for i in range(a.requests):
            line = request(port)
            if b" 200 " not in line + b" ":
                fail("request %d answered %r" % (i, line), logname)
            if i % step == step - 1:
                rss, threads = status(proc.pid)
                print("%6d requests: VmRSS %d kB, %d threads" % (i + 1, rss, threads))
            if time.time() > deadline:
                fail("out of time after %d requests" % i, logname)
        for i in range(a.connections):
            touch(port)
            if time.time() > deadline:
                fail("out of time after %d bare connections" % i, logname)
        t0 = time.time()
        try:
            last = request(port)
        except OSError as e:
            fail("no answer after the bare connections (%s after %.1f s)" % (e, time.time() - t0), logname)
        if last.split(b" ")[1:2] != [b"200"]:
            fail("no answer after the bare connections: %r" % last, logname)
        if proc.poll() is not None:
            fail("kz720 ended with %s" % proc.returncode, logname)

        rss1, threads1 = settle(proc.pid, threads0)
        print("end:   VmRSS %d kB, %d threads" % (rss1, threads1))
        if threads1 > threads0:
            fail("threads grew from %d to %d" % (threads0, threads1))
        if rss1 > rss0 + a.rss_slack_mb * 1024:
            fail("VmRSS grew from %d kB to %d kB" % (rss0, rss1))
    finally:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        log.close()
    if proc.returncode != 0:
        fail("exit status %s after SIGTERM" % proc.returncode, logname)
    print("%d requests and %d bare connections: memory and threads flat" % (a.requests, a.connections))
    return 0


if __name__ == "__main__":
    sys.exit(main())
