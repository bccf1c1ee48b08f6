#!/usr/bin/env python3
"""Import and PST-export speed as ratios to `cp` of the same archive, in one run.

    bench/import_speed.py ARCHIVE [--build build/release] [--work DIR] [--runs 5]
                          [--jobs fast,deep,list,pst]

Each round copies the archive with cp, then runs every job once, back to
back, so a busy machine slows the peer and ours alike; the table gives the
median of the rounds. A ratio is cp's wall time over the job's (1.0: as fast
as copying; higher is faster). Also printed per job: user and system CPU
seconds, their ratio, the average number of busy cores, peak RSS and minor
page faults, and the load average before and after.

Jobs:
  fast  recover_pst ARCHIVE out.pst            (fast recovery, the import)
  deep  recover_pst ARCHIVE out.pst --deep     (deep recovery)
  list  qx-vantrel --exec list-folders, IsCorrupt true (the front end's import)
  pst   qx-vantrel --exec export-pst           (export to a new PST)
Outputs go to the work folder (default: a temporary one) and are deleted
after each job.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from bench_timing import load, timed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("archive")
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--work")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--jobs", default="fast,deep,list,pst")
    args = parser.parse_args()

    archive = os.path.abspath(args.archive)
    build = os.path.abspath(args.build)
    work = args.work or tempfile.mkdtemp(prefix="qx_import_speed_")
    os.makedirs(work, exist_ok=True)
    recover = os.path.join(build, "bench", "recover_pst")
    app = os.path.join(build, "src", "qx-vantrel")
    out_pst = os.path.join(work, "out.pst")
    export_dir = os.path.join(work, "export")
    # The application keeps its settings away from the user's own,
    # and its workspace away from other runs' clean-ups of the shared one.
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"), TMPDIR=os.path.join(work, "tmp"))
    os.makedirs(env["TMPDIR"], exist_ok=True)
    env.pop("LOCALAPPDATA", None)

    def request(body):
        return [app, "--exec", json.dumps(body)]

    jobs = {
        "fast": [recover, archive, out_pst],
        "deep": [recover, archive, out_pst, "--deep"],
        "list": request({"Command": "list-folders", "PstPath": archive, "IsCorrupt": True}),
        "pst": request({"Command": "export-pst", "PstPath": archive, "SavePath": export_dir, "FolderName": "PST"}),
    }
    chosen = [j for j in args.jobs.split(",") if j]
    for j in chosen:
        if j not in jobs:
            sys.exit("unknown job " + j)

    def clean():
        for p in (out_pst, os.path.join(work, "cp.pst")):
            if os.path.exists(p):
                os.unlink(p)
        # The recovered copies the application keeps in its workspace.
        for d in (export_dir, os.path.join(work, "tmp")):
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d, exist_ok=True)

    # One warm-up read so the page cache holds the archive.
    subprocess.run(["cat", archive], stdout=subprocess.DEVNULL, check=True)
    rounds = {name: [] for name in ["cp"] + chosen}
    load_before = load()
    try:
        for _ in range(args.runs):
            clean()
            rounds["cp"].append(timed(["cp", archive, os.path.join(work, "cp.pst")]))
            clean()
            for name in chosen:
                rounds[name].append(timed(jobs[name], env))
                clean()
    finally:
        clean()
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    load_after = load()

    def median(name, key):
        return statistics.median(r[key] for r in rounds[name])

    cp = median("cp", "wall")
    print("archive %s (%.2f GB), %d rounds, load average %s before, %s after"
          % (archive, os.path.getsize(archive) / 1e9, args.runs, load_before, load_after))
    print("%-5s %8s %8s %8s %8s %8s %7s %9s %9s" % ("job", "wall s", "x cp", "user s", "sys s", "sys/usr",
                                                 "cores", "RSS MiB", "minflt"))
    for name in ["cp"] + chosen:
        wall, user, system = median(name, "wall"), median(name, "user"), median(name, "sys")
        print("%-5s %8.2f %8.2f %8.2f %8.2f %8.2f %7.1f %9.0f %9d" % (
            name, wall, cp / wall, user, system, system / user if user else 0, (user + system) / wall,
            max(r["rss_mib"] for r in rounds[name]), int(median(name, "minflt"))))
    print("walls: " + "; ".join("%s %s" % (n, " ".join("%.2f" % r["wall"] for r in rounds[n])) for n in rounds))


if __name__ == "__main__":
    main()
