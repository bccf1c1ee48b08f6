// export-thunderbird end to end: the tree and single-file layouts read back
// by python3's mailbox module, the request checks, and a run killed with
// SIGKILL halfway that resumes with every message exactly once.
#include "src/migrate_commands/thunderbird_export.h"
#include "src/export_commands/checkpoint_log.h"

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "engine/common/names.h"
#include "src/engine_dispatch/dispatcher.h"
#include "src/engine_dispatch/held_events.h"
#include "src/engine_dispatch/test_support.h"
#include "src/migrate_commands/checkpoint_places.h"
#include "src/migrate_commands/migrate_commands.h"
#include "src/migrate_commands/migrate_test_support.h"
#include "src/recovery/session_state.h"

extern char** environ;

namespace qx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::FixtureFolder;

// 42 messages: Inbox 30 (Projects 5 below it), Sent Items 3, a non-ASCII
// name, ".." and a name holding "/".
const std::vector<FixtureFolder> kTree = {
    {"Inbox", 30, {{"Projects", 5}}},
    {"Sent Items", 3},
    {"Entwürfe äö", 2},
    {"..", 1},
    {"a/b", 1},
};

// Expected Message-IDs of every folder file, by path below Local Folders.
std::map<std::string, std::vector<std::string>> expected_tree(const std::string& dest) {
  std::map<std::string, std::vector<std::string>> files;
  auto add = [&](const std::string& file, const std::string& folder, int n) {
    for (int i = 0; i < n; ++i) files[file].push_back(testing::fixture_message_id(folder, i));
  };
  add(dest + ".sbd/Inbox", "Inbox", 30);
  add(dest + ".sbd/Inbox.sbd/Projects", "Projects", 5);
  add(dest + ".sbd/Sent Items", "Sent Items", 3);
  add(dest + ".sbd/Entwürfe äö", "Entwürfe äö", 2);
  add(dest + ".sbd/__", "..", 1);
  add(dest + ".sbd/a_b", "a/b", 1);
  return files;
}

class ThunderbirdExport : public testing::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    ::setenv("LOCALAPPDATA", (dir_ / "settings").c_str(), 1);
    engine_.session_state = std::make_shared<ArchiveSessionState>();
    register_migrate_commands(engine_.commands);
    pst_ = dir_ / "fixture.pst";
    testing::write_fixture_pst(pst_, kTree);
    profile_ = dir_ / "profile";
    local_ = profile_ / "Mail" / "Local Folders";
    fs::create_directories(local_);
  }

  json run(json args) {
    args["Command"] = "export-thunderbird";
    auto request = decode_command_request(args);
    EXPECT_TRUE(request.has_value());
    return testing::run_on(pool_, dispatch_engine_command(events_, engine_, *request));
  }
  json run_tree(const std::string& dest, json query = json::object()) {
    query["preserveFolderStructure"] = true;
    return run({{"PstPath", pst_.string()}, {"AuthPassword", profile_.string()}, {"FolderName", dest},
                {"Query", query.dump()}});
  }

  // Every folder file below Local Folders (summaries and logs left out) with
  // the Message-IDs python3's mailbox reads from it.
  std::map<std::string, std::map<std::string, int>> read_tree() const {
    std::map<std::string, std::map<std::string, int>> out;
    for (const auto& entry : fs::recursive_directory_iterator(local_)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".msf") || name.starts_with(".")) continue;
      out[fs::relative(entry.path(), local_).string()] = testing::mbox_message_ids(entry.path());
    }
    return out;
  }
  void expect_exactly_once(const std::string& dest) const {
    const auto tree = read_tree();
    for (const auto& [file, ids] : expected_tree(dest)) {
      ASSERT_TRUE(tree.contains(file)) << file;
      std::map<std::string, int> want;
      for (const auto& id : ids) want[id] = 1;
      EXPECT_EQ(tree.at(file), want) << file;
      EXPECT_TRUE(fs::exists(local_ / (file + ".msf"))) << file;
    }
  }

  asio::thread_pool pool_{4};
  std::shared_ptr<testing::HeldEvents> events_ = std::make_shared<testing::HeldEvents>();
  EngineState engine_;
  fs::path pst_, profile_, local_;
};

