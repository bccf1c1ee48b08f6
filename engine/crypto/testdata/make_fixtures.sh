#!/usr/bin/env bash
# Regenerates the S/MIME test fixtures of this folder with the openssl tool.
# The keys and certificates are throw-away test material (valid for 100 years)
# and protect nothing. Run from this folder: ./make_fixtures.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
rm -f ./*.pem ./*.der ./*.p7s ./*.p7m ./*.eml ./*.txt ./*.srl
days=36500
cnf=$(mktemp)
trap 'rm -f "$cnf" ./*.csr' EXIT
cat >"$cnf" <<'CNF'
[ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[signer]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = email:alice@example.test
CNF

# A test root, a signer it issued, and a self-signed stranger.
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key.pem -out ca.pem -days $days \
  -subj "/C=XX/O=QX Test Root/CN=QX Test Root CA" -config /dev/null -extensions ca -extfile "$cnf" 2>/dev/null \
  || openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key.pem -out ca.pem -days $days \
  -subj "/C=XX/O=QX Test Root/CN=QX Test Root CA" -addext "basicConstraints=critical,CA:true" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" -addext "subjectKeyIdentifier=hash"
openssl req -newkey rsa:2048 -nodes -keyout signer.key.pem -out signer.csr \
  -subj "/C=XX/O=QX Test/CN=Alice Example/emailAddress=alice@example.test"
openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key.pem -CAcreateserial -days $days \
  -extfile "$cnf" -extensions signer -out signer.pem
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout stranger.key.pem \
  -out stranger.pem -days $days -subj "/CN=Stranger/emailAddress=stranger@example.test" \
  -addext "extendedKeyUsage=emailProtection"

# The signed entity: a MIME part with CRLF line ends, as a sender signs it.
printf 'Content-Type: text/plain; charset="utf-8"\r\nContent-Transfer-Encoding: 7bit\r\n\r\nHello Bob,\r\nthe quarterly figures are attached.\r\n' >content.txt

sign() { openssl cms -sign -binary -in content.txt -signer "$1" -inkey "$2" "${@:3}"; }
sign signer.pem signer.key.pem -md sha256 -outform DER -out detached_sha256.p7s
sign signer.pem signer.key.pem -md sha1 -outform DER -out detached_sha1.p7s
sign signer.pem signer.key.pem -md sha256 -keyid -outform DER -out detached_keyid.p7s
sign signer.pem signer.key.pem -md sha256 -stream -outform DER -out detached_ber_stream.p7s
sign signer.pem signer.key.pem -md sha256 -noattr -outform DER -out detached_noattr.p7s
sign signer.pem signer.key.pem -md sha256 -nodetach -outform DER -out opaque_sha256.p7m
sign signer.pem signer.key.pem -md sha512 -outform SMIME -out multipart_signed.eml
sign stranger.pem stranger.key.pem -md sha256 -outform DER -out detached_stranger.p7s
sign signer.pem signer.key.pem -md sha256 -nocerts -outform DER -out detached_nocerts.p7s
openssl cms -sign -binary -md md5 -in content.txt -signer signer.pem -inkey signer.key.pem \
  -outform DER -out detached_md5.p7s 2>/dev/null || true
openssl cms -encrypt -binary -aes256 -in content.txt -outform DER -out enveloped.p7m signer.pem
rm -f ./*.srl ./*.key.pem
