// export-o365 over Graph against the scripted HTTP fake: failures never
// checkpointed and exactly those sent again (after a look-up by Internet
// message id), a folder created without an id, every message failing, and
// missing credentials.
#include "src/migrate_commands/graph_road.h"

#include <set>

#include "src/engine_dispatch/dispatcher.h"
#include "src/engine_dispatch/engine_state.h"
#include "src/engine_dispatch/test_support.h"
#include "src/migrate_commands/migrate_commands.h"
#include "src/migrate_commands/migrate_test_support.h"
#include "src/recovery/session_state.h"
#include "tests/fixtures/services/service_fake.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::HttpFake;

json route(std::string method, std::string path, std::vector<json> answers, bool prefix = false) {
  return {{"method", method}, {"path", path}, {"responses", answers}, {"prefix", prefix}};
}

class Office365 : public testing::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    ::setenv("LOCALAPPDATA", (dir_ / "settings").c_str(), 1);
    ::setenv("QX_EXTRA_CA_FILE", HttpFake::ca_file().c_str(), 1);
    engine_.session_state = std::make_shared<ArchiveSessionState>();
    register_migrate_commands(engine_.commands);
    pst_ = dir_ / "fixture.pst";
    testing::write_fixture_pst(pst_, {{"Inbox", 10, {{"Sub", 2}}}, {"Sent Items", 2}});
  }
  void TearDown() override {
    ::unsetenv("QX_GRAPH_BASE_URL");
    ScratchTest::TearDown();
  }
  json migrate(const HttpFake& fake, json extra = json::object()) {
    ::setenv("QX_GRAPH_BASE_URL", (fake.base_url() + "/v1.0").c_str(), 1);
    json args = {{"Command", "export-o365"}, {"AuthPassword", "oauth:token-1"}, {"FolderName", " Migrated "},
                 {"PstPath", pst_.string()}, {"Query", R"({"incrementalBackup": true})"}};
    args.update(extra);
    auto decoded = decode_command_request(args);
    EXPECT_TRUE(decoded.has_value());
    return testing::run_on(pool_, dispatch_engine_command(events_, engine_, *decoded));
  }
  static std::vector<std::string> posted_ids(const HttpFake& fake, std::size_t from = 0) {
    std::vector<std::string> ids;
    const auto requests = fake.requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      const json& r = requests[i];
      if (r["method"] != "POST" || r["path"] != "/v1.0/me/mailFolders/DEST/messages") continue;
      EXPECT_EQ(HttpFake::header(r, "Authorization"), "Bearer token-1");
      ids.push_back(json::parse(r["body"].get<std::string>()).value("internetMessageId", ""));
    }
    return ids;
  }

  asio::thread_pool pool_{4};
  std::shared_ptr<testing::RecordingEvents> events_ = std::make_shared<testing::RecordingEvents>();
  EngineState engine_;
  fs::path pst_;
};

