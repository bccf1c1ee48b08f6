/*
 * Builds small archives in a temporary folder and checks that searching through the index gives
 * the same records as reading every message. The MessageSearchIndex fixture writes one archive of
 * three folders, and its search helper turns the index on or off for each call through the
 * environment. The standalone tests cover what needs an archive of its own: resuming a cancelled
 * build, and a message that can no longer be read. The last test compares the candidates with
 * those of SQLite's full-text search. A test that wants the index must build it first, because a
 * search without one silently scans and would still agree.
 */
#include "engine/search/search_messages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include <sqlite3.h>
#include <sys/stat.h>

#include "engine/messaging/folder_contents.h"
#include "engine/messaging/message_reader.h"
#include "engine/messaging/message_search.h"
#include "engine/messaging/reader_test_fixture.h"
#include "engine/mail_api/mail_tags.h"
#include "engine/mail_api/rtf_compressor.h"
#include "engine/search/index_build.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using namespace testing_fixture;

Binary bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Files are replaced by rename, so a rewritten file has a new inode.
ino_t inode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

// Points the index root at the test's own folder and restores the switch.
class IndexEnvironment {
 public:
  // Clearing the disable switch keeps a value inherited from the caller's environment from turning
  // each indexed search into a scan.
  explicit IndexEnvironment(const fs::path& root) {
    ::setenv("QX_PST_SEARCH_INDEX_DIR", root.c_str(), 1);
    ::unsetenv("QX_PST_DISABLE_SEARCH_INDEX");
  }
  ~IndexEnvironment() {
    ::unsetenv("QX_PST_SEARCH_INDEX_DIR");
    ::unsetenv("QX_PST_DISABLE_SEARCH_INDEX");
  }
};

// Nine special messages and 40 fillers, 49 in all. The expected subjects and counts in the tests
// depend on this list and its order.
std::vector<OutlookMessage> varied_messages() {
  std::vector<OutlookMessage> m;
  m.push_back(stored_message("Quarterly Report", "numbers inside"));
  m.push_back(stored_message("Σύσκεψη ΟΔΟΣ", "Greek final sigma"));
  m.push_back(stored_message("İstanbul trip", "Turkish dotted capital"));
  m.push_back(stored_message("東京の会議", "CJK subject"));
  m.push_back(stored_message("party 🎉🎉 time", "emoji"));
  std::string long_body(30000, 'y');
  // The needle comes after 30,000 other characters, so it is found only if the body is read to its
  // end.
  long_body += " deepneedle ";
  m.push_back(stored_message("long one", long_body));
  OutlookMessage rtf = stored_message("rtf only");
  // "rtfneedle" occurs only inside the compressed RTF, so finding it proves that the RTF body is
  // turned into text for the index and for the scan alike.
  rtf.set_prop(tags::kRtfCompressed, wrap_rtf_uncompressed(bytes(R"({\rtf1\ansi {\b Support} rtfneedle\par})")));
  m.push_back(std::move(rtf));
  OutlookMessage html = stored_message("html only");
  // "markupword" stands in an attribute and "htmlneedle" in the visible text, so queries can tell
  // markup from content.
  html.set_html_body(bytes(R"(<p class="markupword">Visible htmlneedle</p>)"));
  m.push_back(std::move(html));
  OutlookMessage to = stored_message("addressed", "plain");
  // These names occur only in the To and Cc display fields, which the search does not look at; the
  // test expects no hit for "tonly".
  to.set_prop(tags::kDisplayTo, std::string("Tonly Person"));
  to.set_prop(tags::kDisplayCc, std::string("Cconly Person"));
  m.push_back(std::move(to));
  // The numbers make one query hit a known set: "report number 3" matches 3 and 30 to 39, eleven
  // messages.
  for (int i = 0; i < 40; ++i) m.push_back(stored_message("filler " + std::to_string(i), "report number " + std::to_string(i)));
  return m;
}

class MessageSearchIndex : public ::testing::Test {
 protected:
  // Inbox holds 49 messages, Empty none and Other 2, so a text found in each message gives 51
  // hits. "deepneedle" is placed in both filled folders to test folder order and folder filtering.
  void SetUp() override {
    std::vector<OutlookMessage> other;
    other.push_back(stored_message("second folder report", "x"));
    other.push_back(stored_message("nothing", "deepneedle again"));
    store_ = write_and_open(dir_.path / "search.pst", {FolderSpec{"Inbox", "IPF.Note", varied_messages()},
                                                       FolderSpec{"Empty", "IPF.Note", {}},
                                                       FolderSpec{"Other", "IPF.Note", std::move(other)}});
  }

