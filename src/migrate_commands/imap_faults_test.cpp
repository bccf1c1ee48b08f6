// export-imap against an IMAP server that plays one fault per run
// (imap_faults.py through line_fake.py): the reply tells what happened (an
// error when nothing of what was tried arrived or the server was lost, the
// delivered and failed counts otherwise), the run ends whatever the server
// does (its deadlines shortened by the settings), and a normal run after it
// leaves every message in the mail store exactly once.
#include <cctype>
#include <fstream>
#include <map>
#include <regex>

#include "engine/common/base64.h"
#include "src/engine_dispatch/engine_state.h"
#include "src/engine_dispatch/test_support.h"
#include "src/migrate_commands/imap_commands.h"
#include "src/migrate_commands/migrate_test_support.h"
#include "src/recovery/session_state.h"
#include "tests/fixtures/services/service_fake.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::LineFake;

constexpr int kMessages = 30;

struct RunResult {
  json reply;
  std::vector<std::string> lines;
};

RunResult export_imap(std::uint16_t port, const fs::path& pst) {
  const json args = {{"Command", "export-imap"}, {"ImapHost", "127.0.0.1"},   {"ImapPort", port},
                     {"Encryption", "none"},      {"AuthEmail", "u"},          {"AuthPassword", "p"},
                     {"FolderName", "Migrated"},  {"PstPath", pst.string()},   {"Query", R"({"incrementalBackup": true})"}};
  auto request = decode_command_request(args);
  EXPECT_TRUE(request);
  const DerivedArguments derived = derive_arguments("export-imap", *request);
  EngineState engine(std::make_shared<ArchiveSessionState>());
  auto events = std::make_shared<testing::RecordingEvents>();
  ProgressReporter reporter(events);
  asio::thread_pool pool(4);
  RunResult out;
  out.reply = testing::run_on(pool, migrate_pst_to_imap(engine, reporter, std::nullopt, *request, *derived.imap));
  out.lines = events->lines();
  return out;
}

// Mailbox -> Message-ID -> copies, from the fake's store file.
std::map<std::string, std::map<std::string, int>> stored(const fs::path& store) {
  std::map<std::string, std::map<std::string, int>> out;
  std::ifstream in(store);
  for (std::string line; std::getline(in, line);) {
    const json entry = json::parse(line);
    if (entry["op"] == "store") ++out[entry["mailbox"].get<std::string>()][entry["message_id"].get<std::string>()];
  }
  return out;
}

int count_all(const std::map<std::string, std::map<std::string, int>>& boxes) {
  int n = 0;
  for (const auto& [box, ids] : boxes)
    for (const auto& [id, copies] : ids) n += copies;
  return n;
}

// The number in "<n> of <m> messages delivered".
std::optional<int> delivered_in(const std::string& text) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(R"((\d+) of \d+ messages delivered)"))) return std::nullopt;
  return std::stoi(m[1]);
}

int lines_with(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const auto& line : lines) n += line.find(part) != std::string::npos;
  return n;
}

json store_script(const fs::path& store, json faults, std::uint16_t port = 0) {
  return {{"port", port},
          {"connections",
           {{{{"send", "* OK ready"}}, {{"imap_store", {{"store", store.string()}, {"faults", std::move(faults)}}}}}}}};
}

struct FaultCase {
  std::string name;
  json faults;
  int timeout_ms = 0;           // the settings' time-outs (0: the defaults)
  int response_timeout_ms = 0;
  bool error = false;           // the reply is an error
  std::vector<std::string> reply_holds;
  std::optional<int> stored_first;       // messages in the store after the faulty run
  std::string warning;          // a warning line holds this...
  int warnings = 0;             // ...at least this often
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

// One run per fault; the first run's reply and the store, then a normal run.
const std::vector<FaultCase> kCases = {
    {"none", json::object(), 0, 0, false, {"Migration completed: 30 messages."}, 30},
    {"every CREATE refused", {{"refuse", {{"CREATE", "NO [CANNOT] Permission\x01 denied"}}}}, 0, 0, true,
     {"IMAP Server migration failed: 0 of 30 messages delivered; 30 failed: IMAP server refused APPEND to "
      "\"Migrated\"",
      "creating that mailbox was refused: NO [CANNOT] Permission denied"},
     0, "Could not create mailbox \"Migrated\": NO [CANNOT] Permission denied", 1},
    // The process ends at the 13th APPEND, which may come while others
    // are still in flight: up to 12 messages are stored.
    {"the server ends after 12 APPENDs", {{"exit_after", 12}}, 0, 0, true,
     {"IMAP Server migration stopped: every connection was given up", "IMAP reconnect failed",
      "the rest were not sent."}},
    {"NO to every 5th and 7th APPEND", {{"refuse_append_every", {5, 7}}}, 0, 0, false,
     {"Migration completed: 20 of 30 messages; 10 failed: IMAP server refused APPEND to \"Migrated\" (A",
      "): NO [OVERQUOTA] Quota exceeded"},
     20, "Skipped item: IMAP server refused APPEND", 10},
    {"a literal of 2000000000 bytes announced once", {{"flood", {{"on", "APPEND"}, {"announce", 2000000000}, {"once", true}}}},
     0, 0, false, {"Migration completed: 30 messages."}, 30, "Recovered from a server fault (", 1},
    {"the first LIST floods", {{"flood", {{"on", "LIST"}, {"announce", 0}, {"once", true}}}}, 0, 0, false,
     {"Migration completed: 30 messages."}, 30, "Server fault during the folder preparation (", 1},
    {"short lines dripped on every APPEND", {{"drip", {{"on", "APPEND"}, {"interval_ms", 50}}}}, 5000, 800, true,
     {"IMAP Server migration stopped: every connection was given up after 3 failures in a row",
      "IMAP answer timed out", "0 of 30 messages delivered"},
     0},
    {"every APPEND after the 10th stalls", {{"stall_after", 10}}, 1500, 3000, true,
     {"IMAP Server migration stopped: every connection was given up after 3 failures in a row",
      "Socket read timed out"}},
    {"a wrong tag on every APPEND", {{"wrong_tag", true}}, 0, 0, true,
     {"IMAP Server migration stopped: every connection was given up after 3 failures in a row",
      "IMAP server answered another command: Z9999 OK"}},
    {"every 4th APPENDUID names INBOX", {{"elsewhere_every", 4}}, 0, 0, false,
     {"Migration completed: 30 messages. 7 of them were stored by the server in another folder than asked"}, 30,
     "The server stored a message for \"Migrated\" in \"INBOX\"", 7},
    {"a reset every 10 APPENDs, one stall and one BYE", {{"reset_every", 10}, {"stall_once", 15}, {"bye_once", 22}},
     1500, 3000, false, {"Migration completed: 30 messages."}, 30, "Recovered from a server fault (", 3},
};

class ImapFaults : public testing::ScratchTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // The scratch folder is named after the test, whose name holds a "/".
  void TearDown() override {
    ScratchTest::TearDown();
    fs::remove(dir_.parent_path());
  }
};

