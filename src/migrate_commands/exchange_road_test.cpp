// export-exchange and validate-exchange against the scripted EWS fake: the
// destination folder, CreateItem bodies read back (MIME, read state, times),
// failures never checkpointed and exactly those sent again, a CreateFolder
// without an id, plain http refused, and a validation that needs NoError.
#include "src/migrate_commands/exchange_road.h"

#include <set>
#include <thread>

#include "engine/common/base64.h"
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

std::string envelope(const std::string& body) {
  return R"(<?xml version="1.0"?><s:Envelope xmlns:s="urn:s" xmlns:m="urn:m" xmlns:t="urn:t"><s:Body>)" + body +
         "</s:Body></s:Envelope>";
}
const std::string kEmptyListing = envelope(
    R"(<m:FindFolderResponse><m:ResponseMessages><m:FindFolderResponseMessage ResponseClass="Success"><m:ResponseCode>NoError</m:ResponseCode><m:RootFolder><t:Folders/></m:RootFolder></m:FindFolderResponseMessage></m:ResponseMessages></m:FindFolderResponse>)");
const std::string kRootListing = envelope(
    R"(<m:FindFolderResponse><m:ResponseMessages><m:FindFolderResponseMessage ResponseClass="Success"><m:ResponseCode>NoError</m:ResponseCode><m:RootFolder><t:Folders><t:Folder><t:FolderId Id="ROOT1"/><t:DisplayName>MIGRATED</t:DisplayName></t:Folder></t:Folders></m:RootFolder></m:FindFolderResponseMessage></m:ResponseMessages></m:FindFolderResponse>)");
const std::string kCreated = envelope(
    R"(<m:CreateFolderResponse><m:ResponseMessages><m:CreateFolderResponseMessage ResponseClass="Success"><m:ResponseCode>NoError</m:ResponseCode><m:Folders><t:Folder><t:FolderId Id="ROOT1"/></t:Folder></m:Folders></m:CreateFolderResponseMessage></m:ResponseMessages></m:CreateFolderResponse>)");
const std::string kCreatedNoId = envelope(
    R"(<m:CreateFolderResponse><m:ResponseMessages><m:CreateFolderResponseMessage ResponseClass="Success"><m:ResponseCode>NoError</m:ResponseCode></m:CreateFolderResponseMessage></m:ResponseMessages></m:CreateFolderResponse>)");
const std::string kItemOk = envelope(
    R"(<m:CreateItemResponse><m:ResponseMessages><m:CreateItemResponseMessage ResponseClass="Success"><m:ResponseCode>NoError</m:ResponseCode></m:CreateItemResponseMessage></m:ResponseMessages></m:CreateItemResponse>)");
const std::string kItemError = envelope(
    R"(<m:CreateItemResponse><m:ResponseMessages><m:CreateItemResponseMessage ResponseClass="Error"><m:MessageText>Quota</m:MessageText><m:ResponseCode>ErrorQuotaExceeded</m:ResponseCode></m:CreateItemResponseMessage></m:ResponseMessages></m:CreateItemResponse>)");
const std::string kFault = envelope(R"(<s:Fault><faultcode>s:Client</faultcode><faultstring>bad</faultstring></s:Fault>)");

json responses(std::vector<json> list) {
  return {{"routes", {{{"method", "POST"}, {"path", "/EWS/Exchange.asmx"}, {"responses", list}}}}};
}
json ok(const std::string& body) { return {{"status", 200}, {"body", body}}; }

