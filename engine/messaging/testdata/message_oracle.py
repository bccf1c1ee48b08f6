#!/usr/bin/env python3
"""Compares the messages our reader gives with two independent readers.

    message_oracle.py ARCHIVE OURS.json

OURS.json is written by the reader's oracle test: one object per item with
its subject, sender, recipients, bodies and attachments. The oracles are
`pffexport -f all -m all` (its export and orphan trees) and `readpst -D -e`
(one .eml per message, parsed with python's email package). For every item
either oracle gives, an item of ours must exist, and each compared field
must equal the value of at least one oracle after normalising white space.
Contacts, appointments, tasks, notes and the other kinds come from
pffexport alone (readpst writes them as vCard or iCalendar) and compare
their subject, bodies, recipients and attachments; mail also compares its
sender. Items that pffexport recovers from the file's free space (its
.recovered tree) are deleted items, which a healthy archive's reader does
not show; they are counted, not compared.
Differences from both that follow from a deliberate choice of ours are
accepted by the rules in `ACCEPTED` and counted; every other difference is
reported and makes the exit status 1.
"""

import base64
import email
import email.policy
import hashlib
import html
import json
import os
import re
import subprocess
import sys
import tempfile
from email.utils import getaddresses

ITEM_DIR = re.compile(r"^(Message|Contact|Appointment|Task|Note|Activity|DistributionList|Meeting)(\d{5})$")


def norm(text):
    """White space runs become one space; ends trimmed; NULs dropped."""
    if text is None:
        return ""
    return re.sub(r"\s+", " ", text.replace("\x00", "")).strip()


def norm_html(text):
    # The reader rewrites every meta charset to utf-8 after decoding, and
    # entity spelling is the writer's choice.
    text = re.sub(r"(?i)charset\s*=\s*[\"']?[a-z0-9_\-]+", "charset=X", text or "")
    return norm(html.unescape(text))


def file_name_form(name):
    # pffexport writes names with the characters it does not allow in file
    # names (such as "@") as "_".
    return re.sub(r"[^\w.\- ()\[\]]", "_", norm(name))


def decode_bytes(data):
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data.decode("cp1252", errors="replace")


def html_text_of_bytes(data):
    m = re.search(rb"(?i)charset\s*=\s*[\"']?([a-z0-9_\-]+)", data[:4096])
    if m:
        try:
            return data.decode(m.group(1).decode("ascii"))
        except (LookupError, UnicodeDecodeError):
            pass
    return decode_bytes(data)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


# ---------------------------------------------------------------- pffexport


def parse_key_values(path):
    values = {}
    if not os.path.exists(path):
        return values
    for line in open(path, encoding="utf-8", errors="replace"):
        if ":" in line and not line.startswith("\t"):
            key, _, value = line.partition(":")
            values.setdefault(key.strip(), value.strip())
    return values


def parse_recipients(path):
    recipients = []
    if not os.path.exists(path):
        return recipients
    block = {}
    for line in open(path, encoding="utf-8", errors="replace"):
        line = line.rstrip("\n")
        if not line.strip():
            if block:
                recipients.append(block)
            block = {}
            continue
        key, _, value = line.partition(":")
        block[key.strip()] = value.strip()
    if block:
        recipients.append(block)
    kinds = {"To": 1, "CC": 2, "BCC": 3}
    return [
        {
            "name": r.get("Display name", ""),
            "email": r.get("Email address", ""),
            "type": kinds.get(r.get("Recipient type", ""), 0),
        }
        for r in recipients
    ]


