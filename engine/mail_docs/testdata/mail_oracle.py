#!/usr/bin/env python3
"""Independent reading of mail text for the tests: parses an EML file, or
every message of an MBOX file, with the standard library (policy default)
and prints what it saw as JSON.

    mail_oracle.py eml FILE
    mail_oracle.py mbox FILE
"""
import email
import email.policy
import hashlib
import json
import mailbox
import sys


def structure(part):
    if part.is_multipart() and part.get_content_type() != "message/rfc822":
        return part.get_content_type() + "(" + ",".join(structure(p) for p in part.iter_parts()) + ")"
    return part.get_content_type()


def defects(msg):
    found = []
    for part in msg.walk():
        found += [type(d).__name__ + ": " + str(d) for d in part.defects]
        for name, value in part.items():
            found += [name + ": " + type(d).__name__ + ": " + str(d) for d in getattr(value, "defects", ())]
    return found


def leaves(part, out=None):
    """Leaf parts in order; an attached message counts as one leaf."""
    if out is None:
        out = []
    ctype = part.get_content_type()
    if part.is_multipart() and ctype != "message/rfc822":
        for sub in part.iter_parts():
            leaves(sub, out)
        return out
    entry = {
        "type": ctype,
        "disposition": part.get_content_disposition(),
        "filename": part.get_filename(),
        "cid": part.get("Content-ID"),
        "cte": part.get("Content-Transfer-Encoding"),
    }
    if ctype == "message/rfc822":
        inner = part.get_payload()[0] if isinstance(part.get_payload(), list) else part.get_payload()
        entry["inner_subject"] = str(inner.get("Subject"))
        entry["inner_structure"] = structure(inner)
    elif part.get_content_maintype() == "text" and part.get_content_disposition() != "attachment":
        entry["text"] = part.get_content().replace("\r\n", "\n")
    else:
        data = part.get_payload(decode=True) or b""
        entry["size"] = len(data)
        entry["sha256"] = hashlib.sha256(data).hexdigest()
    out.append(entry)
    return out


def raw_text(value):
    """A raw header value as text (8-bit bytes come back as surrogates)."""
    return str(value).encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def summary(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    return {
        "defects": defects(msg),
        "headers": [[k, str(v)] for k, v in msg.items()],
        "raw_headers": [[k, raw_text(v)] for k, v in msg.raw_items()],
        "structure": structure(msg),
        "parts": leaves(msg),
        "max_line": max((len(l) for l in raw.split(b"\r\n")), default=0),
    }


def main():
    kind, path = sys.argv[1], sys.argv[2]
    if kind == "eml":
        with open(path, "rb") as f:
            print(json.dumps(summary(f.read())))
        return
    box = mailbox.mbox(path, create=False)
    messages = []
    for key in box.keys():
        entry = summary(box.get_bytes(key))
        entry["from_line"] = box.get_message(key).get_from()
        messages.append(entry)
    print(json.dumps({"count": len(messages), "messages": messages}))


main()
