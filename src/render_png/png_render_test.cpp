// PNG images of messages: pngcheck and python's zlib read them back; the
// first-letter rule sets the alignment of right-to-left text.
#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

#include <fstream>

#include "engine/mail_docs/mail_oracle_support.h"
#include "src/render_png/png_render.h"
#include "tests/file_writer_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using testing::run_capture;
using testing::shell_quote;

// Width, height, and the leftmost and rightmost columns of the subject
// area (rows 42..69) that hold dark text pixels, read with zlib alone.
nlohmann::json png_facts(const fs::path& png) {
  // The + 1 steps over each row's filter byte, so the pixels are right only while encode_png
  // writes rows unfiltered. The script also steps over the chunk checksums without testing them.
  const std::string script = R"(
import json, struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
pos, idat, w, h = 8, b'', 0, 0
while pos < len(data):
    n, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b'IHDR':
        w, h = struct.unpack('>II', body[:8])
    if kind == b'IDAT':
        idat += body
    pos += 12 + n
raw = zlib.decompress(idat)
cols = []
for y in range(42, 70):
    row = raw[y * (1 + 4 * w) + 1:(y + 1) * (1 + 4 * w)]
    for x in range(w):
        if row[4 * x] < 100:
            cols.append(x)
print(json.dumps({'width': w, 'height': h, 'left': min(cols, default=-1), 'right': max(cols, default=-1)}))
)";
  const fs::path file = png.parent_path() / "facts.py";
  // The temporary stream is closed at the end of this statement, so the script is whole on disk
  // before python runs it.
  std::ofstream(file) << script;
  // With exceptions off, unreadable output gives a discarded value that is not an object, which
  // the caller's is_object check reports.
  return nlohmann::json::parse(run_capture(testing::python3() + " " + shell_quote(file.string()) + " " + shell_quote(png.string())),
                               nullptr, false);
}

// Digits, spaces and dashes are passed over until a letter comes: "2024 - " does not settle it,
// the R of "RE:" does. Cyrillic counts as a letter but not a right-to-left one, and a text without
// letters answers false.
TEST(PngDirection, FirstLetterDecides) {
  EXPECT_TRUE(starts_right_to_left("שלום"));
  EXPECT_TRUE(starts_right_to_left("2024 - שלום"));
  EXPECT_TRUE(starts_right_to_left("مرحبا"));
  EXPECT_FALSE(starts_right_to_left("RE: שלום"));
  EXPECT_FALSE(starts_right_to_left("Привет"));
  EXPECT_FALSE(starts_right_to_left("12345"));
}

class PngRender : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at once out of each other's directories.
    out_ = fs::temp_directory_path() / ("qx_png_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(out_);
    fs::create_directories(out_);
  }
  void TearDown() override { fs::remove_all(out_); }
  fs::path out_;
};

TEST_F(PngRender, SizesAlignmentAndCheck) {
  struct Case {
    std::string subject;
    std::string body;
    bool right_aligned;
  };
  std::string long_body;
  // 400 lines at a pitch of 21.5 make 8,600 pixels, well over the cap of 5,000.
  for (int i = 0; i < 400; ++i) long_body += "line " + std::to_string(i) + " 漢字 Привет\n";
  const std::vector<Case> cases = {{"Hello world", "short", false},
                                   {"שלום עולם", "גוף ההודעה", true},
                                   {"Long one", long_body, false}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    OutlookMessage m =
        OutlookMessage::new_simple("alice@example.com", "bob@example.com", cases[i].subject, "body text");
    m.set_delivery_time(DateTime{1709647629, 0});
    m.set_body_text(cases[i].body);
    const fs::path png = out_ / ("m" + std::to_string(i) + ".png");
    int height = 0;
    auto rendered = render_message_png(m, png, ExportFilters{}, &height);
    ASSERT_TRUE(rendered) << rendered.error();
    const nlohmann::json facts = png_facts(png);
    ASSERT_TRUE(facts.is_object()) << i;
    EXPECT_EQ(facts["width"], 920);
    EXPECT_EQ(facts["height"], height);
    if (i == 2) EXPECT_EQ(height, 5000) << "a long body is cut at the cap";
    else EXPECT_LT(height, 400);
    // Right-aligned subject lines end at x = 46 + 832 = 878, so dark pixels beyond 850 show the
    // alignment.
    if (cases[i].right_aligned) EXPECT_GT(facts["right"].get<int>(), 850) << facts.dump();
    else EXPECT_LT(facts["left"].get<int>(), 60) << facts.dump();
    // Runs only where the tool is installed; it tests the chunk checksums, which png_facts skips.
    if (fs::exists("/usr/bin/pngcheck")) {
      const std::string check = run_capture("pngcheck " + shell_quote(png.string()) + " 2>&1");
      EXPECT_NE(check.find("OK:"), std::string::npos) << check;
    }
  }
}

// The Attachments line counts the files the reading pane lists: an image
// the HTML body shows in place adds no line, a file does.
TEST_F(PngRender, AttachmentLineLeavesOutImagesTheBodyShows) {
  // Builds the same message each time but for the attachments, so a difference in height comes
  // from them alone.
  const auto with = [](std::vector<MailAttachment> attachments) {
    OutlookMessage m = OutlookMessage::new_simple("alice@example.com", "bob@example.com", "Logo", "See the logo.");
    m.set_delivery_time(DateTime{1709647629, 0});
    const std::string html = "<p>See the logo.</p><img src=\"cid:logo@x\">";
    m.set_html_body(Binary(html.begin(), html.end()));
    m.attachments = std::move(attachments);
    return m;
  };
  MailAttachment logo = MailAttachment::create("logo.png", Binary{0x89, 'P', 'N', 'G'}, "image/png");
  // Gives the image the id that the HTML names after cid:, which ties the two together.
  logo.properties[0x3712001F] = PropEntry{PropValue(std::string("<logo@x>")), 0x3712001F};
  const MailAttachment report = MailAttachment::create("report.txt", Binary{'r'});
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and this lambda must
  // return one.
  const auto height_of = [&](const OutlookMessage& m, const std::string& name) {
    int height = 0;
    auto rendered = render_message_png(m, out_ / name, ExportFilters{}, &height);
    EXPECT_TRUE(rendered) << rendered.error();
    return height;
  };
  const int none = height_of(with({}), "none.png");
  EXPECT_EQ(height_of(with({logo}), "shown.png"), none);
  // The extra header line makes the card 20 pixels taller. Both heights the canvas is chosen from
  // include the card's, so the image grows even with a short body.
  EXPECT_GT(height_of(with({logo, report}), "file.png"), none);
}

}  // namespace
}  // namespace qx
