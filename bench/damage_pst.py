#!/usr/bin/env python3
"""Damages a copy of a Unicode PST in place, for the recovery benchmarks.

    damage_pst.py zero-btree FILE   zero every node and block B-tree page
    damage_pst.py cut FILE FRACTION keep only the first FRACTION of the file

A B-tree page is any 512-byte page on the 512-byte grid whose trailer type
and its repeat (bytes 496 and 497) are both 0x80 (block tree) or 0x81 (node
tree). Prints how many pages were zeroed, or the new length.
"""
import os
import sys

PAGE = 512
CHUNK = 64 << 20


def zero_btree(path):
    zeroed = 0
    zero = bytes(PAGE)
    with open(path, "r+b") as f:
        size = os.fstat(f.fileno()).st_size
        offset = 0
        while offset < size:
            f.seek(offset)
            chunk = f.read(CHUNK)
            if not chunk:
                break
            hits = []
            for at in range(0, len(chunk) - PAGE + 1, PAGE):
                t = chunk[at + 496]
                if (t == 0x80 or t == 0x81) and chunk[at + 497] == t:
                    hits.append(at)
            for at in hits:
                f.seek(offset + at)
                f.write(zero)
            zeroed += len(hits)
            offset += len(chunk)
    print(f"zeroed {zeroed} B-tree pages")


def cut(path, fraction):
    size = os.path.getsize(path)
    keep = int(size * fraction) // PAGE * PAGE
    os.truncate(path, keep)
    print(f"cut to {keep} of {size} bytes")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "zero-btree":
        zero_btree(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "cut":
        cut(sys.argv[2], float(sys.argv[3]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
