#!/usr/bin/env python3
"""Whether readpst reads a recovered archive as it reads its source.

    bench/readpst_equal.py SOURCE.pst RECOVERED.pst [RECOVERED2.pst ...] [--work DIR] [--jobs 8]
                           [--source-digests FILE]

Runs `readpst -r -D -j JOBS` on each archive (one mbox per folder, deleted
items included) and compares every folder's messages as a multiset of
digests, after normalising what differs from run to run or by design:
readpst's random MIME boundaries, the charset labels (the recovery writes
its bodies as UTF-8), and the DTSTAMP and CREATED lines of calendar items.
The top folder's name is left out of the paths. Prints, per recovered
archive, the folders, the messages and the first differences; exits 0 when
every one matches. readpst's output goes under the work folder and is
removed as soon as it is digested.
"""
import argparse
import collections
import hashlib
import os
import pickle
import re
import shutil
import subprocess
import sys
import tempfile

BOUNDARY = re.compile(rb"boundary-LibPST-iamunique-[0-9]+_-_-")
CHARSET = re.compile(rb'charset="?[^";\s]*"?', re.IGNORECASE)
DROPPED = (b"DTSTAMP:", b"CREATED:")


def digest_folder(path):
    """Digests of the messages of one mbox file, and one sample text each."""
    digests = []
    samples = {}
    current = None
    text = []
    with open(path, "rb") as f:
        for line in f:
            if line.startswith(b"From ") and (current is None or previous_blank):
                if current is not None:
                    d = current.hexdigest()
                    digests.append(d)
                    samples.setdefault(d, b"".join(text[:60]))
                current = hashlib.sha1()
                text = []
            previous_blank = line.strip() == b""
            if line.startswith(DROPPED):
                continue
            line = CHARSET.sub(b"charset=X", BOUNDARY.sub(b"boundary-X", line))
            if current is None:
                current = hashlib.sha1()
            current.update(line)
            if len(text) < 60:
                text.append(line)
    if current is not None:
        d = current.hexdigest()
        digests.append(d)
        samples.setdefault(d, b"".join(text[:60]))
    return collections.Counter(digests), samples


def read_archive(archive, out, jobs):
    os.makedirs(out, exist_ok=True)
    result = subprocess.run(["readpst", "-r", "-D", "-j", str(jobs), "-q", "-o", out, archive],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if result.returncode != 0:
        sys.exit("readpst failed on %s: %s" % (archive, result.stderr.decode(errors="replace")[-2000:]))
    folders = {}
    for root, _, files in os.walk(out):
        for name in files:
            path = os.path.join(root, name)
            relative = os.path.relpath(path, out).split(os.sep)[1:]  # without the top folder
            folders["/".join(relative)] = digest_folder(path)
    shutil.rmtree(out, ignore_errors=True)
    return folders


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("source")
    parser.add_argument("recovered", nargs="+")
    parser.add_argument("--work")
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--source-digests", help="a file keeping the source's digests between runs")
    args = parser.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="qx_readpst_equal_")
    if args.source_digests and os.path.exists(args.source_digests):
        with open(args.source_digests, "rb") as f:
            source = pickle.load(f)
    else:
        source = read_archive(args.source, os.path.join(work, "source"), args.jobs)
        if args.source_digests:
            with open(args.source_digests, "wb") as f:
                pickle.dump(source, f)
    ok = True
    for recovered in args.recovered:
        theirs = read_archive(recovered, os.path.join(work, "recovered"), args.jobs)
        messages = sum(sum(c.values()) for c, _ in theirs.values())
        differing = 0
        for folder in sorted(set(source) | set(theirs)):
            a, a_text = source.get(folder, (collections.Counter(), {}))
            b, b_text = theirs.get(folder, (collections.Counter(), {}))
            if a == b:
                continue
            only_a, only_b = a - b, b - a
            differing += sum(only_a.values()) + sum(only_b.values())
            print("%s: folder %r: %d messages only in the source, %d only in the recovered file"
                  % (recovered, folder, sum(only_a.values()), sum(only_b.values())))
            for d in list(only_a)[:1]:
                print("  source:", a_text[d][:600])
            for d in list(only_b)[:1]:
                print("  recovered:", b_text[d][:600])
        print("%s: %d folders, %d messages, %d differing (source: %d folders, %d messages)"
              % (recovered, len(theirs), messages, differing, len(source),
                 sum(sum(c.values()) for c, _ in source.values())))
        ok = ok and differing == 0 and set(source) == set(theirs)
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
