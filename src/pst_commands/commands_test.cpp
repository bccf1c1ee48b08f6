// The browsing commands end to end: real archives opened through the
// session cache, replies and the engine-log lines they stream.
#include "src/pst_commands/commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/use_future.hpp>

#include "engine/mail_api/mail_tags.h"
#include "engine/mail_api/outlook_message.h"
#include "engine/messaging/reader_test_fixture.h"
#include "engine/pst_writer/pst_stream_writer.h"
#include "src/engine_dispatch/dispatcher.h"
#include "src/engine_dispatch/held_events.h"
#include "src/engine_dispatch/test_support.h"
#include "src/pst_commands/search_command.h"
#include "src/pst_commands/test_archives.h"
#include "src/recovery/index_build.h"
#include "src/recovery/open_archive.h"
#include "src/recovery/session_cache.h"
#include "src/recovery/session_state.h"
#include "tests/samples.h"

namespace qx {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

const fs::path kSamples = QX_SAMPLES_DIR;
const fs::path kAttachAndInline = kSamples / "aquasync-ruby-msg/test/pst/attachAndInline.pst";
const fs::path kLorem = kSamples / "hughbe-PstReader/Tests/PstReaderTests/Resources/simiden/pst2john/97_outlook_pass12345.pst";
const fs::path kNotAPst = kSamples / "hughbe-PstReader/Tests/PstReaderTests/Resources/jashmenn/pst.rb/albert_meyers_000.pst";

using testing_archives::big_archive;

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = fs::temp_directory_path() / ("qx_commands_settings_" + std::to_string(::getpid()));
    if (const char* old = std::getenv("LOCALAPPDATA")) old_local_app_data_ = old;
    ::setenv("LOCALAPPDATA", settings_.c_str(), 1);
    engine_.session_state = std::make_shared<ArchiveSessionState>();
  }
  void TearDown() override {
    if (old_local_app_data_) ::setenv("LOCALAPPDATA", old_local_app_data_->c_str(), 1); else ::unsetenv("LOCALAPPDATA");
    fs::remove_all(settings_);
  }

  template <typename T>
  T run(asio::awaitable<T> work) {
    return testing::run_on(pool_, std::move(work));
  }
  // `count` opens started at once on the pool, cycling through `archives`.
  std::vector<std::future<OpenStoreResult>> start_opens(const std::vector<fs::path>& archives, int count) {
    std::vector<std::future<OpenStoreResult>> opens;
    for (int i = 0; i < count; ++i) {
      const std::string path = archives[i % archives.size()].string();
      opens.push_back(asio::co_spawn(
          pool_, open_pst_or_recover(path, std::nullopt, engine_, reporter_, std::nullopt, false), asio::use_future));
    }
    return opens;
  }
  std::vector<json> payloads(std::string_view type) {
    std::vector<json> out;
    for (const auto& line : events_->lines()) {
      if (!line.starts_with("PROGRESS_JSON:")) continue;
      json payload = json::parse(line.substr(14));
      if (payload["type"] == type) out.push_back(payload);
    }
    return out;
  }
  json list_messages(const fs::path& pst, const std::string& folder, std::uint64_t skip, std::uint64_t take) {
    return run(list_messages_command(pst.string(), folder, skip, take, false, engine_, reporter_));
  }
  std::string folder_id(const fs::path& pst, const std::string& name) {
    json tree = run(list_folders_command(pst.string(), std::nullopt, engine_, reporter_, std::nullopt, false));
    for (const auto& node : tree["folders"]) {
      if (node["name"] == name) return node["entry_id"];
    }
    return {};
  }

  asio::thread_pool pool_{4};
  std::shared_ptr<testing::RecordingEvents> events_ = std::make_shared<testing::RecordingEvents>();
  ProgressReporter reporter_{events_};
  EngineState engine_;
  fs::path settings_;
  std::optional<std::string> old_local_app_data_;
};

