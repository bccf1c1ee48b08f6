#!/usr/bin/env python3
"""Independent reading of per-item export files for the tests, printed as
JSON.

    item_oracle.py walk DIR    names below DIR: outside it, over 255 bytes,
                               clashing ignoring ASCII case
    item_oracle.py html FILE   charset and the data URIs of <img> (html.parser)
    item_oracle.py emlx FILE   length line, email (policy default), plistlib
    item_oracle.py msg FILE    subject and attachment count (olefile)
    item_oracle.py emldir DIR  every .eml below DIR: count, defects, the
                               SHA-256 of the attached files
    item_oracle.py emlxdir DIR the same for .emlx files (the MIME text the
                               length line counts), plus the files whose
                               length line or property list is wrong
    item_oracle.py msgdir DIR  every .msg: count, files olefile cannot open,
                               the SHA-256 of the attachments' data streams
    item_oracle.py htmldir DIR every .html: count, files html.parser or the
                               declared charset reject, the SHA-256 of the data URIs
    item_oracle.py pdfdir DIR  every .pdf: count, files pdftotext (or, for
                               the first three, qpdf --check) rejects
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


def files_below(root, extension):
    for folder, _, names in os.walk(root):
        for name in sorted(names):
            if name.endswith(extension):
                yield os.path.join(folder, name)


def mime_summary(data, name, defects, hashes):
    import hashlib
    msg = email.message_from_bytes(data, policy=email.policy.default)
    for part in msg.walk():
        for d in part.defects:
            defects.append(name + ": " + type(d).__name__)
        if part.get("Content-Disposition") is not None and not part.is_multipart():
            hashes.append(hashlib.sha256(part.get_payload(decode=True) or b"").hexdigest())


def read_emlx_dir(root):
    count, defects, hashes, bad = 0, [], [], []
    for path in files_below(root, ".emlx"):
        count += 1
        with open(path, "rb") as f:
            data = f.read()
        line, rest = data.split(b"\n", 1)
        length = int(line)
        mime, tail = rest[:length], rest[length:]
        try:
            plistlib.loads(tail)
        except Exception:
            bad.append(os.path.basename(path))
        mime_summary(mime, os.path.basename(path), defects, hashes)
    return {"count": count, "defects": defects, "attachments": sorted(hashes), "bad": bad}


def read_msg_dir(root):
    import hashlib
    import olefile
    count, hashes, bad = 0, [], []
    for path in files_below(root, ".msg"):
        count += 1
        try:
            ole = olefile.OleFileIO(path)
            for entry in ole.listdir():
                # The data of a file attached directly to the item (attached
                # messages are storages; their own attachments lie deeper).
                if len(entry) == 2 and entry[0].startswith("__attach_version1.0_") and entry[1] == "__substg1.0_37010102":
                    hashes.append(hashlib.sha256(ole.openstream(entry).read()).hexdigest())
        except Exception:
            bad.append(os.path.basename(path))
    return {"count": count, "attachments": sorted(hashes), "bad": bad}


def read_html_dir(root):
    import base64
    import hashlib
    count, images, bad = 0, [], []
    for path in files_below(root, ".html"):
        count += 1
        try:
            page = read_html(path)
            # A page that declares a charset declares UTF-8 (the text is).
            if page["charset"] not in (None, "utf-8"):
                bad.append(os.path.basename(path) + ": charset " + str(page["charset"]))
            images += [hashlib.sha256(base64.b64decode(i)).hexdigest() for i in page["images"]]
        except Exception as e:
            bad.append(os.path.basename(path) + ": " + type(e).__name__)
    return {"count": count, "images": sorted(images), "bad": bad}


def read_pdf_dir(root):
    """pdftotext reads every file; qpdf checks the first three (they are
    written alike, and each check takes its own process)."""
    import subprocess
    count, bad = 0, []
    for path in files_below(root, ".pdf"):
        count += 1
        text = subprocess.run(["pdftotext", "-enc", "UTF-8", path, "-"], capture_output=True, text=True)
        if text.returncode != 0 or not text.stdout.strip():
            bad.append(os.path.basename(path))
        if count <= 3:
            check = subprocess.run(["qpdf", "--check", path], capture_output=True, text=True)
            if "No syntax or stream encoding errors" not in check.stdout:
                bad.append(os.path.basename(path) + ": qpdf")
    return {"count": count, "bad": bad}


def main():
    mode, path = sys.argv[1], sys.argv[2]
    try:
        out = {"walk": walk, "html": read_html, "emlx": read_emlx, "msg": read_msg, "emldir": read_eml_dir,
               "emlxdir": read_emlx_dir, "msgdir": read_msg_dir, "htmldir": read_html_dir,
               "pdfdir": read_pdf_dir}[mode](path)
    except Exception as e:
        out = {"error": type(e).__name__ + ": " + str(e)}
    print(json.dumps(out))


main()
