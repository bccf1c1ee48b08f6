// Writes the archives the front end's end-to-end tests open, through
// PstStreamSession:
//
//   make_ui_fixtures OUTDIR [--big N] [--folders N]
//
// OUTDIR/hostile.pst  an Inbox with a message whose HTML tries everything a
//                     hostile e-mail tries (scripts, handlers, frames, forms,
//                     refresh, remote loads), a message with text, CSV and
//                     binary attachments, and a plain message with headers.
// OUTDIR/big.pst      (with --big N) one folder "Big Folder" of N small
//                     messages, for paging and scrolling.
// OUTDIR/folders.pst  (with --folders N) a tree of N folders (groups of one
//                     folder with 49 subfolders, one message each), the
//                     first three named with markup, 10,000 characters and
//                     right-to-left text, for the dialogs' folder lists.
// OUTDIR/attachments.pst
//                     an Inbox with a message holding an empty file, an
//                     attached message named without an extension and a
//                     file with a long name, and an HTML message whose only
//                     attachments are the two images its body shows.
// The attachments are also written beside the archives (OUTDIR/att/...), so
// that a test can compare saved bytes with the source.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "engine/pst_writer/pst_stream_writer.h"
#include "engine/mail_api/outlook_message.h"

namespace {

using qx::OutlookMessage;

// Every probe posts a message to the top window (which works across
// origins, so a test sees any of them run) and sets a flag on the parent;
// none may run.
constexpr const char* kHostileHtml = R"(<!DOCTYPE html>
<html><head>
<meta http-equiv="refresh" content="0;url=http://remote.example/refresh">
<base href="http://remote.example/">
<link rel="stylesheet" href="http://remote.example/style.css">
<script>top.postMessage("qx-probe:script", "*"); try { parent.__qxProbe = "script"; top.document.title = "pwned"; parent.__QX_SHELL__.invoke("execute_command", {request: {Command: "remove-pst", PstPath: "probe"}}); } catch (e) { parent.__qxProbe = "script-error"; }</script>
</head>
<body onload="top.postMessage('qx-probe:onload', '*'); parent.__qxProbe='onload'">
<h1>Quarterly numbers</h1>
<p>Please see the figures below.</p>
<img src="http://remote.example/pixel.gif" width="1" height="1" alt="">
<img src="x" onerror="top.postMessage('qx-probe:onerror', '*'); parent.__qxProbe='onerror'">
<svg onload="top.postMessage('qx-probe:svg', '*'); parent.__qxProbe='svg'"><circle r="4"/></svg>
<a id="js-link" href="javascript:top.postMessage('qx-probe:link', '*'); parent.__qxProbe='link'">details</a>
<iframe src="data:text/html,<script>top.postMessage('qx-probe:frame', '*'); parent.parent.__qxProbe='frame'</script>"></iframe>
<form action="http://remote.example/submit" method="post"><input name="q" value="x"><button id="send">Send</button></form>
<object data="http://remote.example/object.swf"></object>
</body></html>)";

bool write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

qx::Binary bytes_of(const std::string& s) { return qx::Binary(s.begin(), s.end()); }

bool check(const qx::Result<void>& r) {
  if (!r) std::fprintf(stderr, "make_ui_fixtures: %s\n", r.error().render().c_str());
  return static_cast<bool>(r);
}

OutlookMessage message(const std::string& subject, const std::string& body, std::int64_t when) {
  OutlookMessage m = OutlookMessage::new_simple("ann.lee@example.com", "bob@example.org", subject, body);
  m.set_sender_name("Ann Lee");
  m.set_delivery_time(qx::DateTime{when, 0});
  m.set_submit_time(qx::DateTime{when, 0});
  m.set_prop(0x0E070003, qx::PropValue(std::int32_t{0}));  // unread
  return m;
}

bool write_hostile(const std::filesystem::path& dir) {
  auto session = qx::PstStreamSession::create(dir / "hostile.pst");
  if (!session) {
    std::fprintf(stderr, "make_ui_fixtures: %s\n", session.error().render().c_str());
    return false;
  }
  if (!check(session->add_folder("Inbox", "IPF.Note"))) return false;

  OutlookMessage hostile = message("Hostile HTML", "", 1709629621);
  hostile.set_html_body(bytes_of(kHostileHtml));
  if (!check(session->add_message(hostile))) return false;

  // Attachments whose bytes a test compares with what it saves.
  std::string text = "Line one\r\nZürich, naïve – ünïcödé\r\n";
  std::string csv = "name,amount\r\nalpha,1\r\nbeta,2\r\n";
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
  std::filesystem::create_directories(dir / "att");
  if (!write_file(dir / "att" / "notes.txt", text) || !write_file(dir / "att" / "table.csv", csv) ||
      !write_file(dir / "att" / "report.docx", binary))
    return false;
  OutlookMessage with = message("Files attached", "Three files are attached.", 1709716021);
  with.attachments.push_back(qx::MailAttachment::create("notes.txt", bytes_of(text), "text/plain"));
  with.attachments.push_back(qx::MailAttachment::create("table.csv", bytes_of(csv), "text/csv"));
  with.attachments.push_back(qx::MailAttachment::create(
      "report.docx", bytes_of(binary), "application/vnd.openxmlformats-officedocument.wordprocessingml.document"));
  if (!check(session->add_message(with))) return false;

  OutlookMessage plain = message("Plain hello", "Hello Bob,\r\n\r\nsee you on Monday.\r\n\r\nAnn", 1709802421);
  plain.set_prop(0x007D001F, qx::PropValue(std::string(
                                 "Received: from mx.example.org by mail.example.org\r\n\twith ESMTP id 42\r\n"
                                 "From: Ann Lee <ann.lee@example.com>\r\nTo: bob@example.org\r\n"
                                 "Subject: Plain hello\r\nMessage-ID: <plain-hello@example.com>\r\n")));
  if (!check(session->add_message(plain))) return false;
  if (!check(session->close_folder())) return false;
  return check(session->finalize());
}

