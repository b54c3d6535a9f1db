#!/usr/bin/env python3
"""Runs one share of a test program's cases in as few processes as it can.

    shard.py PROGRAM INDEX COUNT [CASE_TIMEOUT_SECONDS]

Case i of the program's list belongs to share i % COUNT (INDEX from 0). The share runs in one
process. A case that crashes the process or outlives CASE_TIMEOUT_SECONDS is named as failed
and the rest of the share runs on in a new process, so every case runs and every failure is
named. A process that fails although every case in it passed (a leak found at exit) has its
cases run again one process each, to name the one that fails.
"""
import os
import re
import selectors
import signal
import subprocess
import sys
import time

RUN = re.compile(r"^\[ RUN      \] (\S+)$")
DONE = re.compile(r"^\[ +(OK|FAILED|SKIPPED) +\] (\S+?)(?:, where | \(\d+ ms\)|$)")

child = None


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def list_cases(program):
    out = subprocess.run([program, "--gtest_list_tests"], check=True, capture_output=True, text=True).stdout
    cases, suite = [], ""
    for line in out.splitlines():
        name = line.split("#", 1)[0].strip()
        if not name:
            continue
        if not line.startswith(" "):
            suite = name
        elif not name.startswith("DISABLED_") and not suite.startswith("DISABLED_"):
            cases.append(suite + name)
    return cases


class Run:
    """One process of the program over the given cases (all when None), its output passed on."""

    def __init__(self, program, cases, case_timeout):
        global child
        self.done, self.failed, self.running, self.timed_out = [], [], None, False
        args = [program] + ([] if cases is None else ["--gtest_filter=" + ":".join(cases)])
        child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        sel = selectors.DefaultSelector()
        sel.register(child.stdout, selectors.EVENT_READ)
        rest = b""
        while True:
            if sel.select(timeout=1.0):
                chunk = os.read(child.stdout.fileno(), 65536)
                if not chunk:
                    break
                *lines, rest = (rest + chunk).split(b"\n")
                for raw in lines:
                    self.line(raw.decode("utf-8", "replace"))
            if self.running and time.monotonic() - self.started > case_timeout and not self.timed_out:
                say(f"*** {self.running} still runs after {case_timeout:g} s: stopped")
                self.timed_out = True
                os.killpg(child.pid, signal.SIGKILL)
        if rest:
            self.line(rest.decode("utf-8", "replace"))
        self.status = child.wait()
        child = None

    def line(self, text):
        say(text)
        m = RUN.match(text)
        if m:
            self.running, self.started = m.group(1), time.monotonic()
            return
        m = DONE.match(text)
        if m and m.group(2) == self.running:
            self.done.append(self.running)
            if m.group(1) == "FAILED":
                self.failed.append(self.running)
            self.running = None


def stop(signo, frame):
    if child is not None:
        os.killpg(child.pid, signal.SIGKILL)
    sys.exit(128 + signo)


def main():
    program, index, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    case_timeout = float(sys.argv[4]) if len(sys.argv) > 4 else 300
    signal.signal(signal.SIGTERM, stop)
    # A program in one share runs without a list unless something goes wrong.
    todo = None if count == 1 else list_cases(program)[index::count]
    failed, ran = {}, 0
    while True:
        r = Run(program, todo, case_timeout)
        ran += len(r.done) + (r.running is not None)
        for case in r.failed:
            failed[case] = "failed"
        if r.running:
            failed[r.running] = "timed out" if r.timed_out else f"ended the process (status {r.status})"
        if r.status == 0 and r.running is None:
            break
        if todo is None:
            todo = list_cases(program)[index::count]
        rest = [c for c in todo if c not in r.done and c != r.running]
        if not r.done and r.running is None:
            for case in rest:
                failed[case] = f"not run: the program ended with status {r.status} before its first case"
            break
        # gtest ends with 1 when a case failed; any other end after the last case (a leak found
        # at exit) is not yet pinned on a case.
        if not rest and r.running is None and not (r.status == 1 and r.failed):
            say(f"*** the process ended with status {r.status} after its last case: each case again on its own")
            before = len(failed)
            for case in r.done:
                if case in r.failed:
                    continue
                say(f"--- {case} on its own")
                alone = Run(program, [case], case_timeout)
                if alone.status != 0:
                    failed[case] = f"fails on its own (status {alone.status})"
            if len(failed) == before:
                failed["(the whole share)"] = f"status {r.status}, but no case fails on its own"
        elif rest and r.running is None:
            failed[f"(between cases, after {r.done[-1]})"] = f"the program ended with status {r.status}"
        if not rest:
            break
        todo = rest
    say(f"=== {os.path.basename(program)} share {index + 1} of {count}: {ran} cases ran, {len(failed)} failed")
    for case, why in sorted(failed.items()):
        say(f"FAILED {case}: {why}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
