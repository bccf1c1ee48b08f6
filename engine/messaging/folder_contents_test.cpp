/*
 * Builds small PST files in a temporary directory, opens them as an IndexedStore and checks what
 * the folder listing returns. Expected values follow from each message's index, so a row that is
 * lost, doubled or out of place shows up as a wrong subject. The pages are compared under several
 * thread limits, since the result must not depend on how the work is split. Other checks reach
 * into the store's guarded state, where the cached contents table and the handed-out item keys
 * live.
 */
#include "engine/messaging/folder_contents.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <limits>

#include "engine/common/entry_id.h"
#include "engine/messaging/message_search.h"
#include "engine/messaging/reader_test_fixture.h"
#include "engine/ltp/table_context.h"
#include "engine/mail_api/mail_tags.h"

namespace qx {
namespace {

using namespace testing_fixture;

// Each field follows the index with its own divisor, so mixed-up rows are noticed. Message 0 is
// read, of importance 0, dated and has an attachment; message 2 is unread, of importance 2,
// undated and has none. The tests below count on these remainders.
std::vector<OutlookMessage> numbered(std::size_t n) {
  std::vector<OutlookMessage> out;
  for (std::size_t i = 0; i < n; ++i) {
    OutlookMessage m = stored_message("message " + std::to_string(i), "body " + std::to_string(i));
    m.set_prop(tags::kMessageFlags, std::int32_t{i % 3 == 0 ? 1 : 0});
    m.set_prop(tags::kImportance, std::int32_t(i % 3));
    // Only messages 0, 4, 8 and so on get a date, one second apart per index: message 4 has
    // 1700000004.
    if (i % 4 == 0) m.set_delivery_time(DateTime{1700000000 + static_cast<std::int64_t>(i), 0});
    if (i % 5 == 0) m.attachments.push_back(MailAttachment::create("a.txt", Binary(100 + i, 'x')));
    out.push_back(std::move(m));
  }
  return out;
}

// Cuts headers down to their subjects, which name the message index, so that one comparison checks
// both membership and order.
std::vector<std::string> subjects(const std::vector<MessageHeader>& headers) {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.subject);
  return out;
}

class FolderContents : public ::testing::Test {
 protected:
  // Both folders are filled by the same helper, so Contacts holds messages 0 to 2 with the same
  // subjects as the first three of the Inbox.
  void SetUp() override {
    store_ = write_and_open(dir_.path / "list.pst", {FolderSpec{"Inbox", "IPF.Note", numbered(20)},
                                                   FolderSpec{"Contacts", "IPF.Contact", numbered(3)}});
  }
  const IndexedFolder& inbox() const { return folder_named(store_, "Inbox"); }
  // An error is recorded as a test failure and turned into an empty page, because ASSERT macros
  // cannot be used in a function that returns a value. A caller that indexes into the result
  // therefore needs to be sure of its size.
  std::vector<MessageHeader> page(std::uint64_t skip, std::uint64_t take) const {
    auto headers = list_folder_contents(store_, inbox(), skip, take);
    EXPECT_TRUE(headers) << headers.error().render();
    return headers.value_or(std::vector<MessageHeader>{});
  }
  // Declared before the store, so it is destroyed after it: the directory outlives the store
  // opened from it.
  TempDir dir_;
  IndexedStore store_;
};

TEST_F(FolderContents, PagesCutTheFolderInItsOrder) {
  // A skip equal to the folder size is already past the end; a page that starts inside but reaches
  // beyond it is cut short, so 18 plus 5 yields two messages.
  EXPECT_TRUE(page(20, 5).empty());
  EXPECT_TRUE(page(1000, 0).empty());
  EXPECT_EQ(subjects(page(18, 5)), (std::vector<std::string>{"message 18", "message 19"}));
  // A take of 0 means no limit, not an empty page.
  EXPECT_EQ(page(0, 0).size(), 20u);
  // Skip plus take would wrap around in 64 bits here. The page must still run from message 3 to
  // the end, which is 20 - 3 = 17 messages.
  EXPECT_EQ(page(3, std::numeric_limits<std::uint64_t>::max()).size(), 17u);
  EXPECT_EQ(page(3, std::numeric_limits<std::uint64_t>::max()).front().subject, "message 3");
}

TEST_F(FolderContents, HeadersCarryTheSummaryFields) {
  const auto headers = page(0, 6);
  ASSERT_EQ(headers.size(), 6u);
  EXPECT_EQ(headers[0].sender, "Ann");
  EXPECT_EQ(headers[0].sender_email, "ann@example.com");
  // Importance 0 is rendered as low and 2 as high; messages 0 and 2 carry those values.
  EXPECT_EQ(headers[0].importance, "low");
  EXPECT_EQ(headers[2].importance, "high");
  EXPECT_TRUE(headers[0].is_read);
  EXPECT_FALSE(headers[1].is_read);
  EXPECT_TRUE(headers[0].has_attachments);
  EXPECT_FALSE(headers[1].has_attachments);
  // Message 4 was delivered at 1700000004 seconds after the Unix epoch, which is this time in UTC.
  EXPECT_EQ(headers[4].date, "2023-11-14T22:13:24+00:00");
  // Messages without any date stay undated in the listing.
  EXPECT_FALSE(headers[1].date.has_value());
  EXPECT_EQ(headers[0].message_class, "IPM.Note");
  // The listed entry id must lead back to the node it was made for, since callers hand it in again
  // to open the message.
  EXPECT_EQ(store_.resolve_item_key(headers[5].entry_id), headers[5].nid);

  // Message 0 is built alike for both folders, so the different message class can only come from
  // the folder it is stored in.
  auto contacts = list_folder_contents(store_, folder_named(store_, "Contacts"), 0, 0);
  ASSERT_TRUE(contacts);
  EXPECT_EQ(contacts->front().message_class, "IPM.Contact");
}

TEST_F(FolderContents, ParallelAndSerialPagesAgreeAtAnyThreadCount) {
  // 15 runs on the calling thread, 16 on the pool.
  auto serial = page(0, 15);
  auto rest = page(15, 5);
  // Two short pages joined together must equal the single page of 20, field by field and not just
  // by subject.
  serial.insert(serial.end(), rest.begin(), rest.end());
  const auto parallel = page(0, 20);
  EXPECT_EQ(parallel, serial);
  std::vector<MessageHeader> one_by_one;
  for (std::uint64_t i = 0; i < 20; ++i) one_by_one.push_back(page(i, 1).at(0));
  EXPECT_EQ(parallel, one_by_one);
  {
    // The limit holds only while this object lives, hence the inner block.
    tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
    EXPECT_EQ(page(0, 20), parallel);
  }
}

// A folder large enough that its contents table decodes on the worker pool:
// the table keeps the matrix order, and pages as the front end asks for them
// and the folder's index texts, spread over eight workers, come back in
// folder order, as on one thread.
TEST(FolderContentsOrder, LargeFolderOnEightThreadsKeepsTheFolderOrder) {
  // Ten pages of 500 make up the folder; the last one checked starts at 4500.
  constexpr std::size_t kMessages = 5000;
  constexpr std::size_t kPage = 500;
  TempDir dir;
  std::vector<OutlookMessage> messages;
  for (std::size_t i = 0; i < kMessages; ++i) {
    // Uneven work per message, so that workers finish out of order.
    messages.push_back(stored_message("message " + std::to_string(i), std::string(i % 7 == 0 ? 3000 : 10, 'b')));
    // Every fifth row gets a recipient text of 200 to 699 characters, so the rows of the table
    // differ in size as well.
    if (i % 5 == 0) messages.back().set_prop(tags::kDisplayTo, std::string(200 + i % 500, 't'));
  }
  const IndexedStore store = write_and_open(dir.path / "page.pst", {FolderSpec{"Inbox", "IPF.Note", std::move(messages)}});
  const IndexedFolder& inbox = folder_named(store, "Inbox");
  ASSERT_EQ(inbox.message_nids.size(), kMessages);
  // Builds the expected subjects of one page: from 2500 it gives message 2500 to message 2999.
  auto in_order = [](std::size_t from) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < from + kPage; ++i) out.push_back("message " + std::to_string(i));
    return out;
  };
  {
    tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
    EXPECT_EQ(subjects(list_folder_contents(store, inbox, 0, kPage).value()), in_order(0));
  }
  tbb::global_control eight_threads(tbb::global_control::max_allowed_parallelism, 8);
  for (std::size_t skip : {std::size_t{0}, std::size_t{2500}, kMessages - kPage}) {
    // Dropping the cached table makes the first listing read it again; the second one then finds
    // it in place.
    store.guarded->contents_cache.reset();  // cold and warm pages alike
    EXPECT_EQ(subjects(list_folder_contents(store, inbox, skip, kPage).value()), in_order(skip)) << skip;
    EXPECT_EQ(subjects(list_folder_contents(store, inbox, skip, kPage).value()), in_order(skip)) << skip;
  }

  auto source = open_shared_pst_source(store.input);
  ASSERT_TRUE(source);
  // The reader made from this cursor keeps a pointer to it, so the cursor has to stay in scope for
  // the rest of the test.
  SharedPstCursor cursor(*source);
  PstReader reader = store.make_reader(cursor);
  // The table's rows come in matrix order, whole and filtered alike.
  const std::optional<NbtEntry> node = store.index.nbt.find(nid_with_type(inbox.nid, kNidTypeContentsTable));
  ASSERT_TRUE(node);
  for (bool filtered : {false, true}) {
    // The filtered read decodes only the listing's columns; leaving out columns must not drop or
    // reorder rows.
    auto rows = filtered ? read_table_context(reader, node->subnode_bid, node->data_bid, listing_columns())
                         : read_table_context(reader, node->subnode_bid, node->data_bid);
    ASSERT_TRUE(rows);
    std::vector<Nid> nids;
    for (const TableRow& row : *rows) nids.push_back(row_nid(row));
    EXPECT_EQ(nids, inbox.message_nids) << filtered;
  }
  const ContentsTable table = read_contents_table(reader, inbox.nid);
  ASSERT_EQ(table.size(), kMessages);
  for (std::size_t i = 0; i < kMessages; ++i) {
    // The table is looked up by node id, and each row must carry the subject of the message at
    // that position in the folder.
    const auto row = table.find(inbox.message_nids[i]);
    ASSERT_NE(row, table.end()) << i;
    EXPECT_EQ(props_get_string_or(row->second, tags::kSubject, ""), "message " + std::to_string(i)) << i;
  }
  const std::span<const Nid> first_page(inbox.message_nids.data(), kPage);
  // Thread timing differs between runs, so the same page is indexed five times to give a wrong
  // order more chances to appear.
  for (int round = 0; round < 5; ++round) {
    auto texts = index_folder_tree(store, *source, "IPF.Note", table, first_page, CancelCheck{});
    ASSERT_TRUE(texts) << texts.error().render();
    ASSERT_EQ(texts->size(), kPage);
    for (std::size_t i = 0; i < kPage; ++i) {
      EXPECT_EQ((*texts)[i].first, inbox.message_nids[i]) << i;
      // The newline ends the subject, so that message 1 is not taken for message 10.
      EXPECT_TRUE((*texts)[i].second.starts_with("message " + std::to_string(i) + "\n")) << i;
    }
  }
}