TEST_F(Commands, FolderBatchesOfAHundredRootFirst) {
  json reply = run(list_folders_streaming_command(big_archive().string(), std::nullopt, engine_, reporter_,
                                                  std::nullopt, false));
  EXPECT_EQ(reply, (json{{"success", true}, {"pstPath", big_archive().string()}}));
  auto batches = payloads("folders_batch");
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0]["folders"].size(), 100u);
  EXPECT_EQ(batches[1]["folders"].size(), 100u);
  EXPECT_EQ(batches[2]["folders"].size(), 51u);
  const json& root = batches[0]["folders"][0];
  EXPECT_EQ(root["name"], big_archive().filename().string());
  EXPECT_EQ(root["parent_id"], "ROOT");
  EXPECT_EQ(root["is_root"], true);
  EXPECT_EQ(batches[0]["folders"][1]["name"], "Big");
  EXPECT_EQ(batches[0]["folders"][1]["count"], 450);
  EXPECT_EQ(batches[0]["folders"][1]["parent_id"], root["entry_id"]);
  EXPECT_EQ(batches[2]["folders"][50]["name"], "Empty 248");
}

// An offline-folder file with a mailbox and a public tree lists the
// mailbox's folders, read directly and through recovery (as every import
// from the front end is).
TEST_F(Commands, TwoRootArchivesListTheMailbox) {
  fs::create_directories(settings_);
  for (const bool corrupt : {false, true}) {
    SCOPED_TRACE(corrupt ? "recovered" : "direct");
    const fs::path ost = settings_ / (corrupt ? "recovered.ost" : "direct.ost");
    testing_fixture::write_two_root_archive(ost, Binary{});
    json tree = run(list_folders_command(ost.string(), std::nullopt, engine_, reporter_, std::nullopt, corrupt));
    ASSERT_FALSE(tree.contains("error")) << tree.dump();
    ASSERT_EQ(tree["folders"].size(), 1u) << tree.dump();
    EXPECT_EQ(tree["folders"][0]["name"], "Inbox");
    EXPECT_EQ(tree["folders"][0]["count"], 3);
    EXPECT_EQ(list_messages(ost, "Inbox", 0, 0)["total_count"], 3);
    // Search reads the texts of the same tree.
    json found = run(search_messages_command(ost.string(), "", "mailbox message", 0, corrupt, CancellationToken(),
                                             engine_, reporter_));
    ASSERT_TRUE(found.is_array()) << found.dump();
    EXPECT_EQ(found.size(), 3u) << found.dump();
  }
}

TEST_F(Commands, MessagePagesAndBatches) {
  const std::string big = folder_id(big_archive(), "Big");
  ASSERT_FALSE(big.empty());

  json all = list_messages(big_archive(), big, 0, 0);
  EXPECT_EQ(all, (json{{"count", 450}, {"success", true}, {"total_count", 450}}));
  auto batches = payloads("messages_batch");
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0]["messages"].size(), 200u);
  EXPECT_EQ(batches[2]["messages"].size(), 50u);
  EXPECT_EQ(batches[0]["messages"][0]["subject"], "Message 0");
  EXPECT_EQ(batches[2]["messages"][49]["subject"], "Message 449");
  EXPECT_EQ(batches[0]["messages"][0]["pst_path"], big_archive().string());

  const struct {
    std::uint64_t skip, take, count;
  } pages[] = {{400, 500, 50}, {0, 500, 450}, {449, 1, 1}, {450, 10, 0}, {9999, 0, 0}, {3, UINT64_MAX, 447}};
  for (const auto& page : pages) {
    json reply = list_messages(big_archive(), big, page.skip, page.take);
    EXPECT_EQ(reply["count"], page.count) << page.skip << "+" << page.take;
    EXPECT_EQ(reply["total_count"], 450);
  }

  EXPECT_EQ(list_messages(big_archive(), "No Such Folder", 0, 0), (json{{"count", 0}, {"success", true}}));
  // By name works too, ignoring case.
  EXPECT_EQ(list_messages(big_archive(), "big", 0, 5)["count"], 5);
}

