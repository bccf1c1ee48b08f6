/*
 * Checks both conversions, to display text and to document text, along with entity decoding and
 * the charset rewrite, by comparing exact output strings. The document cases chain
 * html_to_document_text and clean_document_text, since the first leaves raw spacing that the
 * second finishes. A last test runs a body of some ten megabytes through both paths and asks just
 * that some text comes out.
 */
#include "engine/common/html_text.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

// Without the line feed that the conversion puts before a bullet; a test adds it where a line
// precedes, and at the start of the text it is trimmed off.
const std::string kBullet = "\xE2\x80\xA2 ";
const std::string kRule =
    "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
    "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
    "\xE2\x94\x80\xE2\x94\x80";

struct Case {
  std::string in;
  std::string out;
};

TEST(HtmlToText, Table) {
  // Some literals are split, as in "\xA0" "b", because a hex escape would take the following b as
  // another digit. The NUL row passes its length, 10 characters and 2 NULs, since the string would
  // otherwise end at the first NUL.
  const Case cases[] = {
      {"", ""},
      {"<p>a</p><p>b</p>", "a\n\nb"},
      {"a<br>b", "a\nb"},
      {"a<BR />b<br/>c", "a\nb\nc"},
      {"<ul><li>x</li><li class=\"k\">y</li></ul>", kBullet + "x\n" + kBullet + "y"},
      {"<HEAD><title>t</title></HEAD><Style>p{}</STYLE><script>var a = '<p>';</SCRIPT>body", "body"},
      {"keep<!-- <p>hidden</p> -->this", "keepthis"},
      {"a&nbsp;&nbsp;b", "a b"},
      {"&amp;lt;", "<"},  // double-escaped: "&amp;" goes before "&lt;"
      {"&#60; &AMP; &#39; &apos; &quot;", "&#60; &AMP; ' ' \""},
      {"a\n\n\n\nb", "a\n\nb"},
      {"first\n   indented", "first\n indented"},
      {"x\t \ty  \nz", "x y\nz"},
      {"a\r\nb\rc", "a\nb\nc"},
      {"a\xC2\xA0\xC2\xA0" "b", "a b"},
      {"<div>one</div><div>two</div>", "one\ntwo"},
      {"<h2>T</h2>text<blockquote>q</blockquote>", "T\n\ntextq"},
      {"line  \xE3\x80\x80\nnext", "line\nnext"},  // Unicode white space off line ends
      {"a < b and c > d", "a d"},  // a stray '<' starts a tag up to the next '>'
      {"<unclosed", "<unclosed"},
      // Padding and stray control bytes of a stored body are no text.
      {std::string("<p>end</p>\0\0", 12), "end"},
      {"a\x01\x1B\x7F\xC2\x9D" "b\tc", "ab c"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.in), c.out) << c.in;
}

TEST(HtmlToText, EntitiesOnly) {
  // "&amp;amp;" loses one level only, as replaced text is not scanned again in the same pass.
  EXPECT_EQ(html_entities_to_text("&lt;b&gt; &amp;amp; &nbsp;"), "<b> &amp;  ");
  EXPECT_EQ(html_entities_to_text("&LT;&#x27;"), "&LT;&#x27;");
}

TEST(HtmlToText, ForcesUtf8MetaCharset) {
  EXPECT_EQ(force_utf8_meta_charset("<meta charset=\"windows-1252\">"), "<meta charset=\"utf-8\">");
  EXPECT_EQ(force_utf8_meta_charset(
                "<META http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\"><p>charset=x</p>"),
            "<META http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"><p>charset=x</p>");
  EXPECT_EQ(force_utf8_meta_charset(""), "");
}

TEST(DocumentText, HtmlConversionAndCleaning) {
  const auto document = [](std::string_view html) { return clean_document_text(html_to_document_text(html)); };
  EXPECT_EQ(document("<p>Hi</p>"), "Hi");
  // The raw conversion is "a   b   " and two line feeds, from the row and table ends; cleaning
  // trims that tail.
  EXPECT_EQ(document("<table><tr><td>a</td><td>b</td></tr></table>"), "a   b");
  EXPECT_EQ(document("<hr>"), kRule);
  EXPECT_EQ(document("<p>a</p><p>b</p>"), "a\nb");
  EXPECT_EQ(document("<head><title>x</title></script>kept"), "kept");  // closing tag need not match
  EXPECT_EQ(document("<  br  />x"), "x");
  EXPECT_EQ(document("<li>x</li>"), kBullet + "x");
  EXPECT_EQ(document("<p>  </p>"), "(No Content)");

  EXPECT_EQ(clean_document_text("a\tb"), "a    b");
  EXPECT_EQ(clean_document_text("one\rtwo"), "onetwo");  // a lone carriage return is no break
  // Document cleaning drops bytes below 0x20 only, so 0x7F and U+0080 stay, whereas html_to_text
  // removes 0x7F and U+009D in the table above.
  EXPECT_EQ(clean_document_text("x\x01y\x7F\xC2\x80z  spaced"), "xy\x7F\xC2\x80z  spaced");
  EXPECT_EQ(clean_document_text("a\n\n\n\nb"), "a\n\nb");
  EXPECT_EQ(clean_document_text(" \n\t "), "(No Content)");
  EXPECT_EQ(clean_document_text("\x01\x02"), "(No Content)");
}

// A body built to make a backtracking engine explode; RE2 is linear. The
// time it takes is measured in bench/html_text_bench.cpp.
TEST(HtmlToText, LargeHostileBodyDoesNotCrash) {
  std::string html;
  html.reserve(10 << 20);
  while (html.size() < (4 << 20)) html += "<p><b>text</b> &amp; <!-- c --><li x='1'>item</li><br>\r\n";
  while (html.size() < (6 << 20)) html += "<<<<<<<<<<";  // tags that never close
  while (html.size() < (8 << 20)) html += "<!--<head><style>";  // openers without closers
  // Has no closing tag after it, so the script rule finds no match and the general tag rule
  // removes it.
  html += "<script>";
  while (html.size() < (10 << 20)) html += std::string(1000, ' ') + "\n\n\n\n";
  const std::string text = html_to_text(html);
  EXPECT_FALSE(text.empty());
  const std::string document = clean_document_text(html_to_document_text(html));
  EXPECT_FALSE(document.empty());
}

}  // namespace
}  // namespace qx