class Exchange : public testing::ScratchTest {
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
  json run(json args) {
    auto decoded = decode_command_request(args);
    EXPECT_TRUE(decoded.has_value());
    return testing::run_on(pool_, dispatch_engine_command(events_, engine_, *decoded));
  }
  json migrate(const HttpFake& fake, json query = json::object()) {
    return run({{"Command", "export-exchange"}, {"ExchangeServerUrl", fake.base_url() + "/"}, {"AuthEmail", "alice"},
                {"AuthPassword", "secret"}, {"FolderName", " Migrated "}, {"PstPath", pst_.string()},
                {"Query", query.dump()}});
  }
  // Message-ID -> read state of every CreateItem the fake received.
  static std::map<std::string, std::string> created(const HttpFake& fake, std::size_t from = 0) {
    std::map<std::string, std::string> out;
    const auto requests = fake.requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      const json& r = requests[i];
      if (HttpFake::header(r, "SOAPAction").value_or("").find("CreateItem") == std::string::npos) continue;
      const std::string body = r["body"].get<std::string>();
      const std::size_t a = body.find("<t:MimeContent CharacterSet=\"UTF-8\">") + 36;
      auto mime = base64_decode(body.substr(a, body.find("</t:MimeContent>") - a));
      const std::string text(mime->begin(), mime->end());
      const std::size_t at = text.find("Message-ID: ") + 12;
      const std::string id = text.substr(at, text.find("\r\n", at) - at);
      const std::size_t read = body.find("<t:IsRead>") + 10;
      EXPECT_EQ(out.count(id), 0u) << "sent twice: " << id;
      out[id] = body.substr(read, body.find("</t:IsRead>") - read);
      EXPECT_NE(body.find("<m:SavedItemFolderId><t:FolderId Id=\"ROOT1\"/>"), std::string::npos);
      EXPECT_NE(body.find("PropertyTag=\"0x0E06\" PropertyType=\"SystemTime\"/><t:Value>2023-11-14T22:"),
                std::string::npos);
    }
    return out;
  }

  asio::thread_pool pool_{4};
  std::shared_ptr<testing::RecordingEvents> events_ = std::make_shared<testing::RecordingEvents>();
  EngineState engine_;
  fs::path pst_;
};

TEST_F(Exchange, MessagesGoAsMimeWithTheirReadStateUnderTheDestination) {
  auto fake = HttpFake::start(responses({ok(kEmptyListing), ok(kCreated), ok(kItemOk)}));
  EXPECT_EQ(migrate(fake), (json{{"success", true}, {"message", "Successfully migrated 14 messages to Exchange Server."}}));
  const auto items = created(fake);
  EXPECT_EQ(items.size(), 14u);
  EXPECT_EQ(items.at(testing::fixture_message_id("Inbox", 0)), "true");
  EXPECT_EQ(items.at(testing::fixture_message_id("Inbox", 1)), "false");
  const auto requests = fake.requests();
  EXPECT_NE(requests[1]["body"].get<std::string>().find("<t:DisplayName>Migrated</t:DisplayName>"), std::string::npos);
}

TEST_F(Exchange, FailuresAreNeverCheckpointedAndExactlyThoseAreSentAgain) {
  // One server for both runs (another server is another log): the first
  // run's answers, then the second's.
  std::vector<json> script = {ok(kEmptyListing), ok(kCreated), ok(kItemError), {{"status", 500}, {"body", kFault}},
                              ok("<html>busy</html>")};
  for (int i = 0; i < 11; ++i) script.push_back(ok(kItemOk));
  script.push_back(ok(kRootListing));
  script.push_back(ok(kItemOk));
  auto fake = HttpFake::start(responses(script));
  const json incremental = {{"incrementalBackup", true}};
  const std::string partial = migrate(fake, incremental)["message"];
  EXPECT_EQ(partial.rfind("Migrated 11 of 14 messages to Exchange Server; 3 failed: ", 0), 0u) << partial;
  int skipped = 0;
  for (const auto& line : events_->lines()) skipped += line.starts_with("STATUS: [Exchange Warning] Skipped item: ");
  EXPECT_EQ(skipped, 3) << "an Error class, a fault and an error page are failures";
  const std::size_t first_requests = fake.requests().size();
  const auto sent_first = created(fake);
  EXPECT_EQ(sent_first.size(), 14u);

  EXPECT_EQ(migrate(fake, incremental)["message"], "Successfully migrated 3 messages to Exchange Server.");
  const auto sent_second = created(fake, first_requests);
  EXPECT_EQ(sent_second.size(), 3u) << "exactly the failed ones are sent again";
}

