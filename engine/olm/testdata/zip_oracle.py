#!/usr/bin/env python3
"""Reads a ZIP file with the standard library: testzip() result, the entry
names in central-directory order, each entry's size and SHA-256, and with
--xml whether every .xml entry parses."""
import hashlib
import json
import sys
import zipfile
import xml.etree.ElementTree as ET


def main():
    path = sys.argv[1]
    with zipfile.ZipFile(path) as z:
        bad = z.testzip()
        infos = z.infolist()
        out = {"testzip": bad, "count": len(infos), "names": [i.filename for i in infos[:200]],
               "last": [i.filename for i in infos[-5:]], "entries": {}, "xml_errors": []}
        for info in infos[:200]:
            data = z.read(info)
            out["entries"][info.filename] = {"size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
                                              "dir": info.is_dir()}
        if "--xml" in sys.argv:
            for info in infos:
                if info.filename.endswith(".xml"):
                    try:
                        ET.fromstring(z.read(info))
                    except ET.ParseError as e:
                        out["xml_errors"].append(info.filename + ": " + str(e))
    print(json.dumps(out))


if __name__ == "__main__":
    main()
