// The IMAP commands against a real dovecot on loopback (both mailbox
// layouts), with doveadm as the oracle: the tree with non-ASCII names,
// \Seen flags and delivery times; validate-imap; a run killed with SIGKILL
// halfway that resumes with every Message-ID exactly once; a resume
// against another account that uploads everything.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "src/engine_dispatch/dispatcher.h"
#include "src/engine_dispatch/engine_state.h"
#include "src/engine_dispatch/test_support.h"
#include "src/migrate_commands/imap_commands.h"
#include "src/migrate_commands/migrate_commands.h"
#include "src/migrate_commands/migrate_test_support.h"
#include "src/recovery/session_state.h"
#include "tests/samples.h"
#include "tests/fixtures/services/service_fake.h"

// Runs the migration and validation commands through the dispatcher and reads the resulting
// mailboxes back with doveadm, so the code under test does not judge itself. The fixture writes
// one archive from kTree; request() shapes the arguments, run() carries them out on a thread pool,
// fetch_all() parses the server's view, and expect_tree() checks it by Message-ID. Further cases
// swap in fake HTTP services for token renewal, or real sample archives with a Python script as
// the oracle. The kill case starts this test binary a second time with an extended copy of
// environ, then resumes in the parent against the same server.
extern char** environ;

namespace qx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::DovecotFixture;
using testing::FixtureFolder;
using testing::fixture_message_id;
using testing::form_fields;
using testing::run_capture;
using testing::shell_quote;

// 41 messages; names with a dot, a slash, non-ASCII letters and "..".
const std::vector<FixtureFolder> kTree = {
    {"Inbox", 30, {{"Projects", 3}, {"v1.2", 2}}},
    {"Sent Items", 2},
    {"Entwürfe äö", 2},
    {"..", 1},
    {"a/b", 1},
};
// The sum over kTree: 30 + 3 + 2 in Inbox and its subfolders, then 2 + 2 + 1 + 1. Change it
// together with the tree and with the boxes listed in expect_tree.
constexpr int kTotal = 41;

// One message in doveadm's own text form; received stays a string of Unix seconds and is compared
// as text.
struct Fetched {
  std::string mailbox;
  std::string flags;
  std::string received;
  std::string message_id;
};

// doveadm fetch of every message of a user.
std::vector<Fetched> fetch_all(const DovecotFixture& server, const std::string& user) {
  // The mailbox field is asked for first because the parser below takes a "mailbox: " line as the
  // start of a new record.
  const std::string out =
      server.doveadm({"fetch", "-u", user, "mailbox flags date.received.unixtime hdr.message-id", "ALL"});
  std::vector<Fetched> all;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto value = [&](std::string_view key) { return line.substr(key.size()); };
    // Lines before the first mailbox line have no record to go to and are skipped, so all.back()
    // is only reached on a filled vector.
    if (line.starts_with("mailbox: ")) all.push_back({value("mailbox: ")});
    else if (all.empty()) continue;
    else if (line.starts_with("flags: ")) all.back().flags = value("flags: ");
    else if (line.starts_with("date.received.unixtime: ")) all.back().received = value("date.received.unixtime: ");
    else if (line.starts_with("hdr.message-id: ")) all.back().message_id = value("hdr.message-id: ");
  }
  return all;
}

// Declared ahead because the fixture has a member taking it by reference; the definition stands
// beside the tests that use it.
struct XOAuth2Case;

