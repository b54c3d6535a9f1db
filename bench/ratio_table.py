#!/usr/bin/env python3
"""Prints the benchmark's JSON output as a table of times, their spread and the ratios to FFTW."""
import json
import sys


def main(path):
    with open(path) as f:
        data = json.load(f)
    print("times (thread CPU time) are medians of %d interleaved rounds of %.0f ms batches; cv = coefficient of variation"
          % (data["rounds"], data["batch_seconds"] * 1e3))
    head = "%-22s %9s %5s %10s %5s %7s %10s %5s %8s  %s" % (
        "case", "kz [us]", "cv", "est [us]", "cv", "kz/est", "meas [us]", "cv", "kz/meas", "accuracy vs FFTW")
    print(head)
    print("-" * len(head))
    worst_cv = 0.0
    for case in data["cases"]:
        r = {row["impl"]: row for row in case["rows"]}
        kz, est, mea = r["kz"], r["fftw_estimate"], r["fftw_measure"]
        worst_cv = max(worst_cv, kz["cv"], est["cv"], mea["cv"])
        acc = ", ".join("%s=%.2g" % (k, v) for k, v in kz["accuracy"].items())
        print("%-22s %9.2f %4.1f%% %10.2f %4.1f%% %7.2f %10.2f %4.1f%% %8.2f  %s" % (
            case["case"], kz["median_ns"] / 1e3, 100 * kz["cv"], est["median_ns"] / 1e3, 100 * est["cv"],
            kz["median_ns"] / est["median_ns"], mea["median_ns"] / 1e3, 100 * mea["cv"],
            kz["median_ns"] / mea["median_ns"], acc))
    print("largest cv: %.1f%%" % (100 * worst_cv))
    bad = [case["case"] for case in data["cases"] for row in case["rows"]
           if any(k.endswith("_err") and v > 1e-12 for k, v in row["accuracy"].items())]
    if bad:
        print("error against FFTW above 1e-12: %s" % ", ".join(bad))
    sweep = data.get("sweep", [])
    if sweep:
        print()
        print("accuracy against the directly summed DFT (largest error / largest bin) on every kernel path")
        paths = ["baseline", "wide256", "widest"]
        print("%8s" % "n" + "".join("%17s" % ("complex " + p) for p in paths)
              + "".join("%14s" % ("real " + p) for p in paths) + "%10s" % "fftw")
        by_n = {}
        for s in sweep:
            by_n.setdefault(s["n"], {})[s["path"]] = s
        worst = 0.0
        for n in sorted(by_n):
            row = by_n[n]
            worst = max([worst] + [row[p]["complex"] for p in paths] + [row[p]["real"] for p in paths])
            print("%8d" % n + "".join("%17.2g" % row[p]["complex"] for p in paths)
                  + "".join("%14.2g" % row[p]["real"] for p in paths) + "%10.2g" % row[paths[0]]["fftw"])
        print("largest error of the receiver's kernels: %.2g (limit 1e-12): %s"
              % (worst, "ok" if worst <= 1e-12 else "FAILED"))
        if worst > 1e-12:
            sys.exit(1)
    if bad:
        sys.exit(1)


if __name__ == "__main__":
    main(sys.argv[1])
