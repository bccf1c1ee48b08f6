#!/usr/bin/env python3
"""Checks a PST written by the writer against two independent readers.

    pst_oracle_check.py PST MANIFEST [--work DIR] [--skip-readpst]

MANIFEST is the JSON that make_oracle_pst (or the writer's tests) wrote
beside the PST: every item with its folder, subject, typed properties,
attachments and recipient count. The script

  * runs pffinfo (header and CRCs must pass);
  * exports with `pffexport -d -f all -m all` and compares, item by item,
    every property value of the manifest (encoded here, independently of
    the writer), the recipients and every attachment byte;
  * converts with `readpst -D -S` and compares subjects, plain bodies and
    attachment bytes, and the number of items per folder.

Exits 0 when everything matches; prints each difference otherwise.
"""
import argparse
import email
import functools
import email.header
import email.policy
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

failures = []


def fail(message):
    failures.append(message)
    if len(failures) <= 60:
        print("MISMATCH:", message)


@functools.lru_cache(maxsize=16)
def pattern_bytes(size, seed):
    out = bytearray(size)
    x = (seed * 2654435761 + 1) & 0xFFFFFFFF
    for i in range(size):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out[i] = x & 0xFF
    return bytes(out)


def expected_attachment(a):
    if a["size"] <= 8192:
        return bytes.fromhex(a["hex"])
    return pattern_bytes(a["size"], int(re.search(r"_s(\d+)\.", a["name"]).group(1)))


def filetime(unix, nanos=0):
    return (unix + 11644473600) * 10000000 + nanos // 100


def encode(prop):
    """The stored bytes of a manifest property, by the type in its tag."""
    tag = int(prop["tag"], 16)
    ptype = tag & 0xFFFF
    if ptype == 0x001F:
        return prop.get("text", "").encode("utf-16-le")
    if ptype == 0x001E:
        return prop.get("text", "").encode("utf-8")
    if ptype == 0x0102:
        return bytes.fromhex(prop.get("hex", ""))
    if ptype & 0x1000 and "hex" in prop:
        # Multi-valued: the manifest holds the stored bytes.
        return bytes.fromhex(prop["hex"])
    if ptype == 0x0003:
        return struct.pack("<i", int(prop.get("int", 0)))
    if ptype == 0x0002:
        return struct.pack("<h", int(prop.get("int", 0)))
    if ptype == 0x000B:
        return b"\x01" if prop.get("bool", prop.get("int", 0)) else b"\x00"
    if ptype == 0x0005:
        return struct.pack("<d", float(prop.get("double", prop.get("int", 0))))
    if ptype == 0x0014:
        return struct.pack("<q", int(prop.get("int", 0)))
    if ptype == 0x0040:
        if "unix" in prop:
            return struct.pack("<Q", filetime(prop["unix"], prop.get("nanos", 0)))
        return struct.pack("<q", int(prop.get("int", 0)))
    return None


def parse_item_values(path):
    """ItemValues.txt of pffexport: {(set, tag, type): bytes}."""
    values = {}
    names = {}
    current = {}
    data = bytearray()
    in_value = False

    def flush():
        if "tag" in current:
            values[(current.get("set", 0), current["tag"], current["type"])] = bytes(data)

    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("Set:"):
                flush()
                current = {"set": int(line.split()[-1])}
                data = bytearray()
                in_value = False
            elif line.startswith("Entry type:"):
                current["tag"] = int(line.split()[-1], 16)
            elif line.startswith("Value type:"):
                current["type"] = int(line.split()[-1], 16)
            elif line.startswith("Maps to entry type:"):
                names[(current.get("set", 0), current["tag"])] = int(line.split()[-1], 16)
            elif line.startswith("Value:"):
                in_value = True
            elif in_value and re.match(r"^0x[0-9a-f]{8}: ", line):
                data += bytes.fromhex("".join(re.findall(r"\b[0-9a-f]{2}\b", line[12:12 + 49])))
            elif not line.strip():
                in_value = False
        flush()
    values["names"] = names
    return values


def tag_of_subject(subject):
    m = re.match(r"\s*\[m(\d+)\]", subject or "")
    return m.group(1) if m else None