  // Runs one search with the index on or off and leaves the switch cleared, so a scan does not
  // affect the next call. Batch sizes pile up in `batches_` over several calls; a test that checks
  // them for one search clears the list first.
  std::vector<MessageHeader> search(std::string_view text, const IndexedFolder* folder = nullptr,
                                    std::optional<std::uint64_t> limit = std::nullopt, bool indexed = true) {
    if (indexed) ::unsetenv("QX_PST_DISABLE_SEARCH_INDEX");
    else ::setenv("QX_PST_DISABLE_SEARCH_INDEX", "1", 1);
    SearchCallbacks cb;
    cb.batch = [this](std::span<const MessageHeader> run) { batches_.push_back(run.size()); };
    auto found = search_messages_blocking(store_, folder, text, limit, cb);
    ::unsetenv("QX_PST_DISABLE_SEARCH_INDEX");
    EXPECT_TRUE(found) << found.error().render();
    // A failed search is recorded by the expectation above and then stands as an empty list, so
    // the test can go on.
    return found ? *found : std::vector<MessageHeader>{};
  }

  static std::vector<std::string> subjects(const std::vector<MessageHeader>& h) {
    std::vector<std::string> out;
    for (const auto& m : h) out.push_back(m.subject);
    return out;
  }

  TempDir dir_;
  // Must stay below `dir_`: members are initialised in declaration order and this one uses its
  // path.
  IndexEnvironment env_{dir_.path / "idx"};
  IndexedStore store_;
  std::vector<std::size_t> batches_;
};

TEST_F(MessageSearchIndex, IndexedResultsEqualScannedResults) {
  ASSERT_EQ(build_search_index(store_, {}, dir_.path / "idx").value(), true);
  ASSERT_TRUE(search_index_complete(store_, dir_.path / "idx"));
  struct Case {
    std::string query;
    std::vector<std::string> expected;  // empty: only compare the two roads
  };
  // "q" is too short for the index and scans both times; "re", "東京" and "🎉🎉" have two characters
  // and go through bigrams, however many bytes they take; the longer ones go through trigrams.
  const std::vector<Case> cases = {
      {"Quarterly Report", {"Quarterly Report"}},
      {"port", {}},
      {"re", {}},
      {"q", {}},
      {"σύσκεψη οδος", {}},
      {"ΟΔΟΣ", {}},
      {"istanbul", {}},
      {"İstanbul", {"İstanbul trip"}},
      {"東京", {"東京の会議"}},
      {"🎉🎉", {"party 🎉🎉 time"}},
      {"deepneedle", {"long one", "nothing"}},
      {"rtfneedle", {"rtf only"}},
      {"htmlneedle", {"html only"}},
      {"markupword", {}},
      {"tonly", {}},
      {"cconly", {}},
      {"ann@example", {}},
      {"report number 3", {"filler 3", "filler 30", "filler 31", "filler 32", "filler 33", "filler 34", "filler 35",
                           "filler 36", "filler 37", "filler 38", "filler 39"}},
      {"zz-no-hit", {}},
  };
  for (const Case& c : cases) {
    const auto indexed = search(c.query);
    const auto scanned = search(c.query, nullptr, std::nullopt, false);
    // Compares whole headers in order, not just subjects, so a difference in any compared field or
    // in the sequence shows.
    EXPECT_EQ(indexed, scanned) << c.query;
    if (!c.expected.empty()) EXPECT_EQ(subjects(indexed), c.expected) << c.query;
  }
  EXPECT_TRUE(search("tonly").empty());
  EXPECT_EQ(search("istanbul").size(), 0u);  // "i̇" is not "i"
  // Each of the 49 Inbox and 2 Other messages matches by its sender address.
  EXPECT_EQ(search("ann@example").size(), 51u);
  // One folder, and a limit: the first matches in folder order either way.
  const IndexedFolder& inbox = folder_named(store_, "Inbox");
  // The same five records must come back, not just five of the matches.
  EXPECT_EQ(search("report", &inbox, 5), search("report", &inbox, 5, false));
  EXPECT_EQ(search("report", &inbox, 5).size(), 5u);
  // The second message with this word is in Other, and the folder filter has to drop it.
  EXPECT_EQ(subjects(search("deepneedle", &inbox)), std::vector<std::string>{"long one"});
  EXPECT_TRUE(search("report", &folder_named(store_, "Empty")).empty());
}

