#!/usr/bin/env python3
"""Writes large bundles of real code for the scan benchmark: COUNT files of exactly SIZE bytes,
each made of whole JavaScript and TypeScript files of the tree (no two bundles share one), once as they are and
once with a single U+0130 (a character whose lower case is not one byte) in a comment halfway.
Source files that hold U+0130 or U+212A, or are not UTF-8, are left out.

usage: bundles.py <tree> <out-dir> <count> <size>
"""
import os
import sys

tree, out, count, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
mark = "/*\u0130*/".encode()
folding = ("\u0130".encode(), "\u212a".encode())
code = (".js", ".mjs", ".cjs", ".ts")


def sources():
    for top, dirs, names in os.walk(tree):
        dirs.sort()
        for n in sorted(names):
            p = os.path.join(top, n)
            if not n.endswith(code) or os.path.islink(p):
                continue
            with open(p, "rb") as f:
                data = f.read()
            if not data or len(data) > size // 2 or any(c in data for c in folding):
                continue
            try:
                data.decode("utf-8")
            except UnicodeDecodeError:
                continue
            yield data if data.endswith(b"\n") else data + b"\n"


src = sources()
carry = []  # files that did not fit a bundle, tried first for the next
for kind in ("plain", "dotted-i"):
    os.makedirs(os.path.join(out, kind), exist_ok=True)
for i in range(count):
    parts, used, misses = [], 0, 0
    room = size - len(mark)
    queue, carry = carry, []
    while misses < 200 and room - used > 64:
        data = queue.pop() if queue else next(src, None)
        if data is None:
            break
        if used + len(data) <= room:
            parts.append(data)
            used += len(data)
        else:
            carry.append(data)
            misses += 1
    carry += queue
    if used < room * 0.99:
        sys.exit(f"bundles: the tree holds too little code for {count} bundles")
    fill = b"\n" * (size - used)
    half = len(parts) // 2
    plain = b"".join(parts) + fill
    dotted = b"".join(parts[:half]) + mark + b"".join(parts[half:]) + fill[len(mark):]
    for kind, data in (("plain", plain), ("dotted-i", dotted)):
        assert len(data) == size
        with open(os.path.join(out, kind, f"bundle-{i:02d}.js"), "wb") as f:
            f.write(data)
print(f"bench: {count} bundles of {size >> 20} MiB each, plain and with one U+0130")
