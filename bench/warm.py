#!/usr/bin/env python3
"""Touches and frees about SIZE bytes of memory, then exits.

On a virtual machine, memory that has been free for a while is slow to touch
the first time; a run that follows this one finds it quick again. Usage:
warm.py SIZE_BYTES"""
import mmap
import sys

size = int(sys.argv[1])
chunk = 1 << 20
ones = b"\x01" * chunk
m = mmap.mmap(-1, max(size, chunk))
for at in range(0, len(m) - chunk + 1, chunk):
    m[at:at + chunk] = ones
m.close()
