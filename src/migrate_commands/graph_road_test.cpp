// export-o365 over Graph against the scripted HTTP fake: failures never
// checkpointed and exactly those sent again (after a look-up by Internet
// message id), a folder created without an id, every message failing, and
// missing credentials.
#include "src/migrate_commands/graph_road.h"

#include <set>
#include <thread>

#include "engine/common/base64.h"
#include "tests/file_writer_support.h"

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
using testing::form_fields;
using testing::HttpFake;

json route(std::string method, std::string path, std::vector<json> answers, bool prefix = false) {
  return {{"method", method}, {"path", path}, {"responses", answers}, {"prefix", prefix}};
}

Binary pattern_bytes(std::size_t size, unsigned seed) {
  Binary bytes(size);
  for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<std::uint8_t>((k * 131 + seed + (k >> 12)) & 0xFF);
  return bytes;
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

TEST_F(Office365, ARunAfterACompleteOneSendsNothingAgain) {
  auto fake = HttpFake::start(
      {{"routes",
        {route("GET", "/v1.0/me/mailFolders?$top=100", {{{"json", {{"value", {{{"id", "DEST"}, {"displayName", "Migrated"}}}}}}}}),
         route("POST", "/v1.0/me/mailFolders/DEST/messages", {{{"status", 201}, {"json", {{"id", "M"}}}}})}}});
  EXPECT_EQ(migrate(fake)["message"], "Successfully migrated 14 messages to Office 365.");
  const std::size_t first_requests = fake.requests().size();
  EXPECT_EQ(posted_ids(fake).size(), 14u);
  EXPECT_EQ(migrate(fake)["message"], "Successfully migrated 0 messages to Office 365.");
  EXPECT_TRUE(posted_ids(fake, first_requests).empty()) << "nothing is sent twice";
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

TEST_F(Office365, ClientCredentialsSignInAndALargeAttachmentInExactChunks) {
  // One message with a small attachment and one over the direct-upload limit.
  constexpr std::size_t kBig = 7'000'000;
  pst_ = dir_ / "attachments.pst";
  {
    auto session = PstStreamSession::create(pst_);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->add_folder("Inbox", "IPF.Note"));
    OutlookMessage m = testing::mail("with files", 1'700'000'000, "<files@fixture.test>");
    m.attachments.push_back(MailAttachment::create("small.bin", pattern_bytes(1000, 1)));
    m.attachments.push_back(MailAttachment::create("big.bin", pattern_bytes(kBig, 2)));
    ASSERT_TRUE(session->add_message(m));
    ASSERT_TRUE(session->add_message(testing::mail("plain", 1'700'000'060, "<plain@fixture.test>")));
    ASSERT_TRUE(session->close_folder());
    ASSERT_TRUE(PstStreamSession::finish(std::move(*session)));
  }
  const std::string box = "/v1.0/users/bob%40example.test";
  auto fake = HttpFake::start(
      {{"routes",
        {route("POST", "/tenant-1/oauth2/v2.0/token", {{{"json", {{"access_token", "CC-TOKEN"}, {"expires_in", 3600}}}}}),
         route("GET", box + "/mailFolders?$top=100", {{{"json", {{"value", {{{"id", "DEST"}, {"displayName", "Migrated"}}}}}}}}),
         route("POST", box + "/mailFolders/DEST/messages", {{{"status", 201}, {"json", {{"id", "M1"}}}}}),
         route("POST", box + "/messages/M1/attachments", {{{"status", 201}, {"json", {{"id", "A1"}}}}}),
         route("POST", box + "/messages/M1/attachments/createUploadSession",
               {{{"json", {{"uploadUrl", "{base}/upload/s1?sig=x"}}}}}),
         route("PUT", "/upload/s1?sig=x", {{{"status", 200}}, {{"status", 200}}, {{"status", 201}}})}}});
  ::setenv("QX_IDENTITY_BASE_URL", fake.base_url().c_str(), 1);
  const json reply = migrate(fake, {{"AuthPassword", ""}, {"AuthEmail", "bob@example.test"}, {"TenantId", "tenant-1"},
                                    {"ClientId", "app-1"}, {"ClientSecret", "s3cret"}, {"Query", "{}"}});
  ::unsetenv("QX_IDENTITY_BASE_URL");
  EXPECT_EQ(reply, (json{{"success", true}, {"message", "Successfully migrated 2 messages to Office 365."}}));
  EXPECT_EQ(events_->lines().front(), "STATUS: Authenticating with Microsoft Graph...");

  const auto requests = fake.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["path"], "/tenant-1/oauth2/v2.0/token") << "the token comes before any Graph request";
  auto grant = form_fields(requests[0]["body"].get<std::string>());
  EXPECT_EQ(grant["grant_type"], "client_credentials");
  EXPECT_EQ(grant["client_id"], "app-1");
  EXPECT_EQ(grant["client_secret"], "s3cret");
  EXPECT_EQ(grant["scope"], "https://graph.microsoft.com/.default");
  int tokens = 0;
  std::vector<json> puts;
  std::optional<json> small;
  for (const json& r : requests) {
    const std::string path = r["path"];
    if (path.find("/oauth2/") != std::string::npos) ++tokens;
    else if (r["method"] == "PUT") puts.push_back(r);
    else EXPECT_EQ(HttpFake::header(r, "Authorization"), "Bearer CC-TOKEN") << path;
    if (path == box + "/messages/M1/attachments") small = json::parse(r["body"].get<std::string>());
    if (path == box + "/messages/M1/attachments/createUploadSession")
      EXPECT_EQ(json::parse(r["body"].get<std::string>())["AttachmentItem"]["size"], kBig);
  }
  EXPECT_EQ(tokens, 1) << "the token is cached for the run";
  ASSERT_TRUE(small);
  const Binary small_bytes = pattern_bytes(1000, 1);
  EXPECT_EQ((*small)["name"], "small.bin");
  EXPECT_EQ((*small)["contentBytes"], base64_encode(small_bytes));

  // The big one: three PUTs of the upload session's exact ranges, each the
  // archive's bytes, none carrying the token.
  const Binary big = pattern_bytes(kBig, 2);
  const std::vector<std::pair<std::size_t, std::size_t>> slices = {{0, 3'276'800}, {3'276'800, 3'276'800},
                                                                   {6'553'600, 446'400}};
  ASSERT_EQ(puts.size(), slices.size());
  for (std::size_t i = 0; i < puts.size(); ++i) {
    const auto [offset, length] = slices[i];
    EXPECT_EQ(HttpFake::header(puts[i], "Content-Range"), "bytes " + std::to_string(offset) + "-" +
                                                             std::to_string(offset + length - 1) + "/7000000");
    EXPECT_FALSE(HttpFake::header(puts[i], "Authorization"));
    EXPECT_EQ(puts[i]["body_len"], length);
    EXPECT_EQ(puts[i]["body_sha256"], testing::sha256_hex(std::span(big).subspan(offset, length))) << i;
  }
}

TEST_F(Office365, RefreshTokenSignInAndRenewalOfARefusedToken) {
  // Without an access token the sign-in fetches one with the refresh token;
  // with one ("oauth:") nothing is fetched until the service refuses it,
  // then it is renewed once and the run goes on under the new token.
  struct Case {
    std::string password;
    bool refused_first;
    std::string first_bearer;
    std::string status;
  };
  for (const Case& c : {Case{"", false, "Bearer RT-1", "STATUS: Authenticating with Microsoft Graph..."},
                        Case{"oauth:OLD", true, "Bearer OLD",
                             "STATUS: Connecting to Office 365 Graph API via auto-refreshing OAuth2..."}}) {
    SCOPED_TRACE(c.password);
    std::vector<json> listings;
    if (c.refused_first) listings.push_back({{"status", 401}, {"body", "{\"error\":{\"code\":\"InvalidAuthenticationToken\"}}"}});
    listings.push_back({{"json", {{"value", {{{"id", "DEST"}, {"displayName", "Migrated"}}}}}}});
    auto fake = HttpFake::start(
        {{"routes",
          {route("POST", "/common/oauth2/v2.0/token", {{{"json", {{"access_token", "RT-1"}, {"refresh_token", "R2"}}}}}),
           route("GET", "/v1.0/me/mailFolders?$top=100", listings),
           route("POST", "/v1.0/me/mailFolders/DEST/messages", {{{"status", 201}, {"json", {{"id", "M"}}}}})}}});
    ::setenv("QX_IDENTITY_BASE_URL", fake.base_url().c_str(), 1);
    events_ = std::make_shared<testing::RecordingEvents>();
    const json reply =
        migrate(fake, {{"AuthPassword", c.password}, {"ClientId", "app-1"}, {"RefreshToken", "R1"}, {"Query", "{}"}});
    ::unsetenv("QX_IDENTITY_BASE_URL");
    EXPECT_EQ(reply, (json{{"success", true}, {"message", "Successfully migrated 14 messages to Office 365."}}));
    EXPECT_EQ(events_->lines().front(), c.status);

    std::vector<std::map<std::string, std::string>> grants;
    std::vector<std::string> bearers;
    std::set<std::string> ids;
    for (const json& r : fake.requests()) {
      if (r["path"] == "/common/oauth2/v2.0/token") {
        grants.push_back(form_fields(r["body"].get<std::string>()));
        continue;
      }
      bearers.push_back(HttpFake::header(r, "Authorization").value_or("none"));
      if (r["method"] == "POST") ids.insert(json::parse(r["body"].get<std::string>()).value("internetMessageId", ""));
    }
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0]["grant_type"], "refresh_token");
    EXPECT_EQ(grants[0]["refresh_token"], "R1");
    EXPECT_EQ(grants[0]["client_id"], "app-1");
    EXPECT_FALSE(grants[0].contains("client_secret"));
    ASSERT_FALSE(bearers.empty());
    EXPECT_EQ(bearers.front(), c.first_bearer);
    for (std::size_t i = 1; i < bearers.size(); ++i) EXPECT_EQ(bearers[i], "Bearer RT-1") << i;
    EXPECT_EQ(ids.size(), 14u);
  }
}

// A cancel ends the uploads waiting on the server at once, not at the
// server's answer or the request time-out.
TEST_F(Office365, ACancelEndsTheRequestsInFlightAtOnce) {
  auto fake = HttpFake::start(
      {{"routes",
        {route("GET", "/v1.0/me/mailFolders?$top=100", {{{"json", {{"value", json::array()}}}}}),
         route("POST", "/v1.0/me/mailFolders", {{{"status", 201}, {"json", {{"id", "DEST"}}}}}),
         route("POST", "/v1.0/me/mailFolders/DEST/messages",
               {{{"status", 201}, {"json", {{"id", "M"}}}, {"hold", true}}}),
         route("GET", "/v1.0/me/mailFolders/DEST/messages?", {{{"json", {{"value", json::array()}}}}}, true)}}});
  const auto run = testing::cancel_while_held(fake, [&] { return migrate(fake); }, [this] { cancel_command(engine_); });
  ASSERT_TRUE(run.held) << "no upload reached the server";
  EXPECT_TRUE(run.ended_while_held) << "the run waited for the server's answer";
  EXPECT_EQ(run.reply, (json{{"error", "Office 365 migration cancelled by user."}}));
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