TEST_F(MessageSearchIndex, IndexNarrowsCandidatesAndShortTextsScan) {
  ASSERT_TRUE(build_search_index(store_, {}, dir_.path / "idx").value());
  auto heads = validate_search_manifest(store_, dir_.path / "idx");
  ASSERT_TRUE(heads);
  // 51 messages are far below the 2,048 that fill a segment, so there is one segment.
  ASSERT_EQ(heads->size(), 1u);
  // The outer optional is empty: the text is too short for the index to answer.
  EXPECT_FALSE(query_search_index(*heads, std::nullopt, "q"));
  // Passed in mixed case on purpose: the look-up lower-cases the text itself and does not rely on
  // its caller.
  auto rare = query_search_index(*heads, std::nullopt, "DeepNeedle");
  ASSERT_TRUE(rare && *rare);
  EXPECT_EQ((*rare)->size(), 2u);
  auto none = query_search_index(*heads, std::nullopt, "zz-no-hit");
  // Here the answer is present and empty, which lets a search stop at once instead of scanning.
  ASSERT_TRUE(none && *none);
  EXPECT_TRUE((*none)->empty());

  // A segment gone: the index is not used, the search scans and agrees.
  fs::rename(heads->front().path, dir_.path / "moved");
  EXPECT_FALSE(validate_search_manifest(store_, dir_.path / "idx"));
  // Results alone cannot show which road was taken; the failed validation just before is what
  // proves that this search scanned.
  EXPECT_EQ(subjects(search("deepneedle")), (std::vector<std::string>{"long one", "nothing"}));
  // A damaged segment likewise.
  std::ofstream(heads->front().path, std::ios::binary) << "QXSEG001 but nothing else";
  EXPECT_FALSE(validate_search_manifest(store_, dir_.path / "idx"));
  EXPECT_EQ(search("deepneedle").size(), 2u);
}

TEST_F(MessageSearchIndex, BatchesLimitsAndCancellation) {
  const auto all = search("ann", nullptr, 1000);
  // The limit of 1,000 is above the number of matches and must not change the result.
  EXPECT_EQ(all.size(), 51u);
  std::size_t sent = 0;
  for (std::size_t b : batches_) sent += b;
  // Records are handed out folder by folder, and the batches together must hold each returned
  // record once.
  EXPECT_EQ(sent, all.size());
  batches_.clear();
  EXPECT_EQ(search("ann", nullptr, 5).size(), 5u);
  // Inbox alone fills the limit. The single batch holds the 5 records kept, not the 49 matches of
  // its chunk, and Other is not visited.
  EXPECT_EQ(batches_, std::vector<std::size_t>{5});

  SearchCallbacks cancelled;
  cancelled.cancelled = [] { return true; };
  // A cancelled search is a success with no records, not an error.
  EXPECT_TRUE(search_messages_blocking(store_, nullptr, "ann", 10, cancelled)->empty());
}

TEST_F(MessageSearchIndex, IndexFollowsTheFileAndAnEmptyArchiveIsComplete) {
  ASSERT_TRUE(build_search_index(store_, {}, dir_.path / "idx").value());
  const fs::path old_folder = *index_folder_for_store(store_, dir_.path / "idx");
  // A changed modification time alone is enough to make the index stale; the rebuild then goes to
  // another folder and leaves the old one in place.
  fs::last_write_time(*store_.path, fs::last_write_time(*store_.path) + std::chrono::seconds(3));
  EXPECT_FALSE(search_index_complete(store_, dir_.path / "idx"));
  ASSERT_TRUE(build_search_index(store_, {}, dir_.path / "idx").value());
  EXPECT_NE(*index_folder_for_store(store_, dir_.path / "idx"), old_folder);
  EXPECT_TRUE(fs::exists(old_folder / "manifest.sidx"));

  IndexedStore empty = write_and_open(dir_.path / "empty.pst", {FolderSpec{"Inbox", "IPF.Note", {}}});
  ASSERT_TRUE(build_search_index(empty, {}, dir_.path / "idx").value());
  const fs::path folder = *index_folder_for_store(empty, dir_.path / "idx");
  auto manifest = read_search_manifest(folder / "manifest.sidx");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->message_total, 0u);
  // An empty archive has a complete index without any segment. Validation then returns an empty
  // list of heads, which is different from having no usable index.
  EXPECT_EQ(manifest->segment_count, 0u);
  EXPECT_TRUE(manifest->complete);
  EXPECT_FALSE(fs::exists(folder / "seg_000000.sseg"));
  auto heads = validate_search_manifest(empty, dir_.path / "idx");
  ASSERT_TRUE(heads);
  EXPECT_TRUE(heads->empty());
  SearchCallbacks cb;
  EXPECT_TRUE(search_messages_blocking(empty, nullptr, "report", 10, cb)->empty());
}