TEST_F(Exchange, ARunAfterACompleteOneSendsNothingAgain) {
  std::vector<json> script = {ok(kRootListing)};
  for (int i = 0; i < 14; ++i) script.push_back(ok(kItemOk));
  script.push_back(ok(kRootListing));
  auto fake = HttpFake::start(responses(script));
  const json incremental = {{"incrementalBackup", true}};
  EXPECT_EQ(migrate(fake, incremental)["message"], "Successfully migrated 14 messages to Exchange Server.");
  const std::size_t first_requests = fake.requests().size();
  EXPECT_EQ(migrate(fake, incremental)["message"], "Successfully migrated 0 messages to Exchange Server.");
  EXPECT_TRUE(created(fake, first_requests).empty()) << "nothing is sent twice";
}

// A cancel ends the uploads waiting on the server at once, not at the
// server's answer or the request time-out, and nothing is counted as sent.
TEST_F(Exchange, ACancelEndsTheRequestsInFlightAtOnce) {
  json stalled = ok(kItemOk);
  stalled["hold"] = true;
  auto fake = HttpFake::start(responses({ok(kEmptyListing), ok(kCreated), stalled}));
  const auto run = testing::cancel_while_held(fake, [&] { return migrate(fake); }, [this] { cancel_command(engine_); });
  ASSERT_TRUE(run.held) << "no upload reached the server";
  EXPECT_TRUE(run.ended_while_held) << "the run waited for the server's answer";
  EXPECT_EQ(run.reply, (json{{"error", "Exchange migration cancelled by user."}}));
}

TEST_F(Exchange, FolderWithoutIdAndPlainHttpAreRefused) {
  auto fake = HttpFake::start(responses({ok(kEmptyListing), ok(kCreatedNoId)}));
  const json reply = migrate(fake);
  ASSERT_TRUE(reply.contains("error"));
  EXPECT_TRUE(reply["error"].get<std::string>().starts_with("Exchange Migration Error: failed to create target folder: "))
      << reply;
  EXPECT_EQ(run({{"Command", "export-exchange"}, {"ImapHost", "http://mail.example.test"}, {"AuthEmail", "a"},
                 {"AuthPassword", "b"}, {"PstPath", pst_.string()}}),
            (json{{"error", "Exchange Migration Error: the server URL must use https://."}}));
  EXPECT_EQ(run({{"Command", "export-exchange"}, {"ExchangeServerUrl", " "}, {"AuthEmail", "a"}, {"AuthPassword", " "}}),
            (json{{"error", "Server URL, Username/Email, and Password are required for Exchange Server."}}));
  EXPECT_EQ(exchange_login_name("bob", std::string(" CORP ")), "CORP\\bob");
  EXPECT_EQ(exchange_login_name("bob@corp", std::string("CORP")), "bob@corp");
  EXPECT_EQ(exchange_login_name("bob", std::nullopt), "bob");
}

