#!/usr/bin/env python3
"""Every sample archive through `qx-vantrel --exec` (listings) and one
`qx-vantrel --serve` per sample (the many get-message and preview-attachment
calls), checked against what pffexport (an independent reader) extracts from
the same file:

- list-folders-streaming: folders_batch lines of at most 100 records, the
  root record first, every folder once; list-folders gives the same tree;
- folder names and message counts equal pffexport's folders;
- list-messages pages (messages_batch lines of at most 200) add up to the
  folder's total_count;
- get-message subjects and attachment bytes (preview-attachment) equal
  pffexport's OutlookHeaders.txt and Attachments/ files.

usage: exec_oracle.py BINARY SAMPLES_DIR
"""
import base64
import collections
import concurrent.futures
import email
import email.policy
import hashlib
import json
import os
import re
import socket
import subprocess
import sys
import tempfile

PFF_EXPORTED_CLASSES = ("IPM.Note", "IPM.Contact", "IPM.Appointment", "IPM.Task", "IPM.StickyNote", "IPM.Activity",
                        "IPM.DistList", "IPM.Schedule")
SAMPLE_WORKERS = 6
ITEM_DIR = re.compile(r"^(Message|Contact|Appointment|DistributionList|Note|Task|Activity|Meeting)\d{5}$")


def run_exec(binary, request):
    # No time limit of its own: on a busy machine a call may take long, and
    # CTest's limit for the whole test stops a real hang.
    proc = subprocess.run([binary, "--exec", json.dumps(request)], capture_output=True, text=True)
    if not proc.stdout.strip():
        raise AssertionError(f"no reply for {request}: exit {proc.returncode}, stderr {proc.stderr[-500:]}")
    reply = json.loads(proc.stdout.strip().splitlines()[-1])
    payloads = []
    for line in proc.stderr.splitlines():
        if line.startswith("PROGRESS_JSON:"):
            payloads.append(json.loads(line[len("PROGRESS_JSON:"):]))
    return reply, payloads


