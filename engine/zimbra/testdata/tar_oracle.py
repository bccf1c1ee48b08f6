#!/usr/bin/env python3
"""Reads a .tgz with the standard library: every member (name, type, mode,
size), then extracts it into a folder with the "data" filter (which refuses
members that would land outside it) and reports what landed there."""
import hashlib
import json
import os
import sys
import tarfile


def main():
    path, dest = sys.argv[1], sys.argv[2]
    out = {"members": [], "extracted": [], "error": None}
    with tarfile.open(path, "r:gz") as tar:
        for m in tar.getmembers():
            out["members"].append({"name": m.name, "dir": m.isdir(), "mode": m.mode, "size": m.size})
        try:
            if hasattr(tarfile, "data_filter"):
                tar.extractall(dest, filter="data")
            else:
                root = os.path.realpath(dest)
                for m in tar.getmembers():
                    target = os.path.realpath(os.path.join(dest, m.name))
                    if not (target == root or target.startswith(root + os.sep)):
                        raise tarfile.TarError("outside: " + m.name)
                tar.extractall(dest)
        except tarfile.TarError as e:
            out["error"] = str(e)
    root = os.path.realpath(dest)
    for base, dirs, files in os.walk(dest):
        for f in files:
            full = os.path.realpath(os.path.join(base, f))
            with open(full, "rb") as fh:
                data = fh.read()
            out["extracted"].append({"path": os.path.relpath(full, root), "inside": full.startswith(root + os.sep),
                                     "sha256": hashlib.sha256(data).hexdigest(), "size": len(data)})
    print(json.dumps(out))


if __name__ == "__main__":
    main()