TEST_F(Exchange, AnInterruptedRunsItemIsLookedForBeforeItIsStoredAgain) {
  // One message, whose intent an interrupted run left open.
  pst_ = dir_ / "one.pst";
  testing::write_fixture_pst(pst_, {{"Inbox", 1}});
  const std::string found = envelope(
      R"(<m:FindItemResponse><m:ResponseMessages><m:FindItemResponseMessage ResponseClass="Success"><m:ResponseCode>NoError</m:ResponseCode><m:RootFolder><t:Items><t:Message><t:ItemId Id="I1"/></t:Message></t:Items></m:RootFolder></m:FindItemResponseMessage></m:ResponseMessages></m:FindItemResponse>)");
  const std::string none = envelope(
      R"(<m:FindItemResponse><m:ResponseMessages><m:FindItemResponseMessage ResponseClass="Success"><m:ResponseCode>NoError</m:ResponseCode><m:RootFolder><t:Items/></m:RootFolder></m:FindItemResponseMessage></m:ResponseMessages></m:FindItemResponse>)");
  // Run 1 fails its only CreateItem (its intent stays open); run 2 finds a
  // copy and completes; run 3 fails again; run 4 finds no copy and stores
  // the message.
  auto fake = HttpFake::start(responses({ok(kEmptyListing), ok(kCreated), ok(kItemError),   // run 1
                                         ok(kRootListing), ok(found),                        // run 2
                                         ok(kRootListing), ok(kItemError),                   // run 3
                                         ok(kRootListing), ok(none), ok(kItemOk)}));         // run 4
  const json incremental = {{"incrementalBackup", true}};
  const std::string nothing_delivered =
      "Exchange Server (EWS) migration failed: 0 of 1 messages delivered; 1 failed: ";
  EXPECT_EQ(migrate(fake, incremental)["error"].get<std::string>().rfind(nothing_delivered, 0), 0u);
  EXPECT_EQ(migrate(fake, incremental)["message"], "Successfully migrated 1 messages to Exchange Server.");
  auto ops = [&] {
    std::vector<std::string> out;
    for (const json& r : fake.requests()) {
      const std::string action = HttpFake::header(r, "SOAPAction").value_or("");
      out.push_back(action.substr(action.rfind('/') + 1));
    }
    return out;
  };
  EXPECT_EQ(ops(), (std::vector<std::string>{"FindFolder", "CreateFolder", "CreateItem", "FindFolder", "FindItem"}));
  // Runs 3 and 4 start from the interrupted run's log alone: the complete
  // run 2 kept its log, with which nothing would be sent again.
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "settings"))
    if (entry.path().filename().string().starts_with(".incremental_exchange_")) fs::remove(entry.path());
  EXPECT_EQ(migrate(fake, incremental)["error"].get<std::string>().rfind(nothing_delivered, 0), 0u);
  EXPECT_EQ(migrate(fake, incremental)["message"], "Successfully migrated 1 messages to Exchange Server.");
  const auto all = ops();
  EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
            (std::vector<std::string>{"FindFolder", "FindItem", "CreateItem"}));
}

