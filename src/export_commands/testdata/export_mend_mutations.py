#!/usr/bin/env python3
"""Checks that the export tests catch the faults they guard against.

    src/export_commands/testdata/export_mend_mutations.py [NAME-PART ...]

Each entry puts one fault back into the export roads or the MIME and MBOX
writers (the Thunderbird marker cut anywhere, a folder file truncated, a
date-time end extended by a day, duplicates dropped without being asked, an
unreadable message ending the run, structural or broken header fields,
unquoted names, long base64 lines, bodies outside multipart/alternative,
inline parts without Content-ID, mboxo escaping, formula cells, names that
leave the target, a spill folder left after a cancel, ...), rebuilds one
test binary of the release build, runs the tests named for it and reports
CAUGHT when they fail, MISSED when they pass. Every file is restored after
its run. Not part of ctest: it rebuilds.
"""
import os
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
EXPORT = ("qx_export_commands_tests", "build/release/src/export_commands/qx_export_commands_tests")
DOCS = ("qx_mail_docs_tests", "build/release/engine/mail_docs/qx_mail_docs_tests")
WALK = "src/export_commands/export_walk.cpp"
MIME = "engine/mail_docs/mime_builder.cpp"
M = [
 ("Thunderbird marker cut only at the end", "src/export_commands/mbox_export.cpp",
  "    path = target.save_path.substr(0, target.save_path.size() - kTbDirMarker.size());",
  "    path = target.save_path.substr(0, target.save_path.find(kTbDirMarker));",
  EXPORT, "ExportTest.Mbox*:ExportCommand.*"),
 ("Thunderbird folder file appended to", "src/export_commands/mbox_export.cpp",
  "    mode = OpenMode::Append;", "    mode = OpenMode::Truncate;",
  EXPORT, "ExportTest.Mbox*:ExportCommand.*"),
 ("date-time end not extended", WALK,
  "      if (is_plain_date(*filters.end_date) &&\n", "      if (\n",
  EXPORT, "ExportTest.FiltersChooseTheRows"),
 ("in-run duplicates only with excludeDuplicates", WALK,
  "      if (dedupe && !run.seen_keys.insert(item.item_key).second) skip = true;",
  "      if (keyed && !run.seen_keys.insert(item.item_key).second) skip = true;",
  EXPORT, "ExportTest.*"),
 ("history skips items of earlier runs", WALK,
  "        skip = run.history.was_loaded(place_key);", "        skip = false;",
  EXPORT, "ExportTest.*Resume*"),
 ("unreadable message skipped with a warning", WALK,
  "\"\\\": \" + item.error->render());\n      return true;", "\"\\\": \" + item.error->render());\n      return false;",
  EXPORT, "ExportTest.Unreadable*"),
 ("copied Content-* fields dropped", MIME,
  "  if (ascii_istarts_with(name, \"Content-\")) return true;\n", "",
  DOCS, "MimeBuilderTest.*"),
 ("copied Message-ID dropped", MIME,
  "\"Date\", \"Message-ID\", \"DKIM-Signature\"};", "\"Date\", \"X-Unused\", \"DKIM-Signature\"};",
  DOCS, "MimeBuilderTest.*"),
 ("no CR or LF in a header value", MIME,
  "    out.push_back((u < 0x20 && c != '\\t') || u == 0x7F ? ' ' : c);", "    out.push_back(c);",
  DOCS, "MimeBuilderTest.*"),
 ("no NUL in a header value", MIME,
  "    if (u == 0) continue;\n", "    if (u == 0) {\n      out.push_back(c);\n      continue;\n    }\n",
  DOCS, "MimeBuilderTest.*"),
 ("display names quoted", MIME,
  "  return is_ascii(name) ? quote_string(name) : encoded_words(name);",
  "  return is_ascii(name) ? std::string(name) : encoded_words(name);",
  DOCS, "MimeBuilderTest.*"),
 ("base64 lines of 76 characters", MIME,
  "constexpr std::size_t kBase64LineChars = 76;", "constexpr std::size_t kBase64LineChars = 80;",
  DOCS, "MimeBuilderTest.*"),
 ("plain and HTML in multipart/alternative", MIME,
  "    if (has_text && has_html) {\n      const std::string b = boundary(prefix_);",
  "    if (false) {\n      const std::string b = boundary(prefix_);",
  DOCS, "MimeBuilderTest.*"),
 ("inline parts carry their Content-ID", MIME,
  "    head.append(parameter(\"filename\", name)).append(kCrlf);\n    if (!ref.cid.empty()) head.append(\"Content-ID: <\").append(ref.cid).append(\">\\r\\n\");\n",
  "    head.append(parameter(\"filename\", name)).append(kCrlf);\n",
  DOCS, "MimeBuilderTest.*"),
 ("mboxrd escaping of >From lines", "engine/mail_docs/mbox_entry.cpp",
  "      if (l.substr(quotes).starts_with(\"From \")) out_.push_back('>');",
  "      if (quotes == 0 && l.starts_with(\"From \")) out_.push_back('>');",
  DOCS, "MboxEntry.*:MboxTest.*"),
 ("CSV cells starting with - are prefixed", "src/export_commands/csv_export.cpp",
  "text.front() == '+' || text.front() == '-' ||", "text.front() == '+' ||",
  EXPORT, "CsvQuote.*:ExportTest.Csv*"),
 ("output base name is a safe component", "src/export_commands/export_command.cpp",
  "  return sanitize_folder_name(stem);", "  return stem;",
  EXPORT, "ExportBaseName.*"),
 ("a cancelled PST export leaves no spill folder", "engine/pst_writer/spill_runs.cpp",
  "  std::filesystem::remove_all(folder, ec);", "  (void)folder;\n  (void)ec;",
  EXPORT, "ExportTest.CancelledPst*"),
 ("tree folder names never leave the tree", "engine/mail_docs/mbox_writer.cpp",
  "    if (piece == \".\" || piece == \"..\") {", "    if (false) {",
  DOCS, "MboxTest.*"),
]

sys.path.insert(0, os.path.join(ROOT, "tests"))
from fault_injection import run  # noqa: E402

sys.exit(run(M, sys.argv[1:]))
