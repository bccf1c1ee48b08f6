#!/usr/bin/env python3
"""Reads an MSG file with olefile, independently of the writer, and prints
JSON: every stream (size, SHA-256), the root property-stream header, and the
named-property map of "__nameid_version1.0" (property id -> GUID and long id
or name)."""
import hashlib
import json
import struct
import sys
import uuid

import olefile


def main():
    ole = olefile.OleFileIO(sys.argv[1], raise_defects=olefile.DEFECT_INCORRECT)
    streams = {}
    for entry in ole.listdir(streams=True, storages=False):
        data = ole.openstream(entry).read()
        streams["/".join(entry)] = {"size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
    props = ole.openstream("__properties_version1.0").read()
    header = struct.unpack_from("<8xIIII", props, 0)
    entries = {}
    for off in range(32, len(props), 16):
        tag, flags, value = struct.unpack_from("<IIQ", props, off)
        entries["%08X" % tag] = value
    names = {}
    if ole.exists("__nameid_version1.0"):
        guids = ole.openstream("__nameid_version1.0/__substg1.0_00020102").read()
        recs = ole.openstream("__nameid_version1.0/__substg1.0_00030102").read()
        strings = ole.openstream("__nameid_version1.0/__substg1.0_00040102").read()
        for off in range(0, len(recs), 8):
            name_id, index_kind, prop_index = struct.unpack_from("<IHH", recs, off)
            kind = index_kind & 1
            gindex = index_kind >> 1
            if gindex == 1:
                guid = "00020328-0000-0000-c000-000000000046"
            elif gindex == 2:
                guid = "00020329-0000-0000-c000-000000000046"
            else:
                guid = str(uuid.UUID(bytes_le=guids[16 * (gindex - 3):16 * (gindex - 2)]))
            if kind:
                (length,) = struct.unpack_from("<I", strings, name_id)
                name = strings[name_id + 4:name_id + 4 + length].decode("utf-16-le")
                names["%04X" % (0x8000 + prop_index)] = {"guid": guid, "name": name}
            else:
                names["%04X" % (0x8000 + prop_index)] = {"guid": guid, "id": name_id}
    print(json.dumps({"streams": streams, "header": header, "entries": entries, "names": names}))


if __name__ == "__main__":
    main()
