#!/usr/bin/env python3
"""Lists the regular files under the given roots that a traced run opened for reading only.

usage: opened.py <trace-prefix> <out.list0> <root>...

The trace is `strace -ff -qq -y -xx -e trace=open,openat,openat2 -e status=successful -o PREFIX`:
one file per thread, every string in hex, each returned descriptor followed by the path it names.
The list is written NUL-separated, sorted and without repeats, each path relative to the folder
that holds all the roots (the paths a mirror of them keeps); the count, the size and that folder
go to stdout.
"""
import glob
import os
import re
import stat
import sys

prefix, out, roots = sys.argv[1], sys.argv[2], sys.argv[3:]
roots = [os.path.realpath(r).encode() for r in roots]
top = os.path.commonpath(roots)
roots = [r + b"/" for r in roots]
call = re.compile(rb"^(?:open|openat|openat2)\((.*)\) = \d+<((?:\\x[0-9a-f]{2})*)>$")
not_read = re.compile(rb"\b(?:O_WRONLY|O_RDWR|O_PATH|O_DIRECTORY)\b")


def unhex(s):
    return bytes.fromhex(s.replace(b"\\x", b"").decode())


paths = set()
for name in glob.glob(glob.escape(prefix) + ".*"):
    with open(name, "rb") as f:
        for line in f:
            m = call.match(line.rstrip(b"\n"))
            # With -xx the strings hold no letters but hex, so a flag name is a flag.
            if m and not not_read.search(m.group(1)):
                paths.add(unhex(m.group(2)))

kept, size = [], 0
for p in sorted(paths):
    if not any(p.startswith(r) for r in roots):
        continue
    try:
        st = os.lstat(p)
    except OSError:
        continue
    if stat.S_ISREG(st.st_mode):
        kept.append(p)
        size += st.st_size
with open(out, "wb") as f:
    f.write(b"".join(os.path.relpath(p, top) + b"\0" for p in kept))
print(len(kept), size, top.decode())