TEST_F(Office365, FailuresAreNeverCheckpointedAndExactlyThoseAreSentAgain) {
  auto fake = HttpFake::start(
      {{"routes",
        {route("GET", "/v1.0/me/mailFolders?$top=100",
               {{{"json", {{"value", json::array()}}}},
                {{"json", {{"value", {{{"id", "DEST"}, {"displayName", "MIGRATED"}}}}}}}}),
         route("POST", "/v1.0/me/mailFolders", {{{"status", 201}, {"json", {{"id", "DEST"}}}}}),
         route("POST", "/v1.0/me/mailFolders/DEST/messages",
               {{{"status", 400}, {"body", "{\"error\": \"bad\"}"}}, {{"status", 201}, {"json", {{"id", "M"}}}}}),
         route("GET", "/v1.0/me/mailFolders/DEST/messages?", {{{"json", {{"value", json::array()}}}}}, true)}}});
  EXPECT_EQ(migrate(fake), (json{{"success", true}, {"message", "Migrated 13 messages to Office 365 (1 skipped/failed)."}}));
  EXPECT_EQ(events_->lines().front(), "STATUS: Connecting to Office 365 Graph API via auto-refreshing OAuth2...");
  const std::size_t first_requests = fake.requests().size();
  const auto first = posted_ids(fake);
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), 14u);

  EXPECT_EQ(migrate(fake)["message"], "Successfully migrated 1 messages to Office 365.");
  const auto second = posted_ids(fake, first_requests);
  ASSERT_EQ(second.size(), 1u) << "exactly the failed one is sent again";
  int lookups = 0;
  const auto requests = fake.requests();
  for (std::size_t i = first_requests; i < requests.size(); ++i)
    lookups += requests[i]["path"].get<std::string>().starts_with("/v1.0/me/mailFolders/DEST/messages?$filter=");
  EXPECT_EQ(lookups, 1) << "it is looked for first";
  int creations = 0;
  for (const json& r : requests) creations += r["method"] == "POST" && r["path"] == "/v1.0/me/mailFolders";
  EXPECT_EQ(creations, 1) << "the second run finds the destination";
}

TEST_F(Office365, FolderWithoutIdAllFailingAndMissingCredentials) {
  auto no_id = HttpFake::start({{"routes",
                                 {route("GET", "/v1.0/me/mailFolders?$top=100", {{{"json", {{"value", json::array()}}}}}),
                                  route("POST", "/v1.0/me/mailFolders", {{{"status", 201}, {"json", json::object()}}})}}});
  const json reply = migrate(no_id);
  ASSERT_TRUE(reply.contains("error")) << reply;
  EXPECT_TRUE(reply["error"].get<std::string>().starts_with("Failed to prepare target O365 folder: ")) << reply;

  auto refusing = HttpFake::start(
      {{"routes",
        {route("GET", "/v1.0/me/mailFolders?$top=100", {{{"json", {{"value", {{{"id", "DEST"}, {"displayName", "Migrated"}}}}}}}}),
         route("POST", "/v1.0/me/mailFolders/DEST/messages", {{{"status", 403}, {"body", "denied"}}})}}});
  EXPECT_EQ(migrate(refusing, {{"Query", "{}"}}),
            (json{{"error", "Office 365 migration failed: 0 migrated, 14 item(s) skipped/failed. See status warnings."}}));

  events_ = std::make_shared<testing::RecordingEvents>();
  EXPECT_EQ(migrate(refusing, {{"AuthPassword", ""}, {"TenantId", "t"}, {"ClientId", "c"}}),
            (json{{"error", "All fields (Tenant ID, Client ID, Client Secret, Email) are required for Office 365."}}));
  EXPECT_EQ(events_->lines().front(), "STATUS: Authenticating with Microsoft Graph...");
}

TEST_F(Office365, ValidationListsTheMailboxFolders) {
  auto fake = HttpFake::start(
      {{"routes",
        {route("GET", "/v1.0/users/bob%40example.test/mailFolders?$top=100",
               {{{"json", {{"value", json::array()}}}}, {{"status", 401}, {"body", "expired"}}})}}});
  ::setenv("QX_GRAPH_BASE_URL", (fake.base_url() + "/v1.0").c_str(), 1);
  auto validate = [&] {
    auto decoded = decode_command_request(
        json{{"Command", "validate-o365"}, {"AuthEmail", "bob@example.test"}, {"AuthPassword", "oauth:token-1"}});
    return testing::run_on(pool_, dispatch_engine_command(events_, engine_, *decoded));
  };
  EXPECT_EQ(validate(), (json{{"success", true}, {"message", "Office 365 Graph Authentication Successful (Direct API)"}}));
  const json refused = validate();
  ASSERT_TRUE(refused.contains("error")) << refused;
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("Office 365 Auth Error: ")) << refused;
}

}  // namespace
}  // namespace qx