TEST_F(ThunderbirdExport, TreeLayoutMatchesTheMailboxOracle) {
  const json reply = run_tree("PST_Import");
  EXPECT_EQ(reply, (json{{"success", true}, {"message", "Successfully exported 42 messages to Thunderbird."}}));
  expect_exactly_once("PST_Import");
  // Nothing outside the base folder, nothing named "." or "..".
  for (const auto& entry : fs::recursive_directory_iterator(profile_)) {
    EXPECT_TRUE(path_is_inside(local_, entry.path()) || entry.path() == profile_ / "Mail") << entry.path();
    EXPECT_NE(entry.path().filename(), "..");
  }
  const auto lines = events_->lines();
  EXPECT_EQ(lines.front(), "STATUS: Opening PST index for Thunderbird export...");
  EXPECT_EQ(lines.back(), "PROGRESS:100|42|42");
}

TEST_F(ThunderbirdExport, SingleFileTakesEveryMessage) {
  const json reply = run({{"PstPath", ""}, {"SavePath", profile_.string()}, {"FolderName", " "},
                          {"Query", json{{"pstPaths", {pst_.string()}}}.dump()}});
  ASSERT_EQ(reply["success"], true) << reply;
  const auto ids = testing::mbox_message_ids(local_ / "PST_Import");
  EXPECT_EQ(ids.size(), 42u);
  for (const auto& [id, n] : ids) EXPECT_EQ(n, 1) << id;
  // A second run appends after what is there.
  ASSERT_EQ(run({{"PstPath", pst_.string()}, {"AuthPassword", profile_.string()}})["success"], true);
  EXPECT_EQ(testing::mbox_message_ids(local_ / "PST_Import").begin()->second, 2);
}

TEST_F(ThunderbirdExport, ARunAfterACompleteOneWritesNothingAgain) {
  for (const std::string layout : {"tree", "single file"}) {
    SCOPED_TRACE(layout);
    const bool tree = layout == "tree";
    const std::string dest = tree ? "Tree" : "Single";
    auto once = [&] {
      if (tree) return run_tree(dest, {{"incrementalBackup", true}});
      return run({{"PstPath", pst_.string()}, {"AuthPassword", profile_.string()}, {"FolderName", dest},
                  {"Query", json{{"incrementalBackup", true}}.dump()}});
    };
    EXPECT_EQ(once()["message"], "Successfully exported 42 messages to Thunderbird.");
    EXPECT_EQ(once()["message"], "Successfully exported 0 messages to Thunderbird.");
    if (tree) {
      expect_exactly_once(dest);
    } else {
      const auto ids = testing::mbox_message_ids(local_ / dest);
      EXPECT_EQ(ids.size(), 42u);
      for (const auto& [id, n] : ids) EXPECT_EQ(n, 1) << id;
    }
  }
}

TEST_F(ThunderbirdExport, RequestChecksAndALockedProfile) {
  struct Case {
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"PstPath", " "}, {"AuthPassword", profile_.string()}}, "Source PST path is required."},
      {{{"PstPath", pst_.string()}, {"AuthPassword", " "}, {"SavePath", ""}}, "Thunderbird profile path is required."},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.args), (json{{"error", c.error}})) << c.args.dump();
  fs::create_symlink("127.0.0.1:+" + std::to_string(::getpid()), profile_ / "lock");
  EXPECT_EQ(run({{"PstPath", pst_.string()}, {"AuthPassword", profile_.string()}}),
            (json{{"error", std::string(kThunderbirdInUse)}}));
  EXPECT_FALSE(fs::exists(local_ / "PST_Import"));
}

// The user cancels while the source is being recovered: the answer is the
// user's cancel, not the recovery's text.
TEST_F(ThunderbirdExport, CancelWhileTheSourceIsRecoveredIsTheUsersCancel) {
  events_->hold_recovery_of(pst_.string());
  const json reply = testing::dispatch_while_held(
      pool_, events_, engine_,
      {{"Command", "export-thunderbird"}, {"PstPath", pst_.string()}, {"AuthPassword", profile_.string()},
       {"IsCorrupt", true}},
      [this] { (void)cancel_command(engine_); });
  EXPECT_EQ(reply, (json{{"error", "Thunderbird export cancelled by user."}}));
}

