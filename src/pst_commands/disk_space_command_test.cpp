#include "src/pst_commands/disk_space_command.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

namespace qx {
namespace {

TEST(CheckDiskSpace, ProbesTheNearestExistingAncestor) {
  const auto tmp = std::filesystem::temp_directory_path();
  const std::string requested = "  " + (tmp / "qx_not_there" / "deeper").string() + " \n";
  nlohmann::json reply = check_disk_space_command(requested);
  ASSERT_TRUE(reply.value("success", false)) << reply.dump();
  EXPECT_EQ(reply["path_checked"], (tmp / "qx_not_there" / "deeper").string());

  struct statvfs info {};
  ASSERT_EQ(::statvfs(tmp.c_str(), &info), 0);
  const std::uint64_t total = static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize;
  EXPECT_EQ(reply["total_bytes"].get<std::uint64_t>(), total);
  EXPECT_LE(reply["available_bytes"].get<std::uint64_t>(), total);
  // The mount point holds the probed folder.
  const std::string drive = reply["drive_name"];
  EXPECT_EQ(tmp.string().rfind(drive, 0), 0u) << drive;

  nlohmann::json blank = check_disk_space_command("   ");
  EXPECT_EQ(blank["path_checked"], std::filesystem::current_path().string());
}

TEST(MailClientProfile, RecordKeepsSlashes) {
  nlohmann::json list = nlohmann::json::array();
  push_thunderbird_profile("/home/u/.thunderbird", "default", "Profiles/abcd.default", true, list);
  push_thunderbird_profile("/home/u/.thunderbird", "abs", "/srv/mail/x/y", false, list);
  push_thunderbird_profile("/home/u/.thunderbird", "", "Profiles/e", true, list);
  push_thunderbird_profile("/home/u/.thunderbird", "nopath", "", true, list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["path"], "/home/u/.thunderbird/Profiles/abcd.default");
  EXPECT_EQ(list[1]["path"], "/srv/mail/x/y");
  EXPECT_EQ(list[1]["name"], "abs");
}

}  // namespace
}  // namespace qx
