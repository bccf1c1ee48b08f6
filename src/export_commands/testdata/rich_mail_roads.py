#!/usr/bin/env python3
"""Every road of an archive of RTF-only messages (pictures with raw \\binN
bytes) and OLE objects (attach method 6), through one `qx-vantrel --serve`
process, each checked by a reader this project did not write. Prints
{"roads": {road: {"ok": bool, "detail": ...}}}.

usage: rich_mail_roads.py BINARY ARCHIVE EXPECTED_JSON WORKDIR

EXPECTED_JSON lists, per message, its subject and either the texts of its
body ("runs"), its RTF ("rtf") and the stored PR_RTF_COMPRESSED ("stored"),
or its OLE objects ("objects": name and compound-file bytes), all base64.
"""
import base64
import email
import email.policy
import glob
import hashlib
import io
import json
import mailbox
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import unicodedata
import zipfile

import olefile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "pst_commands", "oracle"))
from exec_oracle import ServeSession  # noqa: E402

# What an LZFu stream starts from (MS-OXRTFCP).
DICTIONARY = (b"{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript "
              b"\\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n\\par "
              b"\\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx")


def decompress_rtf(value):
    """The RTF bytes of a PR_RTF_COMPRESSED value (no Debian package reads it)."""
    comp_size, raw_size, comp_type, _ = struct.unpack_from("<IIII", value)
    data = value[16:4 + comp_size]
    if comp_type == 0x414C454D:  # MELA
        return data[:raw_size]
    assert comp_type == 0x75465A4C, hex(comp_type)
    ring = bytearray(DICTIONARY + bytes(4096 - len(DICTIONARY)))
    write = len(DICTIONARY)
    out = bytearray()
    pos = 0
    while pos < len(data) and len(out) < raw_size:
        control = data[pos]
        pos += 1
        for bit in range(8):
            if pos >= len(data) or len(out) >= raw_size:
                break
            if not control & (1 << bit):
                ring[write] = data[pos]
                out.append(data[pos])
                write = (write + 1) % 4096
                pos += 1
                continue
            offset = (data[pos] << 4) | (data[pos + 1] >> 4)
            length = (data[pos + 1] & 0x0F) + 2
            pos += 2
            if offset == write:
                return bytes(out)
            for i in range(length):
                b = ring[(offset + i) % 4096]
                ring[write] = b
                out.append(b)
                write = (write + 1) % 4096
    return bytes(out)


def control_chars(text):
    return [hex(ord(c)) for c in text if (ord(c) < 0x20 and c not in "\t\r\n") or 0x7F <= ord(c) <= 0x9F]


def text_check(text, runs):
    """Whether the text holds every run and nothing that is no text."""
    missing = [r for r in runs if r not in text]
    bad = control_chars(text)
    junk = "\ufffd" in text
    return {"missing": missing, "control": bad[:10], "replacement": junk}


def ok_text(result):
    return not result["missing"] and not result["control"] and not result["replacement"]


def sha(data):
    return hashlib.sha256(data).hexdigest()


def cfb_streams(data):
    """{path: sha256} of the streams of a compound file, with the root's class id."""
    ole = olefile.OleFileIO(io.BytesIO(data))
    out = {"<clsid>": ole.root.clsid}
    for entry in ole.listdir(streams=True, storages=False):
        out["/".join(entry)] = sha(ole.openstream(entry).read())
    return out


