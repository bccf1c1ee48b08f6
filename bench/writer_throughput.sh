#!/usr/bin/env bash
# Throughput of the PST writer against dd writing the same number of bytes
# in the same run:
#   bench/writer_throughput.sh [BUILD_DIR] [SIZE] [MESSAGES] [WORK_DIR]
# defaults: build/release, 2G, 200000, a temporary folder (removed after).
set -euo pipefail
build="${1:-build/release}"
size="${2:-2G}"
messages="${3:-200000}"
work="${4:-$(mktemp -d)}"
cleanup() { rm -f "$work/corpus.pst" "$work/dd.bin"; }
trap cleanup EXIT
line="$("$build/bench/make_corpus" "$work/corpus.pst" "$size" "$messages")"
echo "writer: $line"
bytes=$(stat -c %s "$work/corpus.pst")
start=$(date +%s.%N)
dd if=/dev/zero of="$work/dd.bin" bs=64K count=$((bytes / 65536)) status=none
end=$(date +%s.%N)
dd_mbs=$(echo "$bytes / 1000000 / ($end - $start)" | bc -l)
mbs=$(sed -E 's/.* mb_per_s=([0-9.]+).*/\1/' <<<"$line")
writer_mbs=$(sed -E 's/.*writer_mb_per_s=([0-9.]+).*/\1/' <<<"$line")
printf 'dd: %.1f MB/s; end-to-end/dd = %.2f; writer-only/dd = %.2f\n' "$dd_mbs" \
  "$(echo "$mbs / $dd_mbs" | bc -l)" "$(echo "$writer_mbs / $dd_mbs" | bc -l)"
