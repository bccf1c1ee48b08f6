// export-pst through the dispatcher: request checks, the destination
// folder, sources opened through the session cache, and the run's reply.
#include "src/export_commands/export_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "engine/mail_docs/mail_oracle_support.h"
#include "engine/messaging/reader_test_fixture.h"
#include "src/engine_dispatch/dispatcher.h"
#include "src/engine_dispatch/held_events.h"
#include "src/engine_dispatch/test_support.h"
#include "src/recovery/session_state.h"
#include "tests/samples.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const fs::path kSamples = QX_SAMPLES_DIR;
const fs::path kAttachAndInline = kSamples / "aquasync-ruby-msg/test/pst/attachAndInline.pst";
const fs::path kAnsi = kSamples / "hughbe-PstReader/Tests/PstReaderTests/Resources/simiden/pst2john/97_outlook_pass12345.pst";
const fs::path kNotAPst = kSamples / "hughbe-PstReader/Tests/PstReaderTests/Resources/jashmenn/pst.rb/albert_meyers_000.pst";

class ExportCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qx_export_cmd_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("LOCALAPPDATA", (dir_ / "settings").c_str(), 1);
    engine_.session_state = std::make_shared<ArchiveSessionState>();
    register_export_commands(engine_.commands);
  }
  void TearDown() override { fs::remove_all(dir_); }

  json run(json args) {
    args["Command"] = "export-pst";
    auto request = decode_command_request(args);
    EXPECT_TRUE(request.has_value());
    return testing::run_on(pool_, dispatch_engine_command(events_, engine_, *request));
  }
  std::vector<std::string> status_lines() const {
    std::vector<std::string> out;
    for (const auto& line : events_->lines())
      if (line.starts_with("STATUS: ")) out.push_back(line);
    return out;
  }

  fs::path dir_;
  asio::thread_pool pool_{4};
  std::shared_ptr<testing::HeldEvents> events_ = std::make_shared<testing::HeldEvents>();
  EngineState engine_;
};

TEST_F(ExportCommand, RequestChecksComeFirst) {
  struct Case {
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"PstPath", " "}, {"SavePath", (dir_ / "out").string()}, {"FolderName", "CSV"}}, "Source PST path is required."},
      {{{"PstPath", kAnsi.string()}, {"SavePath", ""}, {"FolderName", "CSV"}}, "Destination path is required."},
      // An empty pstPaths list falls back to PstPath, which is blank here.
      {{{"SavePath", (dir_ / "out").string()}, {"Query", R"({"pstPaths": []})"}}, "Source PST path is required."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.args), (json{{"error", c.error}})) << c.args.dump();
  }
  EXPECT_TRUE(status_lines().empty()) << "nothing is sent before the checks pass";
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

// The format id is matched in any letter case and with blanks around it,
// and the Preparing line names it trimmed and in lower case.
TEST_F(ExportCommand, ExportsThroughTheSessionCache) {
  QX_SKIP_WITHOUT_SAMPLE(kAnsi);
  for (const char* format : {" mbox ", " MBOX ", "Mbox"}) {
    SCOPED_TRACE(format);
    const fs::path out = dir_ / "deep" / "out";
    fs::remove_all(out);
    const std::size_t seen = status_lines().size();
    json reply = run({{"PstPath", kAnsi.string()}, {"SavePath", out.string()}, {"FolderName", format}});
    EXPECT_EQ(reply, (json{{"success", true}, {"message", "Exported to " + std::string(format) + " successfully."}}));
    const auto status = status_lines();
    ASSERT_GE(status.size(), seen + 2);
    EXPECT_EQ(status[seen], "STATUS: Preparing mbox export...");
    EXPECT_EQ(status[seen + 1], "STATUS: Loading archive index: " + kAnsi.filename().string());
    const json box = testing::mail_oracle("mbox", out / "97_outlook_pass12345.mbox");
    EXPECT_EQ(box["count"], 294);
  }
}

