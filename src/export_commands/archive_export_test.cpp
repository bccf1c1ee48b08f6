// The container road: TGZ read back by python's tarfile, OLM by zipfile,
// NSF opened for its size.
#include <gtest/gtest.h>

#include <filesystem>

#include "src/export_commands/export_test_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ExportTest;
using testing::MemoryArchive;

std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

json entries(const std::string& kind, const fs::path& file) {
  const std::string code = kind == "tgz"
                               ? "import json,sys,tarfile; t=tarfile.open(sys.argv[1]); "
                                 "print(json.dumps([m.name for m in t.getmembers() if m.isfile()]))"
                               : "import json,sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                                 "print(json.dumps(z.namelist()))";
  return json::parse(testing::run_capture(python() + " -c " + testing::shell_quote(code) + " " +
                                          testing::shell_quote(file.string())),
                     nullptr, false);
}

std::shared_ptr<MemoryArchive> tree() {
  auto a = std::make_shared<MemoryArchive>();
  a->add_message("", testing::mail("At the root", 1709647629));
  a->add_folder("Projects");
  a->add_folder("Projects/Old");
  a->add_folder("Sent Items");
  a->add_message("Projects", testing::mail("Plan", 1709647629));
  a->add_message("Projects/Old", testing::mail("History", 1709647629));
  a->add_message("Sent Items", testing::mail("Sent one", 1709647629));
  return a;
}

TEST_F(ExportTest, TgzKeepsTheFolderTreeOnRequest) {
  auto archive = tree();
  const json reply = run_export({archive}, "tgz", R"({"preserveFolderStructure": true, "detailedLogging": true})");
  ASSERT_EQ(reply["success"], true) << reply.dump();
  const fs::path file = out_ / "Mail.tgz";
  const json names = entries("tgz", file);
  ASSERT_TRUE(names.is_array()) << names.dump();
  std::string all;
  for (const json& n : names) all += n.get<std::string>() + "\n";
  EXPECT_EQ(names.size(), 4u) << all;
  for (const char* folder : {"Inbox/", "Projects/", "Projects/Old/", "Sent Items/"})
    EXPECT_NE(all.find(folder), std::string::npos) << folder << "\n" << all;
  EXPECT_NE(testing::slurp(out_ / "Export_Log_Report.txt").find("[SUCCESS] TGZ archive created: " + file.string()),
            std::string::npos);
  bool status = false;
  for (const std::string& line : lines())
    if (line.find("Creating TGZ archive: Mail.tgz") != std::string::npos) status = true;
  EXPECT_TRUE(status);
}

TEST_F(ExportTest, OlmAndNsfWithoutTheTreePutEverythingInTheInbox) {
  auto archive = tree();
  ASSERT_EQ(run_export({archive}, "OLM")["success"], true);
  const json names = entries("olm", out_ / "Mail.olm");
  ASSERT_TRUE(names.is_array());
  std::size_t messages = 0;
  for (const json& n : names) {
    const std::string name = n;
    if (name.find("message_") != std::string::npos && name.ends_with(".xml")) {
      ++messages;
      EXPECT_NE(name.find("Inbox"), std::string::npos) << name;
    }
  }
  EXPECT_EQ(messages, 4u) << names.dump();

  const json nsf = run_export({archive}, "NSF");
  ASSERT_EQ(nsf["success"], true) << nsf.dump();
  EXPECT_GT(fs::file_size(out_ / "Mail.nsf"), 0u);
}

}  // namespace
}  // namespace qx
