// PDF documents of messages, read back by poppler (pdfinfo, pdftotext,
// pdffonts) and checked by qpdf.
#include <gtest/gtest.h>

#include <filesystem>

#include "src/export_commands/export_test_support.h"
#include "src/export_commands/pdf_export.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ExportTest;
using testing::MemoryArchive;
using testing::run_capture;
using testing::shell_quote;

// A field of pdfinfo's output, its padding removed.
std::string info_field(const fs::path& pdf, const std::string& name) {
  const std::string info = run_capture("pdfinfo " + shell_quote(pdf.string()) + " 2>&1");
  const std::size_t at = info.find(name + ":");
  if (at == std::string::npos) return "<none>";
  const std::size_t start = info.find_first_not_of(' ', at + name.size() + 1);
  return info.substr(start, info.find('\n', start) - start);
}

bool have(const char* tool) { return fs::exists(std::string("/usr/bin/") + tool); }

std::string pdf_text(const fs::path& pdf) { return run_capture("pdftotext -enc UTF-8 " + shell_quote(pdf.string()) + " - 2>&1"); }

// Where pdftotext places the words of the first page, in points: for the
// words in Hebrew and in Arabic letters, [xMax, yMin] of each (right edge,
// top) in order from the top; for the others, the leftmost xMin.
json word_edges(const fs::path& pdf) {
  const std::string script =
      "import json,re,sys,html\n"
      "t=sys.stdin.read().split('</page>')[0]\n"
      "out={'hebrew':[],'arabic':[],'left':1e9}\n"
      "for m in re.finditer(r'<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"[0-9.]+\">([^<]*)</word>',t):\n"
      " x0,y,x1,w=float(m.group(1)),float(m.group(2)),float(m.group(3)),html.unescape(m.group(4))\n"
      " if any('\\u0590'<=c<='\\u05ff' for c in w): out['hebrew'].append([x1,y])\n"
      " elif any('\\u0600'<=c<='\\u06ff' for c in w): out['arabic'].append([x1,y])\n"
      " else: out['left']=min(out['left'],x0)\n"
      "out['hebrew'].sort(key=lambda e:e[1]); out['arabic'].sort(key=lambda e:e[1])\n"
      "print(json.dumps(out))";
  return json::parse(run_capture("pdftotext -bbox -enc UTF-8 " + shell_quote(pdf.string()) + " - | python3 -c " +
                                 shell_quote(script)),
                     nullptr, false);
}

// The rightmost edge of the listed words (pdftotext takes right-to-left
// text apart letter by letter), or of those on the topmost of their lines.
double right_edge(const json& words, bool top_line_only = false) {
  double right = -1;
  for (const json& w : words)
    if (!top_line_only || w[1] == words[0][1]) right = std::max(right, w[0].get<double>());
  return right;
}