TEST_F(Commands, MessageDetailAndAttachments) {
  QX_SKIP_WITHOUT_SAMPLE(kAttachAndInline);
  const std::string pst = kAttachAndInline.string();
  json tree = run(list_folders_command(pst, std::nullopt, engine_, reporter_, std::nullopt, false));
  ASSERT_FALSE(tree.contains("error")) << tree.dump();
  (void)run(list_folders_streaming_command(pst, std::nullopt, engine_, reporter_, std::nullopt, false));
  // The archive's only message sits in the root folder.
  const std::string root_id = payloads("folders_batch").at(0)["folders"][0]["entry_id"];
  json listed = run(list_messages_command(pst, root_id, 0, 0, false, engine_, reporter_));
  auto batches = payloads("messages_batch");
  ASSERT_EQ(batches.size(), 1u) << listed.dump();
  const std::string entry_id = batches[0]["messages"][0]["entry_id"];

  json detail = run(get_message_command(pst, entry_id, false, engine_, reporter_));
  ASSERT_FALSE(detail.contains("error")) << detail.dump();
  EXPECT_EQ(detail["subject"], "Attach and inline");
  EXPECT_EQ(detail.dump(), run(get_message_command(pst, entry_id, false, engine_, reporter_)).dump());
  EXPECT_FALSE(detail["mapi_properties"].empty());

  json preview = run(preview_attachment_command(pst, entry_id, 0, engine_, reporter_, false));
  EXPECT_EQ(preview["mimeType"], "image/png");
  EXPECT_EQ(preview["fileName"], "attach.png");
  json out_of_range = run(preview_attachment_command(pst, entry_id, 2, engine_, reporter_, false));
  EXPECT_EQ(out_of_range, (json{{"error", "Attachment index out of range"}}));
  EXPECT_EQ(run(preview_attachment_command(pst, "", 0, engine_, reporter_, false)),
            (json{{"error", "Message not found: "}}));

  const fs::path saved = settings_ / "saved.png";
  fs::create_directories(settings_);
  json save = run(save_attachment_command(pst, entry_id, saved.string(), 0, engine_, reporter_, false));
  EXPECT_EQ(save, (json{{"path", saved.string()}, {"success", true}}));
  EXPECT_EQ(fs::file_size(saved), 1558u);  // the bytes pffexport writes as 1_attach.png
  // A folder as SavePath: the reply names the file written inside it.
  json into_folder = run(save_attachment_command(pst, entry_id, settings_.string(), 0, engine_, reporter_, false));
  EXPECT_EQ(into_folder, (json{{"path", (settings_ / "attach.png").string()}, {"success", true}}));
  EXPECT_EQ(fs::file_size(settings_ / "attach.png"), 1558u);

  EXPECT_EQ(run(get_message_command(pst, "", false, engine_, reporter_)), (json{{"error", "Message not found: "}}));
  const std::string folder_entry = tree["folders"].empty() ? std::string("x") : tree["folders"][0]["entry_id"].get<std::string>();
  EXPECT_TRUE(run(get_message_command(pst, folder_entry, false, engine_, reporter_)).contains("error"));
}

// What pffexport reports as the flags of the first message of `folder`.
std::string pffexport_first_flags(const fs::path& pst, const fs::path& work, const std::string& folder) {
  fs::create_directories(work);
  const fs::path target = work / "pff";
  std::string command = "pffexport -m all -q -t '" + target.string() + "' '" + pst.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return "pffexport failed";
  for (const auto& top : fs::directory_iterator(target.string() + ".export")) {
    std::ifstream in(top.path() / folder / "Message00001" / "OutlookHeaders.txt");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Flags:")) return line;
    }
  }
  return "no flags line";
}

