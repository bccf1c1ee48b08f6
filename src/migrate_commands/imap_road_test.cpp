// The IMAP road through the migration frame against an in-memory server:
// the mailbox tree in the server's delimiter, the pool, a connection lost
// after the literal (the copy is found, not sent twice), an interrupted
// run's open intents, a refused CREATE and a hostile destination root.
#include "src/migrate_commands/imap_road.h"

#include "src/engine_dispatch/engine_state.h"
#include "src/engine_dispatch/test_support.h"
#include "src/migrate_commands/folder_selection.h"
#include "src/migrate_commands/imap_fake_link.h"
#include "src/migrate_commands/migrate_test_support.h"
#include "src/migrate_commands/migration_keys.h"
#include "src/recovery/session_state.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::FakeImapServer;
using testing::FixtureFolder;
using testing::fixture_message_id;

// Runs the real migration frame and ImapRoad against one in-memory server. Each test starts with a
// new server, event record and PST of 35 messages, so the counts in the assertions hold for one
// test alone.
class ImapRoadTest : public testing::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    engine_.session_state = std::make_shared<ArchiveSessionState>();
    pst_ = dir_ / "a.pst";
    // Inbox 30, its subfolder v1.2 with 3, and Sent Items 2 make the 35 that the tests expect. The
    // dot in "v1.2" is there to collide with a server whose delimiter is ".".
    testing::write_fixture_pst(pst_, {{"Inbox", 30, {{"v1.2", 3}}}, {"Sent Items", 2}});
  }
  // Builds a new road on each call but reuses server_, events_ and the checkpoint path, so a
  // second call within a test meets the mailboxes, status lines and log that the first one left.
  json run(const std::string& root, const std::string& query = R"({"preserveFolderStructure": true})") {
    ImapRoadSpec road_spec;
    road_spec.label = "IMAP Server";
    road_spec.destination_root = root;
    // All sessions of the pool talk to the same server_, so a message sent on one connection can
    // be found from another after a reconnection.
    road_spec.make_link = [this] { return std::make_unique<testing::FakeImapLink>(server_); };
    // Keeps the retries short; the default pause is 250 ms.
    road_spec.retry_pause = std::chrono::milliseconds(1);
    road_spec.warn = [this](std::string_view text) { emit_migration_warning(reporter_, "IMAP", text); };
    ImapRoad road(road_spec);
    MigrationRunSpec spec;
    spec.label = "IMAP Server";
    spec.warning_label = "IMAP";
    spec.uploading_status = [](std::size_t n) {
      return "Uploading messages to IMAP Server (" + std::to_string(n) + " concurrent connection(s))...";
    };
    spec.cancel_reply = "Migration cancelled by user.";
    spec.success_message = [](std::uint64_t n) { return "Migration completed: " + std::to_string(n) + " messages."; };
    spec.checkpoint_path = dir_ / ".incremental_imap.log";
    spec.archive_paths = {pst_.string()};
    spec.options = ExportFilters::from_query(query);
    return testing::run_on(pool_, run_migration(engine_, reporter_, std::nullopt, spec, road));
  }
  // Compares whole lines, so the "STATUS: " prefix and the final dots must be part of the
  // argument.
  bool has_line(const std::string& line) const {
    const auto lines = events_->lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  asio::thread_pool pool_{4};
  std::shared_ptr<testing::RecordingEvents> events_ = std::make_shared<testing::RecordingEvents>();
  // Must stay below events_: members are initialised in declaration order, and the reporter is
  // built from that pointer.
  ProgressReporter reporter_{events_};
  EngineState engine_;
  FakeImapServer server_;
  fs::path pst_;
};

