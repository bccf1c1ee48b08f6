// Cancelling an IMAP migration while every upload waits on a server that
// never answers: the run ends at once (not at the 30 s time-out), every
// connection is closed, and no LOGOUT goes out afterwards.
#include <set>
#include <string_view>

#include "engine/clients/imap/client.h"
#include "src/engine_dispatch/engine_state.h"
#include "src/engine_dispatch/held_events.h"
#include "src/engine_dispatch/test_support.h"
#include "src/migrate_commands/imap_commands.h"
#include "src/migrate_commands/migrate_commands.h"
#include "src/migrate_commands/migrate_test_support.h"
#include "src/recovery/session_state.h"
#include "tests/fixtures/services/service_fake.h"

namespace qx {
namespace {

using json = nlohmann::json;
using testing::LineFake;

class ImapCancel : public testing::ScratchTest {};

TEST_F(ImapCancel, ACancelledRunClosesItsStalledUploadsAtOnce) {
  ::setenv("LOCALAPPDATA", (dir_ / "settings").c_str(), 1);
  const auto pst = dir_ / "fixture.pst";
  testing::write_fixture_pst(pst, {{"Inbox", 8}});
  // Greets, logs in, lists and creates; each connection's first APPEND
  // gets no continuation.
  auto fake = LineFake::start({{"notify", true},
                               {"connections", {{{{"send", "* OK ready"}}, {{"imap", {{"stall_on", "APPEND"}}}}}}}});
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
  asio::thread_pool pool(4);
  // Cancelled once an upload hangs on the server, which never answers. A
  // run deaf to the cancel would end only at the sessions' time-out (30 s):
  // ending within half of it is ending at the cancel, with room for a
  // loaded machine.
  const auto run = testing::cancel_while_held(
      fake, [&] { return testing::run_on(pool, migrate_pst_to_imap(engine, reporter, token, *request, *derived.imap)); },
      [&] { token.cancel(); });
  ASSERT_TRUE(run.held) << "no upload reached the server";
  EXPECT_EQ(run.reply, (json{{"error", "Migration cancelled by user."}}));
  EXPECT_LT(run.after_cancel, ImapSettings{}.timeout / 2);

  // Every connection the run opened was closed by the cancel (the fake
  // notices the close once it reads again), without a LOGOUT.
  const auto of = [&](std::string_view kind) {
    std::set<std::string> conns;
    for (const std::string& n : fake.notices())
      if (n.starts_with(kind)) conns.insert(n.substr(kind.size() + 1, n.find(' ', kind.size() + 1) - kind.size() - 1));
    return conns;
  };
  while (of("CLOSED") != of("OPEN") && fake.next_notice("CLOSED")) {
  }
  EXPECT_FALSE(of("OPEN").empty());
  EXPECT_EQ(of("CLOSED"), of("OPEN"));
  for (const auto& entry : fake.lines())
    EXPECT_EQ(entry.at("line").get<std::string>().find("LOGOUT"), std::string::npos) << entry.dump();
}

// The user cancels while the source is being recovered (the run has logged
// in and waits on the recovery): the answer is the user's cancel, not the
// recovery's text.
TEST_F(ImapCancel, ACancelWhileTheSourceIsRecoveredIsTheUsersCancel) {
  ::setenv("LOCALAPPDATA", (dir_ / "settings").c_str(), 1);
  const auto pst = dir_ / "fixture.pst";
  testing::write_fixture_pst(pst, {{"Inbox", 3}});
  auto fake = LineFake::start({{"connections", {{{{"send", "* OK ready"}}, {{"imap", json::object()}}}}}});
  auto events = std::make_shared<testing::HeldEvents>();
  events->hold_recovery_of(pst.string());
  EngineState engine(std::make_shared<ArchiveSessionState>());
  register_migrate_commands(engine.commands);
  asio::thread_pool pool(4);
  const json reply = testing::dispatch_while_held(
      pool, events, engine,
      {{"Command", "export-imap"}, {"ImapHost", "127.0.0.1"}, {"ImapPort", fake.port()}, {"Encryption", "none"},
       {"AuthEmail", "u"}, {"AuthPassword", "p"}, {"FolderName", "Migrated"}, {"PstPath", pst.string()},
       {"IsCorrupt", true}, {"Query", "{}"}},
      [&] { (void)cancel_command(engine); });
  EXPECT_EQ(reply, (json{{"error", "Migration cancelled by user."}}));
}

}  // namespace
}  // namespace qx
