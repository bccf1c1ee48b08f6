#!/usr/bin/env bash
# Builds the update package: a gzip-compressed tar of the install folder's
# contents (the application, its desktop module and the install marker),
# named for the version, and prints its SHA-256 for the manifest's
# installer_sha256.
#
#   scripts/package.sh                         # builds release, writes dist/
#   scripts/package.sh --binary PATH --version X.Y.Z --out DIR
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
binary=""
version=""
out="$root/dist"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --binary) binary="$2"; shift 2 ;;
    --version) version="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    *) echo "package.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [[ -z "$binary" ]]; then
  "$root/scripts/build.sh" release qx-vantrel
  binary="$root/build/release/src/qx-vantrel"
fi
if [[ -z "$version" ]]; then
  version="$(sed -n 's/^project([^ ]* VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")"
fi
if [[ ! "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "package.sh: version '$version' is not X.Y.Z" >&2
  exit 2
fi
stage="$(mktemp -d)"
trap 'rm -rf -- "$stage"' EXIT
install -m 0755 -- "$binary" "$stage/qx-vantrel"
# The desktop windows' module, beside the binary it was built with.
module="$(dirname -- "$binary")/qx-vantrel-desktop.so"
if [[ -f "$module" ]]; then
  install -m 0755 -- "$module" "$stage/qx-vantrel-desktop.so"
fi
printf 'qx-vantrel %s\n' "$version" > "$stage/qx-vantrel.install"
chmod 0644 "$stage/qx-vantrel.install"
mkdir -p -- "$out"
package="$out/QX-Vantrel-PST-OST-Recovery-Setup-$version.tar.gz"
# Plain files only, owned by nobody in particular, in a stable order.
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -czf "$package" -C "$stage" .
echo "$package"
sha256sum -- "$package" | cut -d' ' -f1
