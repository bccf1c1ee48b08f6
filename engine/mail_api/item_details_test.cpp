/*
 * Checks the details block by whole-string comparison: the plain bodies, the escaped HTML page,
 * the block's place inside an item's own HTML, and the classes that get no block. The tests build
 * a message from property pairs, render it in place, then read the bodies back from the message.
 * GoldenBlocks takes its expected HTML from item_details_html, so it shows that the two functions
 * agree; GoldenHtmlPage spells the markup out and pins what that page contains. A change to a
 * label, a line break or the inline style therefore has to be made in these literals too.
 */
#include "engine/mail_api/item_details.h"

#include <gtest/gtest.h>

#include "engine/mail_api/items.h"
#include "engine/mail_api/mail_tags.h"

namespace qx {
namespace {

// Sets the pairs in list order. An int32, int64, double, bool or string in the list picks the
// stored type, which is why the cases below write std::int32_t{3} rather than a bare 3.
OutlookMessage with_props(std::initializer_list<std::pair<PropTag, PropValue>> props) {
  OutlookMessage m;
  for (const auto& [tag, value] : props) m.set_prop(tag, value);
  return m;
}

// 2024-02-01 09:30:00 UTC and friends, as stored FILETIME ticks.
PropValue filetime(std::int64_t unix_seconds, std::int64_t extra_ticks = 0) {
  // FILETIME counts 100-nanosecond ticks from 1601, and 11,644,473,600 seconds lie between that
  // and 1970. An extra_ticks of 5,000,000 adds half a second, shown as ".500" in the task case.
  // filetime(0) is thus a real date in 1970, not an absent one.
  return (unix_seconds + 11'644'473'600LL) * 10'000'000LL + extra_ticks;
}
constexpr std::int64_t k20240201_0930 = 1'706'779'800;

// Looks in the property map itself, so a missing HTML body and one stored under another type give
// two different marker texts instead of an empty string.
std::string html_of(const OutlookMessage& m) {
  auto it = m.properties.find(tags::kHtml);
  if (it == m.properties.end()) return "(none)";
  const Binary* b = it->second.value.get_if<Binary>();
  return b ? std::string(b->begin(), b->end()) : "(not binary)";
}

// The div carries the same style as the block in BlockJoinsTheItemsOwnBodies; the two literals
// have to change together.
const std::string kPageStart = "<html><body><div style='font-family: sans-serif; font-size: 13px; color: #333;'>";
const std::string kPageEnd = "</div></body></html>";

// Golden blocks: the whole plain body each item kind gets.
TEST(ItemDetails, GoldenBlocks) {
  struct Case {
    const char* name;
    OutlookMessage message;
    std::string text;
  };
  // Gives each phone property its own digit, so that two swapped lines would show. The home
  // address holds a CRLF, which has to reach the plain text unchanged.
  OutlookMessage full_contact = with_props({
      {tags::kMessageClass, "IPM.Contact"},
      {tags::kDisplayName, "Ann Lee"},
      {item_tags::kEmail1, "ann@example.com"},
      {0x3A1A001F, "1"},
      {0x3A08001F, "2"},
      {0x3A1C001F, "3"},
      {0x3A09001F, "4"},
      {0x3A16001F, "Acme"},
      {0x3A17001F, "CTO"},
      {0x3A5D001F, "1 Main St"},
      {item_tags::kHomeAddress, "2 Elm St\r\nSpringfield"},
      {0x3A0B001F, "https://acme.example"},
      {tags::kBody, "Met at the fair."},
  });
  // Several cases hold a decoy. The journal with only a submit time also has a delivery time in
  // 1970, which must not turn up as its end; the one with log times has a 1970 submit time that
  // must lose to the log start. A log start of -1 ticks reads as None, colour 9 reads as Yellow,
  // and 0.5 percent stays 0.5 because the value is not scaled. An appointment without a location
  // has no Location line at all, while missing dates still print as None.
  const Case cases[] = {
      {"task without dates",
       with_props({{tags::kMessageClass, "IPM.Task"}, {tags::kBody, "Do it"}}),
       "--- TASK DETAILS ---\n"
       "Status: NotStarted\n"
       "Percent Complete: 0%\n"
       "Start Date: None\n"
       "Due Date: None\n"
       "\n--- DESCRIPTION ---\n"
       "Do it"},
      {"task with values",
       with_props({{tags::kMessageClass, "IPM.Task"},
                   {item_tags::kTaskStatus, std::int32_t{3}},
                   {item_tags::kPercentComplete, 0.5},
                   {item_tags::kTaskStartDate, filetime(k20240201_0930, 5'000'000)},
                   {item_tags::kTaskDueDate, filetime(k20240201_0930)}}),
       "--- TASK DETAILS ---\n"
       "Status: Waiting\n"
       "Percent Complete: 0.5%\n"
       "Start Date: 2024-02-01 09:30:00.500 UTC\n"
       "Due Date: 2024-02-01 09:30:00 UTC\n"
       "\n--- DESCRIPTION ---\n"},
      {"contact with only a name",
       with_props({{tags::kMessageClass, "IPM.Contact"}, {tags::kDisplayName, "Bob"}, {tags::kBody, "notes"}}),
       "--- CONTACT DETAILS ---\n"
       "Name: Bob\n"
       "\n--- DESCRIPTION ---\n"
       "notes"},
      {"contact with every line", full_contact,
       "--- CONTACT DETAILS ---\n"
       "Name: Ann Lee\n"
       "Email: ann@example.com\n"
       "Primary Phone: 1\n"
       "Business Phone: 2\n"
       "Mobile: 3\n"
       "Home Phone: 4\n"
       "Company: Acme\n"
       "Job Title: CTO\n"
       "Work Address: 1 Main St\n"
       "Home Address: 2 Elm St\r\nSpringfield\n"
       "Website: https://acme.example\n"
       "\n--- DESCRIPTION ---\n"
       "Met at the fair."},
      {"journal with submit time only",
       with_props({{tags::kMessageClass, "IPM.Activity"},
                   {tags::kClientSubmitTime, filetime(k20240201_0930)},
                   {tags::kDeliveryTime, filetime(0)}}),
       "--- JOURNAL ACTIVITY ---\n"
       "Start Time: 2024-02-01 09:30:00 UTC\n"
       "End Time: None\n"
       "\n--- DESCRIPTION ---\n"},
      {"journal with log times",
       with_props({{tags::kMessageClass, "IPM.Activity"},
                   {item_tags::kLogStart, filetime(k20240201_0930)},
                   {item_tags::kLogEnd, filetime(k20240201_0930 + 600)},
                   {tags::kClientSubmitTime, filetime(0)}}),
       "--- JOURNAL ACTIVITY ---\n"
       "Start Time: 2024-02-01 09:30:00 UTC\n"
       "End Time: 2024-02-01 09:40:00 UTC\n"
       "\n--- DESCRIPTION ---\n"},
      {"journal without times",
       with_props({{tags::kMessageClass, "IPM.Activity"}, {item_tags::kLogStart, std::int64_t{-1}}}),
       "--- JOURNAL ACTIVITY ---\n"
       "Start Time: None\n"
       "End Time: None\n"
       "\n--- DESCRIPTION ---\n"},
      {"sticky note",
       with_props({{tags::kMessageClass, "IPM.StickyNote"}, {item_tags::kNoteColor, std::int32_t{1}},
                   {tags::kBody, "Buy milk"}}),
       "--- STICKY NOTE ---\n"
       "Color: Green\n"
       "\n--- DESCRIPTION ---\n"
       "Buy milk"},
      {"sticky note of unknown colour",
       with_props({{tags::kMessageClass, "IPM.StickyNote"}, {item_tags::kNoteColor, std::int32_t{9}}}),
       "--- STICKY NOTE ---\n"
       "Color: Yellow\n"
       "\n--- DESCRIPTION ---\n"},
      {"appointment without location",
       with_props({{tags::kMessageClass, "IPM.Appointment"},
                   {item_tags::kAppointmentStart, filetime(k20240201_0930)},
                   {item_tags::kAppointmentEnd, filetime(k20240201_0930 + 3600)}}),
       "--- APPOINTMENT DETAILS ---\n"
       "Start: 2024-02-01 09:30:00 UTC\n"
       "End: 2024-02-01 10:30:00 UTC\n"
       "All Day: false\n"
       "\n--- DESCRIPTION ---\n"},
      {"appointment with location",
       with_props({{tags::kMessageClass, "IPM.Appointment"},
                   {item_tags::kLocation, "Room <1> & co"},
                   {item_tags::kAllDay, true},
                   {item_tags::kAppointmentStart, filetime(k20240201_0930)},
                   {item_tags::kAppointmentEnd, filetime(k20240201_0930 + 86'400)}}),
       "--- APPOINTMENT DETAILS ---\n"
       "Location: Room <1> & co\n"
       "Start: 2024-02-01 09:30:00 UTC\n"
       "End: 2024-02-02 09:30:00 UTC\n"
       "All Day: true\n"
       "\n--- DESCRIPTION ---\n"},
  };
  for (const auto& c : cases) {
    // The cases are const and rendering changes its argument, so each one works on a copy.
    OutlookMessage m = c.message;
    const PropertyBag before = m.properties;
    render_item_details_text(m);
    EXPECT_EQ(m.body_text(), c.text) << c.name;
    EXPECT_EQ(html_of(m), item_details_html(c.text)) << c.name;
    // Only the two bodies change.
    PropertyBag rest = m.properties;
    // Takes both bodies out of both bags before comparing. Most cases have no HTML beforehand, and
    // erasing an absent key does nothing, so a body that rendering adds does not count as a
    // difference.
    PropertyBag rest_before = before;
    for (PropTag t : {tags::kBody, tags::kHtml}) {
      rest.erase(t);
      rest_before.erase(t);
    }
    EXPECT_EQ(rest, rest_before) << c.name;
  }
}

TEST(ItemDetails, GoldenHtmlPage) {
  OutlookMessage m = with_props({{tags::kMessageClass, "IPM.StickyNote"},
                                 {item_tags::kNoteColor, std::int32_t{0}},
                                 {tags::kBody, "a<b> & \"c\"\r\nnext\nlast"}});
  // The CRLF and the lone LF in the body must each become one <br/>, and the angle brackets,
  // ampersand and quotes must be escaped.
  render_item_details_text(m);
  EXPECT_EQ(html_of(m), kPageStart +
                            "--- STICKY NOTE ---<br/>Color: Blue<br/><br/>--- DESCRIPTION ---<br/>"
                            "a&lt;b&gt; &amp; &quot;c&quot;<br/>next<br/>last" +
                            kPageEnd);
}

// The block is added to the item's own bodies: an item whose text is only in
// its HTML keeps that HTML, with the block first inside its body element,
// and its plain body gets the HTML's text under the description heading.
TEST(ItemDetails, BlockJoinsTheItemsOwnBodies) {
  struct Case {
    std::string html;
    std::string expected_html;
  };
  // Ends right after the description heading: the item's own HTML follows the block and serves as
  // the description, so its text is not repeated here.
  const std::string block = "<div style='font-family: sans-serif; font-size: 13px; color: #333;'>"
                            "--- STICKY NOTE ---<br/>Color: Blue<br/><br/>--- DESCRIPTION ---<br/></div>";
  // The first case needs the tag found whatever its letter case and the block placed after its
  // attributes. The other two have no body element, since <bodyx> only begins with the same
  // letters, and there the block goes before everything.
  const Case cases[] = {
      {"<html><BODY class='x'><p>When: Tuesday</p></BODY></html>",
       "<html><BODY class='x'>" + block + "<p>When: Tuesday</p></BODY></html>"},
      {"<p>When: Tuesday</p>", block + "<p>When: Tuesday</p>"},
      {"<html><bodyx></bodyx><p>When: Tuesday</p></html>", block + "<html><bodyx></bodyx><p>When: Tuesday</p></html>"},
  };
  for (const Case& c : cases) {
    OutlookMessage m = with_props({{tags::kMessageClass, "IPM.StickyNote"}, {item_tags::kNoteColor, std::int32_t{0}}});
    // Only HTML is set, so the plain body expected below, ending in "When: Tuesday", can come only
    // from the text of that HTML.
    m.set_html_body(Binary(c.html.begin(), c.html.end()));
    render_item_details_text(m);
    EXPECT_EQ(html_of(m), c.expected_html) << c.html;
    EXPECT_EQ(m.body_text(), "--- STICKY NOTE ---\nColor: Blue\n\n--- DESCRIPTION ---\nWhen: Tuesday") << c.html;
  }
}

TEST(ItemDetails, OtherClassesKeepTheirBodies) {
  // Near misses for an exact match: another letter case, a subclass, a longer name with the same
  // beginning, and a bare prefix.
  for (const char* message_class : {"IPM.Note", "ipm.contact", "IPM.Contact.Custom", "IPM.TaskRequest", "IPM"}) {
    OutlookMessage m = with_props({{tags::kMessageClass, message_class}, {tags::kBody, "b"}, {tags::kHtml, "<p>h</p>"}});
    const OutlookMessage before = m;
    render_item_details_text(m);
    EXPECT_EQ(m, before) << message_class;
  }
  // A message with no class property must come through unchanged as well.
  OutlookMessage no_class = with_props({{tags::kBody, "b"}});
  const OutlookMessage before = no_class;
  render_item_details_text(no_class);
  EXPECT_EQ(no_class, before);
}

TEST(ItemDetails, ShortestDecimal) {
  // 0.1 must not show its binary rounding error, 33.333333333333336 needs all 17 digits to read
  // back as the same double, and 1e20 must be written out without an exponent.
  const std::pair<double, const char*> cases[] = {
      {0, "0"}, {0.5, "0.5"}, {100, "100"}, {0.1, "0.1"}, {33.333333333333336, "33.333333333333336"},
      {1e20, "100000000000000000000"}, {-2.5, "-2.5"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(shortest_decimal(value), text);
}

}  // namespace
}  // namespace qx