// The slashes around the root vanish and levels are joined with ".". The folder "v1.2" becomes
// "v1_2", since a kept dot would read as a further level, "v1" holding "2".
TEST_F(ImapRoadTest, TreeInTheServersDelimiterWithAFullPool) {
  EXPECT_EQ(run("/Migrated/"), (json{{"success", true}, {"message", "Migration completed: 35 messages."}}));
  for (int i = 0; i < 30; ++i) EXPECT_EQ(server_.count("Migrated.Inbox", fixture_message_id("Inbox", i)), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(server_.count("Migrated.Inbox.v1_2", fixture_message_id("v1.2", i)), 1u);
  EXPECT_EQ(server_.mailboxes["Migrated.Sent Items"].size(), 2u);
  EXPECT_TRUE(has_line("STATUS: Uploading messages to IMAP Server (4 concurrent connection(s))..."));
  EXPECT_EQ(server_.open_connections, 0u) << "every session logged out";
}

TEST_F(ImapRoadTest, APoolAsLargeAsTheServerAllows) {
  // Fewer than the road's default of four sessions: the run has to go on with the two it got and
  // report that number.
  server_.max_connections = 2;
  EXPECT_EQ(run("Migrated", "{}")["message"], "Migration completed: 35 messages.");
  EXPECT_EQ(server_.mailboxes["Migrated"].size(), 35u) << "without structure everything lands in the root";
  EXPECT_TRUE(has_line("STATUS: Uploading messages to IMAP Server (2 concurrent connection(s))..."));
}

TEST_F(ImapRoadTest, AConnectionLostAfterTheLiteralIsNotSentTwice) {
  server_.drop_after_literal = 3;
  EXPECT_EQ(run("Migrated")["message"], "Migration completed: 35 messages.");
  // The total catches a copy in any mailbox: one message sent again after the server had stored it
  // would give 36.
  EXPECT_EQ(server_.total(), 35u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(server_.count("Migrated.Inbox", fixture_message_id("Inbox", i)), 1u);
}

TEST_F(ImapRoadTest, AnInterruptedRunsOpenIntentsAreLookedFor) {
  const auto store = testing::open_fixture(pst_);
  const IndexedFolder* inbox = find_special_folder_by_name(store->root, "Inbox");
  // Has to equal the key the run computes for the first Inbox message, otherwise the intent
  // written below would match no item.
  const std::uint64_t first_key = checkpoint_key(source_identity(*store), inbox->message_nids[0]);
  auto interrupted_run_left = [&] {
    // The log of that run alone (a complete run's log would skip everything).
    fs::remove(dir_ / ".incremental_imap.log");
    CheckpointLog log = CheckpointLog::open(dir_ / ".incremental_imap.log", true);
    log.record_intent(first_key);
    log.finish(false);
  };
  const std::string query = R"({"preserveFolderStructure": true, "incrementalBackup": true})";
  // A complete run first, to obtain the stored form of Inbox 0 with the size the server saw.
  ASSERT_EQ(run("Migrated", query)["success"], true);
  FakeImapServer::Stored delivered;
  for (const auto& stored : server_.mailboxes["Migrated.Inbox"])
    if (stored.message_id == fixture_message_id("Inbox", 0)) delivered = stored;
  // Stops here if the loop matched nothing, because both cases below are built from this copy.
  ASSERT_GT(delivered.size, 0u);

  // The interrupted run delivered Inbox 0 (same Message-ID, same size) and
  // recorded its intent, not its key: the copy is found and counts.
  for (auto& [name, box] : server_.mailboxes) box.clear();
  server_.mailboxes["Migrated.Inbox"].push_back(delivered);
  interrupted_run_left();
  EXPECT_EQ(run("Migrated", query)["message"], "Migration completed: 35 messages.");
  EXPECT_EQ(server_.count("Migrated.Inbox", fixture_message_id("Inbox", 0)), 1u);
  // One copy already there plus 34 uploads; sending Inbox 0 again would make 36.
  EXPECT_EQ(server_.total(), 35u);

  // A message of that Message-ID but another size is not the copy.
  for (auto& [name, box] : server_.mailboxes) box.clear();
  FakeImapServer::Stored other = delivered;
  // One byte of difference is enough: the Message-ID search still hits, but the size comparison
  // fails, so the message is uploaded and the mailbox ends with two of that Message-ID.
  other.size += 1;
  server_.mailboxes["Migrated.Inbox"].push_back(other);
  interrupted_run_left();
  ASSERT_EQ(run("Migrated", query)["success"], true);
  EXPECT_EQ(server_.count("Migrated.Inbox", fixture_message_id("Inbox", 0)), 2u);
}

TEST_F(ImapRoadTest, RefusedCreateFailsItemByItemAndHostileRootsAreRefused) {
  // A refused CREATE does not end the run. The uploads still go ahead, and each APPEND is refused
  // in its turn.
  server_.refuse_create = true;
  const json reply = run("Migrated");
  // Nothing delivered is an error, and it names the server's refusal.
  ASSERT_TRUE(reply.contains("error")) << reply;
  const std::string error = reply["error"];
  // rfind with position 0 is a prefix test, so the text after "Migrated/" is left open.
  EXPECT_EQ(error.rfind("IMAP Server migration failed: 0 of 35 messages delivered; 35 failed: IMAP server refused "
                        "APPEND to \"Migrated/",
                        0),
            0u)
      << error;
  EXPECT_NE(error.find("creating that mailbox was refused: NO [CANNOT] refused"), std::string::npos) << error;
  int skipped = 0, create_warnings = 0;
  for (const auto& line : events_->lines()) {
    skipped += line.starts_with("STATUS: [IMAP Warning] Skipped item: IMAP server refused APPEND to ");
    create_warnings += line.starts_with("STATUS: [IMAP Warning] Could not create mailbox \"Migrated");
  }
  EXPECT_EQ(skipped, 35);
  // Only a lower bound, as CREATE is refused per mailbox and not per message.
  EXPECT_GE(create_warnings, 1);

  // Drops what the first run sent, so that the final check sees the second run alone.
  server_.commands.clear();
  // Written to the wire as it is, the CR LF would end the command and turn the rest into a second
  // one tagged A1. The run must fail while connecting, before any command.
  const json hostile = run("x\r\nA1 DELETE INBOX");
  ASSERT_TRUE(hostile.contains("error"));
  EXPECT_EQ(hostile["error"].get<std::string>().rfind("IMAP Server connection failed: ", 0), 0u);
  EXPECT_TRUE(server_.commands.empty()) << "nothing was sent";
}

}  // namespace
}  // namespace qx
