#!/usr/bin/env python3
"""Prints the benchmark's JSON output as a table of times and ratios to FFTW."""
import json
import sys


def main(path):
    with open(path) as f:
        data = json.load(f)
    rows = {}
    extra = {}
    order = []
    # With repetitions the median is taken; a single run is used as it is.
    medians = {b["run_name"] for b in data["benchmarks"]
               if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median"}
    for b in data["benchmarks"]:
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") != "median":
                continue
        elif name in medians:
            continue
        case, impl = name.split(":", 1)
        if case not in rows:
            rows[case] = {}
            order.append(case)
        ns = b["real_time"] if b.get("time_unit", "ns") == "ns" else None
        if ns is None:
            scale = {"us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
            ns = b["real_time"] * scale
        rows[case][impl] = ns
        if impl == "kz":
            extra[case] = {k: b[k] for k in ("rel_err", "roundtrip_err", "max_display_diff") if k in b}
    print("machine: %s, %d CPUs at %s MHz; times are medians of the repetitions" % (data["context"].get("host_name", "?"),
                                            data["context"].get("num_cpus", 0),
                                            data["context"].get("mhz_per_cpu", "?")))
    head = "%-24s %12s %14s %9s %14s %9s  %s" % (
        "case", "kz [us]", "fftw est [us]", "kz/est", "fftw meas [us]", "kz/meas", "accuracy vs FFTW")
    print(head)
    print("-" * len(head))
    for case in order:
        r = rows[case]
        kz = r.get("kz")
        est = r.get("fftw_estimate")
        mea = r.get("fftw_measure")
        acc = ", ".join("%s=%.2g" % (k, v) for k, v in extra.get(case, {}).items())
        print("%-24s %12.2f %14.2f %9.2f %14.2f %9.2f  %s" % (
            case, kz / 1e3, est / 1e3, kz / est, mea / 1e3, kz / mea, acc))


if __name__ == "__main__":
    main(sys.argv[1])