class ServeSession:
    """One --serve process and its command channel (a WebSocket client of its own)."""

    def __init__(self, binary):
        self.proc = subprocess.Popen([binary, "--serve", "--port", "0"], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        match = None
        while match is None:
            line = self.proc.stdout.readline()
            if not line:
                raise AssertionError("--serve printed no address")
            match = re.search(r"http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)", line)
        port, token = match.group(1), match.group(2)
        self.sock = socket.create_connection(("127.0.0.1", int(port)))
        self.sock.settimeout(None)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /ipc?window=main&token={token} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                           f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           f"Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:{port}\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise AssertionError("upgrade refused")
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise AssertionError(f"upgrade refused: {head[:80]!r}")
        self.next_id = 0

    def close(self):
        self.sock.close()
        self.proc.terminate()
        self.proc.wait()

    def _exact(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(max(65536, n - len(self.buffer)))
            if not chunk:
                raise AssertionError("connection closed")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def _send(self, opcode, payload):
        header = bytearray([0x80 | opcode])
        n = len(payload)
        if n < 126:
            header.append(0x80 | n)
        elif n < 65536:
            header.append(0x80 | 126)
            header += n.to_bytes(2, "big")
        else:
            header.append(0x80 | 127)
            header += n.to_bytes(8, "big")
        mask = os.urandom(4)
        header += mask
        self.sock.sendall(bytes(header) + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _message(self):
        parts = []
        while True:
            b0, b1 = self._exact(2)
            n = b1 & 0x7F
            if n == 126:
                n = int.from_bytes(self._exact(2), "big")
            elif n == 127:
                n = int.from_bytes(self._exact(8), "big")
            mask = self._exact(4) if b1 & 0x80 else None
            data = self._exact(n)
            if mask:
                data = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
            opcode = b0 & 0x0F
            if opcode == 9:
                self._send(10, data)
                continue
            if opcode == 8:
                raise AssertionError("server closed the channel")
            parts.append(data)
            if b0 & 0x80:
                return json.loads(b"".join(parts))

    def call(self, request):
        self.next_id += 1
        self._send(1, json.dumps({"kind": "invoke", "id": self.next_id, "cmd": "execute_command",
                                  "args": {"request": request}}).encode())
        payloads = []
        while True:
            message = self._message()
            if message.get("kind") == "event" and message.get("event") == "engine-log":
                line = message["payload"]
                if line.startswith("PROGRESS_JSON:"):
                    payloads.append(json.loads(line[len("PROGRESS_JSON:"):]))
            elif message.get("kind") == "reply" and message.get("id") == self.next_id:
                if not message.get("ok"):
                    raise AssertionError(f"call refused: {message.get('error')}")
                return message["value"], payloads


def pff_tree(sample, workdir):
    """{path tuple: {"count": n, "messages": [(subject, [sha256...])]}} of pffexport."""
    target = os.path.join(workdir, "x")
    subprocess.run(["pffexport", "-m", "all", "-q", "-t", target, sample], capture_output=True)
    root = target + ".export"
    tree = {}
    if not os.path.isdir(root):
        return tree
    for dirpath, dirnames, _ in os.walk(root):
        if "Attachments" in dirpath.split(os.sep) or ITEM_DIR.match(os.path.basename(dirpath)):
            continue
        rel = tuple(os.path.relpath(dirpath, root).split(os.sep)) if dirpath != root else ()
        items = [d for d in dirnames if ITEM_DIR.match(d)]
        messages = []
        for item in sorted(items):
            if not item.startswith("Message"):
                continue
            folder = os.path.join(dirpath, item)
            subject = ""
            headers = os.path.join(folder, "OutlookHeaders.txt")
            if os.path.exists(headers):
                with open(headers, encoding="utf-8", errors="replace") as f:
                    for line in f:
                        if line.startswith("Subject:"):
                            subject = line[len("Subject:"):].lstrip("\t").rstrip("\r\n")
                            break
            digests = []
            attachments = os.path.join(folder, "Attachments")
            if os.path.isdir(attachments):
                for name in os.listdir(attachments):
                    path = os.path.join(attachments, name)
                    if os.path.isfile(path):
                        with open(path, "rb") as f:
                            digests.append(hashlib.sha256(f.read()).hexdigest())
            messages.append((subject, sorted(digests)))
        tree[rel] = {"count": len(items), "messages": messages}
    return tree


def our_folders(binary, sample):
    reply, payloads = run_exec(binary, {"Command": "list-folders-streaming", "PstPath": sample})
    if "error" in reply:
        return reply, None
    records = []
    for payload in payloads:
        if payload.get("type") != "folders_batch":
            continue
        assert payload["pstPath"] == sample
        assert 1 <= len(payload["folders"]) <= 100, len(payload["folders"])
        records.extend(payload["folders"])
    # Every batch but the last is full.
    sizes = [len(p["folders"]) for p in payloads if p.get("type") == "folders_batch"]
    assert all(s == 100 for s in sizes[:-1]), sizes
    assert records and records[0]["is_root"] and records[0]["parent_id"] == "ROOT"
    assert records[0]["name"] == os.path.basename(sample)
    ids = [r["entry_id"] for r in records]
    known = set()
    for r in records[1:]:
        assert r["parent_id"] in known or r["parent_id"] == records[0]["entry_id"], r
        known.add(r["entry_id"])
    tree_reply, _ = run_exec(binary, {"Command": "list-folders", "PstPath": sample})
    assert "error" not in tree_reply, tree_reply
    flat = []

    def walk(nodes, parent_path):
        for node in nodes:
            path = parent_path + (node["name"],)
            flat.append((path, node["entry_id"], node["count"]))
            walk(node["folders"], path)

    walk(tree_reply["folders"], ())
    assert [f[1] for f in flat] == ids[1:], "list-folders and list-folders-streaming disagree"
    # The root folder itself (path ()) holds messages too in some archives.
    return tree_reply, [((), records[0]["entry_id"], records[0]["count"])] + flat


def our_messages(binary, serve, sample, folder_id, total):
    reply, payloads = run_exec(binary, {"Command": "list-messages", "PstPath": sample, "FolderName": folder_id,
                                        "Skip": 0, "Take": 0})
    assert reply.get("success") and reply["total_count"] == total, reply
    summaries = []
    for payload in payloads:
        if payload.get("type") == "messages_batch":
            assert len(payload["messages"]) <= 200
            summaries.extend(payload["messages"])
    assert len(summaries) == reply["count"], (len(summaries), reply)
    def one(summary):
        detail, _ = serve.call({"Command": "get-message", "PstPath": sample, "EntryId": summary["entry_id"]})
        assert "error" not in detail, (summary, detail)
        assert detail["subject"] == summary["subject"], (detail["subject"], summary["subject"])
        # Every attachment position, inline images and repeats included.
        sizes = {entry["index"]: entry["size"] for entry in detail["attachments"]}
        digests = []
        index = 0
        while True:
            preview, _ = serve.call({"Command": "preview-attachment", "PstPath": sample,
                                     "EntryId": summary["entry_id"], "AttachmentIndex": index})
            if preview.get("error") == "Attachment index out of range":
                break
            assert preview.get("success"), preview
            data = base64.b64decode(preview["base64"])
            # An attached message has no bytes of its own (listed as 0): it
            # is previewed as its mail text, which must parse.
            attached_message = sizes.get(index) == 0 and preview.get("mimeType") == "message/rfc822" and data
            if attached_message:
                parsed = email.message_from_bytes(data, policy=email.policy.default)
                assert parsed.get_content_type() and not parsed.defects, (index, parsed.defects)
            elif index in sizes:
                assert len(data) == sizes[index], (index, sizes[index], len(data))
            if data:
                digests.append(hashlib.sha256(data).hexdigest())
            index += 1
        assert all(i < index for i in sizes), (sizes, index)
        return (detail["subject"], detail["message_class"], sorted(digests))

    messages = [one(summary) for summary in summaries]
    return messages


def check_sample(binary, sample):
    sessions = []

    def serve():
        if not sessions:
            sessions.append(ServeSession(binary))
        return sessions[0]

    try:
        return compare_with_pffexport(binary, sample, serve)
    finally:
        for session in sessions:
            session.close()


def compare_with_pffexport(binary, sample, serve):
    problems = []
    with tempfile.TemporaryDirectory() as workdir:
        pff = pff_tree(sample, workdir)
        tree, flat = our_folders(binary, sample)
        if flat is None:
            if pff:
                problems.append(f"opened by pffexport but not by us: {tree['error']}")
            return problems
        root_name = tree["name"]
        # Our root is one folder of pffexport's tree: the one with our root's name.
        anchors = [p for p in pff if p and p[-1] == root_name] or [p for p in pff if len(p) == 1]
        best = None
        for anchor in anchors:
            matched = sum(1 for path, _, _ in flat if path and anchor + path in pff)
            if best is None or matched > best[1]:
                best = (anchor, matched)
        anchor = best[0] if best else ()
        for path, entry_id, count in flat:
            theirs = pff.get(anchor + path)
            if theirs is None:
                if count:
                    problems.append(f"folder {'/'.join(path)} ({count} items) not in pffexport")
                continue
            ours = our_messages(binary, serve(), sample, entry_id, count) if count else []
            # pffexport leaves out items of classes it has no export for
            # (posts, people metadata, ...): only those may be extra here.
            surplus = count - theirs["count"]
            unexported = sum(1 for _, cls, _ in ours if not cls.startswith(PFF_EXPORTED_CLASSES))
            if surplus < 0 or surplus > unexported:
                problems.append(f"folder {'/'.join(path)}: {count} items, pffexport {theirs['count']}")
            # Every message pffexport wrote is ours too, with its attachments
            # (pffexport sometimes writes fewer attachments than the item has).
            unused = list(ours)
            for subject, digests in theirs["messages"]:
                want = collections.Counter(digests)
                match = None
                for i, (our_subject, _, our_digests) in enumerate(unused):
                    if our_subject != subject:
                        continue
                    have = collections.Counter(our_digests)
                    if have == want:
                        match = i
                        break
                    if match is None and all(have[d] >= n for d, n in want.items()):
                        match = i
                if match is None:
                    problems.append(f"folder {'/'.join(path)}: message {subject!r} with {len(digests)} "
                                    f"attachment(s) differs from pffexport")
                else:
                    unused.pop(match)
    return problems


def main():
    binary, samples_dir = sys.argv[1], sys.argv[2]
    if not os.path.isdir(samples_dir):
        print(f"skipped: no samples folder {samples_dir}")
        return 77  # CTest's skip code for this test
    samples = sorted(os.path.join(d, f) for d, _, files in os.walk(samples_dir) for f in files
                     if f.lower().endswith((".pst", ".ost")))
    failures = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=SAMPLE_WORKERS) as pool:
        def guarded(sample):
            try:
                return sample, check_sample(binary, sample)
            except Exception as error:  # a failed assertion names the fault
                return sample, [f"{type(error).__name__}: {error}"]

        results = pool.map(guarded, samples)
        for sample, problems in results:
            name = os.path.relpath(sample, samples_dir)
            if problems:
                failures += 1
                print(f"FAIL {name}")
                for p in problems[:20]:
                    print(f"  {p}")
            else:
                print(f"ok   {name}")
    print(f"{len(samples) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    # The program under test gets a temporary and settings folder of its
    # own, shared with no other test run.
    with tempfile.TemporaryDirectory(prefix="qx_exec_oracle_") as private:
        os.environ["TMPDIR"] = private
        os.environ["LOCALAPPDATA"] = os.path.join(private, "appdata")
        tempfile.tempdir = None
        sys.exit(main())
