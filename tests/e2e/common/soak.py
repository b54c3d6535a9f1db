"""Memory and threads of a running kz720, for the soak runs that show both stay flat."""
import argparse
import os
import time


def cycle_arguments(cycles):
    """The command line of a soak that runs cycles against the kz720 it names: --cycles (default
    cycles), --rss-slack-mb and --every (a line of memory and threads every N cycles)."""
    ap = argparse.ArgumentParser()
    ap.add_argument("kz720")
    ap.add_argument("--cycles", type=int, default=cycles)
    ap.add_argument("--rss-slack-mb", type=int, default=6)
    ap.add_argument("--every", type=int, default=500, help="print memory and threads every N cycles")
    return ap.parse_args()


def without_quarantine():
    """For the kz720 started from here on: in a sanitizer build freed memory would otherwise wait
    in the sanitizer's quarantine and look like growth."""
    os.environ["ASAN_OPTIONS"] = ":".join(x for x in [os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=0"] if x)


def status(pid):
    """VmRSS in kB and the number of threads of pid."""
    rss = threads = None
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads


def cpu_seconds(pid):
    """The processor time pid has used, all its threads together."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def sched(pid):
    """{thread id: (ns it has run on a processor, ns it has waited for one)} of process pid, from
    the scheduler."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                ran, waited = f.read().split()[:2]
            out[tid] = (int(ran), int(waited))
        except (OSError, ValueError):
            pass
    return out


def waits(pid):
    """{thread id: ns it has waited for a processor} of process pid."""
    return {tid: ns for tid, (_, ns) in sched(pid).items()}


def ran(pid):
    """{thread id: ns it has run on a processor} of process pid."""
    return {tid: ns for tid, (ns, _) in sched(pid).items()}


def waited(before, after, threads=None):
    """The longest that one of the threads (all by default) waited for a processor between the
    two readings of waits(), in seconds."""
    return max([after[t] - before.get(t, after[t]) for t in (threads or after) if t in after] or [0]) / 1e9


def cpu_share(pid, seconds=2.0):
    """The processor time pid takes in the coming seconds, in cores."""
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - c0) / (time.monotonic() - t0)


def settled(pid):
    """Memory and threads of pid once a second has let its work come to rest."""
    time.sleep(1)
    return status(pid)


def stayed_flat(pid, start, slack_mb, what, seconds=30):
    """Whether pid is back at the threads of start, (rss, threads), with memory grown by no more
    than slack_mb; says both and, when not, what grew. Threads that end late on a loaded host are
    waited for up to the seconds; threads that stay stay for ever."""
    rss0, threads0 = start
    rss1, threads1 = settled(pid)
    end = time.monotonic() + seconds
    while threads1 > threads0 and time.monotonic() < end:
        time.sleep(0.2)
        rss1, threads1 = status(pid)
    print("%s: rss %d -> %d kB, threads %d -> %d" % (what, rss0, rss1, threads0, threads1))
    if threads1 > threads0:
        print("FAIL: threads grew")
        return False
    if rss1 - rss0 > slack_mb * 1024:
        print("FAIL: memory grew")
        return False
    return True


def soak(pid, step, count, slack_mb, what, every=0):
    """Runs step(i) for i up to count, the first tenth (five at least) as a warm-up, and then
    whether memory and threads stayed where the warm-up left them; step answers False on a
    failure. Every `every` steps (0: never) says where memory and threads stand."""
    warm = max(5, count // 10)
    for i in range(warm):
        if not step(i):
            print("FAIL: warm-up %s %d" % (what, i))
            return False
    start = settled(pid)
    for i in range(warm, count):
        if not step(i):
            print("FAIL: %s %d" % (what, i))
            return False
        if every and (i + 1) % every == 0:
            print("%s %d: rss %d kB, threads %d" % ((what, i + 1) + status(pid)), flush=True)
    return stayed_flat(pid, start, slack_mb, "%ss %d" % (what, count))