TEST_F(FolderContents, ReadFlagOverridesWinInTheListing) {
  const Nid first = inbox().message_nids[0];
  const Nid second = inbox().message_nids[1];
  // Message 0 is stored as read and message 1 as unread. Both overrides reverse the stored state,
  // so neither check could pass on the stored flags alone.
  store_.set_read_flag(first, 0);
  store_.set_read_flag(second, 1);
  const auto headers = page(0, 2);
  EXPECT_FALSE(headers[0].is_read);
  EXPECT_TRUE(headers[1].is_read);
}

TEST_F(FolderContents, PagingKeepsTheFolderTableCached) {
  page(0, 5);
  page(5, 5);
  const IndexedStore::Guarded& g = *store_.guarded;
  ASSERT_TRUE(g.contents_cache.has_value());
  EXPECT_EQ(g.contents_cache->first, inbox().nid);
  // This copy is still read after the cache has gone over to Contacts, so it must keep the table
  // alive by itself.
  const auto cached = g.contents_cache->second;
  page(10, 5);
  EXPECT_EQ(g.contents_cache->second, cached);  // the same table, not read again
  // The cache holds one folder at a time: listing Contacts replaces the Inbox entry.
  ASSERT_TRUE(list_folder_contents(store_, folder_named(store_, "Contacts"), 0, 1));
  EXPECT_NE(g.contents_cache->first, inbox().nid);
  // Only the listing's columns are kept per row.
  for (const auto& [nid, row] : *cached)
    for (const auto& [tag, value] : row)
      EXPECT_NE(std::find(listing_columns().begin(), listing_columns().end(), tag), listing_columns().end())
          << std::hex << tag;
}

