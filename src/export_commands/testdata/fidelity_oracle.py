#!/usr/bin/env python3
"""What independent readers see of the people, headers and text of exported
items, printed as JSON for the tests.

    fidelity_oracle.py mail FILE   one message (EML)          python email
    fidelity_oracle.py emlx FILE   one EMLX file              python email
    fidelity_oracle.py mbox FILE   every message of an MBOX   python mailbox
    fidelity_oracle.py ics FILE    events                     python3-icalendar
    fidelity_oracle.py vcf FILE    cards                      python3-vobject
    fidelity_oracle.py pdf FILE    the text                   pdftotext
"""
import email
import email.policy
import json
import mailbox
import subprocess
import sys


def addresses(msg, name):
    header = msg[name]
    if header is None:
        return None
    return [[a.display_name, a.addr_spec] for a in header.addresses]


def defects(msg):
    found = []
    for part in msg.walk():
        found += [type(d).__name__ for d in part.defects]
        for name, value in part.items():
            found += [name + ": " + type(d).__name__ for d in getattr(value, "defects", ())]
    return found


def parts(msg):
    """Every leaf part read with get_content; a delivery report's status
    part as the fields of its blocks."""
    out = []
    stack = [msg]
    while stack:
        part = stack.pop(0)
        ctype = part.get_content_type()
        entry = {"type": ctype, "cte": part.get("Content-Transfer-Encoding")}
        if ctype == "message/delivery-status":
            blocks = part.get_payload()
            entry["blocks"] = [[[k, str(v)] for k, v in b.items()] for b in blocks] if isinstance(blocks, list) else None
            out.append(entry)
            continue
        if part.is_multipart() and ctype != "message/rfc822":
            stack = list(part.iter_parts()) + stack
            continue
        try:
            content = part.get_content()
            entry["content"] = content.replace("\r\n", "\n") if isinstance(content, str) else len(content)
        except Exception as e:  # noqa: BLE001 - the test sees what failed
            entry["error"] = type(e).__name__ + ": " + str(e)
        out.append(entry)
    return out


def summary(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    return {
        "from": addresses(msg, "From"),
        "to": addresses(msg, "To"),
        "cc": addresses(msg, "Cc"),
        "bcc": addresses(msg, "Bcc"),
        "subject": str(msg["Subject"]) if msg["Subject"] is not None else None,
        "raw_subject": next((v for k, v in msg.raw_items() if k.lower() == "subject"), None),
        "ascii_header": all(all(ord(c) < 128 for c in str(v)) for _, v in msg.raw_items()),
        "defects": defects(msg),
        "parts": parts(msg),
    }


def ics(path):
    import icalendar
    with open(path, "rb") as f:
        raw = f.read()
    events = []
    for ev in icalendar.Calendar.from_ical(raw).walk("VEVENT"):
        attendees = ev.get("ATTENDEE", [])
        if not isinstance(attendees, list):
            attendees = [attendees]
        org = ev.get("ORGANIZER")
        events.append({
            "organizer": str(org) if org is not None else None,
            "attendees": [str(a) for a in attendees],
            "location": str(ev.get("LOCATION")) if ev.get("LOCATION") is not None else None,
        })
    lines = raw.split(b"\r\n")
    return {
        "events": events,
        "max_line_octets": max(len(line) for line in lines),
        "lines_valid_utf8": all(_utf8(line) for line in lines),
    }


def _utf8(line):
    try:
        line.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def vcf(path):
    import vobject
    with open(path, encoding="utf-8", newline="") as f:
        text = f.read()
    cards = []
    for card in vobject.readComponents(text):
        cards.append({
            "fn": card.fn.value,
            "tel": [[t.value, ",".join(t.params.get("TYPE", []))] for t in getattr(card, "tel_list", [])],
        })
    return {"cards": cards}


def main():
    mode, path = sys.argv[1], sys.argv[2]
    try:
        if mode == "mail":
            with open(path, "rb") as f:
                out = summary(f.read())
        elif mode == "emlx":
            with open(path, "rb") as f:
                raw = f.read()
            length, _, rest = raw.partition(b"\n")
            out = summary(rest[: int(length.strip())])
        elif mode == "mbox":
            box = mailbox.mbox(path, create=False)
            out = {"messages": [dict(summary(box.get_bytes(k)), from_line=box.get_message(k).get_from())
                                for k in box.keys()]}
        elif mode == "ics":
            out = ics(path)
        elif mode == "vcf":
            out = vcf(path)
        elif mode == "pdf":
            out = {"text": subprocess.run(["pdftotext", "-enc", "UTF-8", path, "-"], check=True,
                                          capture_output=True).stdout.decode("utf-8")}
        else:
            out = {"error": "unknown mode " + mode}
    except Exception as e:  # noqa: BLE001 - the test sees the failure as an error field
        out = {"error": type(e).__name__ + ": " + str(e)}
    print(json.dumps(out, ensure_ascii=False))


main()
