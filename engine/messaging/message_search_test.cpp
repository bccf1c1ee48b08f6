/*
 * Builds one small archive of five messages, each with its text kept in a different place, and
 * runs the per-message search and the index text builder over it. SetUp writes and opens the
 * archive and reads the Inbox table; the context helper then ties these, the hit counter and the
 * cancel flag into one search context, which is applied to the messages in folder order. A context
 * holds pointers to the fixture's members, so it must not outlive the test. The lower-casing tests
 * need no archive: they compare with fixed texts and with ICU's lowering of a whole text.
 */
#include "engine/messaging/message_search.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "engine/messaging/reader_test_fixture.h"
#include "engine/mail_api/mail_tags.h"
#include "engine/mail_api/rtf_compressor.h"

namespace qx {
namespace {

using namespace testing_fixture;

Binary bytes(std::string_view text) { return {text.begin(), text.end()}; }

class MessageSearch : public ::testing::Test {
 protected:
  // Tests pick messages by position, so the order of the pushes matters: 0 is the short body, 4
  // the represented sender. A new message belongs at the end, and the expected count of 5 changes
  // with it.
  void SetUp() override {
    std::vector<OutlookMessage> messages;
    messages.push_back(stored_message("About the lab", "short body"));
    // A long body lives in a subnode of the message, like most real bodies.
    std::string long_body(20000, 'x');
    long_body += " needle-in-subnode ";
    messages.push_back(stored_message("long", long_body));
    OutlookMessage rtf = stored_message("rtf only");
    // The bold group closes between the two words, so the phrase "quarterly rtfword" exists in the
    // plain text but not in the raw RTF, which has a brace there.
    rtf.set_prop(tags::kRtfCompressed, wrap_rtf_uncompressed(bytes(R"({\rtf1\ansi {\b Quarterly} rtfword\par})")));
    messages.push_back(std::move(rtf));
    OutlookMessage html = stored_message("html only");
    html.set_html_body(bytes(R"(<p class="markupword">Visible Words</p>)"));
    messages.push_back(std::move(html));
    OutlookMessage represented = stored_message("on behalf");
    represented.set_prop(tags::kSentRepresentingName, std::string("Boss Person"));
    messages.push_back(std::move(represented));
    store_ = write_and_open(dir_.path / "search.pst", {FolderSpec{"Inbox", "IPF.Note", std::move(messages)}});
    inbox_ = &folder_named(store_, "Inbox");
    source_ = *open_shared_pst_source(store_.input);
    SharedPstCursor cursor(source_);
    PstReader reader = store_.make_reader(cursor);
    table_ = read_contents_table(reader, inbox_->nid);
  }

  // No limit is set here. The cancel check reads the flag at each call, so a test can switch it
  // after the context is made.
  SearchContext context(std::string query) {
    SearchContext ctx;
    ctx.cancelled = [this] { return cancelled_; };
    ctx.hits = &hits_;
    ctx.source = &source_;
    ctx.store = &store_;
    ctx.table = &table_;
    ctx.default_class = "IPM.Note";
    ctx.query = std::move(query);
    return ctx;
  }

