#!/usr/bin/env python3
"""Writes a `git fast-import` stream of a long history for the history benchmark: one commit of
`files` files, then commits that each change a few of them, with a few infected file versions
somewhere in the middle that later commits remove again (the last tree is clean).

usage: history_repo.py <iocs.json> <commits> <files> | git fast-import --quiet
The infected texts are built from the indicator file at run time, as bench/fixtures.py does.
"""
import json
import random
import sys

iocs = json.load(open(sys.argv[1], encoding="utf-8"))
commits, nfiles = int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(60)
out = sys.stdout.buffer

sigs = [s for s in iocs.get("literal_signatures", []) if s]
keys = iocs.get("xor_keys", [])
legit = "module.exports = {\n  content: ['./src/**/*.{js,ts,jsx,tsx}'],\n  theme: { extend: {} },\n};\n"
# (commit number that adds it, commit number that removes it, path, text)
infected = [
    (commits // 5, commits // 5 + 40, "app/tailwind.config.js", legit + " " * 200 + sigs[0] + "\n"),
    (commits // 2, commits // 2 + 3, "pkg/p0007/lib/loader.js", legit + f"const k='{keys[0]}';\n"),
    (commits * 4 // 5, commits * 4 // 5 + 1, "web/src/s0003/inject.js",
     "const a = 1;\n" + " " * 300 + sigs[1 % len(sigs)] + "\n"),
]

words = ("const let function return import export from await async value data item list map "
         "filter reduce render props state config options result error request response").split()


def text(seed):
    r = random.Random(seed)
    lines = []
    for i in range(r.randint(8, 40)):
        w = r.sample(words, 4)
        lines.append(f"{w[0]} {w[1]}_{i} = {w[2]}({w[3]}, {r.randint(0, 99999)});")
    return ("\n".join(lines) + "\n").encode()


def path(i):
    top = ("src", "lib", "pkg", "web/src", "test")[i % 5]
    return f"{top}/d{(i // 5) % 100:03d}/m{(i // 500) % 10}/f{i:05d}.js"


def blob(mark, data):
    out.write(b"blob\nmark :%d\ndata %d\n" % (mark, len(data)))
    out.write(data + b"\n")


def commit(n, changes):
    when = 1_600_000_000 + n * 3600
    msg = f"change {n}\n".encode()
    out.write(b"commit refs/heads/main\nmark :%d\n" % (1_000_000 + n))
    out.write(b"author Bench <bench@example.invalid> %d +0000\n" % when)
    out.write(b"committer Bench <bench@example.invalid> %d +0000\n" % when)
    out.write(b"data %d\n%s" % (len(msg), msg))
    for c in changes:
        out.write(c)
    out.write(b"\n")


mark = 1
changes = []
for i in range(nfiles):
    blob(mark, text(i))
    changes.append(b"M 100644 :%d %s\n" % (mark, path(i).encode()))
    mark += 1
commit(0, changes)
for n in range(1, commits):
    changes = []
    for _ in range(rng.randint(1, 3)):
        i = rng.randrange(nfiles)
        blob(mark, text(n * 7919 + i))
        changes.append(b"M 100644 :%d %s\n" % (mark, path(i).encode()))
        mark += 1
    for add, remove, p, t in infected:
        if n == add:
            blob(mark, t.encode())
            changes.append(b"M 100644 :%d %s\n" % (mark, p.encode()))
            mark += 1
        if n == remove:
            changes.append(b"D %s\n" % p.encode())
    commit(n, changes)
out.write(b"done\n")