// Links planted in Local Folders where the export makes its folders and
// folder files: nothing is written through them; the folders behind them
// fail with a warning that names the link, the rest is exported.
TEST_F(ThunderbirdExport, NothingIsWrittenThroughAPlantedLink) {
  const fs::path outside = dir_ / "outside";
  const fs::path sbd = local_ / "PST_Import.sbd";
  struct Case {
    std::string label;
    bool tree;
    fs::path at;        // the link
    fs::path to;        // what it points at
    bool success;       // whether the reply is a success
    std::string reply;  // the message, or the error
  };
  const std::string link = " is a symbolic link; nothing is written through it";
  // What a run answers when the folders behind a link fail: the messages
  // written and failed, and the first failure, which names the link.
  const auto partial = [&](int written, const fs::path& at) {
    return "Exported " + std::to_string(written) + " of 42 messages to Thunderbird; " + std::to_string(42 - written) +
           " failed: I/O error: " + at.string() + link;
  };
  const std::string none = "Thunderbird export failed: 0 of 42 messages written; 42 failed: I/O error: " +
                           sbd.string() + link;
  const std::vector<Case> cases = {
      {"folder link", true, sbd, outside, false, none},
      {"deep folder link", true, sbd / "Inbox.sbd", outside, true, partial(37, sbd / "Inbox.sbd")},
      {"dangling folder link", true, sbd, outside / "missing", false, none},
      // The folder behind the link fails, not its subfolder Projects.
      {"file link", true, sbd / "Inbox", outside / "keep", true, partial(12, sbd / "Inbox")},
      {"dangling file link", true, sbd / "Inbox", outside / "missing", true, partial(12, sbd / "Inbox")},
      {"single file link", false, local_ / "PST_Import", outside / "keep", false,
       "Thunderbird Export Error: I/O error: " + (local_ / "PST_Import").string() + link},
      {"single dangling link", false, local_ / "PST_Import", outside / "missing", false,
       "Thunderbird Export Error: I/O error: " + (local_ / "PST_Import").string() + link},
  };
  for (const Case& c : cases) {
    fs::remove_all(local_);
    fs::remove_all(outside);
    fs::create_directories(local_);
    fs::create_directories(outside);
    std::ofstream(outside / "keep") << "the user's mail";
    // A tree an earlier run left: the folder file is there beside its link.
    if (c.tree) std::ofstream(local_ / "PST_Import").flush();
    fs::create_directories(c.at.parent_path());
    fs::create_symlink(c.to, c.at);
    const std::size_t seen = events_->lines().size();

    const json reply = c.tree ? run_tree("PST_Import")
                              : run({{"PstPath", pst_.string()}, {"AuthPassword", profile_.string()}});
    const json expected = c.success ? json{{"success", true}, {"message", c.reply}} : json{{"error", c.reply}};
    EXPECT_EQ(reply, expected) << c.label;
    if (c.tree) {
      const std::string warning = "STATUS: [Thunderbird Warning] I/O error: " + c.at.string() + link;
      const auto lines = events_->lines();
      EXPECT_NE(std::find(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end(), warning), lines.end())
          << c.label << ": no " << warning;
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"keep"}) << c.label;
    std::ifstream kept(outside / "keep");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the user's mail") << c.label;
    EXPECT_TRUE(fs::is_symlink(c.at)) << c.label;
  }
}

// The child half of the kill test: runs the export with a reporter that
// kills this process with SIGKILL right after the Nth message was written,
// while its key still waits for the end of its batch.
class KillAtProgress : public AppEvents {
 public:
  explicit KillAtProgress(std::uint64_t at) : at_(at) {}
  void emit_to(std::string_view, std::string_view, const json& payload) override {
    const std::string line = payload.get<std::string>();
    if (line.starts_with("PROGRESS:") && line.find("|" + std::to_string(at_) + "|") != std::string::npos)
      ::kill(::getpid(), SIGKILL);
  }

