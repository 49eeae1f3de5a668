#!/usr/bin/env python3
"""Prints the results of bench/run.

usage: summary.py findings <dir> <workers>...
       summary.py scan <dir> key=value...
       summary.py bundles <dir> <load>
"""
import json
import statistics
import sys


def round_results(d, prefix):
    """The hyperfine results of every round, DIR/PREFIX-1.json on."""
    r = 1
    while True:
        try:
            yield json.load(open(f"{d}/{prefix}-{r}.json"))["results"]
        except FileNotFoundError:
            return
        r += 1


def rounds(d, prefix):
    """The medians of each command over every run of DIR/PREFIX-*.json, and per round."""
    times, per_round = {}, []
    for results in round_results(d, prefix):
        per_round.append({x["command"]: statistics.median(x["times"]) for x in results})
        for x in results:
            times.setdefault(x["command"], []).extend(x["times"])
    return {n: statistics.median(t) for n, t in times.items()}, per_round


def busy(d, prefix):
    """The CPUs each command kept busy over all its runs: its CPU time (user and system) over its
    wall time."""
    cpu, wall = {}, {}
    for results in round_results(d, prefix):
        for x in results:
            n = x["command"]
            cpu[n] = cpu.get(n, 0) + (x["user"] + x["system"]) * len(x["times"])
            wall[n] = wall.get(n, 0) + sum(x["times"])
    return {n: cpu[n] / wall[n] for n in cpu if wall[n] > 0}


def findings(d, workers):
    def load(n):
        r = json.load(open(f"{d}/findings-{n}.json"))
        r.pop("generated", None)
        for k in ("scan_duration", "start_time"):
            (r.get("stats") or {}).pop(k, None)
        return r, open(f"{d}/findings-{n}.code").read().strip()

    first, code = load(workers[0])
    bad = [n for n in workers[1:] if load(n) != (first, code)]
    counts = ", ".join(workers)
    if bad:
        print(f"bench: findings on {counts} workers: DIFFER on {', '.join(bad)} workers "
              f"(see {d}/findings-*.json)")
    else:
        print(f"bench: findings on {counts} workers: identical ({len(first['findings'])} "
              f"findings, exit code {code}; the JSON reports less their times)")


def scan(d, kv):
    med, per_round = rounds(d, "round")
    mib = lambda k: int(kv[k]) / 1024

    def span(a, b=None):
        v = [x[a] / x[b] if b else x[a] for x in per_round]
        return f"{min(v):.2f}–{max(v):.2f}"

    def row(label, rk, rg, rk_rss, rg_rss):
        return (f"| {label} | {med[rk]:.2f} s ({span(rk)}), {mib(rk_rss):.1f} MiB | "
                f"{med[rg]:.2f} s ({span(rg)}), {mib(rg_rss):.1f} MiB | "
                f"{med[rk] / med[rg]:.2f}× ({span(rk, rg)}) |")

    cpus = kv["cpus"]
    print(f"bench: {kv['date']}, {cpus} CPUs, load average {kv['load_before']} before, "
          f"{kv['load_after']} after; {len(per_round)} interleaved rounds, medians (in brackets "
          f"the range of the rounds' medians)")
    print(f"bench: the tree {int(kv['files']):,} files, {int(kv['bytes']) / 1e6:,.0f} MB; the "
          f"scan reads {int(kv['same_files']):,} of them, {int(kv['same_bytes']) / 1e6:,.0f} MB "
          f"(the same files: rg walks a mirror of them, hard links at the same paths)")
    print("| | rookhollow | rg | ratio (rookhollow / rg) |")
    print("| --- | --- | --- | --- |")
    print(row("one CPU, the files the scan reads (rg -j1 walks a mirror of them)", "rookhollow, 1 CPU",
              "rg -j1, same files", "rss_1", "rss_rg1"))
    print(row(f"{cpus} CPUs, the same files", "rookhollow, all CPUs", "rg, same files",
              "rss_all", "rss_rgn"))
    print(row(f"{cpus} CPUs, whole run (rg over the whole tree)", "rookhollow, all CPUs",
              "rg, whole tree", "rss_all", "rss_rgt"))
    print("bench: peak RSS of the scan on 1, 2, 4 and 8 workers: " +
          ", ".join(f"{mib(f'rss_{n}'):.1f}" for n in (1, 2, 4, 8)) +
          f" MiB; on all {cpus} CPUs {mib('rss_all'):.1f} MiB")
    b = busy(d, "round")
    workers, threads = int(kv["scan_workers"]), int(kv["rg_threads"])

    def kept(name, n):
        return f"{b[name]:.1f} CPUs, {100 * b[name] / n:.0f} %"

    print(f"bench: on all {cpus} CPUs, busy (CPU time over wall time, and over the threads, "
          f"whole runs): rookhollow {kept('rookhollow, all CPUs', workers)} of its {workers} "
          f"workers; rg over the same files {kept('rg, same files', threads)} of its {threads} "
          f"threads, over the whole tree {kept('rg, whole tree', threads)}")


def bundles(d, load):
    med, per_round = rounds(d, "bundles")
    total = 40 * 8
    for kind, what in (("plain", "plain"), ("dotted-i", "one U+0130 each")):
        rk, rg = med[f"scan {kind}"], med[f"rg {kind}"]
        # Per byte: the start-up, a run over an empty folder, taken out.
        s, g = rk - med["scan empty"], rg - med["rg empty"]
        print(f"bench: 40 x 8 MiB bundles ({what}), one CPU: rookhollow {rk:.2f} s, "
              f"rg -j1 {rg:.2f} s; per byte {total / s:.0f} MiB/s vs {total / g:.0f} MiB/s, "
              f"ratio {s / g:.2f}x (load {load})")


if __name__ == "__main__":
    what, d = sys.argv[1], sys.argv[2]
    if what == "findings":
        findings(d, sys.argv[3:])
    elif what == "scan":
        scan(d, dict(a.split("=", 1) for a in sys.argv[3:]))
    else:
        bundles(d, sys.argv[3])