TEST(PdfWrap, Cases) {
  struct Case {
    std::string text;
    std::size_t width;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a\r\nb\rc", 90, {"a", "b", "c"}},
      {"one\n   \n\ntwo", 90, {"one", "", "two"}},  // spaces alone give no line, an empty line stays
      {"", 90, {""}},
      {"para one\n\npara two", 90, {"para one", "", "para two"}},
      {"aaa bbb ccc", 7, {"aaa bbb", "ccc"}},
      {std::string(200, 'w') + " next", 90, {std::string(90, 'w'), std::string(90, 'w'), std::string(20, 'w'), "next"}},
      {"\xD0\x96\xD0\x96\xD0\x96 \xD0\x96", 3, {"\xD0\x96\xD0\x96\xD0\x96", "\xD0\x96"}},  // characters, not bytes
      {"tail\n", 90, {"tail", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(wrap_text_lines(c.text, c.width), c.lines) << c.text;
}

OutlookMessage mixed_script() {
  OutlookMessage m = testing::mail("Отчёт שלום 報告", 1709647629);
  std::string body = "Привет, мир.\nשלום עולם\nمرحبا بالعالم\n";
  for (int i = 0; i < 90; ++i) body += "漢";
  body += "\nend";
  m.set_body_text(body);
  for (int i = 0; i < 10; ++i) m.attachments.push_back(MailAttachment::create("f" + std::to_string(i) + ".txt", Binary{}));
  return m;
}

TEST_F(ExportTest, PdfPerItemInAnyScript) {
  if (!have("pdftotext") || !have("pdfinfo")) GTEST_SKIP() << "poppler-utils missing";
  auto archive = std::make_shared<MemoryArchive>();
  archive->add_folder("Inbox");
  archive->add_folder("Inbox/Projects");
  archive->add_message("Inbox/Projects", mixed_script());
  OutlookMessage none = testing::mail("", 1709647629);
  none.set_body_text("");
  archive->add_message("Inbox", none);
  OutlookMessage report = testing::mail("דוח שנתי", 1709647629);
  report.set_body_text("טקסט");
  archive->add_message("Inbox", report);
  const json reply = run_export({archive}, "PDF");
  ASSERT_EQ(reply["success"], true) << reply.dump();
  const fs::path pdf = out_ / "Отчёт שלום 報告.pdf";
  ASSERT_TRUE(fs::exists(pdf));
  EXPECT_EQ(info_field(pdf, "Title"), "Отчёт שלום 報告");
  EXPECT_EQ(info_field(pdf, "PDF version"), "1.4");
  const std::string text = pdf_text(pdf);
  for (const char* want : {"Привет, мир.", "Folder:", "Inbox/Projects", "(s): f0.txt, f1.txt", "(+2 more)",
                           "漢漢漢漢漢", "end"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  // Hebrew and Arabic come out in logical order from pdftotext.
  EXPECT_TRUE(text.find("שלום") != std::string::npos || text.find("םולש") != std::string::npos) << text;
  if (have("qpdf")) {
    const std::string check = run_capture("qpdf --check " + shell_quote(pdf.string()) + " 2>&1");
    EXPECT_NE(check.find("No syntax or stream encoding errors"), std::string::npos) << check;
  }
  if (have("pdffonts")) {
    const std::string fonts = run_capture("pdffonts " + shell_quote(pdf.string()));
    EXPECT_NE(fonts.find("DejaVu"), std::string::npos) << fonts;
  }
  // Left-to-right lines start at the column's left edge (16 mm = 45.4 pt);
  // Hebrew and Arabic paragraphs end at its right edge (194 mm = 549.9 pt),
  // and a Hebrew subject at the box's inner edge (192 mm = 544.3 pt). The
  // Hebrew word inside the mixed subject stays in its left-to-right line.
  const json words = word_edges(pdf);
  ASSERT_TRUE(words.is_object()) << words;
  EXPECT_LT(words["left"].get<double>(), 46) << words.dump();
  ASSERT_FALSE(words["hebrew"].empty()) << words.dump();
  EXPECT_LT(right_edge(words["hebrew"], true), 300) << "the subject's word: " << words.dump();
  EXPECT_GT(right_edge(words["hebrew"]), 545) << words.dump();
  EXPECT_GT(right_edge(words["arabic"]), 545) << words.dump();
  const json title_words = word_edges(out_ / "דוח שנתי.pdf");
  ASSERT_TRUE(title_words.is_object() && !title_words["hebrew"].empty()) << title_words;
  EXPECT_GT(right_edge(title_words["hebrew"], true), 538) << title_words.dump();

  const fs::path untitled = out_ / "Untitled.pdf";
  const std::string empty = pdf_text(untitled);
  EXPECT_NE(empty.find("(No Subject)"), std::string::npos) << empty;
  EXPECT_NE(empty.find("(No Body Content)"), std::string::npos) << empty;
  EXPECT_EQ(info_field(untitled, "Title"), "Email Export");
}

// The Attachments row counts and names the files the reading pane lists:
// not the images the HTML body shows in place, a repeat once.
TEST_F(ExportTest, PdfAttachmentRowListsTheFilesTheReadingPaneLists) {
  if (!have("pdftotext")) GTEST_SKIP() << "poppler-utils missing";
  const auto image = [](const std::string& id) {
    MailAttachment a = MailAttachment::create(id + ".png", Binary{0x89, 'P', 'N', 'G'}, "image/png");
    a.properties[0x3712001F] = PropEntry{PropValue(id + "@01D7"), 0x3712001F};
    return a;
  };
  const auto html_mail = [&](const std::string& subject, std::vector<MailAttachment> attachments) {
    OutlookMessage m = testing::mail(subject, 1709647629);
    const std::string html = "<p>Logos</p><img src=\"cid:image001@01D7\"><img src=\"cid:image002@01D7\">";
    m.set_html_body(Binary(html.begin(), html.end()));
    m.attachments = std::move(attachments);
    return m;
  };
  const MailAttachment report = MailAttachment::create("report.txt", Binary{'r'});
  auto archive = std::make_shared<MemoryArchive>();
  archive->add_folder("Inbox");
  archive->add_message("Inbox", html_mail("Images only", {image("image001"), image("image002")}));
  archive->add_message("Inbox", html_mail("Images and a file", {image("image001"), report, image("image002"), report}));
  const json reply = run_export({archive}, "PDF");
  ASSERT_EQ(reply["success"], true) << reply.dump();
  const std::string images_only = pdf_text(out_ / "Images only.pdf");
  EXPECT_EQ(images_only.find("Attachments:"), std::string::npos) << images_only;
  const std::string with_file = pdf_text(out_ / "Images and a file.pdf");
  // pdftotext reads "fi" back as its ligature: match around it.
  EXPECT_NE(with_file.find("Attachments: 1 "), std::string::npos) << with_file;
  EXPECT_NE(with_file.find("(s): report.txt\n"), std::string::npos) << with_file;
}

TEST_F(ExportTest, SinglePdfStartsEachMessageOnANewPage) {
  if (!have("pdftotext") || !have("pdfinfo")) GTEST_SKIP() << "poppler-utils missing";
  auto archive = std::make_shared<MemoryArchive>();
  archive->add_folder("Inbox");
  for (int i = 0; i < 3; ++i) {
    OutlookMessage m = testing::mail("Message " + std::to_string(i), 1709647629 + i);
    std::string body;
    const int lines = i == 1 ? 80 : 2;  // the second runs over two pages
    for (int l = 0; l < lines; ++l) body += "line " + std::to_string(l) + " of message " + std::to_string(i) + "\n";
    m.set_body_text(body);
    archive->add_message("Inbox", m);
  }
  const json reply = run_export({archive}, "PDF", R"({"singlePdf": true, "detailedLogging": true})");
  ASSERT_EQ(reply["success"], true) << reply.dump();
  const fs::path pdf = out_ / "Mail.pdf";
  EXPECT_EQ(info_field(pdf, "Pages"), "4");
  EXPECT_EQ(info_field(pdf, "Title"), "Mail");
  for (int page : {1, 2, 4}) {
    const int message = page == 1 ? 0 : page == 2 ? 1 : 2;
    const std::string text = run_capture("pdftotext -f " + std::to_string(page) + " -l " + std::to_string(page) +
                                         " -enc UTF-8 " + shell_quote(pdf.string()) + " -");
    EXPECT_EQ(text.find("Message " + std::to_string(message)), 0u) << "page " << page << ":\n" << text;
  }
  EXPECT_NE(testing::slurp(out_ / "Export_Log_Report.txt").find("[SUCCESS] Single PDF created: " + pdf.string()),
            std::string::npos);
}

}  // namespace
}  // namespace qx