class ImapDovecot : public testing::ScratchTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, so without dovecot neither the environment nor the
    // archive is set up and the test body does not run.
    if (!DovecotFixture::available()) GTEST_SKIP() << "dovecot is not installed";
    ScratchTest::SetUp();
    ::setenv("LOCALAPPDATA", (dir_ / "settings").c_str(), 1);
    ::setenv("QX_EXTRA_CA_FILE", (testing::pki_dir() / "ca.pem").c_str(), 1);
    engine_.session_state = std::make_shared<ArchiveSessionState>();
    register_migrate_commands(engine_.commands);
    pst_ = dir_ / "fixture.pst";
    testing::write_fixture_pst(pst_, kTree);
  }

  // Adds to the query given by the caller, so {"incrementalBackup": true} keeps its key beside
  // preserveFolderStructure. The query travels as JSON text inside a string field, hence the
  // dump(). The padded lower-case encryption text has to be trimmed and matched in any case to
  // give Tls, since the fixture's port need not be 993.
  json request(const DovecotFixture& server, const std::string& user, json query = json::object()) const {
    query["preserveFolderStructure"] = true;
    return {{"Command", "export-imap"}, {"ImapHost", "127.0.0.1"},     {"ImapPort", server.imaps_port()},
            {"Encryption", " ssl/tls "}, {"AuthEmail", user},          {"AuthPassword", server.password(user)},
            {"FolderName", "Migrated"},  {"PstPath", pst_.string()},   {"Query", query.dump()}};
  }
  // Takes the same way in as a real command, decode and then dispatch, and hands back the reply
  // once the coroutine has finished on the pool.
  json run(const json& args) {
    auto decoded = decode_command_request(args);
    EXPECT_TRUE(decoded.has_value());
    return testing::run_on(pool_, dispatch_engine_command(events_, engine_, *decoded));
  }
  // Message-ID -> how often it is in each mailbox.
  static std::map<std::string, std::map<std::string, int>> counts(const std::vector<Fetched>& all) {
    std::map<std::string, std::map<std::string, int>> out;
    for (const Fetched& f : all) ++out[f.mailbox][f.message_id];
    return out;
  }
  // Checks exactly-once delivery from two sides: each box has n distinct IDs, and each ID has a
  // count of 1, so a duplicate and a missing message both fail. sep is the hierarchy separator as
  // doveadm prints it.
  static void expect_tree(const std::vector<Fetched>& all, const std::string& sep) {
    const auto boxes = counts(all);
    // An ASSERT inside the lambda leaves only the lambda, so a missing box is reported and the
    // remaining boxes are still checked.
    auto expect_box = [&](const std::string& box, const std::string& folder, int n) {
      ASSERT_TRUE(boxes.contains(box)) << box;
      EXPECT_EQ(boxes.at(box).size(), static_cast<std::size_t>(n)) << box;
      // The expected ID is built from the folder's name in the archive, not from the mailbox name,
      // which differs for ".." and "a/b".
      for (int i = 0; i < n; ++i) EXPECT_EQ(boxes.at(box).count(fixture_message_id(folder, i)), 1u) << box << " " << i;
      for (const auto& [id, count] : boxes.at(box)) EXPECT_EQ(count, 1) << box << " " << id;
    };
    const std::string root = "Migrated" + sep;
    expect_box(root + "Inbox", "Inbox", 30);
    expect_box(root + "Inbox" + sep + "Projects", "Projects", 3);
    expect_box(root + "Sent Items", "Sent Items", 2);
    expect_box(root + "Entwürfe äö", "Entwürfe äö", 2);
    expect_box(root + "__", "..", 1);
    expect_box(root + "a_b", "a/b", 1);
    // The boxes named above hold 39 messages; the other 2 are in "v1.2", whose mailbox name
    // depends on the server. The total of 41 covers them and rules out stray mailboxes with
    // messages.
    std::size_t total = 0;
    for (const auto& [box, ids] : boxes) total += ids.size();
    EXPECT_EQ(total, static_cast<std::size_t>(kTotal));
  }

  void run_with_stale_token(const XOAuth2Case& c);

  asio::thread_pool pool_{4};
  std::shared_ptr<testing::RecordingEvents> events_ = std::make_shared<testing::RecordingEvents>();
  EngineState engine_;
  fs::path pst_;
};