TEST_F(FolderContents, SizeEstimatesKeepOrderAcrossThePool) {
  auto source = open_shared_pst_source(store_.input);
  ASSERT_TRUE(source);
  const auto all = list_folder_messages(store_, *source, inbox(), true);
  ASSERT_EQ(all.size(), 20u);
  for (std::uint64_t e : all) EXPECT_GE(e, 4096u);
  // A copy of the folder cut to its first 8 messages must give the same estimates, in the same
  // places, as the full run of 20.
  IndexedFolder eight = inbox();
  eight.message_nids.resize(8);
  const auto serial = list_folder_messages(store_, *source, eight, true);
  EXPECT_EQ(serial, std::vector<std::uint64_t>(all.begin(), all.begin() + 8));
}

TEST_F(FolderContents, HandedOutKeysResolveUpToTheCap) {
  const Nid nid = inbox().message_nids[7];
  // A key that is no EntryID of this file resolves only once stored.
  const std::string foreign = entry_id_base64(0x4444, Guid{{9, 9, 9}});
  EXPECT_FALSE(store_.resolve_item_key(foreign).has_value());
  // Once stored, the key maps straight to the node id, and blanks around it are ignored when it is
  // looked up.
  remember_item_keys(store_, std::vector<ItemKeyPair>{{foreign, nid}});
  EXPECT_EQ(store_.resolve_item_key("  " + foreign + " "), nid);
  auto message = store_.read_message_by_key(foreign);
  ASSERT_TRUE(message && *message);
  EXPECT_EQ((*message)->subject(), "message 7");

  std::vector<ItemKeyPair> many;
  // Ten keys more than the map may hold, on top of the one stored above; the size must stop
  // exactly at the cap.
  for (std::size_t i = 0; i < IndexedStore::Guarded::kMaxMessageKeys + 10; ++i) many.push_back({"k" + std::to_string(i), nid});
  remember_item_keys(store_, many);
  EXPECT_EQ(store_.guarded->message_keys.size(), IndexedStore::Guarded::kMaxMessageKeys);
  // A full map still lists.
  EXPECT_EQ(page(0, 0).size(), 20u);
}

}  // namespace
}  // namespace qx