// The user cancels while a source is being recovered: the recovery stops
// and the export answers the user's cancel, not the recovery's text.
TEST_F(ExportCommand, CancelWhileASourceIsRecoveredIsTheUsersCancel) {
  QX_SKIP_WITHOUT_SAMPLE(kAttachAndInline);
  const fs::path source = dir_ / "imported.pst";
  fs::copy_file(kAttachAndInline, source);
  events_->hold_recovery_of(source.string());
  const json reply = testing::dispatch_while_held(
      pool_, events_, engine_,
      {{"Command", "export-pst"}, {"PstPath", source.string()}, {"SavePath", (dir_ / "out").string()},
       {"FolderName", "EML"}, {"IsCorrupt", true}},
      [this] { (void)cancel_command(engine_); });
  EXPECT_EQ(reply, (json{{"error", "Export cancelled by user."}}));
}

TEST_F(ExportCommand, SeveralSourcesAndTheThunderbirdMarker) {
  QX_SKIP_WITHOUT_SAMPLE(kAttachAndInline);
  QX_SKIP_WITHOUT_SAMPLE(kAnsi);
  const fs::path out = dir_ / "profile";
  const json query = {{"pstPaths", {kAttachAndInline.string(), kAnsi.string()}}};
  json reply = run({{"PstPath", ""},
                    {"SavePath", (out / "Imported_TB_DIR").string()},
                    {"FolderName", "MBOX"},
                    {"Query", query.dump()}});
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_TRUE(fs::is_directory(out));
  EXPECT_EQ(testing::mail_oracle("mbox", out / "Imported")["count"], 295);
  EXPECT_FALSE(fs::exists(out / "Combined_Export.mbox"));

  reply = run({{"SavePath", out.string()}, {"FolderName", "csv"}, {"Query", query.dump()}});
  ASSERT_EQ(reply["success"], true);
  EXPECT_TRUE(fs::exists(out / "Combined_Export.csv"));
}

// An offline-folder file with a mailbox and a public tree exports the
// mailbox's messages (the public tree is empty: opened on it, the export
// would write nothing).
TEST_F(ExportCommand, TwoRootArchivesExportTheMailbox) {
  const fs::path ost = dir_ / "two_roots.ost";
  testing_fixture::write_two_root_archive(ost, Binary{});
  const fs::path out = dir_ / "out";
  json reply = run({{"PstPath", ost.string()}, {"SavePath", out.string()}, {"FolderName", "EML"}});
  ASSERT_EQ(reply["success"], true) << reply.dump();
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(out))
    if (e.is_regular_file() && e.path().extension() == ".eml") files.push_back(fs::relative(e.path(), out).string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"mailbox message 0.eml", "mailbox message 1.eml", "mailbox message 2.eml"}));
}

TEST_F(ExportCommand, FailuresAnswerWithTheirText) {
  QX_SKIP_WITHOUT_SAMPLE(kAnsi);
  QX_SKIP_WITHOUT_SAMPLE(kNotAPst);
  std::ofstream(dir_ / "file") << "x";
  json reply = run({{"PstPath", kAnsi.string()}, {"SavePath", (dir_ / "file" / "out").string()}, {"FolderName", "CSV"}});
  ASSERT_TRUE(reply.contains("error"));
  EXPECT_TRUE(reply["error"].get<std::string>().starts_with("Failed to create destination folder: ")) << reply;

  reply = run({{"PstPath", kNotAPst.string()}, {"SavePath", (dir_ / "out").string()}, {"FolderName", "CSV"}});
  ASSERT_TRUE(reply.contains("error"));
  EXPECT_FALSE(reply["error"].get<std::string>().empty());
  EXPECT_FALSE(reply.contains("success"));

  reply = run({{"PstPath", kAnsi.string()}, {"SavePath", (dir_ / "out").string()}, {"FolderName", "docx"}});
  EXPECT_EQ(reply, (json{{"error", "Unsupported export format: docx"}}));
}

TEST(ExportBaseName, FromTheFirstSource) {
  EXPECT_EQ(export_base_name("/data/Mail2019.pst"), "Mail2019");
  EXPECT_EQ(export_base_name("/data/My: Archive?.ost"), "My_ Archive_");
  EXPECT_EQ(export_base_name("/data/.."), "__") << "a stem of dots never names a parent folder";
  EXPECT_EQ(export_base_name("/data/"), "Outlook_Export");
  EXPECT_EQ(export_base_name(""), "Outlook_Export");
}

}  // namespace
}  // namespace qx
