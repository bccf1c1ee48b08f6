/*
 * Checks the tag parser alone on a table of inputs, then the field finder and the parser together
 * on a folded header block.
 */
#include "engine/crypto/dkim.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

using Tags = std::map<std::string, std::string>;

TEST(DkimTags, ParsesTagLists) {
  struct Case {
    std::string_view input;
    Tags expected;
  };
  const Case cases[] = {
      {" v=1; a=rsa-sha256; d=example.com; s=sel1; b=abc",
       {{"a", "rsa-sha256"}, {"b", "abc"}, {"d", "example.com"}, {"s", "sel1"}, {"v", "1"}}},
      {"D=Example.COM", {{"d", "Example.COM"}}},
      {"bh=AbC+/w==; b=x y", {{"b", "x y"}, {"bh", "AbC+/w=="}}},
      {"d=a;;s=b; junk ;", {{"d", "a"}, {"s", "b"}}},
      {"=orphan", {{"", "orphan"}}},
      {"d=first; d=second", {{"d", "second"}}},
      {"", {}},
      // No-break space and ideographic space are white space too.
      {"\xC2\xA0s\xE3\x80\x80= sel \xC2\xA0", {{"s", "sel"}}},
  };
  // Whole maps are compared, so an unexpected extra tag fails as well as a missing one.
  for (const auto& c : cases) EXPECT_EQ(parse_dkim_tags(c.input), c.expected) << c.input;
}

TEST(DkimSignature, UnfoldsTheFieldBeforeReadingIt) {
  // The field name is in lowercase, its lines are folded with a tab and with blanks, and a second
  // signature follows that must not be used.
  const std::string headers =
      "Received: from mx\r\n"
      "dkim-signature: v=1; a=rsa-sha256; d=example.org;\r\n"
      "\ts=mail2024; c=relaxed/relaxed;\r\n"
      "  b=AAAA\r\n"
      "Subject: hi\r\n"
      "DKIM-Signature: d=second.example; s=other";
  auto value = find_dkim_signature(headers);
  ASSERT_TRUE(value);
  auto tags = parse_dkim_tags(*value);
  EXPECT_EQ(tags["d"], "example.org");
  EXPECT_EQ(tags["s"], "mail2024");
  EXPECT_EQ(tags["a"], "rsa-sha256");
  // Also shows that the field stops before the Subject line, whose text would otherwise be
  // appended to this value.
  EXPECT_EQ(tags["b"], "AAAA");
  EXPECT_FALSE(tags.contains("subject"));

  // The field name counts only at the start of a line.
  EXPECT_FALSE(find_dkim_signature("Subject: DKIM-Signature: d=x\nX-DKIM-Signature: d=y"));
  EXPECT_FALSE(find_dkim_signature(""));
  // A field on an unterminated last line with no value is still found; it just has no tags.
  auto last_line = find_dkim_signature("From: a\nDKIM-Signature:");
  ASSERT_TRUE(last_line);
  EXPECT_TRUE(parse_dkim_tags(*last_line).empty());
}

}  // namespace
}  // namespace qx
