#!/usr/bin/env python3
"""What an archive holds by pffexport, and what a migration left in a Maildir.

    python3 migration_oracle.py pff EXPORT_DIR
    python3 migration_oracle.py maildir ROOT

Prints one JSON object: folder path ("/"-separated, below the archive's top
folder or the Maildir root) -> {"count": messages, "ids": [Message-IDs],
"attachments": [SHA-256 of each file attachment's bytes]}.

pff: EXPORT_DIR is what `pffexport -t NAME` made (NAME.export); the folder
tree under its "Top of ..." folder; every MessageNNNNN folder (ContactNNNNN,
AppointmentNNNNN and the other item kinds too) is an item,
its Message-ID is read from InternetHeaders.txt, its file attachments are the
files directly in its Attachments folder (embedded messages are folders
there, left out).

maildir: ROOT is a dovecot user's Maildir in the fs layout; every folder
with a "cur" folder is a mailbox; file attachments are the parts with a file
name, embedded messages (message/rfc822) not entered.
"""
import email
import email.policy
import hashlib
import json
import os
import re
import sys

# pffexport's item folders: messages, and contacts, appointments and the other
# kinds, which a migration sends as messages too.
MESSAGE_DIR = re.compile(r"^(Message|Contact|Appointment|Meeting|Task|Note|Activity|DistributionList|Item)\d{5}$")
# Delivery reports whose parts carry a transfer encoding: read as leaves, so
# that their bytes can be decoded like any attachment's.
REPORT_TYPE = re.compile(rb"(?im)^(Content-Type:[ \t]*)message/(delivery-status|disposition-notification)")


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def part_bytes(part):
    """A part's decoded bytes. A report part sent as text (7bit or 8bit) is
    stored by the server with bare LF line ends: its canonical CR LF form is
    what the archive holds."""
    data = part.get_payload(decode=True) or b""
    report = part.get_content_type() in ("application/x-delivery-status", "application/x-disposition-notification")
    if report and str(part.get("Content-Transfer-Encoding", "7bit")).strip().lower() in ("7bit", "8bit"):
        data = data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
    return data


def pff(export_dir):
    tops = [d for d in os.listdir(export_dir) if d.startswith("Top of ")]
    out = {}
    if not tops:
        return out
    top = os.path.join(export_dir, tops[0])
    for here, dirs, _files in os.walk(top):
        messages = sorted(d for d in dirs if MESSAGE_DIR.match(d))
        # Messages and their attachments are not folders.
        dirs[:] = [d for d in dirs if not MESSAGE_DIR.match(d)]
        if not messages:
            continue
        folder = os.path.relpath(here, top).replace(os.sep, "/")
        entry = out.setdefault(folder, {"count": 0, "ids": [], "attachments": []})
        for m in messages:
            path = os.path.join(here, m)
            entry["count"] += 1
            headers = os.path.join(path, "InternetHeaders.txt")
            if os.path.exists(headers):
                with open(headers, "rb") as f:
                    parsed = email.message_from_bytes(f.read(), policy=email.policy.compat32)
                if parsed.get("Message-ID"):
                    entry["ids"].append(str(parsed.get("Message-ID")).strip())
            attachments = os.path.join(path, "Attachments")
            if os.path.isdir(attachments):
                for name in sorted(os.listdir(attachments)):
                    file = os.path.join(attachments, name)
                    if os.path.isfile(file):
                        with open(file, "rb") as f:
                            entry["attachments"].append(sha256(f.read()))
    return out


def file_parts(message):
    if message.get_content_type() == "message/rfc822":
        return
    if message.is_multipart():
        for part in message.get_payload():
            yield from file_parts(part)
    elif message.get_filename():
        yield message


def maildir(root):
    out = {}
    for here, dirs, _files in os.walk(root):
        if "cur" not in dirs:
            continue
        folder = os.path.relpath(here, root).replace(os.sep, "/")
        entry = {"count": 0, "ids": [], "attachments": []}
        for sub in ("cur", "new"):
            for name in sorted(os.listdir(os.path.join(here, sub))):
                with open(os.path.join(here, sub, name), "rb") as f:
                    raw = REPORT_TYPE.sub(rb"\1application/x-\2", f.read())
                message = email.message_from_bytes(raw, policy=email.policy.compat32)
                entry["count"] += 1
                if message.get("Message-ID"):
                    entry["ids"].append(str(message.get("Message-ID")).strip())
                for part in file_parts(message):
                    entry["attachments"].append(sha256(part_bytes(part)))
        dirs[:] = [d for d in dirs if d not in ("cur", "new", "tmp")]
        if entry["count"]:
            out[folder] = entry
    return out


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("pff", "maildir"):
        sys.exit(__doc__)
    view = pff(sys.argv[2]) if sys.argv[1] == "pff" else maildir(sys.argv[2])
    for entry in view.values():
        entry["ids"].sort()
        entry["attachments"].sort()
    print(json.dumps(view, sort_keys=True))


if __name__ == "__main__":
    main()
