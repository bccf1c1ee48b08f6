#!/usr/bin/env python3
"""export-imap of a 300-message archive into the scripted IMAP server of
tests/fixtures/services (line_fake.py with imap_faults.py), one fault per
run, `incrementalBackup` on; then a normal run against the same server and
mail store. Prints one markdown row per fault: when the run answered, its
reply, its peak RSS (GNU time), and the store after the normal re-run.

    bench/imap_faults_table.py --app build/release/src/qx-vantrel \\
        --make-corpus build/release/bench/make_corpus --work /tmp/faults [--limit 300] [ROW...]

A run that has not answered after --limit seconds is stopped ("no answer").
"""
import argparse
import base64
import collections
import json
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.join(HERE, "..", "tests", "fixtures", "services")

GARBAGE = b"*\x00 NOPE\x01\x02 hello\x1b[31m" + b"\x00junk\x07\x7f" * 59

ROWS = [
    ("none", "none: a complete run, then the same run again", {}),
    ("create", "every CREATE refused", {"refuse": {"CREATE": "NO [CANNOT] Permission denied"}}),
    ("exit", "the server process ends after 42 APPENDs", {"exit_after": 42}),
    ("refuse", "NO to every 5th and 7th APPEND", {"refuse_append_every": [5, 7]}),
    ("flood", "an untagged literal announced as {2000000000}, 0.5 GB of short lines",
     {"flood": {"on": "LIST", "announce": 2000000000, "once": True, "bytes": 500_000_000}}),
    ("drip", "short untagged lines dripped at 1 byte/s", {"drip": {"on": "APPEND", "interval_ms": 1000}}),
    ("stall", "every APPEND stalls after the 40th", {"stall_after": 40}),
    ("wrongtag", "a tagged reply with a wrong tag on every APPEND", {"wrong_tag": True}),
    ("elsewhere", "APPENDUID naming another mailbox (every 4th)", {"elsewhere_every": 4}),
    ("greeting", "garbage and NUL bytes in the greeting", None),
    ("recovered", "a connection reset every 25 APPENDs, a stall, a BYE: recovered",
     {"reset_every": 25, "stall_once": 60, "bye_once": 120}),
]


def start_fake(work, script):
    path = os.path.join(work, "script_%d.json" % time.monotonic_ns())
    with open(path, "w") as f:
        json.dump(script, f)
    proc = subprocess.Popen([sys.executable, os.path.join(FAKES, "line_fake.py"), "--script", path, "--log",
                             os.path.join(work, "lines.jsonl"), "--tls-dir", os.path.join(work, "pki")],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    if not line.startswith("PORT "):
        raise RuntimeError("line_fake.py did not start")
    return proc, int(line.split()[1])


def store_script(store, faults, port=0):
    return {"port": port, "connections": [[{"send": "* OK ready"},
                                           {"imap_store": {"store": store, "faults": faults}}]]}


def run_export(app, pst, port, env, limit):
    query = json.dumps({"incrementalBackup": True})
    request = {"Command": "export-imap", "ImapHost": "127.0.0.1", "ImapPort": port, "Encryption": "none",
               "AuthEmail": "u", "AuthPassword": "p", "FolderName": "Migrated", "PstPath": pst, "Query": query}
    timing = os.path.join(env["TMPDIR"], "time.txt")
    started = time.monotonic()
    proc = subprocess.Popen(["/usr/bin/time", "-v", "-o", timing, app, "--exec", json.dumps(request)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                            start_new_session=True)
    try:
        out, lines = proc.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)  # GNU time and the run under it
        proc.communicate()
        return None, time.monotonic() - started, None, 0
    wall = time.monotonic() - started
    reply = None
    for line in reversed(out.splitlines()):
        if line.startswith("{"):
            reply = line
            break
    # The engine's lines come on standard error.
    warnings = sum(1 for line in lines.splitlines() if " Warning] " in line)
    rss = None
    with open(timing) as f:
        found = re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read())
        rss = int(found.group(1)) if found else None
    return reply, wall, rss, warnings


def stored(store):
    copies = collections.Counter()
    boxes = collections.Counter()
    if os.path.exists(store):
        with open(store) as f:
            for line in f:
                entry = json.loads(line)
                if entry["op"] == "store":
                    copies[entry["message_id"]] += 1
                    boxes[entry["mailbox"]] += 1
    return copies, boxes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--make-corpus", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--limit", type=float, default=300)
    parser.add_argument("rows", nargs="*")
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    pst = os.path.join(work, "archive.pst")
    if not os.path.exists(pst):
        subprocess.run([args.make_corpus, pst, "4M", "300", "--one-folder", "--message-ids"], check=True,
                       stdout=subprocess.DEVNULL)
    print("| fault | answer after | reply | peak RSS | after a normal re-run |")
    print("|---|---|---|---|---|")
    for key, title, faults in ROWS:
        if args.rows and key not in args.rows:
            continue
        row = os.path.join(work, key)
        subprocess.run(["rm", "-rf", row])
        os.makedirs(row)
        env = dict(os.environ, LOCALAPPDATA=os.path.join(row, "app"), TMPDIR=row)
        store = os.path.join(row, "store.jsonl")
        if faults is None:
            script = {"connections": [[{"base64": base64.b64encode(GARBAGE).decode()}]]}
        else:
            script = store_script(store, faults)
        fake, port = start_fake(row, script)
        reply, wall, rss, warnings = run_export(args.app, pst, port, env, args.limit)
        fake.terminate()
        fake.wait()
        answer = "no answer in %.0f s" % wall if reply is None else "%.1f s" % wall
        shown = "-" if reply is None else reply.replace("|", "\\|")
        if len(shown) > 400:
            shown = shown[:400] + "..."
        if reply is not None:
            shown = "`%s` (%d warning lines)" % (shown, warnings)
        rerun = "-"
        if faults is not None:
            if key == "none":
                # "The same run again", then the counts.
                faults = {}
            normal, _ = start_fake(row, store_script(store, {}, port))
            again, again_wall, _, _ = run_export(args.app, pst, port, env, args.limit)
            normal.terminate()
            normal.wait()
            copies, boxes = stored(store)
            twice = sum(1 for n in copies.values() if n > 1)
            where = ", ".join("%s %d" % (b, n) for b, n in sorted(boxes.items()))
            state = "re-run answered in %.1f s" % again_wall if again else "re-run: no answer"
            rerun = "%d stored (%s), %d distinct, %d duplicated; %s" % (sum(copies.values()), where, len(copies),
                                                                         twice, state)
        print("| %s | %s | %s | %s MB | %s |" % (title, answer, shown, "?" if rss is None else "%.0f" % (rss / 1024),
                                                   rerun), flush=True)


if __name__ == "__main__":
    main()
