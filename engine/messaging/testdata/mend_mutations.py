#!/usr/bin/env python3
"""Checks that the reader's tests catch the faults they guard against.

    engine/messaging/testdata/mend_mutations.py [NAME-PART ...]

Each entry puts one known fault back into the source (an invented date,
HTML decoded twice, RTF markup as the plain body, results gathered in
completion order, ...), rebuilds one test binary of the release build, runs
the tests named for it and reports CAUGHT when they fail, MISSED when they
pass. Every file is restored after its run. Not part of ctest: it rebuilds.
"""
import os
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
# The archive layers test binaries: a fault counts as caught when one of them fails.
PST = [(f"qx_{m}_tests", f"build/release/engine/{m}/qx_{m}_tests") for m in ("ndb", "ltp", "messaging", "pst_writer")]
MAIL = ("qx_mail_api_tests", "build/release/engine/mail_api/qx_mail_api_tests")
R = "engine/messaging/message_reader.cpp"
T = "engine/ltp/table_context.cpp"
M = [
 ("no invented date (reader)", R, "    m.set_body_text(std::move(body));\n", "    m.set_body_text(std::move(body));\n    m.set_delivery_time(utc_now());\n", PST, "ReadMessage.StoredSubject*", '#include "engine/common/clock.h"\n'),
 ("no invented date (MIME record)", "engine/mail_api/mime_message.cpp", "  m.date = message.best_date();", "  m.date = message.delivery_time() ? message.delivery_time() : std::optional<DateTime>(utc_now());", MAIL, "MimeMessage.*", None),
 ("no invented date (listing)", "engine/messaging/message_summary.cpp", "  if (when && when->unix_seconds >= kFirstUsableSecond) h.date = datetime_to_rfc3339(*when);", "  if (!when) when = utc_now();\n  if (when && when->unix_seconds >= kFirstUsableSecond) h.date = datetime_to_rfc3339(*when);", PST, "SummarizeMessage.Dates:FolderContents.HeadersCarry*", '#include "engine/common/clock.h"\n'),
 ("HTML decoded with the stored code page", R, "text = decode_html_body(*bytes, code_page);", "text = decode_html_body(*bytes, std::nullopt);", PST, "ReadMessage.HtmlWithout*", None),
 ("HTML decoded once", "engine/mail_api/outlook_message.cpp", "  if (looks_like_utf8(bytes)) return decode_html_body(bytes, 65001);\n", "", MAIL, "OutlookMessage.DecodedHtml*", None),
 ("RTF-only plain body is the RTF's text", R, "      std::string text = rtf_to_text(rtf);", "      std::string text = rtf;", PST, "ReadMessage.RtfOnly*", None),
 ("embedded messages read as messages", R, "    if (depth + 1 > kMaxEmbeddedDepth) return nullptr;", "    if (depth + 1 > 0) return nullptr;", PST, "ReadMessage.Embedded*", None),
 ("duplicates only by identical bytes", "engine/mail_api/outlook_message.cpp", "kept.is_embedded_message() || kept.content != content) return false;", "kept.is_embedded_message() || kept.content.size() != content.size()) return false;", PST, "ReadMessage.AttachmentsAre*", None),
 ("promotion keeps stray folders", "engine/messaging/loaded_store.cpp", "        promoted.subfolders.push_back(std::move(sub));", "        (void)sub;", PST, "LoadedStoreStrays.*", None),
 ("promotion keeps stray messages", "engine/messaging/loaded_store.cpp", "      place_in(promoted, std::move(messages));", "      (void)messages;", PST, "LoadedStoreStrays.*", None),
 ("subject prefix marker dropped (reader)", R, "  if (subject.size() >= 2 && subject[0] == '\\x01') {", "  if (false) {", PST, "ReadMessage.StoredSubject*", None),
 ("transport headers unfolded", "engine/mail_api/mime_message.cpp", "      if (open) value += line;", "      (void)open;", MAIL, "TransportHeaders.*", None),
 ("transport header names validated", "engine/mail_api/mime_message.cpp", "    if (!is_field_name(field)) continue;", "", MAIL, "TransportHeaders.*", None),
 ("transport header CR removed", "engine/mail_api/mime_message.cpp", "    if (u == '\\t' || u >= 0x20) out.push_back(c);", "    out.push_back(c);", MAIL, "TransportHeaders.*", None),
 ("search reads bodies kept in subnodes", "engine/messaging/message_search.cpp", "    const PropertyBag bag = TRY(read_message_bag(reader, nid));\n    std::vector<ItemKeyPair> keys;\n    ListedMessage", "    const PropertyBag bag = TRY(reader.read_node_props(nid));\n    std::vector<ItemKeyPair> keys;\n    ListedMessage", PST, "MessageSearch.BodiesAre*", None),
 ("index texts read bodies kept in subnodes", "engine/messaging/message_search.cpp", "  const PropertyBag bag = TRY(read_message_bag(reader, nid));\n  std::vector<ItemKeyPair> keys;\n  const MessageHeader h", "  const PropertyBag bag = TRY(reader.read_node_props(nid));\n  std::vector<ItemKeyPair> keys;\n  const MessageHeader h", PST, "MessageSearch.IndexTexts*", None),
 ("search RTF as text", "engine/messaging/message_search.cpp", "  return rtf_to_text(decompress_rtf(*bytes));", "  return decompress_rtf(*bytes);", PST, "MessageSearch.BodiesAre*", None),
 ("search HTML as text", "engine/messaging/message_search.cpp", "contains_query(html_to_text(message_html_text(bag)), ctx.query);", "contains_query(message_html_text(bag), ctx.query);", PST, "MessageSearch.BodiesAre*", None),
 ("duplicate key without message id", "engine/mail_api/outlook_message.cpp", "  for (const std::string& part : {sender_email(), sender_name(), subject(), unix_nanos_text(submit_time()),\n                                  unix_nanos_text(creation_time()), std::string(hex)}) {", "  for (const std::string& part : {subject(), unix_nanos_text(submit_time())}) {", MAIL, "DuplicateKey.*:MessageFilter.DistinctItems*", None),
 ("listing in input order", "engine/messaging/folder_contents.cpp", "  auto one = [&](std::size_t i) { results[i] = summarize_listed_message(source, store, *table, default_class, page[i]); };", "  std::atomic<std::size_t> next{0};\n  auto one = [&](std::size_t i) { auto r = summarize_listed_message(source, store, *table, default_class, page[i]); results[next++] = std::move(r); };", PST, "FolderContents.ParallelAndSerial*:FolderContentsOrder.*", None),
 ("index texts in input order", "engine/messaging/message_search.cpp", "  parallel_items(nids.size(), [&](std::size_t i) { results[i] = build_index_text(ctx, nids[i]); });", "  std::atomic<std::size_t> next{0};\n  parallel_items(nids.size(), [&](std::size_t i) { auto r = build_index_text(ctx, nids[i]); results[next++] = std::move(r); });", PST, "MessageSearch.IndexTexts*:FolderContentsOrder.*", None),
 ("contents table rows in matrix order", "engine/ltp/table_context.cpp", "      for (std::size_t i = slice * kSlice; i < end; ++i) rows[i] = make_row(spans[i].first, spans[i].second);", "      static std::atomic<std::size_t> next{0};\n      for (std::size_t i = slice * kSlice; i < end; ++i) { auto row = make_row(spans[i].first, spans[i].second); rows[next++ % spans.size()] = std::move(row); }", PST, "FolderContentsOrder.*", None),
 # Byte structures: tables, values, layout, bounded walks, names, code pages.
 ("matrix blocks hold whole rows", T, "        for (const auto& block : table.matrix_storage) table.matrix.push_back({block});", "        { std::vector<std::uint8_t> joined; for (const auto& block : table.matrix_storage) joined.insert(joined.end(), block.begin(), block.end()); table.matrix_storage = {std::move(joined)}; }\n        for (const auto& block : table.matrix_storage) table.matrix.push_back({block});", PST, "TableContext.EachMatrixBlock*", None),
 ("cell existence bit most significant first", T, "(row[at] & (0x80u >> (column.bit % 8)))", "(row[at] & (1u << (column.bit % 8)))", PST, "TableContext.CellExistence*", None),
 ("PT_DOUBLE and PT_APPTIME decoded", "engine/ltp/property_context.cpp", "          value = bytes && bytes->size() >= 8 ? PropValue(f64_from(*bytes)) : generic();", "          value = generic();", PST, "PropertyContext.DecodesValuesByType:IndexedStoreOracle.NamedProperties*", None),
 ("PT_FLOAT decoded", "engine/ltp/property_context.cpp", "          value = f;\n", "          value = static_cast<std::int32_t>(v);\n", PST, "PropertyContext.DecodesValuesByType", None),
 ("PT_I8 and PT_CURRENCY decoded", "engine/ltp/property_context.cpp", "          value = bytes && bytes->size() >= 8 ? PropValue(load_le<std::int64_t>(bytes->data())) : generic();", "          value = generic();", PST, "PropertyContext.DecodesValuesByType", None),
 ("layout follows the stored wVer", "engine/ndb/header.cpp", "  const std::uint16_t stored_version = load_le<std::uint16_t>(p + 10);", "  const std::uint16_t stored_version = load_le<std::uint16_t>(p + 10) == 0 ? 23 : load_le<std::uint16_t>(p + 10);", PST, "Header.LayoutFollows*:IndexedStore.LayoutFollows*", None),
 ("B-tree pages visited once", "engine/ndb/btree.cpp", "    if (!visited.insert(pending.offset).second)", "    if (false)", PST, "Btree.BadTreesFailWithTheirOffsets", None),
 ("B-tree levels fall below the root's", "engine/ndb/btree.cpp", "    if (pending.parent_level >= 0 && page.level >= pending.parent_level)", "    if (false)", PST, "Btree.BadTreesFailWithTheirOffsets", None),
 ("data tree blocks followed once", "engine/ndb/block.cpp", "  if (!seen.insert(entry->bid).second) return fail(repeated_block(entry->bid));", "", PST, "Blocks.CyclicDataAndSubnodeTreesFail", None),
 ("subnode blocks followed once", "engine/ndb/subnode.cpp", "  if (!seen.insert(entry->bid).second)", "  if (false)", PST, "Blocks.CyclicDataAndSubnodeTreesFail", None),
 ("BTH index levels followed once", "engine/ltp/heap.cpp", "      if (!taken.insert(hid).second) continue;  // already followed: a loop", "", PST, "Heap.BthLeaves*", None),
 ("folder depth bounded", "engine/messaging/indexed.cpp", "    if (descended && stack.size() > kMaxFolderDepth)", "    if (false)", PST, "IndexedStore.DeepFolderChainsAreRefused", None),
 ("inflate capped at the stated size", "engine/ndb/block.cpp", "  const std::size_t cap = m != 0 ? m : n;", "  const std::size_t cap = m != 0 ? 65536 : n;", PST, "Blocks.FourKBlocksInflate", None),
 ("named properties translated", "engine/ltp/property_context.cpp", "  if (names) bag = names->translate(std::move(bag));", "", PST, "PropertyContext.NodePropsTranslateNamedProperties:IndexedStoreOracle.NamedProperties*", None),
 ("known property sets map to their long id", "engine/ltp/name_id_map.cpp", "      map.fixed_[index] = static_cast<std::uint16_t>(property_id);", "      map.fixed_[index] = 0;", PST, "PropertyContext.NodePropsTranslateNamedProperties:IndexedStoreOracle.NamedProperties*", None),
 ("8-bit text in the stored code page", "engine/ltp/property_context.cpp", "    const auto code_page = bag_code_page(bag, default_code_page);", "    const auto code_page = std::optional<std::int32_t>(1252);", PST, "PropertyContext.EightBitTextUsesTheBagsCodePage", None),
 ("8-bit cells in the row's code page", T, "      const auto code_page = row_code_page(code_pages, reader.default_code_page);", "      const auto code_page = std::optional<std::int32_t>(1252);", PST, "TableContext.EightBitCellsUseTheRowsCodePage", None),
 ("promotion keeps stray folders (index)", "engine/messaging/indexed.cpp", "      promoted.subfolders.push_back(std::move(sub));", "      (void)sub;", PST, "IndexedStore.Strays*", None),
 ("promotion keeps stray messages (index)", "engine/messaging/indexed.cpp", "    place_unparented_messages(promoted, nids);\n  }\n  root = std::move(promoted);", "    (void)nids;\n  }\n  root = std::move(promoted);", PST, "IndexedStore.Strays*", None),
 ("strays attached in a fixed order", "engine/messaging/indexed.h", "  std::map<Nid, std::vector<Nid>> messages;", "  std::unordered_map<Nid, std::vector<Nid>> messages;", PST, "IndexedStore.Stray*", "#include <unordered_map>\n"),
]

sys.path.insert(0, os.path.join(ROOT, "tests"))
from fault_injection import run  # noqa: E402

sys.exit(run(M, sys.argv[1:]))
