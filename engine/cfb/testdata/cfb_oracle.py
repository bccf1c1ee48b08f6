#!/usr/bin/env python3
"""Reads a compound file with olefile and prints, as JSON, every stream
(path joined with "/", size, SHA-256 of its bytes) and every storage."""
import hashlib
import json
import sys

import olefile


def main():
    path = sys.argv[1]
    if not olefile.isOleFile(path):
        print(json.dumps({"error": "not a compound file"}))
        return
    ole = olefile.OleFileIO(path, raise_defects=olefile.DEFECT_INCORRECT)
    streams = {}
    storages = []
    for entry in ole.listdir(streams=True, storages=True):
        name = "/".join(entry)
        if ole.get_type(entry) == olefile.STGTY_STREAM:
            data = ole.openstream(entry).read()
            streams[name] = {"size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
        else:
            storages.append(name)
    print(json.dumps({"streams": streams, "storages": sorted(storages),
                      "fat_sectors": ole.num_fat_sectors if hasattr(ole, "num_fat_sectors") else None}))


if __name__ == "__main__":
    main()