bool write_attachments(const std::filesystem::path& dir) {
  auto session = qx::PstStreamSession::create(dir / "attachments.pst");
  if (!session) {
    std::fprintf(stderr, "make_ui_fixtures: %s\n", session.error().render().c_str());
    return false;
  }
  if (!check(session->add_folder("Inbox", "IPF.Note"))) return false;

  OutlookMessage mixed = message("Mixed attachments", "An empty file, a message and a long name.", 1709888821);
  mixed.attachments.push_back(qx::MailAttachment::create("empty.txt", qx::Binary{}, "text/plain"));
  qx::MailAttachment inner;
  inner.display_name = "message 1";
  inner.embedded_message = std::make_unique<OutlookMessage>(
      message("Inner message", "The attached message's own body.", 1709802421));
  mixed.attachments.push_back(std::move(inner));
  mixed.attachments.push_back(qx::MailAttachment::create(
      "Quarterly report for the board of directors, final version with appendices.pdf", bytes_of("%PDF-1.4\n"),
      "application/pdf"));
  if (!check(session->add_message(mixed))) return false;

  // Two images that the HTML shows by content id, and nothing else.
  OutlookMessage html = message("HTML body", "", 1709975221);
  html.set_html_body(bytes_of("<html><body><p>Logo:</p><img src=\"cid:image001.png@01D7\">"
                              "<img src=\"CID:image002.png@01D7\"></body></html>"));
  html.set_prop(0x0E070003, qx::PropValue(std::int32_t{0x11}));  // read, has attachments
  const std::string png = "\x89PNG\r\n\x1a\n";
  for (const char* name : {"image001.png", "image002.png"}) {
    qx::MailAttachment image = qx::MailAttachment::create(name, bytes_of(png + name), "image/png");
    image.properties[0x3712001F] = qx::PropEntry{qx::PropValue(std::string(name) + "@01D7"), 0x3712001F};
    html.attachments.push_back(std::move(image));
  }
  if (!check(session->add_message(html))) return false;
  if (!check(session->close_folder())) return false;
  return check(session->finalize());
}

bool write_big(const std::filesystem::path& dir, std::uint64_t count) {
  auto session = qx::PstStreamSession::create(dir / "big.pst");
  if (!session) {
    std::fprintf(stderr, "make_ui_fixtures: %s\n", session.error().render().c_str());
    return false;
  }
  if (!check(session->add_folder("Big Folder", "IPF.Note"))) return false;
  for (std::uint64_t i = 0; i < count; ++i) {
    OutlookMessage m = OutlookMessage::new_simple("sender" + std::to_string(i % 97) + "@example.com", "team@example.org",
                                                  "Message " + std::to_string(i + 1), "Body of message " + std::to_string(i + 1));
    m.set_sender_name("Sender " + std::to_string(i % 97));
    // One message an hour, oldest first.
    m.set_delivery_time(qx::DateTime{1577836800 + static_cast<std::int64_t>(i) * 3600, 0});
    m.set_prop(0x0E070003, qx::PropValue(std::int32_t{i % 5 == 0 ? 0 : 1}));
    // PR_INTERNET_MESSAGE_ID: migrations are checked for duplicates by it.
    m.set_prop(0x1035001F, qx::PropValue("<big-" + std::to_string(i + 1) + "@example.com>"));
    if (!check(session->add_message(m))) return false;
  }
  if (!check(session->close_folder())) return false;
  return check(session->finalize());
}

bool write_folders(const std::filesystem::path& dir, std::uint64_t count) {
  auto session = qx::PstStreamSession::create(dir / "folders.pst");
  if (!session) {
    std::fprintf(stderr, "make_ui_fixtures: %s\n", session.error().render().c_str());
    return false;
  }
  const std::string odd[] = {"<b>Bold</b> & <script>alert(1)</script>", std::string(10000, 'L'),
                             "\u05d3\u05d5\u05d0\u05e8 \u0628\u0631\u064a\u062f"};
  auto name = [&](std::uint64_t i) { return i < 3 ? odd[i] : "Folder " + std::to_string(i); };
  auto one_message = [&](std::uint64_t i) {
    OutlookMessage m = OutlookMessage::new_simple("a@example.com", "b@example.org", "In folder " + std::to_string(i), "Body");
    m.set_delivery_time(qx::DateTime{1577836800 + static_cast<std::int64_t>(i) * 60, 0});
    return check(session->add_message(m));
  };
  std::uint64_t i = 0;
  while (i < count) {
    if (!check(session->add_folder(name(i), "IPF.Note")) || !one_message(i)) return false;
    const std::uint64_t group = i;
    ++i;
    for (int k = 0; k < 49 && i < count; ++k, ++i) {
      if (!check(session->add_folder(name(i), "IPF.Note")) || !one_message(i)) return false;
      if (!check(session->close_folder())) return false;
    }
    (void)group;
    if (!check(session->close_folder())) return false;
  }
  return check(session->finalize());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_ui_fixtures OUTDIR [--big N] [--folders N]\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::uint64_t big = 0;
  std::uint64_t folders = 0;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--big") == 0) big = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--folders") == 0) folders = std::strtoull(argv[i + 1], nullptr, 10);
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!write_hostile(dir) || !write_attachments(dir)) return 1;
  if (big > 0 && !write_big(dir, big)) return 1;
  if (folders > 0 && !write_folders(dir, folders)) return 1;
  return 0;
}