TEST_F(Commands, ReadStatusIsRecordedAndWrittenBackToHealthyArchives) {
  QX_SKIP_WITHOUT_SAMPLE(kSamples / "hughbe-PstReader/Tests/PstReaderTests/Resources/DFRWS 2009 Rodeo/DFRWS2009-Outlook-Email.pst");
  fs::create_directories(settings_);
  const fs::path unicode = settings_ / "dfrws.pst";
  fs::copy_file(kSamples / "hughbe-PstReader/Tests/PstReaderTests/Resources/DFRWS 2009 Rodeo/DFRWS2009-Outlook-Email.pst",
                unicode);
  fs::permissions(unicode, fs::perms::owner_write, fs::perm_options::add);  // the samples are read-only
  EXPECT_EQ(run(set_read_status_command(" ", "x", engine_, reporter_, true, false)),
            (json{{"error", "PstPath and EntryId are required."}}));
  EXPECT_EQ(run(set_read_status_command(unicode.string(), "  ", engine_, reporter_, true, false)),
            (json{{"error", "PstPath and EntryId are required."}}));

  (void)list_messages(unicode, "Inbox", 0, 1);
  json first = payloads("messages_batch").at(0)["messages"][0];
  ASSERT_EQ(first["is_read"], true);
  const std::string id = first["entry_id"];
  EXPECT_NE(pffexport_first_flags(unicode, settings_, "Inbox").find("(Read)"), std::string::npos);

  json reply = run(set_read_status_command(unicode.string(), " " + id + " ", engine_, reporter_, false, false));
  EXPECT_EQ(reply, (json{{"is_read", false}, {"persisted", true}, {"success", true}}));
  // The independent reader sees the flag in the file.
  EXPECT_NE(pffexport_first_flags(unicode, settings_ / "after", "Inbox").find("(Unread)"), std::string::npos);
  // The cached store shows it at once, in the list and in the detail.
  events_ = std::make_shared<testing::RecordingEvents>();
  reporter_ = ProgressReporter(events_);
  (void)list_messages(unicode, "Inbox", 0, 1);
  EXPECT_EQ(payloads("messages_batch").at(0)["messages"][0]["is_read"], false);
  EXPECT_EQ(run(get_message_command(unicode.string(), id, false, engine_, reporter_))["is_read"], false);
  // The override is kept under the trimmed id, and survives a new session.
  EXPECT_EQ(restore_workspace_settings()->read_overrides[unicode.string()][id], false);

  // An ANSI archive cannot be patched in place: the override alone holds
  // the flag and the reply says the file does not.
  const fs::path ansi = settings_ / "lorem.pst";
  fs::copy_file(kLorem, ansi);
  (void)list_messages(ansi, "Deleted Items", 0, 1);
  const std::string lorem_id = payloads("messages_batch").back()["messages"][0]["entry_id"];
  json kept = run(set_read_status_command(ansi.string(), lorem_id, engine_, reporter_, false, false));
  EXPECT_EQ(kept["persisted"], false);
  EXPECT_EQ(run(get_message_command(ansi.string(), lorem_id, false, engine_, reporter_))["is_read"], false);

  // Flagged corrupt: the file is never touched.
  const auto before = fs::last_write_time(unicode);
  json corrupt = run(set_read_status_command(unicode.string(), id, engine_, reporter_, true, true));
  EXPECT_EQ(corrupt["persisted"], false);
  EXPECT_EQ(fs::last_write_time(unicode), before);

  // A file without write permission is never rewritten, even by a process
  // that could write it anyway (tests often run as root).
  const fs::path locked = settings_ / "locked.pst";
  fs::copy_file(unicode, locked);
  auto read_file = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  fs::permissions(locked, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string locked_bytes = read_file(locked);
  json refused = run(set_read_status_command(locked.string(), id, engine_, reporter_, true, false));
  EXPECT_EQ(refused, (json{{"is_read", true}, {"persisted", false}, {"success", true}}));
  EXPECT_TRUE(read_file(locked) == locked_bytes) << "the read-only file was rewritten";
  EXPECT_EQ(run(get_message_command(locked.string(), id, false, engine_, reporter_))["is_read"], true);
}

TEST_F(Commands, RecoveriesStartedByCommandsWithoutASlotLeaveTheListingSlotAlone) {
  QX_SKIP_WITHOUT_SAMPLE(kLorem);
  QX_SKIP_WITHOUT_SAMPLE(kAttachAndInline);
  // A listing holds the slot; set-read-status, and get-message, of an
  // archive flagged corrupt and not yet recovered recover it as side jobs:
  // the listing goes on, and the side job is gone once the command ends.
  EngineJob listing = engine_.listing_slot.begin();
  json reply = run(set_read_status_command(kLorem.string(), "x", engine_, reporter_, true, true));
  EXPECT_EQ(reply, (json{{"is_read", true}, {"persisted", false}, {"success", true}}));
  fs::create_directories(settings_);
  const fs::path copy = settings_ / "imported.pst";
  fs::copy_file(kAttachAndInline, copy);
  (void)run(get_message_command(copy.string(), "x", true, engine_, reporter_));
  EXPECT_FALSE(listing.token.is_cancelled());
  ASSERT_TRUE(engine_.listing_slot.current().has_value());
  EXPECT_EQ(engine_.listing_slot.current()->number, listing.number);
  EXPECT_TRUE(engine_.side_recoveries.current().empty());
  engine_.listing_slot.finish(listing.number);
}

// The events of the tests below: a recovery is held at its first progress
// line while the test runs another command or a cancel.
class HeldCommands : public Commands {
 protected:
  void SetUp() override {
    Commands::SetUp();
    register_pst_commands(engine_.commands);
    fs::create_directories(settings_);
  }
  // The reply of a command run to its end (null when it does not end).
  json dispatch(const json& args) {
    auto request = decode_command_request(args);
    EXPECT_TRUE(request.has_value());
    auto reply = asio::co_spawn(pool_, dispatch_engine_command(held_, engine_, *request), asio::use_future);
    if (reply.wait_for(testing::HeldEvents::kLimit) == std::future_status::ready) return reply.get();
    ADD_FAILURE() << "the command did not finish";
    return nullptr;
  }
  fs::path imported(const fs::path& sample, const std::string& name) {
    const fs::path copy = settings_ / name;
    fs::copy_file(sample, copy);
    return copy;
  }
  // The summary of the first message of "Inbox" in `archive` once recovered.
  json first_inbox_message(const fs::path& archive) {
    json tree = run(list_folders_command(archive.string(), std::nullopt, engine_, reporter_, ScanMode::Fast, true));
    for (const auto& node : tree["folders"])
      if (node["name"] == "Inbox")
        (void)run(list_messages_command(archive.string(), node["entry_id"], 0, 1, true, engine_, reporter_));
    auto batches = payloads("messages_batch");
    return batches.empty() ? json::object() : batches.back()["messages"][0];
  }

  std::shared_ptr<testing::HeldEvents> held_ = std::make_shared<testing::HeldEvents>();
};

// A get-message on a second damaged archive while a list-folders recovers a
// first, and a list-folders while a get-message recovers: both commands
// finish, and neither reports a cancellation.
TEST_F(HeldCommands, CommandsWithoutASlotAndListingsNeverCancelEachOther) {
  QX_SKIP_WITHOUT_SAMPLE(kLorem);
  QX_SKIP_WITHOUT_SAMPLE(kAttachAndInline);
  // The recovered message ids of an archive do not depend on its path.
  const json probe = first_inbox_message(imported(kLorem, "probe.pst"));
  ASSERT_TRUE(probe.contains("entry_id")) << probe;
  const std::string message_id = probe["entry_id"];

  for (const bool listing_first : {true, false}) {
    SCOPED_TRACE(listing_first ? "get-message during list-folders" : "list-folders during get-message");
    const std::string round = listing_first ? "1" : "2";
    const fs::path listed = imported(kAttachAndInline, "listed" + round + ".pst");
    const fs::path read = imported(kLorem, "read" + round + ".pst");
    const json list_folders = {{"Command", "list-folders"}, {"PstPath", listed.string()}, {"IsCorrupt", true},
                               {"ScanMode", "fast"}};
    const json get_message = {{"Command", "get-message"}, {"PstPath", read.string()}, {"EntryId", message_id},
                              {"IsCorrupt", true}};
    held_->hold_recovery_of((listing_first ? listed : read).string());
    json second_reply;
    const json first_reply = testing::dispatch_while_held(pool_, held_, engine_, listing_first ? list_folders : get_message,
                                                          [&] { second_reply = dispatch(listing_first ? get_message : list_folders); });
    const json& folders = listing_first ? first_reply : second_reply;
    const json& message = listing_first ? second_reply : first_reply;
    EXPECT_FALSE(folders.contains("error")) << folders;
    EXPECT_FALSE(folders.value("folders", json::array()).empty()) << folders;
    EXPECT_FALSE(message.contains("error")) << message;
    EXPECT_EQ(message.value("subject", ""), probe["subject"]) << message.dump().substr(0, 300);
    held_ = std::make_shared<testing::HeldEvents>();
  }
}

// cancel_command still reaches a recovery that a command without a slot
// started.
TEST_F(HeldCommands, CancelReachesTheRecoveryOfACommandWithoutASlot) {
  QX_SKIP_WITHOUT_SAMPLE(kAttachAndInline);
  const fs::path read = imported(kAttachAndInline, "read.pst");
  held_->hold_recovery_of(read.string());
  std::size_t side_jobs = 0;
  const json reply = testing::dispatch_while_held(
      pool_, held_, engine_, {{"Command", "get-message"}, {"PstPath", read.string()}, {"EntryId", "x"}, {"IsCorrupt", true}},
      [&] {
        side_jobs = engine_.side_recoveries.current().size();
        (void)cancel_command(engine_);
      });
  EXPECT_EQ(side_jobs, 1u);
  EXPECT_EQ(reply, (json{{"error", "Recovery cancelled by user"}}));
  EXPECT_TRUE(engine_.side_recoveries.current().empty());
}

// An item the archive holds undated (a contact) lists without a date on
// every road: read directly, recovered with a Fast Scan and with a Deep Scan.
TEST_F(Commands, UndatedItemsStayUndatedOnEveryRoad) {
  fs::create_directories(settings_);
  const fs::path written = settings_ / "undated.pst";
  {
    auto session = PstStreamSession::create(written);
    ASSERT_TRUE(session) << session.error().render();
    ASSERT_TRUE(session->add_folder("Contacts", "IPF.Contact"));
    OutlookMessage contact = OutlookMessage::new_simple("ann@example.test", "", "Ann Lee", "");
    contact.set_message_class("IPM.Contact");
    contact.remove_prop(tags::kDeliveryTime);
    ASSERT_TRUE(session->add_message(contact));
    OutlookMessage dated = OutlookMessage::new_simple("bob@example.test", "", "Bob Ray", "");
    dated.set_message_class("IPM.Contact");
    dated.set_delivery_time(DateTime{1'709'629'621, 0});
    ASSERT_TRUE(session->add_message(dated));
    ASSERT_TRUE(session->close_folder());
    ASSERT_TRUE(PstStreamSession::finish(std::move(*session)));
  }
  struct Road {
    const char* name;
    bool corrupt;
    std::optional<ScanMode> mode;
  };
  const Road roads[] = {{"direct", false, std::nullopt}, {"fast", true, ScanMode::Fast}, {"deep", true, ScanMode::Deep}};
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const fs::path pst = settings_ / (std::string(road.name) + ".pst");
    fs::copy_file(written, pst);
    json tree = run(list_folders_command(pst.string(), std::nullopt, engine_, reporter_, road.mode, road.corrupt));
    std::string contacts;
    for (const auto& node : tree["folders"])
      if (node["name"] == "Contacts") contacts = node["entry_id"];
    ASSERT_FALSE(contacts.empty()) << tree;
    const std::size_t seen = payloads("messages_batch").size();
    (void)run(list_messages_command(pst.string(), contacts, 0, 10, road.corrupt, engine_, reporter_));
    const auto batches = payloads("messages_batch");
    ASSERT_GT(batches.size(), seen);
    std::map<std::string, json> dates;
    for (const auto& m : batches.back()["messages"]) dates[m["subject"]] = m["date"];
    EXPECT_EQ(dates, (std::map<std::string, json>{{"Ann Lee", nullptr}, {"Bob Ray", "2024-03-05T09:07:01+00:00"}}));
  }
}

TEST_F(Commands, OpeningFailuresAreReplies) {
  QX_SKIP_WITHOUT_SAMPLE(kNotAPst);
  QX_SKIP_WITHOUT_SAMPLE(kLorem);
  EXPECT_EQ(run(list_folders_command("  ", std::nullopt, engine_, reporter_, std::nullopt, false)),
            (json{{"error", "PstPath is required."}}));
  CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(run(list_folders_command("/x.pst", cancelled, engine_, reporter_, std::nullopt, false)),
            (json{{"error", "Recovery cancelled by user"}}));

  json missing = run(list_folders_command("/no/such/file.pst", std::nullopt, engine_, reporter_, std::nullopt, true));
  ASSERT_TRUE(missing.contains("error"));

  // Not an archive, not flagged corrupt: the direct open fails and the
  // recovery that follows answers with both causes.
  json html = run(list_folders_command(kNotAPst.string(), std::nullopt, engine_, reporter_, std::nullopt, false));
  const std::string text = html["error"];
  EXPECT_TRUE(text.starts_with("Failed to open PST directly (")) << text;
  EXPECT_NE(text.find("); forensic recovery failed: "), std::string::npos) << text;
  bool announced = false;
  for (const auto& line : events_->lines()) announced |= line.starts_with("STATUS: [PST Issue] File is damaged");
  EXPECT_TRUE(announced);
  EXPECT_FALSE(payloads("recovery_error").empty());
  // No pending entry is left behind by a failed open.
  EXPECT_TRUE(engine_.session_state->open_stores.empty());

  // The front end flags every import as corrupt: such a healthy archive
  // still opens (read directly while no recovery engine is built in, or
  // through its recovered volume).
  json imported = run(list_folders_command(kLorem.string(), std::nullopt, engine_, reporter_, std::nullopt, true));
  EXPECT_FALSE(imported.contains("error")) << imported.dump();
}

TEST_F(Commands, ConcurrentOpensShareOneStorePerArchive) {
  QX_SKIP_WITHOUT_SAMPLE(kAttachAndInline);
  QX_SKIP_WITHOUT_SAMPLE(kLorem);
  const std::vector<fs::path> archives = {kAttachAndInline, kLorem, big_archive()};
  std::vector<std::future<OpenStoreResult>> opens = start_opens(archives, 20);
  std::map<std::string, std::set<IndexedStore*>> stores;
  for (int i = 0; i < 20; ++i) {
    auto result = opens[i].get();
    ASSERT_TRUE(result) << result.error();
    stores[archives[i % 3].string()].insert(result->get());
  }
  for (const auto& [path, set] : stores) EXPECT_EQ(set.size(), 1u) << path;
  EXPECT_EQ(engine_.session_state->open_stores.size(), 3u);
}

TEST_F(Commands, ConcurrentOpensKeepTheCacheWithinItsLimits) {
  QX_SKIP_WITHOUT_SAMPLE(kAttachAndInline);
  QX_SKIP_WITHOUT_SAMPLE(kLorem);
  // Room for two of the three archives: evictions happen while opens run,
  // every open still answers its store, and the cache ends within its limits.
  engine_.max_live_entries = 2;
  const std::vector<fs::path> archives = {kAttachAndInline, kLorem, big_archive()};
  std::vector<std::future<OpenStoreResult>> opens = start_opens(archives, 20);
  for (auto& open : opens) {
    auto result = open.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_NE(result->get(), nullptr);
  }
  SessionLock lock(*engine_.session_state);
  std::size_t live = 0;
  std::uint64_t estimated = 0, source = 0;
  for (const auto& [key, entry] : engine_.session_state->open_stores) {
    const auto* l = std::get_if<LiveStoreEntry>(&entry);
    ASSERT_NE(l, nullptr) << "pending entry left for " << key;
    ++live;
    estimated += l->estimated_bytes;
    source += l->source_bytes;
  }
  EXPECT_GE(live, 1u);
  EXPECT_LE(live, engine_.max_live_entries);
  EXPECT_LE(estimated, engine_.estimated_bytes_budget);
  EXPECT_LE(source, engine_.source_bytes_budget);
}

TEST_F(Commands, IndexBuildsAreRegisteredAndCancelledUnderTheCacheKey) {
  QX_SKIP_WITHOUT_SAMPLE(kLorem);
  QX_SKIP_WITHOUT_SAMPLE(kAttachAndInline);
  std::mutex mutex;
  std::map<std::string, CancellationToken> started;  // opened path -> build token
  set_index_build_starter([&](IndexBuildJob job) {
    std::lock_guard lock(mutex);
    started.emplace(job.opened_path, job.token);
  });
  engine_.max_live_entries = 1;
  const std::string first = kLorem.string();
  ASSERT_TRUE(run(open_pst_or_recover(first, std::nullopt, engine_, reporter_, std::nullopt, false)));
  EXPECT_TRUE(engine_.session_state->index_builds.contains(first));
  // A second archive pushes the first out of the one-entry cache: its build stops.
  ASSERT_TRUE(run(open_pst_or_recover(kAttachAndInline.string(), std::nullopt, engine_, reporter_, std::nullopt, false)));
  set_index_build_starter(nullptr);
  std::lock_guard lock(mutex);
  ASSERT_TRUE(started.contains(first));
  EXPECT_TRUE(started.at(first).is_cancelled());
  EXPECT_FALSE(engine_.session_state->index_builds.contains(first));
  EXPECT_FALSE(started.at(kAttachAndInline.string()).is_cancelled());
}

TEST_F(Commands, AWaiterWakesWhenItsOwnJobIsCancelled) {
  // Another command's open of the path is in progress (and never ends).
  std::optional<PendingOpenGuard> other;
  {
    SessionLock lock(*engine_.session_state);
    other.emplace(engine_.session_state, "/busy.pst");
  }
  CancellationToken token;
  auto waiting = asio::co_spawn(pool_,
                                open_pst_or_recover("/busy.pst", token, engine_, reporter_, std::nullopt, true),
                                asio::use_future);
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  token.cancel();
  // Generous: a busy machine may be slow to run the woken task.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(waiting.get().error(), "Recovery cancelled by user");
}

}  // namespace
}  // namespace qx
