// One open store used from many threads at once: listings, searches,
// message loads, item keys and read-flag changes. Run under the tsan
// preset to check the store's locking; in other builds it checks that
// concurrent results equal those of a quiet store.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/messaging/folder_contents.h"
#include "engine/messaging/message_search.h"
#include "engine/common/parallel_items.h"
#include "engine/messaging/reader_test_fixture.h"
#include "engine/mail_api/mail_tags.h"

namespace qx {
namespace {

using namespace testing_fixture;

// The expected results are read from the store before any thread starts. Six threads then repeat
// the same reads next to flag changes, and the main thread joins them before it judges the
// outcome.
TEST(StoreConcurrency, ListingSearchLoadsAndReadFlagsAtOnce) {
  TempDir dir;
  std::vector<OutlookMessage> inbox_messages, archive_messages;
  // Each inbox message carries "needle" and its own number, and the archive ones only "hay", so
  // the hits of a query can be worked out beforehand.
  for (int i = 0; i < 60; ++i) inbox_messages.push_back(stored_message("inbox " + std::to_string(i), "needle " + std::to_string(i)));
  for (int i = 0; i < 40; ++i) archive_messages.push_back(stored_message("archive " + std::to_string(i), "hay"));
  const IndexedStore store = write_and_open(
      dir.path / "busy.pst", {FolderSpec{"Inbox", "IPF.Note", inbox_messages}, FolderSpec{"Archive", "IPF.Note", archive_messages}});
  const IndexedFolder& inbox = folder_named(store, "Inbox");
  const IndexedFolder& archive = folder_named(store, "Archive");
  const auto quiet_inbox = list_folder_contents(store, inbox, 0, 0).value();
  const auto quiet_archive = list_folder_contents(store, archive, 0, 0).value();

  std::atomic<bool> failed{false};
  // Gathers the outcome of every thread in one flag that is only ever set, so a failure in any
  // round lasts until the flag is read after the join.
  auto check = [&](bool ok) {
    if (!ok) failed = true;
  };
  std::vector<std::thread> threads;
  // Listers alternate folders, so the one-entry contents cache is replaced
  // all the time.
  for (int t = 0; t < 3; ++t) {
    // t is copied because the loop goes on changing it while the thread runs. The other captures
    // are references to locals that outlive the threads, thanks to the joins at the end.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 15; ++round) {
        // In round 0 threads 0 and 2 list the inbox and thread 1 the archive; in round 1 they
        // swap, so both folders are in demand in every round.
        const bool first = (round + t) % 2 == 0;
        auto page = list_folder_contents(store, first ? inbox : archive, 0, 0);
        check(page.has_value() && page->size() == (first ? quiet_inbox : quiet_archive).size());
        if (page && first) {
          for (std::size_t i = 0; i < page->size(); ++i) check((*page)[i].subject == quiet_inbox[i].subject);
        }
      }
    });
  }
  threads.emplace_back([&] {
    auto source = open_shared_pst_source(store.input);
    check(source.has_value());
    for (int round = 0; round < 10 && source; ++round) {
      // The counter, cursor and reader are new in each round, so the count checked below belongs
      // to one search only.
      std::atomic<std::uint64_t> hits{0};
      SharedPstCursor cursor(*source);
      PstReader reader = store.make_reader(cursor);
      auto table = cached_contents_table(store, reader, inbox.nid);
      SearchContext ctx;
      ctx.hits = &hits;
      ctx.source = &*source;
      ctx.store = &store;
      // ctx holds plain pointers; table, hits and source stay in scope until the fan-out has
      // ended.
      ctx.table = table.get();
      ctx.default_class = "IPM.Note";
      ctx.query = "needle 1";
      // Candidates fan out over the pool as the sessions' search does,
      // sharing the hit counter; hits come back in folder order.
      std::vector<std::optional<Result<std::optional<ListedMessage>>>> results(inbox.message_nids.size());
      // Each index writes only its own slot, so results needs no lock. The loop below reads the
      // slots straight away and relies on every index having been run.
      parallel_items(results.size(), [&](std::size_t i) { results[i] = match_search_candidate(ctx, inbox.message_nids[i]); });
      std::vector<std::string> found;
      for (std::size_t i = 0; i < results.size(); ++i) {
        // An empty slot or an error fails the check, while an empty inner optional just means that
        // the message did not match.
        check(results[i] && results[i]->has_value());
        if (results[i] && *results[i] && **results[i]) {
          found.push_back((***results[i]).header.subject);
          remember_item_keys(store, std::vector<ItemKeyPair>{{(***results[i]).header.entry_id, inbox.message_nids[i]}});
        }
      }
      // "needle 1" and "needle 10" .. "needle 19"
      std::vector<std::string> expected{"inbox 1"};
      for (int i = 10; i < 20; ++i) expected.push_back("inbox " + std::to_string(i));
      check(found == expected);
      // One hit for "inbox 1" and ten for 10 to 19 make 11; an increment lost between pool threads
      // would give less.
      check(hits.load() == 11);
      auto texts = index_folder_tree(store, *source, "IPF.Note", *table, archive.message_nids, CancelCheck{});
      check(texts.has_value() && texts->size() == archive.message_nids.size());
    }
  });
  threads.emplace_back([&] {
    for (int round = 0; round < 200; ++round) {
      // With 60 messages, round 60 is back at message 0. As 60 is even, a message gets the same
      // flag value on each pass.
      const Nid nid = inbox.message_nids[round % inbox.message_nids.size()];
      store.set_read_flag(nid, static_cast<std::uint8_t>(round % 2));
      check(store.read_flag(nid) != 3);
      // Relies on the listing and message_nids having the same order, so that one position gives
      // both the entry id and the node it must resolve to.
      check(store.resolve_item_key(quiet_inbox[round % quiet_inbox.size()].entry_id) == nid);
    }
  });
  threads.emplace_back([&] {
    for (int round = 0; round < 30; ++round) {
      // Thirty rounds over 40 messages load a different message each time.
      auto m = store.read_message_by_key(quiet_archive[round % quiet_archive.size()].entry_id);
      check(m.has_value() && m->has_value() && (*m)->subject() == quiet_archive[round % quiet_archive.size()].subject);
      check(store.estimated_memory_bytes() > 0);
    }
  });
  // The joins must come before failed is read and before the locals the threads refer to go out of
  // scope.
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed.load());
}

}  // namespace
}  // namespace qx
