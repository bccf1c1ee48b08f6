/*
 * Checks the text a message is turned into for output: its document body, its HTML with cid:
 * images inlined, its attachment list, its sender line and its date. Helpers build messages and
 * image attachments from short strings, and most cases run as tables of input and expected result.
 * The image table runs inline_cid_images and inline_image_positions on the same input, because the
 * two find references in different ways and must agree.
 */
#include "engine/mail_api/message_text.h"

#include <gtest/gtest.h>

#include "engine/common/date_format.h"
#include "engine/mail_api/mail_tags.h"

namespace qx {
namespace {

// Copies by length, so zero bytes inside the text would survive.
Binary bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Also takes times before 1970: the 1601 case below, one second after the epoch, gives 10,000,000
// ticks.
PropValue filetime(std::int64_t unix_seconds) { return (unix_seconds + 11'644'473'600LL) * 10'000'000LL; }

// An absent body is left unset, while an empty string sets an empty one; both have to count as
// blank.
OutlookMessage bodies(std::optional<std::string> plain, std::optional<std::string> html) {
  OutlookMessage m;
  if (plain) m.set_body_text(*plain);
  if (html) m.set_html_body(bytes(*html));
  return m;
}

MailAttachment image(std::optional<std::string> content_id, std::string_view content,
                     std::optional<std::string> mime = std::nullopt) {
  MailAttachment a = MailAttachment::create("img.png", bytes(content));
  if (content_id) a.properties[tags::kAttachContentId] = PropEntry{*content_id, tags::kAttachContentId};
  // Stored under the 8-bit tag on purpose: attachment_string looks for the Unicode tag first and
  // must then find this twin.
  if (mime) a.properties[0x370E001E] = PropEntry{*mime, 0x370E001E};
  return a;
}

TEST(RenderTextDocument, ChoosesAndCleansTheBody) {
  EXPECT_EQ(render_text_document(bodies(" \n\t", "<p>Hi</p>")), "Hi");
  EXPECT_EQ(render_text_document(bodies(std::nullopt, std::nullopt)), "(No Content)");
  // The tab becomes four spaces, not padding up to a column stop; after the five letters of
  // "plain", a stop at column 8 would add only three.
  EXPECT_EQ(render_text_document(bodies("plain\twins", "<p>html</p>")), "plain    wins");
  EXPECT_EQ(render_text_document(bodies("", "  ")), "(No Content)");
}

TEST(HtmlExportBody, EscapesPlainBodies) {
  EXPECT_EQ(html_export_body(bodies("a<b", std::nullopt)), "<html><body><pre>a&lt;b</pre></body></html>");
  EXPECT_EQ(html_export_body(bodies("x", " <p>h</p> ")), " <p>h</p> ");  // untrimmed
}

TEST(InlineCidImages, Table) {
  // "AQID" is base64 of 01 02 03; "eA==" of 'x'.
  const std::string one_two_three("\x01\x02\x03", 3);
  struct Case {
    const char* name;
    std::string html;
    std::vector<MailAttachment> attachments;
    std::string out;
    std::set<std::size_t> referenced;
  };
  // Attachments are handled in list order and the pattern has no end boundary. With ids "a" and
  // "ab", the first rewrites the start of "cid:ab" as well, leaves a stray "b" behind, and the
  // second then finds nothing, so only position 0 is referenced. References in comments are
  // rewritten too but do not count as referenced. The backslash row needs the data URI escaped
  // before the replace, since RE2 gives backslashes in a rewrite string a meaning.
  const Case cases[] = {
      {"angle brackets and case", "<img src=\"CID:Logo@X\">", {image("<logo@x>", one_two_three)},
       "<img src=\"data:image/png;base64,AQID\">", {0}},
      {"only inside a comment", "<!-- <img src=\"cid:a\"> -->", {image("a", "x")},
       "<!-- <img src=\"data:image/png;base64,eA==\"> -->", {}},
      {"after a closed comment", "<!-- c --><img src=\"cid:a\">", {image("a", "x")},
       "<!-- c --><img src=\"data:image/png;base64,eA==\">", {0}},
      {"comment then outside", "<!--cid:a--> cid:a", {image("a", "x")},
       "<!--data:image/png;base64,eA==--> data:image/png;base64,eA==", {0}},
      {"empty content never inlined", "cid:a", {image("a", "")}, "cid:a", {}},
      {"no content id", "cid:a", {image(std::nullopt, "x")}, "cid:a", {}},
      {"blank content id", "cid:", {image(" <> ", "x")}, "cid:", {}},
      {"not referenced", "<p>hi</p>", {image("a", "x")}, "<p>hi</p>", {}},
      {"given MIME type, second position", "cid:b",
       {image("a", "x"), image("b", "x", std::string("image/gif"))}, "data:image/gif;base64,eA==", {1}},
      {"no boundary after the id", "cid:a cid:ab", {image("a", "x"), image("ab", "y")},
       "data:image/png;base64,eA== data:image/png;base64,eA==b", {0}},
      {"id with pattern characters is literal", "cid:a.b cid:axb", {image("a.b", "x")},
       "data:image/png;base64,eA== cid:axb", {0}},
      {"id that would break a pattern", "cid:(x", {image("(x", "x")}, "data:image/png;base64,eA==", {0}},
      {"backslash in a MIME type is kept", "cid:a", {image("a", "x", std::string("image\\1"))},
       "data:image\\1;base64,eA==", {0}},
  };
  for (const auto& c : cases) {
    OutlookMessage m;
    m.attachments = c.attachments;
    const InlinedHtml result = inline_cid_images(c.html, m);
    EXPECT_EQ(result.html, c.out) << c.name;
    EXPECT_EQ(result.referenced, c.referenced) << c.name;
    // This function never rewrites the text, so it has to work out which matches an earlier image
    // would have used up. In the "cid:a cid:ab" row it skips the match at offset 6 because the
    // text after "cid:" there begins with the earlier id "a".
    EXPECT_EQ(inline_image_positions(c.html, m), c.referenced) << c.name;
  }
  OutlookMessage with_image;
  with_image.attachments.push_back(image("a", "x"));
  // Empty HTML returns at once, even with an image attached.
  EXPECT_EQ(inline_cid_images("", with_image).html, "");
  EXPECT_EQ(inline_cid_images("cid:a", OutlookMessage{}).html, "cid:a");
}

TEST(InlineCidImages, ManyReferencesInCommentsStayLinear) {
  // The search stops at the first reference outside a comment, so it must pass 20,000 commented
  // ones, about 280,000 characters, before the live one. CommentTracker resumes where the previous
  // match left off; rescanning from the start each time would make the cost quadratic.
  std::string html;
  for (int i = 0; i < 20'000; ++i) html += "<!-- cid:a -->";
  html += "cid:a";
  OutlookMessage m;
  m.attachments.push_back(image("a", "x"));
  const InlinedHtml result = inline_cid_images(html, m);
  EXPECT_EQ(result.referenced, (std::set<std::size_t>{0}));
  // Every reference is gone, those inside comments included.
  EXPECT_EQ(result.html.find("cid:"), std::string::npos);
}

// The files a reader is shown: the images the HTML shows in place and the
// repeats of a file listed before are left out.
TEST(ListedAttachments, LeavesOutShownImagesAndRepeats) {
  const auto file = [](std::string_view name, std::string_view content) { return MailAttachment::create(name, bytes(content)); };
  struct Case {
    const char* name;
    std::optional<std::string> html;
    std::vector<MailAttachment> attachments;
    std::vector<std::size_t> listed;
  };
  // An image is left out only when the body really shows it, so one named in a comment, never
  // named, or without bytes stays listed. In the last row the second file repeats both name and
  // bytes and is dropped, while the third shares only the name and stays, giving positions 0 and
  // 2.
  const Case cases[] = {
      {"only images the body shows", "<img src=\"cid:a\"><img src=\"CID:B\">", {image("a", "x"), image("<b>", "y")}, {}},
      {"a file beside a shown image", "<img src=\"cid:a\">", {image("a", "x"), file("report.txt", "r")}, {1}},
      {"an image named only in a comment", "<!-- cid:a -->", {image("a", "x")}, {0}},
      {"an image with a content id the body never names", "<p>hi</p>", {image("a", "x")}, {0}},
      {"a plain body names no image", std::nullopt, {image("a", "x")}, {0}},
      {"an image without bytes is not shown", "cid:a", {image("a", "")}, {0}},
      {"a repeat counts once, other bytes twice", std::nullopt,
       {file("r.txt", "one"), file("r.txt", "one"), file("r.txt", "two")}, {0, 2}},
  };
  for (const Case& c : cases) {
    OutlookMessage m;
    if (c.html) m.set_html_body(bytes(*c.html));
    m.attachments = c.attachments;
    // The overload without positions reads the message's own HTML body to find the shown images.
    EXPECT_EQ(listed_attachments(m), c.listed) << c.name;
  }
}

TEST(SenderDisplay, Table) {
  struct Case {
    std::optional<std::string> name, email;
    std::string out;
  };
  // Both parts are trimmed before they are compared. When they match apart from case, the address
  // is returned as the email field spells it, not as the name does.
  const Case cases[] = {
      {"Ann", "ann@x.org", "Ann <ann@x.org>"},
      {" ANN@X.ORG ", "ann@x.org", "ann@x.org"},
      {std::nullopt, std::nullopt, "Unknown"},
      {"  ", "ann@x.org", "ann@x.org"},
      {"Ann", std::nullopt, "Ann"},
  };
  for (const auto& c : cases) {
    OutlookMessage m;
    if (c.name) m.set_sender_name(*c.name);
    if (c.email) m.set_sender_email(*c.email);
    EXPECT_EQ(sender_display(m), c.out);
  }
  // With no sender properties set, name and address must both come from the sent-representing
  // ones.
  OutlookMessage represented;
  represented.set_prop(tags::kSentRepresentingName, std::string("Boss"));
  represented.set_prop(tags::kSentRepresentingEmail, std::string("boss@x"));
  EXPECT_EQ(sender_display(represented), "Boss <boss@x>");
}

TEST(MessageDate, SkipsTimesUpTo1900) {
  constexpr std::int64_t k20230501 = 1'682'899'200;
  constexpr std::int64_t k19000601 = -2'195'856'000;
  constexpr std::int64_t k19010101 = -2'177'452'800;
  OutlookMessage m;
  // A time in 1601 converts but fails the year test, so the search moves on to the submit time.
  m.set_prop(tags::kDeliveryTime, filetime(-11'644'473'600LL + 1));  // 1601-01-01
  m.set_prop(tags::kClientSubmitTime, filetime(k20230501));
  EXPECT_EQ(message_date(m), (DateTime{k20230501, 0}));

  OutlookMessage old;
  // The test is strictly after 1900: a delivery time within 1900 is skipped, and the first instant
  // of 1901 is accepted.
  old.set_prop(tags::kDeliveryTime, filetime(k19000601));
  old.set_prop(tags::kCreationTime, filetime(k19010101));
  EXPECT_EQ(message_date(old), (DateTime{k19010101, 0}));

  OutlookMessage modified;
  // The last tag tried, so it is used only when the three before it give no date.
  modified.set_prop(tags::kLastModificationTime, filetime(k20230501));
  EXPECT_EQ(message_date(modified), (DateTime{k20230501, 0}));

  EXPECT_EQ(message_date(OutlookMessage{}), std::nullopt);
  // A message with no date still formats to a readable placeholder.
  EXPECT_EQ(format_date_in_zone(message_date(OutlookMessage{}), "UTC", "ISO"), "Unknown Date");
}

}  // namespace
}  // namespace qx
