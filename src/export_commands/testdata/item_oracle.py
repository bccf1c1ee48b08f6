#!/usr/bin/env python3
"""Independent reading of per-item export files for the tests, printed as
JSON.

    item_oracle.py walk DIR    names below DIR: outside it, over 255 bytes,
                               clashing ignoring ASCII case
    item_oracle.py html FILE   charset and the data URIs of <img> (html.parser)
    item_oracle.py emlx FILE   length line, email (policy default), plistlib
    item_oracle.py msg FILE    subject and attachment count (olefile)
"""
import email
import email.policy
import html.parser
import json
import os
import plistlib
import sys


def walk(root):
    real_root = os.path.realpath(root)
    files, outside, too_long, clashes = [], [], [], []
    for folder, dirs, names in os.walk(root):
        entries = dirs + names
        seen = {}
        for name in entries:
            key = name.encode("utf-8", "surrogateescape").lower()
            if key in seen:
                clashes.append(os.path.join(folder, name))
            seen[key] = name
            if len(name.encode("utf-8", "surrogateescape")) > 255:
                too_long.append(name)
            path = os.path.join(folder, name)
            if not os.path.realpath(path).startswith(real_root + os.sep):
                outside.append(path)
        files += [os.path.join(folder, n) for n in names]
    return {"files": files, "outside": outside, "too_long": too_long, "case_clashes": clashes}


class Images(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.images, self.charset = [], None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "img" and attrs.get("src", "").startswith("data:"):
            self.images.append(attrs["src"].split(",", 1)[1])
        if tag == "meta" and "charset" in attrs:
            self.charset = attrs["charset"].lower()
        if tag == "meta" and attrs.get("http-equiv", "").lower() == "content-type":
            self.charset = attrs.get("content", "").lower().split("charset=")[-1]


def read_html(path):
    parser = Images()
    with open(path, encoding="utf-8") as f:
        parser.feed(f.read())
    return {"images": parser.images, "charset": parser.charset}


def read_emlx(path):
    with open(path, "rb") as f:
        data = f.read()
    line, rest = data.split(b"\n", 1)
    length = int(line)
    mime, tail = rest[:length], rest[length:]
    msg = email.message_from_bytes(mime, policy=email.policy.default)
    defects = [type(d).__name__ for part in msg.walk() for d in part.defects]
    attachments = sum(1 for _ in msg.iter_attachments())
    return {
        "length_matches": tail.startswith(b"<?xml"),
        "defects": defects,
        "attachments": attachments,
        "plist": plistlib.loads(tail),
    }


def read_msg(path):
    import olefile
    ole = olefile.OleFileIO(path)
    subject = ole.openstream("__substg1.0_0037001F").read().decode("utf-16-le").rstrip("\x00")
    attachments = len({e[0] for e in ole.listdir() if e[0].startswith("__attach_version1.0_")})
    return {"subject": subject, "attachments": attachments}


def read_eml_dir(root):
    """Every .eml below root: count, defects (besides malformed ids), and
    the sorted SHA-256 of the parts with a Content-Disposition."""
    import hashlib
    count, defects, hashes = 0, [], []
    for folder, _, names in os.walk(root):
        for name in names:
            if not name.endswith(".eml"):
                continue
            count += 1
            with open(os.path.join(folder, name), "rb") as f:
                msg = email.message_from_bytes(f.read(), policy=email.policy.default)
            for part in msg.walk():
                for d in part.defects:
                    defects.append(name + ": " + type(d).__name__)
                if part.get("Content-Disposition") is not None and not part.is_multipart():
                    hashes.append(hashlib.sha256(part.get_payload(decode=True) or b"").hexdigest())
    return {"count": count, "defects": defects, "attachments": sorted(hashes)}


def main():
    mode, path = sys.argv[1], sys.argv[2]
    try:
        out = {"walk": walk, "html": read_html, "emlx": read_emlx, "msg": read_msg, "emldir": read_eml_dir}[mode](path)
    except Exception as e:
        out = {"error": type(e).__name__ + ": " + str(e)}
    print(json.dumps(out))


main()
