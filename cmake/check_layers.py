#!/usr/bin/env python3
"""Fails when a module's library sources include a header of a module it
does not link, directly or through the modules below it.

    check_layers.py ROOT MODULE ALLOWED_DIRS FILE...

ALLOWED_DIRS is a ';'-separated list of the folders the module may include
from (its own and those of every module it links). An include such as
"engine/messaging/indexed.h" names the module folder engine/messaging; it is
refused when that folder holds a module (a CMakeLists.txt that declares one
with qx_module) and is not among ALLOWED_DIRS. Tests and test helpers
(names with "_test", folders named "testing") are not checked: test
executables may link the layers above to build or read their fixtures.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"(((?:engine|src|platform)/[A-Za-z0-9_]+)/[^"]+)"', re.M)


def is_module_folder(root, folder, cache={}):
    if folder not in cache:
        path = os.path.join(root, folder, "CMakeLists.txt")
        try:
            with open(path) as f:
                cache[folder] = "qx_module(" in f.read()
        except OSError:
            cache[folder] = False
    return cache[folder]


def main(argv):
    root, module, allowed, files = argv[1], argv[2], argv[3], argv[4:]
    allowed_dirs = {os.path.relpath(d, root) for d in allowed.split(";") if d}
    problems = []
    for path in files:
        rel = os.path.relpath(path, root)
        if "_test" in os.path.basename(rel) or "/testing/" in "/" + rel:
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for match in INCLUDE.finditer(text):
            header, folder = match.group(1), match.group(2)
            # A module may be made of several sub-folders (DIRS), and a
            # sub-folder may hold a module of its own: an include is allowed
            # when it lies inside any folder the module may include from.
            if any(header.startswith(d + "/") for d in allowed_dirs) or not is_module_folder(root, folder):
                continue
            line = text.count("\n", 0, match.start()) + 1
            problems.append(f"{rel}:{line}: includes {folder}/, a layer qx::{module} does not link")
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"qx::{module} may include from: {', '.join(sorted(allowed_dirs))}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