TEST_F(ImapDovecot, BothLayoutsAgreeWithDoveadm) {
  // Each layout gets a server of its own, so the second pass starts with empty mailboxes although
  // engine and archive are shared.
  for (const std::string layout : {"fs", "maildir++"}) {
    SCOPED_TRACE(layout);
    auto server = DovecotFixture::start({.layout = layout});
    EXPECT_EQ(run(request(server, "alice")),
              (json{{"success", true}, {"message", "Migration completed: " + std::to_string(kTotal) + " messages."}}));
    const auto all = fetch_all(server, "alice");
    expect_tree(all, "/");
    // A name with a dot: kept where the server allows it, else with "_".
    const auto boxes = counts(all);
    EXPECT_TRUE(boxes.contains("Migrated/Inbox/v1.2") || boxes.contains("Migrated/Inbox/v1_2"));
    for (const Fetched& f : all) {
      if (!f.mailbox.ends_with("Inbox") || !f.message_id.starts_with("<Inbox-")) continue;
      // Seven characters, "<Inbox-", are cut off and stoi stops at the first non-digit, leaving
      // the message's index in the folder.
      const int i = std::stoi(f.message_id.substr(7));
      // The fixture marks even indexes as read and spaces delivery by one minute: message 4 must
      // carry \Seen and the time 1700000240, message 5 no \Seen and 1700000300.
      EXPECT_EQ(f.flags.find("\\Seen") != std::string::npos, i % 2 == 0) << f.message_id << " " << f.flags;
      EXPECT_EQ(f.received, std::to_string(1'700'000'000 + i * 60)) << f.message_id;
    }
  }
}

TEST_F(ImapDovecot, ValidateImapGoodAndBadPassword) {
  auto server = DovecotFixture::start();
  // Uses the plain IMAP port, so the connection must be upgraded by STARTTLS before the login.
  json args = {{"Command", "validate-imap"}, {"ImapHost", "127.0.0.1"}, {"ImapPort", server.imap_port()},
               {"Encryption", "STARTTLS"},   {"AuthEmail", "alice"},    {"AuthPassword", server.password("alice")}};
  EXPECT_EQ(run(args), (json{{"success", true}, {"message", "Authentication Successful"}}));
  args["AuthPassword"] = "wrong";
  const json bad = run(args);
  ASSERT_TRUE(bad.contains("error")) << bad;
  // Only the start of the text is compared: it shows that LOGIN itself failed, while the rest is
  // the server's wording.
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("protocol or network error: IMAP command 'LOGIN'")) << bad;
  // A provider preset pointed at the same server.
  engine_.imap_hosts.hostinger = "127.0.0.1";
  // The request below names no host, port or encryption; they have to come from the preset in
  // imap_hosts.
  engine_.imap_hosts.hostinger_port = server.imaps_port();
  EXPECT_EQ(run({{"Command", "validate-hostinger"}, {"AuthEmail", "bob"}, {"AuthPassword", server.password("bob")}}),
            (json{{"success", true}, {"message", "Hostinger Authentication Successful"}}));
}

// dovecot asks the introspection fake about every token: only "FRESH" is
// active. A run starts with a stale token and a refresh token; the token
// fake hands out FRESH once. (dovecot holds back the second try on a
// connection for a few seconds after a refused one.)
struct XOAuth2Case {
  json args;
  std::string client_id;              // of the refresh request
  std::optional<std::string> secret;  // of the refresh request
  std::string message;
};

// Shared body of both token tests. It sets up the introspection and token fakes, the server that
// asks the former, and the settings file, then runs the migration and inspects what the two fakes
// were asked. The case supplies only what differs: how the stale token is passed in, and the
// client id, secret and message expected.
void ImapDovecot::run_with_stale_token(const XOAuth2Case& c) {
  auto introspection = testing::HttpFake::start(
      {{"routes",
        {{{"method", "POST"}, {"path", "/introspect"}, {"body_contains", "FRESH"},
          {"responses", {{{"json", {{"active", true}, {"username", "alice"}}}}}}},
         {{"method", "POST"}, {"path", "/introspect"}, {"responses", {{{"json", {{"active", false}}}}}}}}}},
      {.tls = false});
  auto tokens = testing::HttpFake::start(
      {{"routes",
        {{{"method", "POST"}, {"path", "/common/oauth2/v2.0/token"},
          {"responses", {{{"json", {{"access_token", "FRESH"}, {"expires_in", 3600}}}}}}}}}});
  auto server = DovecotFixture::start({.oauth2_url = introspection.base_url() + "/introspect"});
  ::setenv("QX_IDENTITY_BASE_URL", tokens.base_url().c_str(), 1);
  // LOCALAPPDATA points at this settings directory since SetUp. The id written here is the one the
  // web sign-in case expects in the refresh request.
  fs::create_directories(dir_ / "settings" / "Korvane" / "Ferrowind");
  std::ofstream(dir_ / "settings" / "Korvane" / "Ferrowind" / "service_settings.json")
      << R"({"OAuthClientId": "web-app-7"})";
  // The preset leads to the same server as the explicit host of the other case, so one helper
  // serves export-imap and export-o365 alike.
  engine_.imap_hosts.office365 = "127.0.0.1";
  engine_.imap_hosts.office365_port = server.imaps_port();
  json args = c.args;
  args.update({{"ImapPort", server.imaps_port()}, {"AuthEmail", "alice"}, {"FolderName", "Migrated"},
               {"PstPath", pst_.string()}, {"Query", R"({"preserveFolderStructure": true})"}});
  // The reply is kept and the identity override removed before any check, so an ASSERT that
  // returns early cannot leave the variable set for later tests.
  const json reply = run(args);
  ::unsetenv("QX_IDENTITY_BASE_URL");
  EXPECT_EQ(reply, (json{{"success", true}, {"message", c.message}}));
  expect_tree(fetch_all(server, "alice"), "/");

  const auto asked = tokens.requests();
  ASSERT_EQ(asked.size(), 1u) << "one renewal serves every session";
  auto grant = form_fields(asked[0]["body"].get<std::string>());
  EXPECT_EQ(grant["grant_type"], "refresh_token");
  EXPECT_EQ(grant["refresh_token"], "R1");
  EXPECT_EQ(grant["client_id"], c.client_id);
  // contains() is asked first to tell a field that was not sent from one sent empty; a missing
  // client_secret becomes nullopt.
  EXPECT_EQ(grant.contains("client_secret") ? std::optional(grant["client_secret"]) : std::nullopt, c.secret);
  EXPECT_EQ(grant["scope"], "https://outlook.office.com/IMAP.AccessAsUser.All offline_access");
  int stale = 0, fresh = 0;
  for (const json& r : introspection.requests()) {
    const std::string body = r["body"];
    stale += body.find("STALE") != std::string::npos;
    fresh += body.find("FRESH") != std::string::npos;
  }
  EXPECT_EQ(stale, 1) << "the stale token is tried once, then renewed";
  // Only a lower bound, because the test does not fix how many sessions log in with the renewed
  // token.
  EXPECT_GE(fresh, 1);
}

TEST_F(ImapDovecot, XOAuth2RunRenewsARefusedTokenOnceForEverySession) {
  run_with_stale_token(
      {{{"Command", "export-imap"}, {"ImapHost", "127.0.0.1"}, {"Encryption", "SSL/TLS"},
        {"AuthPassword", "oauth:STALE"}, {"ClientId", "app-1"}, {"ClientSecret", "s3cret"}, {"RefreshToken", "R1"}},
       "app-1", "s3cret", "Migration completed: 41 messages."});
}

// The web sign-in of Office 365: the access token comes in the secret field,
// the run goes to the Office 365 IMAP host, and the refresh goes out under the
// settings' sign-in application id without a secret.
TEST_F(ImapDovecot, WebSignInRunRenewsUnderTheSignInApplicationId) {
  // "OAUTH_WEB" is a marker and not an id to send: the refresh request must carry "web-app-7" from
  // the settings file instead.
  run_with_stale_token(
      {{{"Command", "export-o365"}, {"ClientId", "OAUTH_WEB"}, {"ClientSecret", "STALE"}, {"RefreshToken", "R1"}},
       "web-app-7", std::nullopt, "Successfully migrated 41 messages to Office 365."});
}

// Real archives this project did not write, into dovecot; pffexport's view of
// each is the oracle: per folder the same number of messages, every Message-ID
// it shows, and the same file attachment bytes. doveadm agrees on the counts.
TEST_F(ImapDovecot, SampleArchivesAgreeWithPffexport) {
  QX_SKIP_WITHOUT_SAMPLES();
  if (::access("/usr/bin/pffexport", X_OK) != 0) GTEST_SKIP() << "pffexport is not installed";
  const std::string resources = std::string(QX_SAMPLES_DIR) + "/hughbe-PstReader/Tests/PstReaderTests/Resources/";
  const std::vector<std::string> samples = {
      "tghanem/PST/user1@test.lab.pst",                                // custom tree, attachments
      "aspose-email/Aspose_Email-for-Java/passwordprotectedPST.pst",   // non-ASCII attachment names
      "aspose-email/Aspose_Email-for-Java/aspose_Outlook.pst",         // embedded messages
      "DFRWS 2009 Rodeo/DFRWS2009-Outlook-Email.pst"};
  const std::string oracle = (fs::path(QX_SOURCE_DIR) / "src/migrate_commands/migration_oracle.py").string();
  auto server = DovecotFixture::start();
  int ran = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(samples[i]);
    const fs::path sample = resources + samples[i];
    if (!fs::exists(sample)) continue;
    ++ran;
    // pffexport appends ".export" to the target name it is given, which is why the oracle below
    // reads exported + ".export".
    const fs::path exported = dir_ / ("pff" + std::to_string(i));
    run_capture("pffexport -q -t " + shell_quote(exported.string()) + " " + shell_quote(sample.string()) +
                " >/dev/null 2>&1");
    // With exceptions switched off, output that is not JSON gives a discarded value, and the
    // ASSERT below reports it instead of a throw ending the test.
    const json expected = json::parse(
        run_capture("python3 " + shell_quote(oracle) + " pff " + shell_quote(exported.string() + ".export")), nullptr,
        false);
    ASSERT_TRUE(expected.is_object() && !expected.empty()) << expected;

    // The samples share one account on one server, so each goes under a root of its own: Sample0,
    // Sample1 and so on.
    const std::string root = "Sample" + std::to_string(i);
    json args = request(server, "alice");
    args["PstPath"] = sample.string();
    args["FolderName"] = root;
    const json reply = run(args);
    ASSERT_EQ(reply["success"], true) << reply;

    const json got = json::parse(run_capture("python3 " + shell_quote(oracle) + " maildir " +
                                             shell_quote((server.mail_dir() / "alice" / root).string())),
                                 nullptr, false);
    ASSERT_TRUE(got.is_object()) << got;
    std::map<std::string, int> doveadm_counts;
    // The slash belongs to the prefix: "Sample1/Inbox" becomes "Inbox" for root "Sample1", and a
    // root such as "Sample10" would not match.
    for (const Fetched& f : fetch_all(server, "alice"))
      if (f.mailbox.starts_with(root + "/")) ++doveadm_counts[f.mailbox.substr(root.size() + 1)];
    std::map<std::string, int> expected_counts, got_counts;
    for (const auto& [folder, entry] : expected.items()) expected_counts[folder] = entry["count"].get<int>();
    for (const auto& [folder, entry] : got.items()) got_counts[folder] = entry["count"].get<int>();
    EXPECT_EQ(got_counts, expected_counts);
    // doveadm lists messages, not mailboxes, so an empty folder has no entry here; the comparison
    // holds only if the oracle lists none either.
    EXPECT_EQ(doveadm_counts, expected_counts);
    for (const auto& [folder, entry] : expected.items()) {
      // A missing folder has already failed the count comparison; skipping it avoids indexing a
      // key that is not there.
      if (!got.contains(folder)) continue;
      const auto& ids = got[folder]["ids"];
      for (const auto& id : entry["ids"])
        EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 1) << folder << " " << id;
      EXPECT_EQ(got[folder]["attachments"], entry["attachments"]) << folder;
    }
  }
  // Without this, a run in which each sample was absent would count as a pass.
  if (ran == 0) GTEST_SKIP() << "none of the sample archives is present";
}