TEST(SearchIndexBuild, CancelledBuildResumesAtItsLastSegment) {
  TempDir dir;
  std::vector<OutlookMessage> messages;
  // 5,000 messages at 2,048 to a segment make three segments: 2,048, 2,048 and 904.
  for (int i = 0; i < 5000; ++i) messages.push_back(stored_message("m" + std::to_string(i)));
  IndexedStore store = write_and_open(dir.path / "big.pst", {FolderSpec{"Inbox", "IPF.Note", std::move(messages)}});
  const fs::path root = dir.path / "idx";
  const fs::path folder = *index_folder_for_store(store, root);
  // Cancelled once the first segment is on disk: what is on disk is a valid,
  // incomplete prefix (the batch being gathered is still written, shorter).
  auto after_one = [&] { return fs::exists(segment_path(folder, 0)); };
  // Stopping on request is reported as the value false, not as an error.
  EXPECT_EQ(build_search_index(store, after_one, root).value(), false);
  auto manifest = read_search_manifest(folder / "manifest.sidx");
  ASSERT_TRUE(manifest);
  EXPECT_FALSE(manifest->complete);
  // At least the first full segment is counted, and fewer than all messages, so the build really
  // stopped partway.
  EXPECT_GE(manifest->indexed_count, 2048u);
  EXPECT_LT(manifest->indexed_count, 5000u);
  EXPECT_TRUE(segments_exist(folder, manifest->segment_count));
  EXPECT_FALSE(search_index_complete(store, root));

  // A build stopped after two segments (the manifest as that build leaves
  // it) resumes at message 4,096 with seg_000002 as its next file.
  fs::remove_all(folder);
  ASSERT_TRUE(build_search_index(store, {}, root).value());
  fs::remove(segment_path(folder, 2));
  // The values say 5,000 messages in total, 4,096 of them indexed in 2 segments, and not complete.
  // The counts fit together, as 2 times 2,048 is 4,096, and the key is the one the earlier build
  // wrote.
  ASSERT_TRUE(write_search_manifest({5000, 4096, 2, false, manifest->key}, folder / "manifest.sidx"));
  // Taken before the build resumes; an unchanged inode afterwards shows that the segment was kept,
  // since a rewrite would bring in a new file.
  const ino_t first_inode = inode(segment_path(folder, 0));
  const ino_t second_inode = inode(segment_path(folder, 1));
  EXPECT_EQ(build_search_index(store, {}, root).value(), true);
  manifest = read_search_manifest(folder / "manifest.sidx");
  EXPECT_EQ(manifest->indexed_count, 5000u);
  EXPECT_EQ(manifest->segment_count, 3u);
  EXPECT_TRUE(manifest->complete);
  EXPECT_EQ(inode(segment_path(folder, 0)), first_inode);  // not rewritten
  EXPECT_EQ(inode(segment_path(folder, 1)), second_inode);
  std::vector<std::uint32_t> counts;
  for (std::uint32_t n = 0; n < 3; ++n) counts.push_back(load_segment_head(segment_path(folder, n))->document_count);
  // The last segment holds what is left after 4,096: 904 messages.
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{2048, 2048, 904}));

  // A missing segment makes the next build start again from message 0.
  fs::remove(segment_path(folder, 1));
  const auto first_size = fs::file_size(segment_path(folder, 0));
  // Makes segment 0 longer than it was, so a return to the earlier size can only mean it was
  // written again.
  std::ofstream(segment_path(folder, 0), std::ios::binary | std::ios::app) << "marker";
  manifest->complete = false;
  // The manifest claims two segments while the second file is gone, so its count of 4,096 must not
  // be used as a starting point.
  manifest->indexed_count = 4096;
  manifest->segment_count = 2;
  ASSERT_TRUE(write_search_manifest(*manifest, folder / "manifest.sidx"));
  EXPECT_EQ(build_search_index(store, {}, root).value(), true);
  // Starting again from 0 gives the same three segments; carrying on after the old ones could have
  // left a fourth.
  EXPECT_FALSE(fs::exists(segment_path(folder, 3)));
  EXPECT_EQ(load_segment_head(segment_path(folder, 2))->document_count, 904u);
  EXPECT_EQ(fs::file_size(segment_path(folder, 0)), first_size);  // written again
}

}  // namespace
}  // namespace qx


