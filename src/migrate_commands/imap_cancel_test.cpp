// Cancelling an IMAP migration while every upload waits on a server that
// never answers: the run ends at once (not at the 30 s time-out), every
// connection is closed, and no LOGOUT goes out afterwards.
#include <chrono>
#include <thread>

#include "src/engine_dispatch/engine_state.h"
#include "src/engine_dispatch/test_support.h"
#include "src/migrate_commands/imap_commands.h"
#include "src/migrate_commands/migrate_test_support.h"
#include "src/recovery/session_state.h"
#include "tests/fixtures/services/service_fake.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::LineFake;

class ImapCancel : public testing::ScratchTest {};

TEST_F(ImapCancel, ACancelledRunClosesItsStalledUploadsAtOnce) {
  ::setenv("LOCALAPPDATA", (dir_ / "settings").c_str(), 1);
  const auto pst = dir_ / "fixture.pst";
  testing::write_fixture_pst(pst, {{"Inbox", 8}});
  // Greets, logs in, lists and creates; each connection's first APPEND
  // gets no continuation.
  auto fake = LineFake::start(
      {{"connections", {{{{"send", "* OK ready"}}, {{"imap", {{"stall_on", "APPEND"}}}}}}}});
  const json args = {{"Command", "export-imap"}, {"ImapHost", "127.0.0.1"}, {"ImapPort", fake.port()},
                     {"Encryption", "none"},      {"AuthEmail", "u"},        {"AuthPassword", "p"},
                     {"FolderName", "Migrated"},  {"PstPath", pst.string()}, {"Query", "{}"}};
  auto request = decode_command_request(args);
  ASSERT_TRUE(request);
  const DerivedArguments derived = derive_arguments("export-imap", *request);
  ASSERT_TRUE(derived.imap);

  EngineState engine(std::make_shared<ArchiveSessionState>());
  ProgressReporter reporter(std::make_shared<testing::RecordingEvents>());
  CancellationToken token;
  std::chrono::steady_clock::time_point cancelled_at{};
  int appends_seen = 0;
  std::thread canceller([&] {
    // Once uploads hang on the server, plus a moment.
    for (int wait = 0; wait < 200 && appends_seen == 0; ++wait) {
      for (const auto& text : fake.texts()) appends_seen += text.find(" APPEND ") != std::string::npos ? 1 : 0;
      if (appends_seen == 0) std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(300ms);
    cancelled_at = std::chrono::steady_clock::now();
    token.cancel();
  });
  asio::thread_pool pool(4);
  const json reply = testing::run_on(pool, migrate_pst_to_imap(engine, reporter, token, *request, *derived.imap));
  const auto ended_at = std::chrono::steady_clock::now();
  canceller.join();

  ASSERT_GT(appends_seen, 0) << "no upload reached the server";
  EXPECT_EQ(reply, (json{{"error", "Migration cancelled by user."}}));
  EXPECT_LT(ended_at - cancelled_at, 5s);  // the sessions' time-out is 30 s

  // Every connection the run opened was closed by the cancel, without a
  // LOGOUT (the fake notices the close once it reads again).
  std::set<int> opened, closed;
  for (int wait = 0; wait < 100; ++wait) {
    opened.clear();
    closed.clear();
    for (const auto& entry : fake.lines()) {
      const int conn = entry.at("conn");
      const std::string line = entry.at("line");
      opened.insert(conn);
      if (line.starts_with("<") && line.ends_with("Error>")) closed.insert(conn);
      EXPECT_EQ(line.find("LOGOUT"), std::string::npos) << line;
    }
    if (!opened.empty() && closed == opened) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(opened.empty());
  EXPECT_EQ(closed, opened);
}

}  // namespace
}  // namespace qx