def check_pffexport(pst, manifest, work):
    target = os.path.join(work, "pff")
    proc = subprocess.run(["pffexport", "-d", "-f", "all", "-m", "all", "-q", "-t", target, pst],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if proc.returncode != 0:
        fail("pffexport exit %d: %s" % (proc.returncode, proc.stdout[-2000:]))
        return
    root = target + ".export"
    found = {}
    counts = {}
    for dirpath, dirnames, filenames in os.walk(root):
        if "ItemValues.txt" not in filenames or not re.search(r"/(Message|Appointment|Contact|Task|Note)\d+$", dirpath):
            continue
        if "/Attachments/" in dirpath:
            continue  # an attached message, checked with its parent
        values = parse_item_values(os.path.join(dirpath, "ItemValues.txt"))
        subject = None
        for k, raw in values.items():
            if k == "names":
                continue
            s, tag, vtype = k
            if s == 0 and tag == 0x0037 and vtype == 0x001F:
                subject = raw.decode("utf-16-le", errors="replace")
        key = tag_of_subject(subject)
        rel = os.path.relpath(os.path.dirname(dirpath), root).split(os.sep)
        if rel and rel[0] == "Top of Personal Folders":
            rel = rel[1:]
        counts[tuple(rel)] = counts.get(tuple(rel), 0) + 1
        if key is None:
            fail("pffexport: item without a known subject in %s" % dirpath)
            continue
        found[key] = (dirpath, values)
    expected_counts = {}
    for item in manifest["items"]:
        expected_counts[tuple(item["folder"])] = expected_counts.get(tuple(item["folder"]), 0) + 1
    for folder, n in expected_counts.items():
        if counts.get(folder, 0) != n:
            fail("pffexport: folder %s has %d items, expected %d" % ("/".join(folder), counts.get(folder, 0), n))
    for item in manifest["items"]:
        key = tag_of_subject(item["subject"])
        if key not in found:
            fail("pffexport: item %s missing" % key)
            continue
        dirpath, values = found[key]
        stored_subject = values.get((0, 0x0037, 0x001F), b"").decode("utf-16-le", errors="replace")
        if stored_subject != item["subject"]:
            fail("pffexport: item %s subject differs" % key)
        if "props" not in item:
            continue
        has_attachments = bool(item.get("attachments"))
        for prop in item["props"]:
            tag = int(prop["tag"], 16)
            want = encode(prop)
            if want is None:
                continue
            pid, ptype = tag >> 16, tag & 0xFFFF
            got = values.get((0, pid, ptype))
            if got is None:
                fail("pffexport: item %s lacks property %s" % (key, prop["tag"]))
                continue
            if pid == 0x0E07 and has_attachments:
                want = struct.pack("<i", struct.unpack("<i", want)[0] | 0x10)
            if ptype == 0x000B:
                got = b"\x01" if any(got) else b"\x00"
            if got != want:
                fail("pffexport: item %s property %s is %s, expected %s" % (key, prop["tag"], got[:32].hex(), want[:32].hex()))
            if pid >= 0x8000:
                # The name-to-id map gives every named property the system
                # writes its long id.
                want_lid = pid
                if values["names"].get((0, pid)) != want_lid:
                    fail("pffexport: item %s property %s maps to %s, expected 0x%04X" % (key, prop["tag"], values["names"].get((0, pid)), want_lid))
        recipients_file = os.path.join(dirpath, "RecipientsItemValues.txt")
        n_recipients = 0
        if os.path.exists(recipients_file):
            with open(recipients_file, encoding="utf-8", errors="replace") as f:
                m = re.search(r"Number of sets:\s+(\d+)", f.read())
                n_recipients = int(m.group(1)) if m else 0
        if n_recipients != item.get("recipients", 0):
            fail("pffexport: item %s has %d recipients, expected %d" % (key, n_recipients, item.get("recipients", 0)))
        attach_dir = os.path.join(dirpath, "Attachments")
        files = sorted(os.listdir(attach_dir)) if os.path.isdir(attach_dir) else []
        by_name = {}
        for name in files:
            m = re.match(r"(\d+)_(.*)", name)
            if m:
                by_name[m.group(2)] = os.path.join(attach_dir, name)
        for a in item.get("attachments", []):
            if "embedded_subject" in a:
                subjects = []
                for sub in sorted(os.listdir(attach_dir)) if os.path.isdir(attach_dir) else []:
                    for inner in sorted(os.listdir(os.path.join(attach_dir, sub))) if os.path.isdir(os.path.join(attach_dir, sub)) else []:
                        iv = os.path.join(attach_dir, sub, inner, "ItemValues.txt")
                        if os.path.exists(iv):
                            subjects.append(parse_item_values(iv).get((0, 0x0037, 0x001F), b"").decode("utf-16-le", "replace"))
                if a["embedded_subject"] not in subjects:
                    fail("pffexport: item %s lacks its attached message %r" % (key, a["embedded_subject"]))
                continue
            path = by_name.get(a["name"])
            want = expected_attachment(a)
            if path is None:
                if len(want) == 0:
                    continue  # pffexport writes no file for an empty attachment
                fail("pffexport: item %s attachment %s missing" % (key, a["name"]))
                continue
            with open(path, "rb") as f:
                if f.read() != want:
                    fail("pffexport: item %s attachment %s differs" % (key, a["name"]))


def item_class(item):
    return next((p.get("text", "") for p in item.get("props", []) if p["tag"] == "0x001A001F"), "IPM.Note")


def readpst_cannot(item):
    props = item.get("props", [])
    if any(p["tag"] == "0x001A001F" and p.get("text", "").startswith("IPM.Task") for p in props):
        return True
    return len(props) > 400


def check_readpst(pst, manifest, work):
    target = os.path.join(work, "readpst")
    os.makedirs(target, exist_ok=True)
    proc = subprocess.run(["readpst", "-D", "-S", "-j", "0", "-q", "-o", target, pst],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if proc.returncode != 0:
        fail("readpst exit %d: %s" % (proc.returncode, proc.stdout[-2000:]))
        return
    found = {}
    counts = {}
    for dirpath, dirnames, filenames in os.walk(target):
        for name in filenames:
            if not re.fullmatch(r"\d+", name):
                continue
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                msg = email.message_from_binary_file(f, policy=email.policy.default)
            subject = str(msg.get("Subject", ""))
            if not subject:
                with open(path, "rb") as f:
                    m = re.search(rb"^(?:SUMMARY|FN|NOTE):(.*)$", f.read(), re.M)
                    subject = m.group(1).decode("utf-8", "replace").strip() if m else ""
            key = tag_of_subject(subject)
            rel = os.path.relpath(dirpath, target).split(os.sep)[1:]
            counts[tuple(rel)] = counts.get(tuple(rel), 0) + 1
            if key is not None:
                found[key] = (path, msg, subject)
    # readpst writes no task items, and rejects a property context whose
    # BTH has index levels (more than 447 properties), which the format
    # requires of such a message; pffexport checks those items.
    readable = [item for item in manifest["items"] if not readpst_cannot(item)]
    expected_counts = {}
    for item in readable:
        expected_counts[tuple(item["folder"])] = expected_counts.get(tuple(item["folder"]), 0) + 1
    for folder, n in expected_counts.items():
        if counts.get(folder, 0) != n:
            fail("readpst: folder %s has %d items, expected %d" % ("/".join(folder), counts.get(folder, 0), n))
    for item in readable:
        key = tag_of_subject(item["subject"])
        if key not in found and item_class(item).startswith("IPM.Contact"):
            continue  # a vCard carries no subject; the folder count covers it
        if key not in found:
            fail("readpst: item %s missing" % key)
            continue
        path, msg, subject = found[key]
        # readpst folds long subjects; compare without line breaks.
        if "props" in item and not next((p.get("text", "") for p in item["props"] if p["tag"] == "0x001A001F"), "IPM.Note").startswith("IPM.Note"):
            continue
        if re.sub(r"\s+", " ", subject).strip() != re.sub(r"\s+", " ", item["subject"]).strip():
            fail("readpst: item %s subject differs" % key)
        if "props" not in item:
            continue
        message_class = next((p.get("text", "") for p in item["props"] if p["tag"] == "0x001A001F"), "IPM.Note")
        if not message_class.startswith("IPM.Note"):
            continue  # written as vCard or iCalendar
        body = next((p["text"] for p in item["props"] if p["tag"] == "0x1000001F"), "")
        if body:
            part = msg.get_body(preferencelist=("plain",))
            got = part.get_content() if part is not None else ""
            if got.replace("\r\n", "\n").rstrip("\n") != body.replace("\r\n", "\n").rstrip("\n"):
                fail("readpst: item %s body differs" % key)
        number = os.path.basename(path)
        for a in item.get("attachments", []):
            if "embedded_subject" in a:
                # Every Subject line after the message/rfc822 part header.
                with open(path, "rb") as f:
                    raw = f.read()
                at = raw.find(b"message/rfc822")
                inner = []
                for line in raw[at:].splitlines() if at >= 0 else []:
                    if line.startswith(b"Subject:"):
                        parts = email.header.decode_header(line[8:].decode("ascii", "replace").strip())
                        inner.append("".join(t.decode(c or "utf-8", "replace") if isinstance(t, bytes) else t for t, c in parts))
                if a["embedded_subject"] not in inner:
                    fail("readpst: item %s lacks its attached message %r" % (key, a["embedded_subject"]))
                continue
            want = expected_attachment(a)
            apath = os.path.join(os.path.dirname(path), "%s-%s" % (number, a["name"]))
            if not os.path.exists(apath):
                if len(want) == 0:
                    continue
                fail("readpst: item %s attachment %s missing" % (key, a["name"]))
                continue
            with open(apath, "rb") as f:
                if f.read() != want:
                    fail("readpst: item %s attachment %s differs" % (key, a["name"]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pst")
    parser.add_argument("manifest")
    parser.add_argument("--work")
    parser.add_argument("--skip-readpst", action="store_true")
    args = parser.parse_args()
    with open(args.manifest, encoding="utf-8") as f:
        manifest = json.load(f)
    work = args.work or tempfile.mkdtemp(prefix="pst_oracle_")
    os.makedirs(work, exist_ok=True)
    try:
        proc = subprocess.run(["pffinfo", args.pst], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if proc.returncode != 0:
            fail("pffinfo exit %d: %s" % (proc.returncode, proc.stdout[-2000:]))
        check_pffexport(args.pst, manifest, work)
        if not args.skip_readpst:
            check_readpst(args.pst, manifest, work)
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    items = len(manifest["items"])
    if failures:
        print("%d mismatches over %d items" % (len(failures), items))
        return 1
    print("all %d items match in pffexport%s" % (items, "" if args.skip_readpst else " and readpst"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