namespace qx {
namespace {

// A listed message whose node cannot be read (as in a damaged archive): the
// build still completes, and a search that has to read it skips it and
// says how many it skipped, with the same records either way.
TEST(SearchUnreadableMessage, IndexCompletesAndSearchSkipsIt) {
  TempDir dir;
  std::vector<OutlookMessage> messages;
  // The long bodies make each message fill a large part of the file, so cutting off the last third
  // costs one message its data.
  messages.push_back(stored_message("alpha one", "common body text" + std::string(30000, 'a')));
  messages.push_back(stored_message("victimzq", "common body text" + std::string(30000, 'b')));
  messages.push_back(stored_message("gamma three", "common body text" + std::string(30000, 'c')));
  IndexedStore store = write_and_open(dir.path / "listed.pst", {FolderSpec{"Inbox", "IPF.Note", std::move(messages)}});
  const IndexedFolder& inbox = folder_named(store, "Inbox");
  ASSERT_EQ(inbox.message_nids.size(), 3u);
  // The file loses its tail after the open (a failing disk, a cut copy):
  // the messages whose blocks lay there cannot be read any more.
  fs::resize_file(*store.path, fs::file_size(*store.path) * 2 / 3);
  std::size_t unreadable = 0;
  {
    auto source = open_shared_pst_source(store.input);
    SharedPstCursor cursor(*source);
    PstReader reader = store.make_reader(cursor);
    for (Nid nid : inbox.message_nids) unreadable += read_message_bag(reader, nid) ? 0 : 1;
  }
  // The rest of the test depends on exactly one message being lost; if the file layout changes, it
  // stops here instead of checking something else.
  ASSERT_EQ(unreadable, 1u);

  IndexEnvironment env(dir.path / "idx");
  ASSERT_EQ(build_search_index(store, {}, dir.path / "idx").value(), true);
  ASSERT_TRUE(search_index_complete(store, dir.path / "idx"));
  // The unreadable message counts as indexed too; otherwise the index could not become complete
  // and each search would scan.
  EXPECT_EQ(read_search_manifest(*index_folder_for_store(store, dir.path / "idx") / "manifest.sidx")->indexed_count, 3u);
  for (const char* query : {"common body", "gamma", "zz", "victimzq"}) {
    // Fresh for each query: the callback is not called when nothing was skipped, so the zero must
    // already be there.
    std::uint64_t skipped_indexed = 0, skipped_scanned = 0;
    SearchCallbacks cb;
    cb.skipped = [&](std::uint64_t n) { skipped_indexed = n; };
    auto indexed = search_messages_blocking(store, nullptr, query, 100, cb);
    ::setenv("QX_PST_DISABLE_SEARCH_INDEX", "1", 1);
    // The second search gets its own counter, because the two roads are expected to skip different
    // numbers.
    cb.skipped = [&](std::uint64_t n) { skipped_scanned = n; };
    auto scanned = search_messages_blocking(store, nullptr, query, 100, cb);
    ::unsetenv("QX_PST_DISABLE_SEARCH_INDEX");
    ASSERT_TRUE(indexed && scanned) << query;
    EXPECT_EQ(*indexed, *scanned) << query;
    if (std::string_view(query) == "victimzq") {
      // Found from its row alone, which is all the index holds of it.
      EXPECT_EQ(indexed->size(), 1u);
      EXPECT_EQ(skipped_indexed, 0u);
    } else {
      EXPECT_EQ(skipped_scanned, 1u) << query;  // the scan had to read it
      EXPECT_EQ(skipped_indexed, 0u) << query;  // the index knew it could not match
    }
  }
  SearchCallbacks cb;
  // The two readable messages match; the lost body held the text as well but can no longer be
  // found by it.
  EXPECT_EQ(search_messages_blocking(store, nullptr, "common body", 100, cb)->size(), 2u);
}

}  // namespace
}  // namespace qx


