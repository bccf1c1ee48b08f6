#!/usr/bin/env python3
"""search-messages of sample archives through `qx-vantrel --exec`, against a
brute-force search of what pffexport (an independent reader) extracts: a
message matches a word when its subject, sender name, sender address, plain
body (Message.txt) or HTML body (Message.html, as text) contains it,
lower-cased. The two sides must find the same subjects, as many times.
(Each --exec process ends before a background index build does, so these
searches read every message; indexed searches are compared with scanned ones
in process by the search module's own tests.)

usage: search_oracle.py BINARY SAMPLES_DIR
"""
import collections
import html.parser
import json
import os
import re
import subprocess
import sys
import tempfile

SAMPLES = [
    "hughbe-PstReader/Tests/PstReaderTests/Resources/simiden/pst2john/97_outlook_pass12345.pst",
    "hughbe-PstReader/Tests/PstReaderTests/Resources/simiden/pst2john/2003_compressable-encryption_quickbrownfox.pst",
    "hughbe-PstReader/Tests/PstReaderTests/Resources/DFRWS 2009 Rodeo/DFRWS2009-Outlook-Email.pst",
]
WORDS = ["lorem", "dolor", "quick", "meeting", "the", "rodeo", "zzqx"]
ITEM_DIR = re.compile(r"^Message\d{5}$")


class Text(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.parts = []
        self.skip = 0

    def handle_starttag(self, tag, attrs):
        if tag in ("style", "script", "head"):
            self.skip += 1

    def handle_endtag(self, tag):
        if tag in ("style", "script", "head") and self.skip:
            self.skip -= 1

    def handle_data(self, data):
        if not self.skip:
            self.parts.append(data)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def exported_messages(export_root):
    out = []
    for folder, dirs, files in os.walk(export_root):
        if not ITEM_DIR.match(os.path.basename(folder)):
            continue
        headers = read(os.path.join(folder, "OutlookHeaders.txt"))
        fields = {}
        for line in headers.splitlines():
            if ":" in line:
                key, _, value = line.partition(":")
                fields.setdefault(key.strip(), value.strip())
        parser = Text()
        parser.feed(read(os.path.join(folder, "Message.html")))
        texts = [fields.get("Subject", ""), fields.get("Sender name", ""), fields.get("Sender email address", ""),
                 fields.get("Sent representing name", ""), read(os.path.join(folder, "Message.txt")),
                 "".join(parser.parts)]
        out.append((fields.get("Subject", ""), [t.lower() for t in texts]))
    return out


def run_search(binary, pst, word):
    env = dict(os.environ)
    request = {"Command": "search-messages", "PstPath": pst, "Query": word, "Take": 100000}
    proc = subprocess.run([binary, "--exec", json.dumps(request)], capture_output=True, text=True, env=env)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    binary, samples = sys.argv[1], sys.argv[2]
    failures = 0
    checked = 0
    with tempfile.TemporaryDirectory() as tmp:
        os.environ["QX_PST_SEARCH_INDEX_DIR"] = os.path.join(tmp, "idx")
        for rel in SAMPLES:
            pst = os.path.join(samples, rel)
            if not os.path.exists(pst):
                continue
            target = os.path.join(tmp, str(checked))
            subprocess.run(["pffexport", "-q", "-t", target, pst], capture_output=True)
            messages = exported_messages(target + ".export")
            for word in WORDS:
                expected = collections.Counter(s.strip() for s, texts in messages if any(word in t for t in texts))
                reply = run_search(binary, pst, word)
                if not isinstance(reply, list):
                    print(f"{rel} {word}: {reply}")
                    failures += 1
                    continue
                found = collections.Counter(m["subject"].strip() for m in reply)
                print(f"{os.path.basename(rel)} {word!r}: ours {sum(found.values())}, pffexport {sum(expected.values())}")
                if found != expected:
                    failures += 1
                    print(f"  only ours: {dict(found - expected)}\n  only pffexport: {dict(expected - found)}")
            checked += 1
    if checked == 0:
        print("no sample archives; skipped")
        return 77
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