class Roads:
    def __init__(self, binary, archive, expected, work):
        self.binary, self.archive, self.work = binary, archive, work
        self.rtf_messages = [m for m in expected if "runs" in m]
        self.objects = next(m["objects"] for m in expected if "objects" in m)
        self.object_bytes = sorted(base64.b64decode(o["data"]) for o in self.objects)
        self.roads = {}

    def record(self, road, ok, detail):
        self.roads[road] = {"ok": bool(ok), "detail": detail}

    def expected_for(self, subject):
        for m in self.rtf_messages:
            if m["subject"] == subject:
                return m
        return None

    def texts_road(self, road, texts):
        """texts: {subject: text}; every RTF message must be there, whole."""
        detail = {}
        ok = True
        for m in self.rtf_messages:
            text = texts.get(m["subject"])
            if text is None:
                detail[m["subject"]] = "absent"
                ok = False
                continue
            result = text_check(text, m["runs"])
            if not ok_text(result):
                ok = False
                detail[m["subject"]] = result
        self.record(road, ok, detail or "all runs, no control characters")

    def objects_road(self, road, found):
        found = sorted(found)
        ok = found == self.object_bytes
        self.record(road, ok, {"found": [len(b) for b in found], "expected": [len(b) for b in self.object_bytes],
                               "equal": ok})

    def export(self, serve, fmt, **extra):
        target = os.path.join(self.work, "export_" + fmt.lower())
        os.makedirs(target, exist_ok=True)
        request = {"Command": "export-pst", "PstPath": self.archive, "SavePath": target, "FolderName": fmt,
                   "Query": json.dumps({"incrementalBackup": False, "preserveFolderStructure": True})}
        request.update(extra)
        reply, _ = serve.call(request)
        if "error" in reply:
            self.record(fmt, False, reply)
            return None
        return target

    def run(self):
        serve = ServeSession(self.binary)
        try:
            self.browse(serve)
            self.search(serve)
            self.mail_files(serve)
            self.pdf_and_png(serve)
            self.msg(serve)
            self.containers(serve)
            self.pst_export(serve)
        finally:
            serve.close()
        # A process of its own: the archive is not open yet, as at an import.
        serve = ServeSession(self.binary)
        try:
            self.recovery(serve)
        finally:
            serve.close()
        return self.roads

    def browse(self, serve):
        tree, _ = serve.call({"Command": "list-folders", "PstPath": self.archive})
        inbox = None

        def walk(nodes):
            nonlocal inbox
            for node in nodes:
                if node["name"] == "Inbox":
                    inbox = node["entry_id"]
                walk(node["folders"])
        walk(tree.get("folders", []))
        _, payloads = serve.call({"Command": "list-messages", "PstPath": self.archive, "FolderName": inbox,
                                  "Skip": 0, "Take": 500})
        summaries = [s for p in payloads if p.get("type") == "messages_batch" for s in p["messages"]]
        texts = {}
        listed = []
        saved = []
        for s in summaries:
            detail, _ = serve.call({"Command": "get-message", "PstPath": self.archive, "EntryId": s["entry_id"]})
            texts[detail["subject"]] = detail["body"]
            if detail["subject"] != "Three objects":
                continue
            listed = [(a["name"], a["size"]) for a in detail["attachments"]]
            for a in detail["attachments"]:
                path = os.path.join(self.work, "saved_%d" % a["index"])
                reply, _ = serve.call({"Command": "save-attachment", "PstPath": self.archive,
                                       "EntryId": s["entry_id"], "AttachmentIndex": a["index"], "SavePath": path})
                if reply.get("success") and os.path.exists(path):
                    with open(path, "rb") as f:
                        saved.append(f.read())
        self.texts_road("reading pane", texts)
        want = sorted((o["name"], len(base64.b64decode(o["data"]))) for o in self.objects)
        self.record("reading pane attachments", sorted(listed) == want, {"listed": listed, "expected": want})
        self.objects_road("reading pane save", saved)

    def search(self, serve):
        # A word of each run: before, between and after the pictures.
        words = {"quarterly": 4, "shipment": 4, "na\u00efve": 2, "\u0434\u043e\u0431\u0440\u044b\u0439": 2}
        found = {}
        for word in words:
            reply, _ = serve.call({"Command": "search-messages", "PstPath": self.archive, "Query": word,
                                   "Take": 1000})
            found[word] = sorted(m["subject"] for m in reply) if isinstance(reply, list) else reply
        ok = all(isinstance(found[w], list) and len(found[w]) == n for w, n in words.items())
        self.record("search", ok, found)

    def mail_files(self, serve):
        target = self.export(serve, "EML")
        if target:
            texts, objects = {}, []
            for path in glob.glob(os.path.join(target, "**", "*.eml"), recursive=True):
                with open(path, "rb") as f:
                    self.read_mime(email.message_from_binary_file(f, policy=email.policy.default), texts, objects)
            self.texts_road("EML", texts)
            self.objects_road("EML objects", objects)
        target = self.export(serve, "MBOX")
        if target:
            texts, objects = {}, []
            for path in glob.glob(os.path.join(target, "**", "*.mbox"), recursive=True):
                for message in mailbox.mbox(path, factory=lambda f: email.message_from_binary_file(
                        f, policy=email.policy.default)):
                    self.read_mime(message, texts, objects)
            self.texts_road("MBOX", texts)
            self.objects_road("MBOX objects", objects)

    @staticmethod
    def read_mime(message, texts, objects):
        subject = str(message["Subject"])
        body = message.get_body(preferencelist=("plain",))
        texts[subject] = body.get_content() if body is not None else ""
        if subject == "Three objects":
            objects.extend(part.get_content() for part in message.iter_attachments())

    def pdf_and_png(self, serve):
        target = self.export(serve, "PDF")
        if target:
            texts = {}
            for path in glob.glob(os.path.join(target, "**", "*.pdf"), recursive=True):
                text = subprocess.run(["pdftotext", "-enc", "UTF-8", path, "-"], capture_output=True).stdout
                # Ligatures of the laid-out font (fi) read as their letters.
                text = unicodedata.normalize("NFKC", text.decode("utf-8", "replace").replace("\f", ""))
                for m in self.rtf_messages:
                    if m["subject"] in text:
                        texts[m["subject"]] = text
            self.texts_road("PDF", texts)
        target = self.export(serve, "PNG")
        if target:
            pngs = glob.glob(os.path.join(target, "**", "*.png"), recursive=True)
            heads = [open(p, "rb").read(8) for p in pngs]
            self.record("PNG", len(pngs) == 5 and all(h == b"\x89PNG\r\n\x1a\n" for h in heads),
                        {"files": len(pngs)})

    def msg(self, serve):
        target = self.export(serve, "MSG")
        if not target:
            return
        rtf_detail, object_detail = {}, {}
        rtf_ok, object_ok = True, True
        paths = glob.glob(os.path.join(target, "**", "*.msg"), recursive=True)
        for path in paths:
            ole = olefile.OleFileIO(path)
            subject = ole.openstream("__substg1.0_0037001F").read().decode("utf-16-le").rstrip("\0")
            m = self.expected_for(subject)
            if m is not None:
                stored = ole.openstream("__substg1.0_10090102").read() if ole.exists("__substg1.0_10090102") else b""
                same_value = stored == base64.b64decode(m["stored"])
                same_rtf = bool(stored) and decompress_rtf(stored) == base64.b64decode(m["rtf"])
                rtf_detail[subject] = {"stored": len(stored), "same value": same_value, "same RTF": same_rtf}
                rtf_ok = rtf_ok and same_value and same_rtf
            elif subject == "Three objects":
                found = []
                for storage in sorted(e for e in ole.listdir(streams=False, storages=True) if len(e) == 1):
                    inner = storage + ["__substg1.0_3701000D"]
                    if not ole.exists("/".join(inner)):
                        continue
                    streams = {"<clsid>": ole.getclsid("/".join(inner))}
                    for entry in ole.listdir(streams=True, storages=False):
                        if entry[:2] == inner:
                            streams["/".join(entry[2:])] = sha(ole.openstream(entry).read())
                    found.append(streams)
                want = [cfb_streams(b) for b in self.object_bytes]
                key = lambda s: json.dumps(s, sort_keys=True)
                object_ok = sorted(map(key, found)) == sorted(map(key, want))
                object_detail = {"storages": len(found), "equal": object_ok}
        self.record("MSG", rtf_ok and len(rtf_detail) == len(self.rtf_messages), rtf_detail)
        self.record("MSG objects", object_ok and bool(object_detail), object_detail)

    def containers(self, serve):
        target = self.export(serve, "OLM")
        if target:
            found = []
            for path in glob.glob(os.path.join(target, "**", "*.olm"), recursive=True):
                with zipfile.ZipFile(path) as z:
                    found += [z.read(i) for i in z.infolist() if not i.is_dir()]
            self.objects_road("OLM objects", [b for b in found if b in self.object_bytes])
        target = self.export(serve, "TGZ")
        if target:
            texts, found = {}, []
            for path in glob.glob(os.path.join(target, "**", "*.tgz"), recursive=True):
                with tarfile.open(path) as t:
                    for member in t.getmembers():
                        if member.isfile() and member.name.endswith(".eml"):
                            message = email.message_from_bytes(t.extractfile(member).read(),
                                                               policy=email.policy.default)
                            self.read_mime(message, texts, found)
            self.objects_road("TGZ objects", found)

    def pff(self, pst, road):
        """The attachments pffexport extracts from `pst`."""
        target = os.path.join(self.work, road.replace(" ", "_"))
        shutil.rmtree(target + ".export", ignore_errors=True)
        subprocess.run(["pffexport", "-q", "-t", target, pst], capture_output=True)
        objects = []
        for path in glob.glob(os.path.join(target + ".export", "**", "Attachments", "*"), recursive=True):
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    objects.append(f.read())
        return objects

    def readpst(self, pst, road, rtfs, bodies):
        """readpst's view of `pst`, one file per message (-S): the RTF bodies it
        decompresses (rtf-body.rtf) and the plain bodies, by subject."""
        target = os.path.join(self.work, road.replace(" ", "_") + "_readpst")
        shutil.rmtree(target, ignore_errors=True)
        os.makedirs(target)
        subprocess.run(["readpst", "-S", "-q", "-o", target, pst], capture_output=True)
        for dirpath, _, names in os.walk(target):
            for name in names:
                if not name.isdigit():
                    continue
                with open(os.path.join(dirpath, name), "rb") as f:
                    message = email.message_from_binary_file(f, policy=email.policy.default)
                subject = str(message["Subject"])
                body = message.get_body(preferencelist=("plain",))
                if body is not None:
                    bodies[subject] = body.get_content()
                rtf = os.path.join(dirpath, name + "-rtf-body.rtf")
                if os.path.isfile(rtf):
                    with open(rtf, "rb") as f:
                        rtfs[subject] = f.read()

    def pst_rtf_road(self, road, pst_files, bodies=None):
        """The RTF of each compressed body, as readpst decompresses it, is the one
        stored. (Neither readpst nor pffexport decodes an uncompressed "MELA" body.)"""
        rtfs = {}
        bodies = {} if bodies is None else bodies
        for i, pst in enumerate(pst_files):
            self.readpst(pst, "%s %d" % (road, i), rtfs, bodies)
        detail = {}
        for m in self.rtf_messages:
            if base64.b64decode(m["stored"])[8:12] != b"LZFu":
                continue
            got = rtfs.get(m["subject"])
            if got != base64.b64decode(m["rtf"]):
                detail[m["subject"]] = "absent" if got is None else "%d bytes, differs" % len(got)
        self.record(road, not detail, detail or "every compressed RTF byte-identical")

    def pst_export(self, serve):
        target = self.export(serve, "PST")
        if not target:
            return
        psts = glob.glob(os.path.join(target, "**", "*.pst"), recursive=True)
        self.pst_rtf_road("PST export RTF", psts)
        objects = self.pff(psts[0], "pst export")
        self.objects_road("PST export objects", objects)

    def recovery(self, serve):
        # The import of the front end: a fast recovery into new volumes.
        reply, _ = serve.call({"Command": "list-folders", "PstPath": self.archive, "IsCorrupt": True,
                               "ScanMode": "fast"})
        # The volumes sit in the recovery workspace (hidden folders included).
        volumes = [os.path.join(d, n) for d, _, names in os.walk(os.environ["TMPDIR"]) for n in names
                   if n.lower().endswith(".pst")]
        if "error" in reply or not volumes:
            self.record("recovered RTF", False, {"reply": reply, "volumes": volumes})
            return
        objects = []
        for i, volume in enumerate(volumes):
            objects += self.pff(volume, "recovered %d" % i)
        bodies = {}
        self.pst_rtf_road("recovered RTF", volumes, bodies)
        # A plain body the recovery adds is the clean text, never the RTF's bytes.
        detail = {}
        for m in self.rtf_messages:
            body = bodies.get(m["subject"])
            if body is None:
                continue
            result = text_check(body, m["runs"])
            if not ok_text(result):
                detail[m["subject"]] = result
        self.record("recovered body", not detail, detail or {"bodies": len(bodies)})
        self.objects_road("recovered objects", objects)


def main():
    binary, archive, expected_path, work = sys.argv[1:5]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "tmp"))
    os.makedirs(os.path.join(work, "appdata"))
    os.environ["TMPDIR"] = os.path.join(work, "tmp")
    os.environ["LOCALAPPDATA"] = os.path.join(work, "appdata")
    os.environ["QX_PST_SEARCH_INDEX_DIR"] = os.path.join(work, "index")
    with open(expected_path) as f:
        expected = json.load(f)
    roads = Roads(binary, archive, expected, work).run()
    print(json.dumps({"roads": roads}, ensure_ascii=False))


if __name__ == "__main__":
    main()
