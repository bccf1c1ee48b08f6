#!/usr/bin/env python3
"""MBOX and PST export speed as ratios to `cp` and `readpst -j 0` of the same archive, in one run.

    bench/export_speed.py ARCHIVE [--build build/release] [--baseline OTHER_BUILD]
                          [--work DIR] [--runs 5] [--jobs mbox,pst,readpst] [--digest]

Each round copies the archive with cp, then runs every job once, back to
back (with --baseline, each export job of the other build right after
ours), so a busy machine slows the peers and ours alike; the table gives
the median of the rounds. "x cp" is cp's wall time over the job's (higher
is faster); "x readpst" is readpst's over the job's. Also printed per job:
user and system CPU seconds and their ratio, the average number of busy
cores, peak RSS and the load average before and after.

Jobs:
  mbox     qx-vantrel --exec export-pst, FolderName MBOX (one .mbox file)
  pst      qx-vantrel --exec export-pst, FolderName PST (a new PST)
  readpst  readpst -j 0 -q -o DIR ARCHIVE (the peer of the MBOX export)
--digest prints, for every MBOX output, its size and the MD5 of its bytes
with the random MIME boundaries made equal, so that two builds' outputs
can be compared byte for byte (it costs a few seconds per run).
Outputs go to the work folder (default: a temporary one) and are deleted
after each job.
"""
import argparse
import glob
import hashlib
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

from bench_timing import load, timed

BOUNDARY = re.compile(rb"_Part_[0-9a-f]{32}")


def mbox_digest(folder):
    """Size and MD5 (boundaries made equal) of the .mbox files of a folder."""
    digest = hashlib.md5()
    size = 0
    for path in sorted(glob.glob(os.path.join(folder, "*.mbox"))):
        with open(path, "rb") as f:
            data = f.read()
        size += len(data)
        digest.update(BOUNDARY.sub(b"_Part_X", data))
    return size, digest.hexdigest()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("archive")
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--baseline")
    parser.add_argument("--work")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--jobs", default="mbox,pst,readpst")
    parser.add_argument("--digest", action="store_true")
    args = parser.parse_args()

    archive = os.path.abspath(args.archive)
    work = args.work or tempfile.mkdtemp(prefix="qx_export_speed_")
    os.makedirs(work, exist_ok=True)
    out = os.path.join(work, "out")
    # The application keeps its settings away from the user's own, and its
    # workspace away from other runs' clean-ups of the shared one.
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"), TMPDIR=os.path.join(work, "tmp"))
    os.makedirs(env["TMPDIR"], exist_ok=True)
    env.pop("LOCALAPPDATA", None)

    def export(build, form):
        app = os.path.join(os.path.abspath(build), "src", "qx-vantrel")
        body = {"Command": "export-pst", "PstPath": archive, "SavePath": out, "FolderName": form}
        return [app, "--exec", json.dumps(body)]

    jobs = []
    for name in [j for j in args.jobs.split(",") if j]:
        if name in ("mbox", "pst"):
            jobs.append((name, export(args.build, name.upper())))
            if args.baseline:
                jobs.append((name + "-base", export(args.baseline, name.upper())))
        elif name == "readpst":
            jobs.append((name, ["readpst", "-j", "0", "-q", "-o", out, archive]))
        else:
            sys.exit("unknown job " + name)

    def clean():
        for d in (out, env["TMPDIR"]):
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d, exist_ok=True)
        copy = os.path.join(work, "cp.pst")
        if os.path.exists(copy):
            os.unlink(copy)

    subprocess.run(["cat", archive], stdout=subprocess.DEVNULL, check=True)
    rounds = {name: [] for name in ["cp"] + [n for n, _ in jobs]}
    digests = []
    load_before = load()
    try:
        for _ in range(args.runs):
            clean()
            rounds["cp"].append(timed(["cp", archive, os.path.join(work, "cp.pst")]))
            clean()
            for name, command in jobs:
                rounds[name].append(timed(command, env))
                if args.digest and name.startswith("mbox"):
                    digests.append((name,) + mbox_digest(out))
                clean()
    finally:
        clean()
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    load_after = load()

    def median(name, key):
        return statistics.median(r[key] for r in rounds[name])

    cp = median("cp", "wall")
    peer = median("readpst", "wall") if "readpst" in rounds else None
    print("archive %s (%.2f GB), %d rounds, load average %s before, %s after"
          % (archive, os.path.getsize(archive) / 1e9, args.runs, load_before, load_after))
    print("%-9s %7s %6s %9s %7s %7s %7s %6s %8s" % ("job", "wall s", "x cp", "x readpst", "user s", "sys s",
                                                   "sys/usr", "cores", "RSS MiB"))
    for name in rounds:
        wall, user, system = median(name, "wall"), median(name, "user"), median(name, "sys")
        print("%-9s %7.2f %6.2f %9s %7.2f %7.2f %7.2f %6.1f %8.0f" % (
            name, wall, cp / wall, "%.1f" % (peer / wall) if peer else "-", user, system,
            system / user if user else 0, (user + system) / wall, max(r["rss_mib"] for r in rounds[name])))
    print("walls: " + "; ".join("%s %s" % (n, " ".join("%.2f" % r["wall"] for r in rounds[n])) for n in rounds))
    for name, size, md5 in digests:
        print("digest %-9s %d bytes md5 %s" % (name, size, md5))


if __name__ == "__main__":
    main()
