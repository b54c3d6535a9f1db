#!/usr/bin/env python3
"""Checks the test runner (shard.py) on test_runner, whose cases misbehave when asked to.

    shard_check.py SHARD_PY PROGRAM SANITIZED

SANITIZED (1 or 0) says whether the program was built with the sanitizers, which find the leak.
"""
import os
import subprocess
import sys

shard, program, sanitized = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
faults = dict(os.environ, KZ_RUNNER_FAULTS="1")
problems = []


def run(index, count, env):
    r = subprocess.run([sys.executable, shard, program, str(index), str(count), "3"], env=env,
                       capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout


def check(what, ok):
    if not ok:
        problems.append(what)


status, out = run(0, 1, os.environ)
check("without faults the program passes", status == 0 and "8 cases ran, 0 failed" in out)

status, out = run(0, 1, faults)
failed = sorted(line for line in out.splitlines() if line.startswith("FAILED "))
expected = [
    "FAILED Runner.Crashes: ended the process",
    "FAILED Runner.EndsTheProcess: ended the process (status 0)",
    "FAILED Runner.Fails: failed",
    "FAILED Runner.Hangs: timed out",
] + (["FAILED Runner.Leaks: fails on its own"] if sanitized else [])
check(f"status 1, not {status}", status == 1)
check(f"failures named {failed}", len(failed) == len(expected) and
      all(f.startswith(e) for f, e in zip(failed, expected)))
for case in ("PassesFirst", "PassesAfterTheCrash", "PassesLast"):
    check(f"{case} ran on", f"[       OK ] Runner.{case}" in out)
check("every case ran", f"8 cases ran, {len(expected)} failed" in out)

# Two shares take every case once between them.
ran = []
for i in range(2):
    status, out = run(i, 2, os.environ)
    check(f"share {i + 1} of 2 passes", status == 0)
    ran += [line.split()[3] for line in out.splitlines() if line.startswith("[       OK ]")]
check(f"two shares ran {sorted(ran)}", len(ran) == 8 and len(set(ran)) == 8)

for p in problems:
    print("FAIL:", p)
print(f"{0 if problems else 1} passed, {1 if problems else 0} failed")
sys.exit(1 if problems else 0)
