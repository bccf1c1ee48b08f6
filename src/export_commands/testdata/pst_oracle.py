#!/usr/bin/env python3
"""Reads a PST with three tools this project did not write and prints what
they saw as JSON: pffinfo's exit code, readpst's folder tree (subjects per
folder, from its mbox output) and pffexport's item count per folder.

    pst_oracle.py FILE
    pst_oracle.py --items FILE    item count and attachment SHA-256s (pffexport)
    pst_oracle.py --tree FILE     subjects per folder (readpst)
"""
import hashlib
import email
import email.policy
import json
import mailbox
import os
import subprocess
import sys
import tempfile


def run(args, cwd=None):
    return subprocess.run(args, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode


def readpst_tree(pst, work):
    out = os.path.join(work, "readpst")
    os.mkdir(out)
    # -j 0: readpst's own parallel jobs now and then drop a folder, so it
    # works in one process here.
    rc = run(["readpst", "-j", "0", "-r", "-D", "-o", out, pst])
    folders = {}
    for dirpath, _, files in os.walk(out):
        rel = os.path.relpath(dirpath, out).split(os.sep)[1:]  # drop the store's own folder
        if "mbox" not in files:
            continue
        subjects = []
        for msg in mailbox.mbox(os.path.join(dirpath, "mbox"), create=False):
            parsed = email.message_from_bytes(msg.as_bytes(), policy=email.policy.default)
            subjects.append(str(parsed.get("Subject", "")))
        folders["/".join(rel)] = sorted(subjects)
    return rc, folders


def pffexport_counts(pst, work):
    target = os.path.join(work, "pff")
    rc = run(["pffexport", "-q", "-m", "all", "-t", target, pst])
    counts = {}
    root = target + ".export"
    for dirpath, dirnames, _ in os.walk(root):
        items = [d for d in dirnames if is_item_dir(d)]
        rel = os.path.relpath(dirpath, root).split(os.sep)
        if rel[0] != "Top of Personal Folders" or any(p.startswith(("Message", "Attachment")) for p in rel[1:]):
            continue
        counts["/".join(rel[1:])] = len(items)
        dirnames[:] = [d for d in dirnames if d not in items]
    return rc, counts


ITEM_PREFIXES = ("Message", "Contact", "Appointment", "Task", "Note", "Meeting", "Activity", "DistributionList")


def is_item_dir(name):
    for prefix in ITEM_PREFIXES:
        if name.startswith(prefix) and name[len(prefix):].isdigit():
            return True
    return False


def pffexport_items(pst, work):
    """Items below the export root (attached messages not counted) and the
    SHA-256 of every file attached directly to one of them."""
    target = os.path.join(work, "items")
    rc = run(["pffexport", "-q", "-m", "items", "-t", target, pst])
    count = 0
    hashes = []
    for dirpath, dirnames, files in os.walk(target + ".export"):
        name = os.path.basename(dirpath)
        if is_item_dir(name) and "Attachments" not in dirpath.split(os.sep)[:-1]:
            count += 1
        if name == "Attachments" and "Attachments" not in dirpath.split(os.sep)[:-1]:
            for f in files:
                with open(os.path.join(dirpath, f), "rb") as fh:
                    hashes.append(hashlib.sha256(fh.read()).hexdigest())
    return rc, count, sorted(hashes)


def main():
    if sys.argv[1] == "--tree":
        with tempfile.TemporaryDirectory() as work:
            rc, tree = readpst_tree(os.path.abspath(sys.argv[2]), work)
            print(json.dumps({"readpst": rc, "tree": tree}))
        return
    if sys.argv[1] == "--items":
        with tempfile.TemporaryDirectory() as work:
            rc, count, hashes = pffexport_items(os.path.abspath(sys.argv[2]), work)
            print(json.dumps({"pffexport": rc, "count": count, "attachments": hashes}))
        return
    pst = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as work:
        readpst_rc, tree = readpst_tree(pst, work)
        pffexport_rc, counts = pffexport_counts(pst, work)
        print(json.dumps({
            "pffinfo": run(["pffinfo", pst]),
            "readpst": readpst_rc,
            "readpst_tree": tree,
            "pffexport": pffexport_rc,
            "pffexport_counts": counts,
        }))


main()