 private:
  std::uint64_t at_;
};

TEST(ThunderbirdExportChild, RunUntilKilled) {
  const char* spec = std::getenv("QX_TB_CHILD");
  if (!spec) GTEST_SKIP() << "run by ResumesExactlyOnceAfterKill";
  const json args = json::parse(spec);
  auto events = std::make_shared<KillAtProgress>(args["kill_at"].get<std::uint64_t>());
  // Every report passes the throttle.
  auto clock = [t = std::make_shared<std::atomic<int>>(0)] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(++*t));
  };
  ProgressReporter reporter(events, clock);
  CancellationToken token;
  const auto store = testing::open_fixture(args["pst"].get<std::string>());
  const ExportFilters options = ExportFilters::from_query(R"({"preserveFolderStructure": true, "incrementalBackup": true})");
  migrate_pst_to_thunderbird({store}, options, args["base"].get<std::string>(), "PST_Import", reporter, token);
  FAIL() << "the run should have been killed";
}

TEST_F(ThunderbirdExport, ResumesExactlyOnceAfterKill) {
  const json spec = {{"pst", pst_.string()}, {"base", local_.string()}, {"kill_at", 30}};
  const std::string env_spec = "QX_TB_CHILD=" + spec.dump();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(env_spec.c_str()));
  env.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=ThunderbirdExportChild.RunUntilKilled";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  // The log holds whole lines only: the first batch's keys, then intents.
  const fs::path log = thunderbird_checkpoint_path(local_, "PST_Import");
  std::ifstream in(log, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string body = text.str();
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(body.back(), '\n');
  std::istringstream lines(body);
  int done = 0, intents = 0;
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(line.starts_with("h:") || line.starts_with("i:")) << line;
    if (line.starts_with("h:")) done += static_cast<int>(std::count(line.begin(), line.end(), ',')) + 1;
    else ++intents;
  }
  EXPECT_EQ(done, 24);
  EXPECT_EQ(intents, 30);
  // Message 30 is in the file, its key is not in the log.
  EXPECT_EQ(testing::mbox_message_ids(local_ / "PST_Import.sbd" / "Inbox").size(), 30u);

  const json reply = run_tree("PST_Import", {{"incrementalBackup", true}});
  EXPECT_EQ(reply, (json{{"success", true}, {"message", "Successfully exported 18 messages to Thunderbird."}}));
  expect_exactly_once("PST_Import");
  EXPECT_TRUE(checkpoint_log_complete(log)) << "a completed run keeps its log, marked complete";

  // Another destination is another log: everything is written there.
  const json second = run_tree("Second", {{"incrementalBackup", true}});
  EXPECT_EQ(second["message"], "Successfully exported 42 messages to Thunderbird.");
  expect_exactly_once("Second");
}

TEST_F(ThunderbirdExport, AFullDiskLosesNothingAndTheResumeFillsTheGaps) {
  // Folder files may not grow past 6,000 bytes: batches of Inbox fail partway.
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 6000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const json first = run_tree("PST_Import", {{"incrementalBackup", true}});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_EQ(first["success"], true) << first;
  // "Exported <written> of <tried> messages to Thunderbird; <n> failed: ..."
  const std::string text = first["message"];
  ASSERT_TRUE(text.starts_with("Exported ")) << text;
  const int written = std::stoi(text.substr(std::string("Exported ").size()));
  EXPECT_LT(written, 42);
  EXPECT_NE(text.find(" failed: "), std::string::npos) << text;
  bool warned = false;
  for (const auto& line : events_->lines()) warned |= line.starts_with("STATUS: [Thunderbird Warning] ");
  EXPECT_TRUE(warned);
  // Every file holds whole entries only, each message at most once.
  for (const auto& [file, ids] : read_tree())
    for (const auto& [id, n] : ids) EXPECT_EQ(n, 1) << file << " " << id;

  const json second = run_tree("PST_Import", {{"incrementalBackup", true}});
  EXPECT_EQ(second["message"], "Successfully exported " + std::to_string(42 - written) + " messages to Thunderbird.");
  expect_exactly_once("PST_Import");
}

}  // namespace
}  // namespace qx