def pff_item(folder, dirpath):
    kind = ITEM_DIR.match(os.path.basename(dirpath)).group(1)
    headers_path = os.path.join(dirpath, "OutlookHeaders.txt")
    item = {
        "folder": folder,
        "kind": kind,
        "recipients": parse_recipients(os.path.join(dirpath, "Recipients.txt")),
        "attachments": [],
    }
    if os.path.exists(headers_path):
        headers = parse_key_values(headers_path)
        item["sender_name"] = headers.get("Sender name", "")
        item["sender_email"] = headers.get("Sender email address", "")
    else:
        # Other kinds keep their message fields in the kind's own file.
        headers = parse_key_values(os.path.join(dirpath, kind + ".txt"))
    item["subject"] = headers.get("Subject", "")
    body = os.path.join(dirpath, "Message.txt")
    item["body"] = decode_bytes(open(body, "rb").read()) if os.path.exists(body) else None
    page = os.path.join(dirpath, "Message.html")
    item["html"] = html_text_of_bytes(open(page, "rb").read()) if os.path.exists(page) else None
    attach_dir = os.path.join(dirpath, "Attachments")
    if os.path.isdir(attach_dir):
        entries = sorted(os.listdir(attach_dir), key=lambda n: (int(re.match(r"\d*", n).group() or 0), n))
        for name in entries:
            full = os.path.join(attach_dir, name)
            if os.path.isdir(full):
                inner = [d for d in sorted(os.listdir(full)) if ITEM_DIR.match(d)]
                item["attachments"].append(
                    {"name": None, "embedded": pff_item(folder, os.path.join(full, inner[0])) if inner else None}
                )
            else:
                stripped = re.sub(r"^\d+_", "", name)
                item["attachments"].append({"name": stripped, "sha256": sha256(open(full, "rb").read())})
    return item


def pff_tree(root):
    items = []
    for dirpath, dirnames, _ in os.walk(root):
        rel = os.path.relpath(dirpath, root).split(os.sep)
        if "Attachments" in rel:
            dirnames[:] = []
            continue
        for d in sorted(dirnames):
            if ITEM_DIR.match(d):
                items.append(pff_item("/".join(rel[1:]) if rel != ["."] else "", os.path.join(dirpath, d)))
        dirnames[:] = [d for d in dirnames if not ITEM_DIR.match(d)]
    return items


def pff_items(archive, work):
    """(items of the export and orphan trees, count of recovered items)."""
    target = os.path.join(work, "pff")
    subprocess.run(
        ["pffexport", "-q", "-f", "all", "-m", "all", "-t", target, archive],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        check=False,
    )
    if not os.path.isdir(target + ".export"):
        return None, 0
    items = pff_tree(target + ".export")
    if os.path.isdir(target + ".orphans"):
        items += pff_tree(target + ".orphans")
    recovered = len(pff_tree(target + ".recovered")) if os.path.isdir(target + ".recovered") else 0
    return items, recovered


# ------------------------------------------------------------------ readpst


def eml_item(message, folder):
    item = {"folder": folder, "kind": "Message", "attachments": []}
    item["subject"] = str(message.get("subject", "") or "")
    sender = getaddresses([str(message.get("from", "") or "")])
    item["sender_name"], item["sender_email"] = sender[0] if sender else ("", "")
    item["to"] = getaddresses([str(v) for v in message.get_all("to", [])])
    item["cc"] = getaddresses([str(v) for v in message.get_all("cc", [])])
    item["body"] = None
    item["html"] = None
    for part in iter_parts(message):
        disposition = part.get_content_disposition()
        ctype = part.get_content_type()
        if ctype == "message/rfc822":
            inner = part.get_payload()
            inner = inner[0] if isinstance(inner, list) else inner
            item["attachments"].append({"name": part.get_filename(), "embedded": eml_item(inner, folder)})
        elif disposition == "attachment" or (part.get_filename() and disposition != "inline"):
            data = part.get_payload(decode=True) or b""
            item["attachments"].append({"name": part.get_filename() or "", "sha256": sha256(data)})
        elif ctype == "text/plain" and item["body"] is None:
            item["body"] = part.get_content()
        elif ctype == "text/html" and item["html"] is None:
            item["html"] = part.get_content()
        elif part.get_filename():
            data = part.get_payload(decode=True) or b""
            item["attachments"].append({"name": part.get_filename(), "sha256": sha256(data)})
    return item


def iter_parts(message):
    """Leaf parts, without descending into attached messages."""
    if message.get_content_type() == "message/rfc822":
        yield message
        return
    if message.is_multipart():
        for part in message.get_payload():
            yield from iter_parts(part)
    else:
        yield message


