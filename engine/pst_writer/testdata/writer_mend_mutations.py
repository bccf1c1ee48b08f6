#!/usr/bin/env python3
"""Checks that the PST writer's tests catch the faults they guard against.

    engine/pst_writer/testdata/writer_mend_mutations.py [NAME-PART ...]

Each entry puts one fault back into the writer (a heap kept to its first
block, a value left in the heap past 3,580 bytes, rows cut across matrix
blocks, a double stored as type 0, header counters on used ids, a wrong
name-to-id entry, a spill folder left behind, a read flag patched without its
CRC, a save written straight over the target, ...), rebuilds the test binary
of the release build, runs the tests named for it and reports CAUGHT when
they fail, MISSED when they pass. Every file is restored after its run. Not
part of ctest: it rebuilds.
"""
import os
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
# The archive layers test binaries: a fault counts as caught when one of them fails.
PST = [(f"qx_{m}_tests", f"build/release/engine/{m}/qx_{m}_tests") for m in ("ndb", "ltp", "messaging", "pst_writer")]
NODE = "engine/pst_writer/node_writer.cpp"
PC = "engine/ltp/pc_builder.cpp"
TABLE = "engine/pst_writer/table_writer.cpp"
NDB = "engine/pst_writer/ndb_writer.cpp"
SESSION = "engine/pst_writer/pst_stream_writer.cpp"
FLAG = "engine/messaging/read_flag_writer.cpp"
ORACLE = "PstWriterOracle.*"
M = [
 ("property context heap keeps every block", NODE,
  "  if (image.heap_blocks.size() == 1) {", "  if (true) {",
  PST, ORACLE + ":PstWriterOwnReader.*"),
 ("values above 3,580 bytes leave the heap", "engine/ltp/heap_builder.h",
  "inline constexpr std::size_t kMaxHeapAllocation = 3580;", "inline constexpr std::size_t kMaxHeapAllocation = 3584;",
  PST, "PropertyContext.*:HeapBuilder.*"),
 ("property BTH grows index levels", PC,
  "  if (records.size() * 8 <= kMaxHeapAllocation) {", "  if (true) {",
  PST, "PropertyContext.*:" + ORACLE),
 ("table cells above 3,580 bytes go to subnodes", TABLE,
  "      if (cell.bytes.size() > kMaxHeapAllocation) {", "      if (false) {",
  PST, ORACLE),
 ("row matrix blocks hold whole rows", TABLE,
  "    if (matrix_block.size() >= rows_per_block * layout.row_size) {\n      TRY(matrix.add_block(matrix_block));\n      matrix_block.clear();\n    }",
  "    if (matrix_block.size() >= kMaxBlockData) {\n      TRY(matrix.add_block(std::span<const std::uint8_t>(matrix_block.data(), kMaxBlockData)));\n"
  "      matrix_block.erase(matrix_block.begin(), matrix_block.begin() + kMaxBlockData);\n    }",
  PST, ORACLE + ":PstWriterOwnReader.*"),
 ("each value keeps its own type", PC,
  "    Record r{prop_id_of(item.tag), type, 0};",
  "    Record r{prop_id_of(item.tag), type == 0x0005 ? std::uint16_t{0} : type, 0};",
  PST, ORACLE + ":PstWriterOwnReader.*"),
 ("values above 4 GiB are refused", PC,
  "        if (bytes.size() > kMaxValueBytes) {", "        if (false) {",
  PST, "PropertyContext.ValueAboveFourGib*"),
 ("rgnid above every node index", NDB,
  "std::max(base, max_index_[type] + 1)", "std::max(base, max_index_[type])",
  PST, "PstStreamSession.HeaderCounters*"),
 ("bidNextP above every page id", NDB,
  "  store_le<std::uint64_t>(h.data() + 32, next_bid_);", "  store_le<std::uint64_t>(h.data() + 32, 4);",
  PST, "PstStreamSession.HeaderCounters*"),
 ("name-to-id map gives 0x8214 its long id", "engine/pst_writer/name_id_map_writer.cpp",
  "      {0x8214, psetid_appointment(), 0x8214},", "      {0x8214, psetid_appointment(), 0x8215},",
  PST, ORACLE),
 ("copied names mapped by GUID and name", SESSION,
  "        if (auto mapped = names.id_for(*key)) new_tag", "        if (auto mapped = std::optional<std::uint16_t>{}) new_tag",
  PST, "PstWriterNamedProperties.*:WholeStoreSave.*"),
 ("a message with only the top folder open is listed", SESSION,
  "  TRY(folder.rows->push(written.contents_row));",
  "  if (folder.nid != kNidTopOfStore) TRY(folder.rows->push(written.contents_row));",
  PST, "PstStreamSession.*:PstWriterOwnReader.*"),
 ("spill folder removed", "engine/pst_writer/spill_runs.cpp",
  "  std::filesystem::remove_all(folder, ec);", "  (void)folder;\n  (void)ec;",
  PST, "PstStreamSession.*"),
 ("spill folder removed on a failed create", "engine/pst_writer/spill_runs.h",
  "  ~SpillFolder() { release(); }", "  ~SpillFolder() {}",
  PST, "PstStreamSession.*"),
 ("read flag: CRC checked before patching", FLAG,
  "        load_le<std::uint32_t>(trailer + 4) != ndb_crc(std::span<const std::uint8_t>(region.data(), p->entry.stored_size)))\n      return ReadFlagOutcome::NotPatchable;",
  "        false)\n      return ReadFlagOutcome::NotPatchable;",
  PST, "ReadFlagWriteBack*"),
 ("read flag: CRC recomputed", FLAG,
  "  store_le<std::uint32_t>(region.data() + stored - 12, ndb_crc(std::span<const std::uint8_t>(encoded.data(), data_size)));\n", "",
  PST, "ReadFlagWriteBack*"),
 ("read flag: contents row patched too", FLAG,
  "  if (row && !TRY(write_patch(fd, reader, *row))) return ReadFlagOutcome::NotPatchable;", "",
  PST, "ReadFlagWriteBack*"),
 ("read flag: other bytes untouched", FLAG,
  "  std::copy(encoded.begin(), encoded.end(), region.begin());",
  "  std::copy(encoded.begin(), encoded.end(), region.begin());\n  region[data_size] ^= 0x55;",
  PST, "ReadFlagWriteBack*"),
 ("whole-store save under a temporary name", "engine/pst_writer/store_writer.cpp",
  "    auto session = TRY(PstStreamSession::create(temporary, options));",
  "    auto session = TRY(PstStreamSession::create(path, options));",
  PST, "WholeStoreSave.*"),
]

sys.path.insert(0, os.path.join(ROOT, "tests"))
from fault_injection import run  # noqa: E402

sys.exit(run(M, sys.argv[1:]))
