#!/usr/bin/env python3
"""An independent writer of search index files, from the layout alone.

    index_reference.py segment DOCS.json OUT.sseg
    index_reference.py manifest MANIFEST.json OUT.sidx
    index_reference.py check DOCS.json SEGMENT      (exit 1 when they differ)

DOCS.json is a list of [node_id, folder_id, text]; MANIFEST.json an object
with message_total, indexed_count, segment_count, complete, key.
"""
import json
import struct
import sys

M64 = (1 << 64) - 1


def mix64(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def leb128(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def postings(indexes):
    out = bytearray()
    previous = None
    for i in indexes:
        out += leb128(i if previous is None else i - previous - 1)
        previous = i
    return bytes(out)


def segment(docs):
    bloom = bytearray(32768)
    lists = {}
    table = bytearray()
    for i, (node_id, folder_id, text) in enumerate(docs):
        chars = [ord(c) for c in text]
        mask = 0
        for a, b in zip(chars, chars[1:]):
            mask |= 1 << (mix64((a << 21) | b) % 64)
        keys = sorted({mix64((a << 42) | (b << 21) | c) for a, b, c in zip(chars, chars[1:], chars[2:])})
        for k in keys:
            for p in (k & 0x3FFFF, (k >> 18) & 0x3FFFF, (k >> 36) & 0x3FFFF):
                bloom[p >> 3] |= 1 << (p & 7)
            lists.setdefault(k, []).append(i)
        table += struct.pack("<IIQ", node_id, folder_id, mask)
    keys = sorted(lists)
    buckets = [0] * 257
    for k in keys:
        buckets[(k >> 56) + 1] += 1
    for b in range(1, 257):
        buckets[b] += buckets[b - 1]
    body = bytearray()
    directory = bytearray()
    start = 33820 + 16 * len(docs)
    for k in keys:
        encoded = postings(lists[k])
        directory += struct.pack("<QQI", k, start + len(body), len(encoded))
        body += encoded
    head = b"QXSEG001" + struct.pack("<IIQ", len(docs), len(keys), start + len(body))
    return bytes(head + bloom + struct.pack("<257I", *buckets) + table + body + directory)


def manifest(m):
    key = m["key"].encode("utf-8")[:65535]
    return b"QXSIDX01" + struct.pack("<IIIIBH", 1, m["message_total"], m["indexed_count"],
                                     m["segment_count"], 1 if m["complete"] else 0, len(key)) + key


def main():
    mode, source, target = sys.argv[1:4]
    with open(source, encoding="utf-8") as f:
        data = json.load(f)
    if mode == "segment":
        open(target, "wb").write(segment(data))
    elif mode == "manifest":
        open(target, "wb").write(manifest(data))
    elif mode == "check":
        ours = open(target, "rb").read()
        theirs = segment(data)
        if ours != theirs:
            n = next((i for i in range(min(len(ours), len(theirs))) if ours[i] != theirs[i]), min(len(ours), len(theirs)))
            print(f"segments differ at byte {n} (ours {len(ours)} bytes, reference {len(theirs)})")
            sys.exit(1)
    else:
        sys.exit(2)


if __name__ == "__main__":
    main()
