#!/usr/bin/env python3
"""Keeps a tree that holds exactly the listed files: hard links to them at the same relative paths.

usage: mirror.py <list0> <top> <mirror>

The list is NUL-separated paths relative to TOP (as opened.py writes it). Each file is linked
into MIRROR at its path, folders made as needed; only across file systems is it copied instead.
A mirror kept from an earlier run is brought up to date: an entry that is no longer the listed
file (another inode, or for a copy another size or time) is made again, and what the list no
longer holds is removed, so that the mirror holds the listed files and nothing else. Prints the
files linked, copied and kept.
"""
import errno
import os
import shutil
import stat
import sys

list_path, top, mirror = sys.argv[1], os.fsencode(sys.argv[2]), os.fsencode(sys.argv[3])
with open(list_path, "rb") as f:
    wanted = [p for p in f.read().split(b"\0") if p]
for p in wanted:
    if os.path.isabs(p) or b".." in p.split(b"/"):
        sys.exit(f"mirror: {os.fsdecode(p)!r} is not a path below {os.fsdecode(top)}")
wanted_set = set(wanted)


def same(src_st, dst_st):
    if (src_st.st_dev, src_st.st_ino) == (dst_st.st_dev, dst_st.st_ino):
        return True
    # A copy made across file systems: the same size and modification time (copy2 keeps it).
    return (src_st.st_dev != dst_st.st_dev and src_st.st_size == dst_st.st_size and
            src_st.st_mtime_ns == dst_st.st_mtime_ns)


# What the list no longer holds, and anything that is not a regular file, goes.
os.makedirs(mirror, exist_ok=True)
for here, dirs, files in os.walk(mirror, topdown=False):
    for name in files:
        path = os.path.join(here, name)
        rel = os.path.relpath(path, mirror)
        if rel not in wanted_set or not stat.S_ISREG(os.lstat(path).st_mode):
            os.unlink(path)
    for name in dirs:
        path = os.path.join(here, name)
        if os.path.islink(path):
            os.unlink(path)
        elif not os.listdir(path):
            os.rmdir(path)

linked = copied = kept = 0
for rel in wanted:
    src = os.path.join(top, rel)
    dst = os.path.join(mirror, rel)
    src_st = os.stat(src)
    try:
        if same(src_st, os.lstat(dst)):
            kept += 1
            continue
        os.unlink(dst)
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    try:
        os.link(src, dst)
        linked += 1
    except OSError as e:
        if e.errno != errno.EXDEV:
            raise
        shutil.copy2(src, dst)
        copied += 1
print(linked, copied, kept)
