#!/usr/bin/env python3
"""An independent reader and writer of .qxscan snapshots, from the layout
alone, with python3-cryptography for AES and HMAC.

    qxscan.py ENC_LABEL AUTH_LABEL PASS_PHRASE write OUT MANIFEST.json VOLUME...
    qxscan.py ENC_LABEL AUTH_LABEL PASS_PHRASE read IN OUTDIR

`write` seals the manifest text as given and the volumes in order (cut into
1 MiB chunks); `read` verifies the tag, writes OUTDIR/manifest.json and
OUTDIR/<entry>_<part>.bin, and exits 1 with a message on any fault.
"""
import hashlib
import hmac
import json
import os
import struct
import sys
import zlib

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

CHUNK = 1 << 20


def keys(enc_label, auth_label, phrase, salt):
    return (hashlib.sha256(enc_label + phrase + salt).digest(),
            hashlib.sha256(auth_label + phrase + salt).digest())


def iv(nonce, index):
    return hashlib.sha256(nonce + struct.pack("<Q", index)).digest()[:16]


def seal_chunk(plain, key, nonce, index):
    data = zlib.compress(plain, 1)
    padder = padding.PKCS7(128).padder()
    data = padder.update(data) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv(nonce, index))).encryptor()
    ct = enc.update(data) + enc.finalize()
    return struct.pack("<I", len(ct)) + ct


def open_chunk(ct, key, nonce, index):
    dec = Cipher(algorithms.AES(key), modes.CBC(iv(nonce, index))).decryptor()
    data = dec.update(ct) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    data = unpadder.update(data) + unpadder.finalize()
    return zlib.decompress(data)


def write(texts, out, manifest_path, volumes):
    salt, nonce = os.urandom(16), os.urandom(16)
    enc, auth = keys(*texts, salt)
    body = bytearray(b"QXSCAN01" + struct.pack("<II", 1, 0) + salt + nonce + bytes(16))
    body += seal_chunk(open(manifest_path, "rb").read(), enc, nonce, 0)
    index = 1
    for path in volumes:
        data = open(path, "rb").read()
        for at in range(0, len(data), CHUNK):
            body += seal_chunk(data[at:at + CHUNK], enc, nonce, index)
            index += 1
    body += hmac.new(auth, bytes(body), hashlib.sha256).digest()
    open(out, "wb").write(body)


def read(texts, source, outdir):
    data = open(source, "rb").read()
    if len(data) < 96 or data[:8] != b"QXSCAN01" or struct.unpack_from("<I", data, 8)[0] != 1:
        sys.exit("not a snapshot")
    salt, nonce = data[16:32], data[32:48]
    enc, auth = keys(*texts, salt)
    if not hmac.compare_digest(hmac.new(auth, data[:-32], hashlib.sha256).digest(), data[-32:]):
        sys.exit("tag mismatch")
    at = 64
    index = 0

    def next_chunk():
        nonlocal at, index
        (n,) = struct.unpack_from("<I", data, at)
        plain = open_chunk(data[at + 4:at + 4 + n], enc, nonce, index)
        at += 4 + n
        index += 1
        return plain

    manifest_text = next_chunk()
    manifest = json.loads(manifest_text)
    open(os.path.join(outdir, "manifest.json"), "wb").write(manifest_text)
    for e, entry in enumerate(manifest["entries"]):
        for g, size in enumerate(entry["partSizes"]):
            out = bytearray()
            while len(out) < size:
                chunk = next_chunk()
                if len(chunk) > CHUNK:
                    sys.exit("chunk over 1 MiB")
                out += chunk
            if len(out) != size:
                sys.exit("volume length")
            open(os.path.join(outdir, f"{e}_{g}.bin"), "wb").write(out)


def main():
    texts = tuple(t.encode("ascii") for t in sys.argv[1:4])
    mode = sys.argv[4]
    if mode == "write":
        write(texts, sys.argv[5], sys.argv[6], sys.argv[7:])
    elif mode == "read":
        read(texts, sys.argv[5], sys.argv[6])
    else:
        sys.exit(2)


if __name__ == "__main__":
    main()