  // Subjects of the messages the query matches, in folder order.
  std::vector<std::string> matches(const std::string& query, std::optional<std::uint64_t> limit = std::nullopt) {
    // The counter behind the context is not reset here, so hits carry over from one call to the
    // next within a test.
    SearchContext ctx = context(query);
    ctx.limit = limit;
    std::vector<std::string> out;
    for (Nid nid : inbox_->message_nids) {
      auto hit = match_search_candidate(ctx, nid);
      // An empty optional is an ordinary non-match; only an error result fails the test.
      EXPECT_TRUE(hit) << hit.error().render();
      if (hit && *hit) out.push_back((*hit)->header.subject);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the directory outlives the store and the source
  // opened from the file in it.
  TempDir dir_;
  IndexedStore store_;
  const IndexedFolder* inbox_ = nullptr;
  SharedPstSource source_;
  ContentsTable table_;
  std::atomic<std::uint64_t> hits_{0};
  bool cancelled_ = false;
};

TEST_F(MessageSearch, BodiesAreSearchedAsTextWhereverTheyAreKept) {
  using V = std::vector<std::string>;
  EXPECT_EQ(matches("needle-in-subnode"), V{"long"});
  EXPECT_EQ(matches("rtfword"), V{"rtf only"});
  EXPECT_EQ(matches("quarterly rtfword"), V{"rtf only"});
  EXPECT_EQ(matches("visible words"), V{"html only"});
  // Markup is not text.
  EXPECT_EQ(matches("markupword"), V{});
  EXPECT_EQ(matches("\\rtf1"), V{});
  EXPECT_EQ(matches("<p"), V{});
  EXPECT_EQ(matches("boss person"), V{"on behalf"});
  EXPECT_EQ(matches("no such words"), V{});
  EXPECT_EQ(matches("").size(), 5u);
}

TEST_F(MessageSearch, QuickMatchesComeFromTheRowAndFullReadsFromTheBag) {
  // "ab" occurs in the subject "About the lab", which the row carries too.
  auto ctx = context("ab");
  auto quick = match_search_candidate(ctx, inbox_->message_nids[0]);
  ASSERT_TRUE(quick && *quick);
  EXPECT_EQ((*quick)->header.subject, "About the lab");
  EXPECT_EQ((*quick)->header.sender, "Ann");

  auto full = match_search_candidate(context("boss"), inbox_->message_nids[4]);
  ASSERT_TRUE(full && *full);
  // A full read shows the represented sender's name.
  EXPECT_EQ((*full)->header.sender, "Boss Person");
}

TEST_F(MessageSearch, LimitAndCancellationStopBeforeReading) {
  EXPECT_EQ(matches("", 2).size(), 2u);
  // Clears what the limited run counted, so that the zero expected below speaks for the cancelled
  // run alone.
  hits_ = 0;
  cancelled_ = true;
  EXPECT_TRUE(matches("").empty());
  EXPECT_EQ(hits_.load(), 0u);
}

TEST_F(MessageSearch, IndexTextsHoldBodyTextsInFolderOrder) {
  // This check has no target, and calling an empty std::function throws, so the builder has to
  // accept one without calling it.
  auto texts = index_folder_tree(store_, source_, "IPF.Note", table_, inbox_->message_nids, CancelCheck{});
  ASSERT_TRUE(texts) << texts.error().render();
  ASSERT_EQ(texts->size(), 5u);
  for (std::size_t i = 0; i < texts->size(); ++i) EXPECT_EQ((*texts)[i].first, inbox_->message_nids[i]);
  // The row's subject and sender (this writer's rows carry no address),
  // then the message's own fields and body, lower-cased.
  EXPECT_EQ((*texts)[0].second, "about the lab\nann\nabout the lab\nann\nann@example.com\nshort body");
  EXPECT_NE((*texts)[1].second.find("needle-in-subnode"), std::string::npos);
  EXPECT_NE((*texts)[2].second.find("quarterly rtfword"), std::string::npos);
  EXPECT_EQ((*texts)[2].second.find("\\rtf1"), std::string::npos);
  EXPECT_NE((*texts)[3].second.find("visible words"), std::string::npos);
  EXPECT_EQ((*texts)[3].second.find("markupword"), std::string::npos);
  {
    // Holds TBB to one thread until the block ends. Equal results show that the order does not
    // depend on how the work is scheduled.
    tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
    EXPECT_EQ(index_folder_tree(store_, source_, "IPF.Note", table_, inbox_->message_nids, CancelCheck{}).value(),
              *texts);
  }
  EXPECT_TRUE(index_folder_tree(store_, source_, "IPF.Note", table_, {}, CancelCheck{})->empty());
  // Cancelling from the start still gives a successful result, just with no texts in it.
  EXPECT_TRUE(index_folder_tree(store_, source_, "IPF.Note", table_, inbox_->message_nids, [] { return true; })->empty());
}

TEST(UnicodeLowercase, FoldsBeyondAscii) {
  EXPECT_EQ(unicode_lowercase("ÄBC Ω İ"), "äbc ω i̇");
  EXPECT_EQ(unicode_lowercase("PLAIN"), "plain");
}

// Texts are lowered line by line; what a whole-text lowering gives must not
// change where ASCII and other lines meet.
TEST(UnicodeLowercase, LinesMeetingAsTheWholeTextWould) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ΟΔΟΣ\nΟΔΟΣ", "οδος\nοδος"},       // final sigma at every line end
      {"ΑΣA\nB", "ασa\nb"},                // an ASCII letter after the sigma on its line: not final
      {"X\nΑΣ.\nA", "x\nας.\na"},          // a full stop is skipped, the line feed ends the word
      {"İ\nI", "i̇\ni"},                     // Turkish dotted capital, then an ASCII line
      {"\xC3\nA", "\xEF\xBF\xBD\na"},       // a cut sequence before a line feed
      {"AB\n\nÉ\nCD\n", "ab\n\né\ncd\n"},  // empty lines and a final line feed
      {"", ""},
  };
  for (const auto& [text, lowered] : cases) EXPECT_EQ(unicode_lowercase(text), lowered) << text;

  const std::string_view lines[] = {"PLAIN ASCII", "ΣΟΦΊΑ Σ", "Σ", "ẞ STRASSE", "MIXED Ä text", "", "ΑΣ.", "İ"};
  // A fixed start value gives the same 300 texts in each run. It must not be zero, since the shift
  // and xor steps below would then stay at zero.
  std::uint64_t state = 88172645463325252ULL;
  for (int round = 0; round < 300; ++round) {
    std::string text;
    for (int i = 0; i < 6; ++i) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      text += lines[state % std::size(lines)];
      text += '\n';
    }
    std::string whole;
    // The root locale keeps language rules, such as the Turkish dotless i, out of the reference
    // text. The result is appended to the string, which therefore has to start empty in each
    // round.
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(whole);
    ASSERT_EQ(unicode_lowercase(text), whole) << text;
  }
}

}  // namespace
}  // namespace qx
