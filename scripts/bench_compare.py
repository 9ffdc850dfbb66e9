#!/usr/bin/env python3
"""Runs two builds of one Google Benchmark program alternately and compares them.

The machine is shared, so absolute figures drift between runs; a ratio taken
from runs interleaved in one session holds. Each round runs the base program,
then the new one (the order alternates between rounds); per benchmark the best
figure of each program over all rounds is kept.

  scripts/bench_compare.py BASE_BIN NEW_BIN [--rounds 5] [--filter REGEX]
                           [--min-time 0.2] [--counter Mgas/s]

With --counter the figure is that counter (higher is better); without it the
CPU time of one iteration (lower is better; CPU time, as the machine is loaded). Prints one line per benchmark:
base, new and the speed-up (new over base, above 1 when the new build is
faster), then the geometric mean of the speed-ups.
"""
import argparse
import json
import math
import subprocess
import sys


def run(binary, args):
    cmd = [binary, "--benchmark_format=json", "--benchmark_min_time=%s" % args.min_time]
    if args.filter:
        cmd.append("--benchmark_filter=" + args.filter)
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE).stdout
    res = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
            continue
        if args.counter:
            res[b["name"]] = float(b[args.counter])
        else:
            res[b["name"]] = float(b["cpu_time"])
    return res


def main():
    p = argparse.ArgumentParser()
    p.add_argument("base")
    p.add_argument("new")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--filter", default="")
    p.add_argument("--min-time", default="0.2")
    p.add_argument("--counter", default="")
    args = p.parse_args()
    higher_better = bool(args.counter)
    best = {"base": {}, "new": {}}
    for r in range(args.rounds):
        order = [("base", args.base), ("new", args.new)]
        if r % 2:
            order.reverse()
        for which, binary in order:
            for name, v in run(binary, args).items():
                old = best[which].get(name)
                if old is None or (v > old if higher_better else v < old):
                    best[which][name] = v
        print("round %d of %d done" % (r + 1, args.rounds), file=sys.stderr)
    names = [n for n in best["new"] if n in best["base"]]
    unit = args.counter or "time"
    print("%-50s %14s %14s %8s" % ("benchmark", "base " + unit, "new " + unit, "speed-up"))
    logs = []
    for n in names:
        b, x = best["base"][n], best["new"][n]
        s = x / b if higher_better else b / x
        logs.append(math.log(s))
        print("%-50s %14.3f %14.3f %8.2f" % (n, b, x, s))
    if logs:
        print("geometric mean speed-up over %d benchmarks: %.3f (lowest %.3f)"
              % (len(logs), math.exp(sum(logs) / len(logs)), math.exp(min(logs))))


if __name__ == "__main__":
    main()
