#!/usr/bin/env python3
"""An independent reader of the NSF export layout, with struct only: the
header, then notes of a 66-byte header and typed items padded to 256 bytes.
Consecutive items of one name continue one value; an attachment's first
$FILE item carries the 32-byte file record with the whole size, its further
items the rest of the data. Prints JSON."""
import hashlib
import json
import struct
import sys


def main():
    data = open(sys.argv[1], "rb").read()
    magic = struct.unpack_from("<HH", data, 0)
    title = data[16:144].rstrip(b"\0").decode("utf-8", "replace")
    (count,) = struct.unpack_from("<I", data, 200)
    notes = []
    pos = 512
    while pos + 66 <= len(data):
        start = pos
        note_id = struct.unpack_from("<I", data, pos + 6)[0]
        note_class = struct.unpack_from("<H", data, pos + 40)[0]
        pos += 66
        items = []  # [name, value bytes]
        files = []
        pending = None  # [stored name, size, bytearray]
        while pos + 6 <= len(data):
            kind, name_len, value_len = struct.unpack_from("<HHH", data, pos)
            if kind == 0:
                break
            pos += 6
            name = data[pos:pos + name_len].decode()
            pos += name_len
            value = data[pos:pos + value_len]
            pos += value_len
            if kind == 0x0300:
                if pending is None:
                    (size,) = struct.unpack_from("<I", value, 4)
                    stored = value[20:20 + value[8]].decode("utf-8")
                    pending = [stored, size, bytearray(value[32:])]
                else:
                    pending[2] += value
                if len(pending[2]) >= pending[1]:
                    files.append({"name": pending[0], "size": pending[1], "sha256": hashlib.sha256(pending[2]).hexdigest(),
                                  "length": len(pending[2])})
                    pending = None
                continue
            if kind == 0x1900:
                value = value[4:]
            if kind == 0x0004:
                value = value.hex().encode()
            if items and items[-1][0] == name:
                items[-1][1] += value
            else:
                items.append([name, bytearray(value)])
        length = pos - start
        pos = start + ((length + 255) // 256) * 256
        notes.append({"id": note_id, "class": note_class, "start": start,
                      "items": [[n, v.decode("utf-8")] for n, v in items], "files": files})
    print(json.dumps({"magic": magic, "title": title, "count": count, "size": len(data), "notes": notes}))


if __name__ == "__main__":
    main()