// The child half of the kill test: runs the migration with a reporter that
// kills this process with SIGKILL when the Nth upload is folded, while
// others may be on the wire and their keys not yet written.
class KillAtProgress : public AppEvents {
 public:
  explicit KillAtProgress(std::uint64_t at) : at_(at) {}
  void emit_to(std::string_view, std::string_view, const json& payload) override {
    const std::string line = payload.get<std::string>();
    // The bars on both sides make the number fill a whole field, so 20 does not match "|120|" or
    // "|200|". SIGKILL cannot be caught, so no destructor, flush or logout runs afterwards.
    if (line.starts_with("PROGRESS:") && line.find("|" + std::to_string(at_) + "|") != std::string::npos)
      ::kill(::getpid(), SIGKILL);
  }

 private:
  std::uint64_t at_;
};

TEST(ImapDovecotChild, RunUntilKilled) {
  // The variable is set only by the parent test; in an ordinary run of the whole suite this test
  // skips itself.
  const char* spec = std::getenv("QX_IMAP_CHILD");
  if (!spec) GTEST_SKIP() << "run by KilledHalfwayResumesExactlyOnce";
  const json args = json::parse(spec);
  auto events = std::make_shared<KillAtProgress>(args["kill_at"].get<std::uint64_t>());
  // Each reading is one second after the last, so elapsed time does not depend on the machine's
  // speed. The counter is atomic because pool threads may read it together, and shared so that
  // copies of the clock go on with the same count.
  auto clock = [t = std::make_shared<std::atomic<int>>(0)] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(++*t));
  };
  ProgressReporter reporter(events, clock);
  EngineState engine(std::make_shared<ArchiveSessionState>());
  auto request = decode_command_request(args["request"]);
  ASSERT_TRUE(request);
  const DerivedArguments derived = derive_arguments("export-imap", *request);
  asio::thread_pool pool(4);
  // Called directly and not through the dispatcher, so that the killing reporter can be passed in.
  testing::run_on(pool, migrate_pst_to_imap(engine, reporter, std::nullopt, *request, *derived.imap));
  // Reached only if no progress line matched. The child then exits normally, which the parent's
  // signal check rejects.
  FAIL() << "the run should have been killed";
}