TEST_F(Exchange, PreservedStructureNestsFoldersUnderTheDestination) {
  pst_ = dir_ / "tree.pst";
  testing::write_fixture_pst(pst_, {{"Inbox", 3, {{"Projects", 2, {{"Deep", 1}}}, {"PROJECTS", 1}}},
                                    {"Sent Items", 2},
                                    {"a/b", 1}});
  auto created_folder = [](const std::string& name) {
    return json{{"method", "POST"}, {"path", "/EWS/Exchange.asmx"},
                {"body_contains", "<t:DisplayName>" + name + "</t:DisplayName>"},
                {"responses", {ok(envelope(
                    R"(<m:CreateFolderResponse><m:ResponseMessages><m:CreateFolderResponseMessage ResponseClass="Success"><m:ResponseCode>NoError</m:ResponseCode><m:Folders><t:Folder><t:FolderId Id="F-)" +
                    name + R"("/></t:Folder></m:Folders></m:CreateFolderResponseMessage></m:ResponseMessages></m:CreateFolderResponse>)"))}}};
  };
  // Every listing is empty but that of the archive root's folder, where an
  // "INBOX" exists already.
  json routes = json::array(
      {{{"method", "POST"}, {"path", "/EWS/Exchange.asmx"},
        {"body_contains", R"(<m:ParentFolderIds><t:FolderId Id="F-Top of Personal Folders"/>)"},
        {"responses", {ok(envelope(
            R"(<m:FindFolderResponse><m:ResponseMessages><m:FindFolderResponseMessage ResponseClass="Success"><m:ResponseCode>NoError</m:ResponseCode><m:RootFolder><t:Folders><t:Folder><t:FolderId Id="EXISTING-INBOX"/><t:DisplayName>INBOX</t:DisplayName></t:Folder></t:Folders></m:RootFolder></m:FindFolderResponseMessage></m:ResponseMessages></m:FindFolderResponse>)"))}}},
       {{"method", "POST"}, {"path", "/EWS/Exchange.asmx"}, {"body_contains", "<m:FindFolder "}, {"responses", {ok(kEmptyListing)}}},
       {{"method", "POST"}, {"path", "/EWS/Exchange.asmx"}, {"body_contains", "<m:CreateItem "}, {"responses", {ok(kItemOk)}}}});
  for (const std::string name : {"Migrated", "Top of Personal Folders", "Projects", "Deep", "Sent Items", "a_b"})
    routes.push_back(created_folder(name));
  auto fake = HttpFake::start({{"routes", routes}});
  EXPECT_EQ(migrate(fake, {{"preserveFolderStructure", true}}),
            (json{{"success", true}, {"message", "Successfully migrated 10 messages to Exchange Server."}}));

  auto between = [](const std::string& text, const std::string& open, const std::string& close) {
    const std::size_t a = text.find(open);
    if (a == std::string::npos) return std::string("<missing>");
    return text.substr(a + open.size(), text.find(close, a + open.size()) - a - open.size());
  };
  std::multiset<std::pair<std::string, std::string>> folders;  // (parent reference, name)
  std::map<std::string, std::string> placed;                   // Message-ID -> folder id
  for (const json& r : fake.requests()) {
    const std::string body = r["body"].get<std::string>();
    if (body.find("<m:CreateFolder>") != std::string::npos) {
      folders.insert({between(body, "<m:ParentFolderId>", "</m:ParentFolderId>"),
                      between(body, "<t:DisplayName>", "</t:DisplayName>")});
    } else if (body.find("<m:CreateItem ") != std::string::npos) {
      auto mime = base64_decode(between(body, "<t:MimeContent CharacterSet=\"UTF-8\">", "</t:MimeContent>"));
      ASSERT_TRUE(mime);
      const std::string id = between(std::string(mime->begin(), mime->end()), "Message-ID: ", "\r\n");
      EXPECT_FALSE(placed.contains(id)) << "sent twice: " << id;
      placed[id] = between(body, "<m:SavedItemFolderId><t:FolderId Id=\"", "\"/>");
    }
  }
  const std::multiset<std::pair<std::string, std::string>> expected_folders = {
      {R"(<t:DistinguishedFolderId Id="msgfolderroot"/>)", "Migrated"},
      {R"(<t:FolderId Id="F-Migrated"/>)", "Top of Personal Folders"},
      {R"(<t:FolderId Id="EXISTING-INBOX"/>)", "Projects"},
      {R"(<t:FolderId Id="F-Projects"/>)", "Deep"},
      {R"(<t:FolderId Id="F-Top of Personal Folders"/>)", "Sent Items"},
      {R"(<t:FolderId Id="F-Top of Personal Folders"/>)", "a_b"}};
  EXPECT_EQ(folders, expected_folders) << "the existing INBOX is reused, PROJECTS shares Projects";
  std::map<std::string, std::string> expected_places;
  for (int i = 0; i < 3; ++i) expected_places[testing::fixture_message_id("Inbox", i)] = "EXISTING-INBOX";
  for (int i = 0; i < 2; ++i) expected_places[testing::fixture_message_id("Projects", i)] = "F-Projects";
  expected_places[testing::fixture_message_id("PROJECTS", 0)] = "F-Projects";
  expected_places[testing::fixture_message_id("Deep", 0)] = "F-Deep";
  for (int i = 0; i < 2; ++i) expected_places[testing::fixture_message_id("Sent Items", i)] = "F-Sent Items";
  expected_places[testing::fixture_message_id("a/b", 0)] = "F-a_b";
  EXPECT_EQ(placed, expected_places);
}

TEST_F(Exchange, ValidationNeedsAnEwsNoError) {
  auto fake = HttpFake::start(responses({ok(kEmptyListing), ok("<html><body>Welcome</body></html>"), ok(kFault)}));
  json args = {{"Command", "validate-exchange"}, {"ExchangeServerUrl", fake.base_url()}, {"AuthEmail", "alice"},
               {"AuthPassword", "secret"}, {"ExchangeDomain", "CORP"}};
  EXPECT_EQ(run(args), (json{{"success", true}, {"message", "Exchange Server Authentication Successful"}}));
  EXPECT_EQ(HttpFake::header(fake.requests()[0], "Authorization"),
            "Basic " + base64_encode(std::span(reinterpret_cast<const std::uint8_t*>("CORP\\alice:secret"), 17)));
  for (int i = 0; i < 2; ++i) {
    const json bad = run(args);
    ASSERT_TRUE(bad.contains("error")) << bad;
    EXPECT_TRUE(bad["error"].get<std::string>().starts_with("Exchange Auth Error: ")) << bad;
  }
}

}  // namespace
}  // namespace qx