namespace qx {
namespace {

// SQLite FTS5 with its trigram tokenizer (texts of three characters or
// more), over the same index texts, as an independent judge of the
// candidates: every text it finds is among our candidates, and every record
// we return is among its hits.
TEST_F(MessageSearchIndex, CandidatesAgreeWithSqliteTrigrams) {
  const fs::path root = dir_.path / "idx";
  ASSERT_TRUE(build_search_index(store_, {}, root).value());
  auto heads = validate_search_manifest(store_, root);
  ASSERT_TRUE(heads);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // Case-sensitive, so that SQLite does no case folding of its own; the query is lower-cased with
  // the engine's own function before it is bound.
  ASSERT_EQ(sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(body, tokenize='trigram case_sensitive 1')", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(rowid, body) VALUES (?, ?)", -1, &insert, nullptr);
  auto source = open_shared_pst_source(store_.input);
  ASSERT_TRUE(source);
  for (const IndexedFolder* folder : store_.all_folders()) {
    SharedPstCursor cursor(*source);
    PstReader reader = store_.make_reader(cursor);
    const ContentsTable table = read_contents_table(reader, folder->nid);
    auto docs = index_texts(store_, *source, *folder, table, folder->message_nids, {});
    ASSERT_TRUE(docs);
    for (const auto& d : *docs) {
      // The node id serves as the row id, so SQLite's hits can be compared with our candidates
      // directly.
      sqlite3_bind_int64(insert, 1, d.node_id);
      sqlite3_bind_text(insert, 2, d.text.data(), static_cast<int>(d.text.size()), SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
      // A stepped statement must be reset before new values can be bound to it.
      sqlite3_reset(insert);
    }
  }
  sqlite3_finalize(insert);
  sqlite3_stmt* match = nullptr;
  sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE t MATCH ?", -1, &match, nullptr);
  std::size_t compared = 0;
  // Each query has at least three characters, "東京の" exactly three, because the trigram tokenizer
  // finds nothing for shorter ones.
  for (const std::string query : {"report", "port", "deepneedle", "σύσκεψη", "東京の", "🎉🎉 time", "rtfneedle",
                                  "htmlneedle", "ann@example", "report number 3", "zz-no-hit"}) {
    const std::string lowered = unicode_lowercase(query);
    // The double quotes make the whole text one phrase, so spaces, "@" and "-" are not read as
    // query syntax. SQLITE_TRANSIENT makes SQLite copy the string, which is a temporary that ends
    // with this statement.
    sqlite3_bind_text(match, 1, ("\"" + lowered + "\"").c_str(), -1, SQLITE_TRANSIENT);
    std::set<std::uint32_t> fts;
    while (sqlite3_step(match) == SQLITE_ROW) fts.insert(static_cast<std::uint32_t>(sqlite3_column_int64(match, 0)));
    sqlite3_reset(match);
    auto candidates = query_search_index(*heads, std::nullopt, query);
    ASSERT_TRUE(candidates && *candidates) << query;
    std::set<std::uint32_t> ours;
    for (const auto& c : **candidates) ours.insert(c.node_id);
    // Checked in one direction only: a text can hold all trigrams of a query in scattered places,
    // so extra candidates are allowed, but a missing one would be a lost match.
    for (std::uint32_t nid : fts) EXPECT_TRUE(ours.contains(nid)) << query << ": FTS5 hit " << nid << " not a candidate";
    // The other half of the check: scattered trigrams must have been weeded out by the time
    // records are returned, so each record has to be a true phrase hit.
    for (const MessageHeader& h : search(query)) EXPECT_TRUE(fts.contains(h.nid)) << query << ": " << h.subject;
    compared += fts.size();
  }
  sqlite3_finalize(match);
  sqlite3_close(db);
  // Guards against an empty comparison: if SQLite found nothing, the check on the candidates would
  // pass without testing anything.
  EXPECT_GT(compared, 40u);
}

}  // namespace
}  // namespace qx
