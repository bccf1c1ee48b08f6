#include "src/lib/command_args.h"

#include <gtest/gtest.h>

#include "src/lib/app_context.h"

namespace qx {
namespace {

using json = nlohmann::json;

TEST(CommandArgs, ShellRefusalsForMissingAndMistypedArguments) {
  json args{{"path", "/a"}, {"n", 5}, {"port", 65535}, {"paths", {"/x", "/y"}}, {"nul", nullptr}, {"big", 65536},
            {"neg", -1}, {"f", 1.5}, {"mixed", {"/x", 2}}};
  EXPECT_EQ(*required_string(args, "check_file_exists", "path"), "/a");
  EXPECT_EQ(required_string(args, "check_file_exists", "gone").error(),
            "command check_file_exists missing required key gone");
  EXPECT_EQ(required_string(args, "open_folder", "n").error(),
            "invalid args `n` for command `open_folder`: invalid type: integer `5`, expected a string");
  EXPECT_FALSE(optional_string(args, "set_recovery_workspace", "nul")->has_value());
  EXPECT_FALSE(optional_string(args, "set_recovery_workspace", "gone")->has_value());
  EXPECT_FALSE(optional_string(args, "set_recovery_workspace", "n"));
  EXPECT_EQ(*required_u16(args, "start_oauth_server", "port"), 65535);
  for (const char* bad : {"big", "neg", "f", "path"}) EXPECT_FALSE(required_u16(args, "start_oauth_server", bad)) << bad;
  EXPECT_EQ(required_string_list(args, "scan_paths_for_pst_files", "paths")->size(), 2u);
  EXPECT_FALSE(required_string_list(args, "scan_paths_for_pst_files", "mixed"));
  EXPECT_FALSE(required_string_list(args, "scan_paths_for_pst_files", "path"));
}

TEST(AppContext, VersionMustBeThreeNumbers) {
  for (const char* good : {"0.1.0", "10.20.30"}) EXPECT_TRUE(is_semantic_version(good)) << good;
  for (const char* bad : {"", "1.2", "1.2.3.4", "1..3", "a.b.c", "1.2.3-beta", ".1.2"})
    EXPECT_FALSE(is_semantic_version(bad)) << bad;
  EXPECT_TRUE(is_semantic_version(app_version()));
  auto context = generate_app_context_on_startup_thread();
  ASSERT_TRUE(context) << context.error().render();
  EXPECT_EQ(context->identity.identifier, "com.korvane.pst-ost-recovery");
}

}  // namespace
}  // namespace qx