TEST_P(ImapFaults, ATrueReplyInBoundedTimeAndANormalRerunLeavesEachMessageOnce) {
  const FaultCase& c = GetParam();
  const auto pst = dir_ / "fixture.pst";
  testing::write_fixture_pst(pst, {{"Inbox", kMessages}});
  const fs::path row = dir_;
  ::setenv("LOCALAPPDATA", (row / "settings").c_str(), 1);
  auto set_ms = [](const char* name, int ms) {
    if (ms > 0) ::setenv(name, std::to_string(ms).c_str(), 1);
    else ::unsetenv(name);
  };
  set_ms("QX_IMAP_TIMEOUT_MS", c.timeout_ms);
  set_ms("QX_IMAP_RESPONSE_TIMEOUT_MS", c.response_timeout_ms);
  const fs::path store = row / "store.jsonl";
  RunResult first;
  std::uint16_t port = 0;
  {
    auto fake = LineFake::start(store_script(store, c.faults));
    port = fake.port();
    first = export_imap(port, pst);
  }
  const std::string text = first.reply.value(c.error ? "error" : "message", std::string());
  EXPECT_EQ(first.reply.contains("error"), c.error) << first.reply;
  for (const auto& part : c.reply_holds) EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  for (char ch : text) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << text;
  const int after_first = count_all(stored(store));
  if (c.stored_first) EXPECT_EQ(after_first, *c.stored_first);
  // What the reply counts as delivered is in the store (a message whose
  // answer the server took with it when it went may be there too).
  if (auto n = delivered_in(text)) EXPECT_LE(*n, after_first) << text;
  if (!c.warning.empty()) EXPECT_GE(lines_with(first.lines, c.warning), c.warnings);
  EXPECT_EQ(lines_with(first.lines, "protocol or network error: IMAP server refused"), 0);

  // A normal run afterwards, against the same server and store, sends
  // what is missing and nothing twice.
  ::unsetenv("QX_IMAP_TIMEOUT_MS");
  ::unsetenv("QX_IMAP_RESPONSE_TIMEOUT_MS");
  auto normal = LineFake::start(store_script(store, json::object(), port));
  const RunResult second = export_imap(normal.port(), pst);
  EXPECT_EQ(second.reply.value("success", false), true) << second.reply;
  const auto boxes = stored(store);
  std::map<std::string, int> copies;
  for (const auto& [box, ids] : boxes)
    for (const auto& [id, n] : ids) copies[id] += n;
  EXPECT_EQ(copies.size(), static_cast<std::size_t>(kMessages));
  for (const auto& [id, n] : copies) EXPECT_EQ(n, 1) << id;
}

INSTANTIATE_TEST_SUITE_P(Faults, ImapFaults, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

class ImapGreeting : public testing::ScratchTest {};

TEST_F(ImapGreeting, AGreetingOfGarbageIsRefusedInOneCleanLine) {
  ::setenv("LOCALAPPDATA", (dir_ / "settings").c_str(), 1);
  const auto pst = dir_ / "fixture.pst";
  testing::write_fixture_pst(pst, {{"Inbox", 1}});
  // NUL and other control bytes, over 400 bytes in all.
  std::string greeting("*\x00 NOPE\x01\x02 hello\x1b[31m", 20);
  for (int i = 0; i < 80; ++i) greeting += std::string("\x00junk\x07\x7f", 7);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(greeting.data()), greeting.size());
  auto fake = LineFake::start({{"connections", {{{{"base64", base64_encode(bytes)}}}}}});
  const RunResult run = export_imap(fake.port(), pst);
  ASSERT_TRUE(run.reply.contains("error")) << run.reply;
  const std::string error = run.reply["error"];
  EXPECT_EQ(error.rfind("IMAP Server connection failed: protocol or network error: IMAP server greeting rejected: "
                        "* NOPE hello [31m junk junk",
                        0),
            0u)
      << error;
  EXPECT_LE(error.size(), 450u);
  for (char ch : error) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << error;
}

}  // namespace
}  // namespace qx