def readpst_items(archive, work):
    target = os.path.join(work, "rp")
    os.makedirs(target)
    subprocess.run(
        # One process: readpst's parallel jobs now and then lose items.
        ["readpst", "-j", "0", "-q", "-D", "-e", "-o", target, archive],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        check=False,
    )
    items = []
    for dirpath, _, files in os.walk(target):
        rel = os.path.relpath(dirpath, target).split(os.sep)
        for name in sorted(files, key=lambda n: (int(re.match(r"\d*", n).group() or 0), n)):
            if not name.endswith(".eml"):
                continue
            with open(os.path.join(dirpath, name), "rb") as f:
                message = email.message_from_binary_file(f, policy=email.policy.default)
            item = eml_item(message, "/".join(rel[1:]))
            # readpst writes a blank message (From MAILER-DAEMON, nothing
            # else) for some non-message nodes; it stands for no item.
            if not any(norm(item.get(k)) for k in ("subject", "body", "html")) and not (
                item["to"] or item["cc"] or item["attachments"]
            ):
                continue
            items.append(item)
    return items


# -------------------------------------------------------------- comparison

# Differences from both oracles that are ours by design. Each rule takes
# (field, ours, oracle values, our item) and says whether it applies.


def _body_from_rtf(field, ours, values, item):
    # A message whose plain body is blank but which keeps an RTF body gets
    # the RTF's text; both oracles leave such a body blank.
    return field == "body" and item.get("body_from_rtf") and all(not norm(v) for v in values if v is not None)


def _html_from_rtf(field, ours, values, item):
    # The HTML encapsulated in an RTF body is given as the HTML body; both
    # oracles give none for such a message.
    return field == "html" and item.get("html_from_rtf") and all(not norm(v) for v in values if v is not None)


def _represented_sender(field, ours, values, item):
    # Without PR_SENDER_NAME the model's sender name is the name of the
    # sender the message was sent for (PR_SENT_REPRESENTING_NAME); the
    # oracles show no name then.
    return field == "sender_name" and ours and ours == item.get("sent_representing_name") and all(
        not norm(v) for v in values
    )


ACCEPTED = {
    "sender name from the represented sender": _represented_sender,
    "plain body made from the RTF body": _body_from_rtf,
    "HTML body de-encapsulated from the RTF body": _html_from_rtf,
}


def embedded_bodies(item):
    """(subject, plain body) of every message attached to the item, at any
    depth, whose body is not blank."""
    out = []
    for a in item.get("attachments", []):
        inner = a.get("embedded")
        if not inner:
            continue
        if norm(inner.get("body")):
            out.append([norm(inner.get("subject")), norm(inner.get("body"))])
        out += embedded_bodies(inner)
    return sorted(out)


def embedded_attachments(item, ours_side):
    """(subject, attachment name, SHA-256) of the file attachments of every
    message attached to the item, at any depth."""
    out = []
    for a in item.get("attachments", []):
        inner = a.get("embedded")
        if not inner:
            continue
        subject = norm(inner.get("subject"))
        for entry in json.loads(field_values(inner, ours_side)["attachments"]):
            if entry[0] != "embedded":
                out.append([subject] + entry)
        out += embedded_attachments(inner, ours_side)
    return sorted(out)


def field_values(item, ours_side):
    """The compared fields of one item, as normalised texts."""
    fields = {"subject": norm(item.get("subject"))}
    if "sender_name" in item:
        fields["sender_name"] = norm(item.get("sender_name"))
        fields["sender_email"] = norm(item.get("sender_email")).lower()
    if item.get("body") is not None or ours_side:
        fields["body"] = norm(item.get("body"))
    if item.get("html") is not None or ours_side:
        fields["html"] = norm_html(item.get("html"))
    if "recipients" in item:
        fields["recipients"] = json.dumps(
            [[norm(r["name"]), norm(r["email"]).lower(), r["type"]] for r in item["recipients"]]
        )
        fields["to"] = json.dumps(sorted(norm(r["name"]) for r in item["recipients"] if r["type"] == 1))
        fields["cc"] = json.dumps(sorted(norm(r["name"]) for r in item["recipients"] if r["type"] == 2))
    if "to" in item:
        fields["to"] = json.dumps(sorted(norm(n or a) for n, a in item["to"]))
        fields["cc"] = json.dumps(sorted(norm(n or a) for n, a in item["cc"]))
    # Attachment order is each tool's own (readpst lists them backwards), so
    # the lists compare sorted. readpst gives a message's RTF body as an
    # attachment named rtf-body.rtf; it is the body, not an attachment.
    fields["attachments"] = json.dumps(
        sorted(
            [
                ["embedded", field_values(a["embedded"], ours_side)["subject"] if a.get("embedded") else None]
                if "embedded" in a
                else [file_name_form(a.get("file_name") or a.get("name")), a.get("sha256") or sha256(base64.b64decode(a.get("content", "")))]
                for a in item.get("attachments", [])
                if ours_side or a.get("name") != "rtf-body.rtf"
            ],
            key=lambda x: (x[0] or "", x[1] or ""),
        )
    )
    # Attached messages compare by subject above; their plain bodies and
    # file attachments here, where an oracle gives them (pffexport often
    # keeps only their RTF, readpst their raw text).
    fields["embedded_bodies"] = json.dumps(embedded_bodies(item))
    fields["embedded_attachments"] = json.dumps(embedded_attachments(item, ours_side))
    return fields


