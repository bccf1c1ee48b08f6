// check-migration-checkpoint and the private folder of the service logs.
#include "src/migrate_commands/checkpoint_places.h"

#include <sys/stat.h>

#include <fstream>

#include "src/migrate_commands/migrate_test_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class CheckpointPlaces : public testing::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    ::setenv("LOCALAPPDATA", (dir_ / "appdata").c_str(), 1);
  }
  fs::path checkpoints() const { return dir_ / "appdata" / "Korvane" / "Ferrowind" / "checkpoints"; }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  ImapServiceHosts hosts_;
};

TEST_F(CheckpointPlaces, FolderIsPrivateAndNeverALink) {
  auto folder = service_checkpoint_folder();
  ASSERT_TRUE(folder) << folder.error().render();
  EXPECT_EQ(*folder, checkpoints());
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(folder->c_str(), 0755);
  ASSERT_TRUE(service_checkpoint_folder());
  ::stat(folder->c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a widened folder is narrowed again";

  fs::remove_all(*folder);
  fs::create_directories(dir_ / "elsewhere");
  fs::create_symlink(dir_ / "elsewhere", *folder);
  EXPECT_FALSE(service_checkpoint_folder());
  const json reply = check_migration_checkpoint({"gmail", "alice", "", "Dest"}, hosts_);
  EXPECT_EQ(reply, (json{{"exists", false}, {"path", ""}}));
}

TEST_F(CheckpointPlaces, ServiceTargetsAreTellApart) {
  const ServiceTarget a{"imap_server", "Mail.Example.Test", 993, "alice@example.test", "Archive"};
  ServiceTarget host_case = a;
  host_case.host = "mail.example.test";
  EXPECT_EQ(service_target_tag(a), service_target_tag(host_case));
  for (auto change : {+[](ServiceTarget& t) { t.host = "other.test"; }, +[](ServiceTarget& t) { t.port = 143; },
                      +[](ServiceTarget& t) { t.account = "bob@example.test"; },
                      +[](ServiceTarget& t) { t.root = "Archive2"; }, +[](ServiceTarget& t) { t.label = "x"; }}) {
    ServiceTarget b = a;
    change(b);
    EXPECT_NE(service_target_tag(a), service_target_tag(b));
  }
  const fs::path path = service_checkpoint_path("/f", a);
  EXPECT_EQ(path.filename().string(), ".incremental_imap_server_alice@example.test_" + service_target_tag(a) + ".log");
}

TEST_F(CheckpointPlaces, ExactTargetElseNewestLogOfLabelAndUser) {
  const ServiceTarget gmail{"gmail_imap", hosts_.gmail, 993, " alice ", "Dest"};
  const fs::path exact = service_checkpoint_path(checkpoints(), gmail);
  EXPECT_EQ(exact.filename().string(), ".incremental_gmail_imap_alice_" + service_target_tag(gmail) + ".log");
  // Target id with blanks and in any case; the exact file is empty first.
  write(exact, "");
  EXPECT_EQ(check_migration_checkpoint({" Gmail ", " alice ", "", "Dest"}, hosts_),
            (json{{"exists", false}, {"path", exact.string()}}));
  write(exact, "h:00000000000000ff\n");
  EXPECT_EQ(check_migration_checkpoint({" Gmail ", " alice ", "", "Dest"}, hosts_),
            (json{{"exists", true}, {"path", exact.string()}}));
  // Another destination is another log.
  EXPECT_EQ(check_migration_checkpoint({"gmail", " alice ", "", "Other"}, hosts_)["exists"], false);

  // Without a destination: the newest log of that label and user. The log
  // of user "alice_x" does not count for "alice".
  const fs::path older = checkpoints() / ".incremental_imap_server_alice_0000abcd.log";
  const fs::path newer = checkpoints() / ".incremental_imap_server_alice_1234abcd.log";
  const fs::path other_user = checkpoints() / ".incremental_imap_server_alice_x_99999999.log";
  write(older, "h:1\n");
  write(newer, "h:1\n");
  write(other_user, "h:1\n");
  fs::last_write_time(older, fs::file_time_type::clock::now() - std::chrono::hours(2));
  fs::last_write_time(newer, fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(check_migration_checkpoint({"imap", "alice", "", ""}, hosts_),
            (json{{"exists", true}, {"path", newer.string()}}));
  // Office 365: the newer of its Graph and IMAP logs.
  const fs::path graph_log = checkpoints() / ".incremental_o365_alice_0000aaaa.log";
  const fs::path imap_log = checkpoints() / ".incremental_office_365_alice_0000bbbb.log";
  write(graph_log, "h:1\n");
  write(imap_log, "h:1\n");
  fs::last_write_time(graph_log, fs::file_time_type::clock::now() - std::chrono::hours(3));
  EXPECT_EQ(check_migration_checkpoint({"office365", "alice", "", ""}, hosts_)["path"], imap_log.string());
  // Empty user: "Unnamed_Folder" in the name; nothing there.
  const json none = check_migration_checkpoint({"o365", "", "", ""}, hosts_);
  EXPECT_EQ(none["exists"], false);
  EXPECT_TRUE(none["path"].get<std::string>().find(".incremental_o365_Unnamed_Folder_") != std::string::npos);
}

TEST_F(CheckpointPlaces, ThunderbirdLogBesideTheLocalFolders) {
  EXPECT_EQ(check_migration_checkpoint({"thunderbird", "a", "  ", "X"}, hosts_), (json{{"exists", false}, {"path", ""}}));
  const fs::path profile = dir_ / "profile";
  fs::create_directories(profile);
  // Without Mail/Local Folders the profile itself; blank name -> PST_Import.
  EXPECT_EQ(check_migration_checkpoint({"thunderbird", "", profile.string(), " "}, hosts_)["path"],
            (profile / ".incremental_thunderbird_PST_Import.log").string());
  const fs::path local = profile / "Mail" / "Local Folders";
  fs::create_directories(local);
  write(local / ".incremental_thunderbird_a_b.log", "h:1\n");
  EXPECT_EQ(check_migration_checkpoint({"THUNDERBIRD", "", profile.string(), "a:b"}, hosts_),
            (json{{"exists", true}, {"path", (local / ".incremental_thunderbird_a_b.log").string()}}));
}

TEST_F(CheckpointPlaces, ACompletedRunsLogLeavesNothingToResume) {
  const fs::path local = dir_ / "profile" / "Mail" / "Local Folders";
  fs::create_directories(local);
  const fs::path log = local / ".incremental_thunderbird_X.log";
  const CheckpointQuery query{"thunderbird", "", (dir_ / "profile").string(), "X"};
  write(log, "h:0000000000000001\nc:\n");
  EXPECT_EQ(check_migration_checkpoint(query, hosts_)["exists"], false);
  // A later run that stopped before its end wrote after the mark.
  write(log, "h:0000000000000001\nc:\ni:0000000000000002\n");
  EXPECT_EQ(check_migration_checkpoint(query, hosts_)["exists"], true);
}

}  // namespace
}  // namespace qx
