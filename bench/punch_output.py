#!/usr/bin/env python3
"""Frees the disk space of what a recovery has already written.

    punch_output.py DIR

Until killed, punches holes into every *.pst under DIR up to 512 MiB short
of its end (the writer never reads back its output), so a recovery of an
archive larger than the free disk can still be measured; the output is
unusable afterwards. Used by memory_roads.sh with QX_PUNCH_OUTPUT=1.
"""
import ctypes
import glob
import os
import sys
import time

FALLOC_FL_KEEP_SIZE, FALLOC_FL_PUNCH_HOLE = 1, 2
KEEP = 512 << 20
STEP = 1 << 20

libc = ctypes.CDLL(None, use_errno=True)
libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_long, ctypes.c_long]


def main() -> None:
    folder = sys.argv[1]
    punched: dict[str, int] = {}
    while True:
        for path in glob.glob(os.path.join(folder, "*.pst")):
            try:
                fd = os.open(path, os.O_RDWR)
            except OSError:
                continue
            try:
                end = max(0, os.fstat(fd).st_size - KEEP) // STEP * STEP
                start = punched.get(path, STEP)  # the header stays
                if end > start:
                    libc.fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, start, end - start)
                    punched[path] = end
            finally:
                os.close(fd)
        time.sleep(0.5)


if __name__ == "__main__":
    main()
