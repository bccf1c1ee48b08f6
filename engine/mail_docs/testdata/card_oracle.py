#!/usr/bin/env python3
"""Independent reading of calendar and vCard files for the tests, printed
as JSON.

    card_oracle.py ics FILE          (python3-icalendar)
    card_oracle.py ics-vobject FILE  (python3-vobject)
    card_oracle.py vcf FILE          (python3-vobject)
"""
import datetime
import json
import re
import sys


def rfc6868(text):
    """Parameter-value decoding (RFC 6868), which the parser leaves to us."""
    return re.sub(r"\^(.)", lambda m: {"'": '"', "^": "^", "n": "\n"}.get(m.group(1), m.group(0)), text)


def when(value):
    if isinstance(value, datetime.datetime):
        if value.tzinfo is not None:
            value = value.astimezone(datetime.timezone.utc)
        return value.isoformat()
    return value.isoformat()


def ics(path):
    import icalendar
    with open(path, "rb") as f:
        cal = icalendar.Calendar.from_ical(f.read())
    events = []
    for ev in cal.walk("VEVENT"):
        attendees = ev.get("ATTENDEE", [])
        if not isinstance(attendees, list):
            attendees = [attendees]
        org = ev.get("ORGANIZER")
        events.append({
            "uid": str(ev.get("UID")),
            "summary": str(ev.get("SUMMARY")),
            "description": str(ev.get("DESCRIPTION")) if ev.get("DESCRIPTION") is not None else None,
            "dtstart": when(ev.decoded("DTSTART")),
            "dtend": when(ev.decoded("DTEND")),
            "organizer_cn": rfc6868(str(org.params.get("CN"))) if org is not None else None,
            "attendees": [str(a) for a in attendees],
            "alarms": [str(a.get("TRIGGER").to_ical(), "ascii") for a in ev.walk("VALARM")],
        })
    return {"events": events}


def ics_vobject(path):
    import vobject
    with open(path, encoding="utf-8", newline="") as f:
        cal = vobject.readOne(f.read())
    events = []
    for ev in getattr(cal, "vevent_list", []):
        events.append({
            "summary": ev.summary.value,
            "description": ev.description.value if hasattr(ev, "description") else None,
            "dtstart": when(ev.dtstart.value),
            "dtend": when(ev.dtend.value),
        })
    return {"events": events}


def vcf(path):
    import vobject
    with open(path, encoding="utf-8", newline="") as f:
        text = f.read()
    cards = []
    for card in vobject.readComponents(text):
        n = card.n.value
        cards.append({
            "fn": card.fn.value,
            "n": [n.family, n.given, n.additional, n.prefix, n.suffix],
            "email": [e.value for e in getattr(card, "email_list", [])],
            "tel": [t.value for t in getattr(card, "tel_list", [])],
            "org": card.org.value if hasattr(card, "org") else None,
        })
    return {"cards": cards}


def main():
    mode, path = sys.argv[1], sys.argv[2]
    try:
        out = {"ics": ics, "ics-vobject": ics_vobject, "vcf": vcf}[mode](path)
    except Exception as e:  # the test sees the failure as an error field
        out = {"error": type(e).__name__ + ": " + str(e)}
    print(json.dumps(out))


main()