TEST_F(ImapDovecot, KilledHalfwayResumesExactlyOnce) {
  auto server = DovecotFixture::start();
  const json incremental = {{"incrementalBackup", true}};
  // Killing at 20 of 41 leaves work on both sides of the break: messages to recognise as sent and
  // messages still to send.
  const json child_spec = {{"request", request(server, "alice", incremental)}, {"kill_at", 20}};
  const std::string env_spec = "QX_IMAP_CHILD=" + child_spec.dump();
  std::vector<char*> env;
  // The child inherits the settings directory and CA file set in SetUp, so both processes work
  // with the same settings. Only pointers are copied, so env_spec has to live until the spawn, and
  // the list must end in a null pointer.
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(env_spec.c_str()));
  env.push_back(nullptr);
  // Runs this very binary again, with a filter that picks just the child test.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=ImapDovecotChild.RunUntilKilled";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A skipped, failed or completed child would exit with a status instead, so this proves the run
  // was cut off.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  const std::size_t before = fetch_all(server, "alice").size();
  // Uploads on the wire may have arrived beyond the twentieth, hence a range: at least 20, fewer
  // than 41.
  EXPECT_GE(before, 20u);
  EXPECT_LT(before, static_cast<std::size_t>(kTotal));

  const json resumed = run(request(server, "alice", incremental));
  ASSERT_EQ(resumed["success"], true) << resumed;
  // The size of the resumed run is not fixed, but the tree is: an upload stored before its key was
  // written must not appear twice.
  expect_tree(fetch_all(server, "alice"), "/");

  // Another account is another log: everything goes there.
  const json second = run(request(server, "bob", incremental));
  EXPECT_EQ(second["message"], "Migration completed: " + std::to_string(kTotal) + " messages.");
  expect_tree(fetch_all(server, "bob"), "/");
}

TEST_F(ImapDovecot, ARunAfterACompleteOneSendsNothingAgain) {
  auto server = DovecotFixture::start();
  const json incremental = {{"incrementalBackup", true}};
  EXPECT_EQ(run(request(server, "alice", incremental))["message"],
            "Migration completed: " + std::to_string(kTotal) + " messages.");
  // The second run finds its messages logged by the first, so it succeeds with a count of 0 and
  // the tree stays as it was.
  EXPECT_EQ(run(request(server, "alice", incremental))["message"], "Migration completed: 0 messages.");
  expect_tree(fetch_all(server, "alice"), "/");
  // The server's APPENDUIDs name the mailboxes asked for.
  for (const auto& line : events_->lines()) EXPECT_EQ(line.find("Warning]"), std::string::npos) << line;
}

}  // namespace
}  // namespace qx
