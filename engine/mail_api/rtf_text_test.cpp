/*
 * Checks the exact strings the RTF reader returns in both output modes. Tables of tiny documents
 * isolate one rule each and name the failing case without stopping the rest, while a picture
 * fixture and an encapsulated HTML message exercise the rules in combination.
 */
#include "engine/mail_api/rtf_text.h"

#include <gtest/gtest.h>

#include "engine/mail_api/rich_mail_fixture.h"

namespace qx {
namespace {

// Covers rules that show in the plain text: what is hidden, what a control word turns into, and
// which code page decodes a byte.
TEST(RtfToText, VisibleTextOnly) {
  struct Case {
    std::string_view name, rtf, text;
  };
  // In the quotes case the first space after \rquote is its delimiter and the second is text. In
  // the encapsulated case the \par between \htmlrtf marks does count for plain text, but as the
  // last output it is trimmed.
  const Case cases[] = {
      {"paragraphs and lines", R"({\rtf1\ansi Hello\par World\line !})", "Hello\nWorld\n!"},
      {"source line breaks are not text", "{\\rtf1 one\r\ntwo}", "onetwo"},
      {"tables of fonts, colours and styles",
       R"({\rtf1{\fonttbl{\f0\fswiss Arial;}}{\colortbl;\red0\green0\blue0;}{\stylesheet{\s0 Normal;}}\f0 Body})",
       "Body"},
      {"ignorable destinations", R"({\rtf1{\*\generator Writer 1.0;}{\*\htmltag64 <p>}Text})", "Text"},
      {"document info", R"({\rtf1{\info{\title T}{\author A}}x})", "x"},
      {"escaped specials", R"({\rtf1 a\{b\}c\\d})", "a{b}c\\d"},
      {"tabs and symbols", R"({\rtf1 a\tab b\emdash c\~d\bullet})", "a\tb\u2014c\u00A0d\u2022"},
      {"quotes", R"({\rtf1 \lquote x\rquote  \ldblquote y\rdblquote})", "\u2018x\u2019 \u201Cy\u201D"},
      {"hex in the document code page", R"({\rtf1\ansi\ansicpg1252 caf\'e9})", "caf\u00E9"},
      {"hex in a Cyrillic document", R"({\rtf1\ansi\ansicpg1251 \'ef\'f0\'e8})", "\u043F\u0440\u0438"},
      {"font charset decides", R"({\rtf1\ansicpg1252{\fonttbl{\f0 Arial;}{\f1\fcharset204 Arial Cyr;}}\f0 \'e9 {\f1 \'e9} \'e9})",
       "\u00E9 \u0439 \u00E9"},
      {"double-byte code page", R"({\rtf1\ansicpg932 \'82\'a0})", "\u3042"},
      {"unicode with fallback", R"({\rtf1\uc1 \u8364?\u-3916?})", "\u20AC\uF0B4"},
      {"unicode fallback as hex", R"({\rtf1\uc1\u233\'e9 x})", "\u00E9 x"},
      {"unicode without fallback", R"({\rtf1\uc0 \u233 x})", "\u00E9x"},
      {"surrogate pair", R"({\rtf1\uc1\u-10179?\u-8694?})", "\U0001F60A"},
      {"field result kept, instruction dropped",
       R"({\rtf1{\field{\*\fldinst HYPERLINK "http://x"}{\fldrslt link}}})", "link"},
      {"binary data skipped", "{\\rtf1 a{\\pict\\bin3 {}x}b}", "ab"},
      {"pictures skipped", R"({\rtf1 a{\pict\pngblip 89504e47}b})", "ab"},
      {"encapsulated html keeps its text",
       R"({\rtf1\ansi\fromhtml1 {\*\htmltag19 <html>}{\*\htmltag64 <p>}\htmlrtf {\htmlrtf0 Hi there\htmlrtf }\htmlrtf0 {\*\htmltag72 </p>}\htmlrtf \par \htmlrtf0 })",
       "Hi there"},
      {"trailing breaks trimmed", R"({\rtf1 end\par\par })", "end"},
      {"unterminated input", R"({\rtf1 cut\'4)", "cut"},
      {"stray closing braces", "}}a}", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(rtf_to_text(c.rtf), c.text) << c.name;
}

// RTF is bytes: what a \binN run holds is skipped by count whatever its
// bytes are, 8-bit text is decoded in the document's code page, and no
// control character reaches the text.
TEST(RtfToText, ReadsBytes) {
  using namespace std::string_view_literals;
  // Running under two code pages shows that the bytes follow the declared one; with 1252 alone, a
  // reader that ignored the declaration would pass.
  for (const int code_page : {1252, 1251}) {
    const testing_rich_mail::PictureRtf fixture = testing_rich_mail::picture_rtf(code_page);
    const std::string text = rtf_to_text(fixture.rtf);
    EXPECT_EQ(text, fixture.runs[0] + "\n" + fixture.runs[1] + "\n" + fixture.runs[2]) << code_page;
  }
  struct Case {
    std::string_view name, rtf, text;
  };
  // The sv suffix keeps the length of each literal; without it the cases holding \x00 would end at
  // that byte. In the binary object case the five bytes are "}}{\}", and the two braces after them
  // close the groups, so b is visible again.
  const Case cases[] = {
      {"raw 8-bit text in the document code page", "{\\rtf1\\ansicpg1251 \xEF\xF0\xE8}"sv, "\u043F\u0440\u0438"},
      {"raw 8-bit text in the font code page",
       "{\\rtf1\\ansicpg1252{\\fonttbl{\\f1\\fcharset204 Cyr;}}\xE9{\\f1 \xE9}}"sv, "\u00E9\u0439"},
      {"binary object data", "{\\rtf1 a{\\object{\\*\\objdata\\bin5 }}{\\}}}b}"sv, "ab"},
      {"binary run longer than the input", "{\\rtf1 a{\\pict\\bin999 xyz"sv, "a"},
      {"raw control bytes", "{\\rtf1 a\x00\x01\x1B\x7F\tb}"sv, "a\tb"},
      {"escaped and numbered controls", "{\\rtf1 a\\'00\\'07\\u0 ?\\'9d\\u127 ?b}"sv, "ab"},
      {"padding after the document", "{\\rtf1 end}\x00\x00"sv, "end"},
  };
  for (const Case& c : cases) EXPECT_EQ(rtf_to_text(c.rtf), c.text) << c.name;
}

// Both modes read the same document, so each must leave out what the other keeps.
TEST(RtfToHtml, DeEncapsulatesTheHtmlSource) {
  // The non-breaking space is there twice: as &nbsp; in a tag for HTML, and as \'a0 between
  // \htmlrtf marks for the text. The \mhtmltag group stays hidden in both modes because only
  // \htmltag lifts the skip. \f1 has charset 204, so its \'e9 is U+0439, while the one in Caf\'e9
  // uses the document's 1252.
  const std::string_view rtf =
      "{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 \\deff0{\\fonttbl{\\f0\\fswiss Arial;}{\\f1\\fcharset204 Cyr;}}"
      "{\\*\\htmltag19 <html>}{\\*\\htmltag34 <head>}{\\*\\htmltag161 <meta charset=\"iso-8859-1\">}"
      "{\\*\\htmltag41 </head>}{\\*\\htmltag50 <body>}\\htmlrtf {\\htmlrtf0 \r\n"
      "{\\*\\htmltag64 <p>}\\htmlrtf {\\htmlrtf0 Caf\\'e9 \\{x\\}{\\*\\htmltag84 &nbsp;}\\htmlrtf \\'a0\\htmlrtf0 "
      "{\\f1 \\'e9}\\htmlrtf }\\htmlrtf0 {\\*\\mhtmltag84 <img src=\"rewritten\">}"
      "{\\*\\htmltag84 <img src=\"cid:a@b\">}{\\*\\htmltag72 </p>\\par }\\htmlrtf\\par\\htmlrtf0"
      "{\\*\\htmltag58 </body>}{\\*\\htmltag27 </html>}}";
  // The CR LF comes from the \par inside the </p> tag group; the \par between \htmlrtf marks adds
  // none.
  EXPECT_EQ(rtf_to_html(rtf), "<html><head><meta charset=\"iso-8859-1\"></head><body><p>Caf\u00E9 {x}&nbsp;"
                              "\u0439<img src=\"cid:a@b\"></p>\r\n</body></html>");
  // The plain text of the same document leaves the HTML source out.
  EXPECT_EQ(rtf_to_text(rtf), "Caf\u00E9 {x}\u00A0\u0439");
  // Without \fromhtml the result has to be absent, not an empty string.
  EXPECT_FALSE(rtf_to_html(R"({\rtf1\ansi Plain\par})").has_value());
}

}  // namespace
}  // namespace qx
