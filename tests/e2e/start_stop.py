#!/usr/bin/env python3
"""scripts/start and its stop signals, in real time, on a copy of the scripts beside a stand-in
project whose build of kz720 is one slow command that writes half its output and waits: a stop
signal to the script alone (as kill, a service manager or timeout send it) during the build
ends the script and the whole build within a few seconds, leaves no temporary file and nothing
half made; a second start while a build runs waits for it instead of building beside it, then
builds once the first has stopped. `--help` prints its help and kz720's options, and builds
nothing.

    start_stop.py [PATH/TO/kz720]   (the argument is not used)

Exit 0 on success, 1 on failure.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(HERE, "common"))

# The stand-in's kz720: a command that writes part of its output and then takes long, marking
# each run in `runs` with the process that ran it.
PROJECT = """cmake_minimum_required(VERSION 3.13)
project(standin NONE)
add_custom_command(OUTPUT half.o
  COMMAND sh -c "echo $$ >> ${CMAKE_SOURCE_DIR}/runs; printf $$ > half.o; exec sleep 300"
  VERBATIM)
add_custom_target(kz720 DEPENDS half.o)
"""
# A tag in the environment of everything the script starts: the build's processes are found by it.
TAG = "KZ_START_STOP_TEST"
# A loaded host may take seconds to start a process; a stop that leaves its build behind leaves it
# for minutes.
SLOW = 60


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def wait_for(what, cond, seconds=SLOW):
    end = time.monotonic() + seconds
    while True:
        got = cond()
        if got:
            return got
        if time.monotonic() > end:
            fail("%s never came within %d s" % (what, seconds))
        time.sleep(0.05)


class Tree:
    """A copy of the scripts beside the stand-in project, with a temporary directory of its own."""

    def __init__(self, where):
        self.top = where
        os.makedirs(os.path.join(where, "scripts"))
        for name in os.listdir(os.path.join(TOP, "scripts")):
            shutil.copy(os.path.join(TOP, "scripts", name), os.path.join(where, "scripts", name))
        os.makedirs(os.path.join(where, "app"))
        shutil.copy(os.path.join(TOP, "app", "usage.txt"), os.path.join(where, "app", "usage.txt"))
        with open(os.path.join(where, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT)
        self.tmp = os.path.join(where, "tmp")
        os.makedirs(self.tmp)
        self.env = dict(os.environ, TMPDIR=self.tmp, KZ_JOBS="2", **{TAG: where})

    def start(self, tag, *args):
        """scripts/start; what it starts carries the tag."""
        return subprocess.Popen(["bash", os.path.join(self.top, "scripts", "start"), *args],
                                env=dict(self.env, **{TAG: tag}), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)

    def half(self):
        """The run whose half output build-release holds (None: none)."""
        try:
            with open(os.path.join(self.top, "build-release", "half.o")) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def runs(self):
        """The processes that ran the slow command, in order."""
        try:
            with open(os.path.join(self.top, "runs")) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def processes(self, tag=None):
        """The processes (pid, command) that carry the tag (any of this tree's): what a start
        started."""
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    env = f.read().split(b"\0")
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmd = f.read().replace(b"\0", b" ").decode("latin-1").strip()
                with open("/proc/%s/stat" % pid) as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
            except OSError:
                continue
            mine = [v for v in env if v.startswith(("%s=%s" % (TAG, self.top)).encode())]
            if mine and (tag is None or mine[0] == ("%s=%s" % (TAG, tag)).encode()) and state != "Z":
                found.append((int(pid), cmd))
        return found

    def kill_left(self):
        """Kills what the starts left, until nothing is left: a start killed in its middle may
        have started another process meanwhile."""
        for _ in range(50):
            left = self.processes()
            if not left:
                return
            for pid, _ in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.1)


def stopped(tree, script, sig, name, tag, run):
    """The script, sent sig alone, ends with the signal's status within SLOW seconds, and with it
    every process it started; the output its build made half (run: the slow command's process)
    and its temporary files are gone."""
    script.send_signal(sig)
    try:
        out, _ = script.communicate(timeout=SLOW)
    except subprocess.TimeoutExpired:
        fail("%s: scripts/start still ran %d s after the signal" % (name, SLOW))
    # Ended by the signal, or by its trap with the signal's status.
    if script.returncode not in (128 + sig, -sig):
        fail("%s: scripts/start ended with %d, not by the signal:\n%s" % (name, script.returncode, out.decode()))
    left = tree.processes(tag)
    if left:
        fail("%s: its build runs on after the script ended: %s" % (name, left))
    if tree.half() == run:
        fail("%s: the half-made half.o of its build stays" % name)
    stray = os.listdir(tree.tmp) + [n for n in os.listdir(os.path.join(tree.top, "build-release")) if n.endswith(".log")]
    if stray:
        fail("%s: temporary files left behind: %s" % (name, stray))
    print("%s: the script and its build ended, nothing left" % name)
    return out.decode()


def main():
    with tempfile.TemporaryDirectory() as where:
        tree = Tree(where)
        try:
            # --help: the help, and no build.
            p = subprocess.run(["bash", os.path.join(where, "scripts", "start"), "--help"], env=tree.env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=SLOW)
            out = p.stdout.decode()
            if p.returncode != 0 or not out.startswith("Builds an optimised kz720") or "usage: kz720" not in out \
                    or "--port-offset N" not in out:
                fail("bash scripts/start --help: status %d:\n%s" % (p.returncode, out))
            if os.path.exists(os.path.join(where, "build-release")) or tree.runs():
                fail("bash scripts/start --help built")
            print("--help: the help with kz720's options, nothing built")

            for sig, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT"), (signal.SIGHUP, "SIGHUP")):
                before = len(tree.runs())
                first = tree.start(where + "/first-" + name)
                runs = wait_for("the first start's build (%s)" % name, lambda: tree.runs()[before:])
                wait_for("the first build's half output (%s)" % name, lambda: tree.half() == runs[0])
                # The build is under way; a second start now must wait for it, not build beside it.
                second = tree.start(where + "/second-" + name)
                time.sleep(3)
                if tree.runs()[before:] != runs:
                    fail("%s: a second start built beside the first: runs %s" % (name, tree.runs()[before:]))
                if second.poll() is not None:
                    fail("%s: the second start ended while the first built: %d %s"
                         % (name, second.returncode, second.communicate()[0].decode()))
                stopped(tree, first, sig, name + ", the first start", where + "/first-" + name, runs[0])
                # Then the second one builds, once, and stops as the first did.
                runs = wait_for("the second start's build once the first stopped (%s)" % name,
                                lambda: tree.runs()[before + 1:])
                wait_for("the second build's half output (%s)" % name, lambda: tree.half() == runs[0])
                out = stopped(tree, second, sig, name + ", the second start", where + "/second-" + name, runs[0])
                if "waiting for the build already running in build-release" not in out:
                    fail("%s: the second start did not say that it waited:\n%s" % (name, out))
                if len(tree.runs()) != before + 2:
                    fail("%s: %d builds for two starts" % (name, len(tree.runs()) - before))
        finally:
            tree.kill_left()
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