def covers(mine, theirs):
    """Every entry the oracle gives for the attached messages is one of ours."""
    mine = json.loads(mine)
    return all(entry in mine for entry in json.loads(theirs))


def compare(ours, oracles):
    """Returns (problems, accepted counts, compared field count)."""
    problems = []
    accepted = {name: 0 for name in ACCEPTED}
    compared = 0
    ours_fields = [field_values(o, True) for o in ours]
    ours_by_subject = {}
    for i, f in enumerate(ours_fields):
        ours_by_subject.setdefault(f["subject"], []).append(i)
    oracle_fields = {name: [field_values(item, False) for item in items] for name, items in oracles.items()}
    by_subject = {name: {} for name in oracles}
    for name, fields in oracle_fields.items():
        for f in fields:
            by_subject[name].setdefault(f["subject"], []).append(f)
    for oracle_name, items in oracles.items():
        used = set()
        for item, theirs in zip(items, oracle_fields[oracle_name]):
            candidates = ours_by_subject.get(theirs["subject"], [])
            if not candidates:
                problems.append(f"{oracle_name}: no message of ours has the subject {theirs['subject']!r}")
                continue

            # The unmatched item of ours with this subject that agrees on
            # most fields.
            def score(i):
                return sum(ours_fields[i].get(k) == v for k, v in theirs.items()) - (100 if i in used else 0)

            best = max(candidates, key=score)
            used.add(best)
            for field, value in theirs.items():
                compared += 1
                mine = ours_fields[best].get(field)
                if mine == value:
                    continue
                # The other oracle's value for a message of the same subject
                # counts as well.
                other_values = [value]
                for other_name in oracles:
                    if other_name != oracle_name:
                        other_values += [f[field] for f in by_subject[other_name].get(theirs["subject"], []) if field in f]
                if mine in other_values:
                    continue
                if field in ("embedded_bodies", "embedded_attachments") and any(covers(mine, v) for v in other_values):
                    continue
                raw_values = [item.get(field)] if field in ("body", "html") else other_values
                rule = next((n for n, r in ACCEPTED.items() if r(field, ours[best].get(field), raw_values, ours[best])), None)
                if rule:
                    accepted[rule] += 1
                    continue
                problems.append(
                    f"{oracle_name}: {theirs['subject']!r} {field}: ours {mine!r:.300} oracles {other_values!r:.600}"
                )
    return problems, accepted, compared


def main():
    archive, ours_path = sys.argv[1], sys.argv[2]
    with open(ours_path, encoding="utf-8") as f:
        ours = json.load(f)
    with tempfile.TemporaryDirectory() as work:
        oracles = {}
        pff, recovered = pff_items(archive, work)
        if pff is not None:
            oracles["pffexport"] = pff
        oracles["readpst"] = readpst_items(archive, work)
    problems, accepted, compared = compare(ours, oracles)
    summary = {
        "archive": os.path.basename(archive),
        "ours": len(ours),
        "oracle_items": {k: len(v) for k, v in oracles.items()},
        "recovered_not_compared": recovered,
        "compared_fields": compared,
        "accepted": {k: v for k, v in accepted.items() if v},
        "problems": len(problems),
    }
    print(json.dumps(summary, ensure_ascii=False))
    for p in problems[:50]:
        print("  " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
