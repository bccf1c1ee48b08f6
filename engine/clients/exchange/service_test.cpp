#include "engine/clients/exchange/service.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "engine/clients/testing/client_test_support.h"
#include "tests/fixtures/services/service_fake.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::HttpFake;
using testing::run;

const std::string kFolders = R"(<?xml version="1.0"?><s:Envelope xmlns:s="urn:s"><s:Body><m:FindFolderResponse>
<m:ResponseMessages><m:FindFolderResponseMessage ResponseClass="Success"><m:ResponseCode>NoError</m:ResponseCode>
<m:RootFolder><t:Folders>
<t:ContactsFolder><t:FolderId Id="c1" ChangeKey="k1"/><t:DisplayName>Contacts</t:DisplayName><t:TotalCount>4</t:TotalCount></t:ContactsFolder>
<t:Folder><t:FolderId Id="f1" ChangeKey="k2"/><t:DisplayName> Sent Drafts </t:DisplayName><t:FolderClass> IPF.Note </t:FolderClass>
<t:ChildFolderCount>+3</t:ChildFolderCount><t:UnreadCount>-3</t:UnreadCount></t:Folder>
<t:SearchFolder><t:FolderId Id="s1"/><t:DisplayName>Search</t:DisplayName></t:SearchFolder>
</t:Folders></m:RootFolder></m:FindFolderResponseMessage></m:ResponseMessages></m:FindFolderResponse></s:Body></s:Envelope>)";

const std::string kFault = R"(<s:Envelope xmlns:s="urn:s"><s:Body><s:Fault><faultcode>s:Client</faultcode>
<faultstring>The request failed schema validation</faultstring></s:Fault></s:Body></s:Envelope>)";

const std::string kErrorClass = R"(<s:Envelope xmlns:s="urn:s"><s:Body><m:FindFolderResponseMessage ResponseClass="Error">
<m:MessageText>The specified folder could not be found.</m:MessageText><m:ResponseCode>ErrorFolderNotFound</m:ResponseCode>
</m:FindFolderResponseMessage></s:Body></s:Envelope>)";

json route(std::string path, json responses) {
  return {{"method", "POST"}, {"path", std::move(path)}, {"responses", std::move(responses)}};
}

TEST(EwsClient, EnvelopeHeadersCredentialsAndEndpoint) {
  auto fake = HttpFake::start({{"routes", {route("/EWS/Exchange.asmx", {{{"status", 200}, {"body", kFolders}}})}}});
  auto clock = std::make_shared<ManualClock>();
  auto folders = run<Result<std::vector<EwsFolder>>>([&](asio::any_io_executor ex) -> asio::awaitable<Result<std::vector<EwsFolder>>> {
    auto client = EwsClient::with_basic_auth(testing::loopback_context(ex, clock), fake.base_url() + "///", "DOM\\user", "p&ss",
                                             ExchangeVersion::Exchange2016)
                      .value();
    co_return co_await ews_find_folders(*client, "  ");
  });
  ASSERT_TRUE(folders) << folders.error().render();
  ASSERT_EQ(folders->size(), 2u);  // the plain folder first, then contacts; no search folder
  EXPECT_EQ((*folders)[0].id, "f1");
  EXPECT_EQ((*folders)[0].display_name, "Sent Drafts");
  EXPECT_EQ((*folders)[0].folder_class, "IPF.Note");
  EXPECT_EQ((*folders)[0].child_folder_count, 3u);
  EXPECT_EQ((*folders)[0].unread_count, 0u);
  EXPECT_EQ((*folders)[0].kind, EwsFolderKind::SentItems);
  EXPECT_EQ((*folders)[0].parent_reference, "msgfolderroot");
  EXPECT_EQ((*folders)[1].id, "c1");
  EXPECT_EQ((*folders)[1].folder_class, "IPF.Note");
  EXPECT_EQ((*folders)[1].total_count, 4u);

  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(HttpFake::header(seen[0], "Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(HttpFake::header(seen[0], "SOAPAction"), std::string(kEwsMessagesNamespace) + "/FindFolder");
  EXPECT_EQ(HttpFake::header(seen[0], "Authorization"), "Basic RE9NXHVzZXI6cCZzcw==");
  std::string body = seen[0]["body"];
  EXPECT_EQ(body, std::string(R"(<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap=")") +
                      std::string(kSoapEnvelopeNamespace) + "\" xmlns:t=\"" + std::string(kEwsTypesNamespace) +
                      "\" xmlns:m=\"" + std::string(kEwsMessagesNamespace) +
                      R"("><soap:Header><t:RequestServerVersion Version="Exchange2016"/></soap:Header><soap:Body>)"
                      R"(<m:FindFolder Traversal="Shallow"><m:FolderShape><t:BaseShape>AllProperties</t:BaseShape>)"
                      R"(</m:FolderShape><m:ParentFolderIds><t:DistinguishedFolderId Id="msgfolderroot"/>)"
                      R"(</m:ParentFolderIds></m:FindFolder></soap:Body></soap:Envelope>)");
  // python3's xml.etree reads the envelope as XML.
  auto dir = testing::fresh_test_dir("envelope");
  std::ofstream(dir / "e.xml") << body;
  std::string command = "python3 -c \"import sys,xml.etree.ElementTree as E; r=E.parse(sys.argv[1]).getroot(); "
                        "print(r.tag)\" '" + (dir / "e.xml").string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  char line[256] = {};
  std::fgets(line, sizeof line, pipe);
  ::pclose(pipe);
  EXPECT_EQ(std::string(line), "{" + std::string(kSoapEnvelopeNamespace) + "}Envelope\n");

  asio::io_context io;
  auto endpoint = [&](std::string url) {
    return EwsClient::with_basic_auth(testing::loopback_context(io.get_executor(), clock), url, "u", "p", ExchangeVersion::Exchange2013)
        .value()
        ->endpoint();
  };
  EXPECT_EQ(endpoint("https://h/"), "https://h/EWS/Exchange.asmx");
  EXPECT_EQ(endpoint("https://h//"), "https://h/EWS/Exchange.asmx");
  EXPECT_EQ(endpoint("https://h/EWS/Exchange.ASMX"), "https://h/EWS/Exchange.ASMX");
  EXPECT_EQ(endpoint("https://h/ews/x.asmx/"), "https://h/ews/x.asmx");
  auto impersonating = EwsClient::with_basic_auth(testing::loopback_context(io.get_executor(), clock), "https://h", "u", "p",
                                                  static_cast<ExchangeVersion>(9))
                           .value();
  impersonating->impersonated_address = "a&b@x";
  EXPECT_NE(ews_envelope(*impersonating, "<x/>")
                .find(R"(<t:RequestServerVersion Version="Exchange2016"/><t:ExchangeImpersonation><t:ConnectingSID>)"
                      R"(<t:PrimarySmtpAddress>a&amp;b@x</t:PrimarySmtpAddress>)"),
            std::string::npos);
}

TEST(EwsCall, RetriesThrottlingAndJudgesErrorAnswers) {
  json busy = {{"status", 503}};
  auto fake = HttpFake::start(
      {{"routes",
        {route("/a/EWS/Exchange.asmx", json::array({busy, busy, {{"body", kFolders}}})),
         route("/b/EWS/Exchange.asmx", json::array({{{"status", 429}}})),
         route("/c/EWS/Exchange.asmx",
               json::array({{{"status", 401}, {"headers", {{"Content-Type", "text/html"}}}, {"body", "<html><body>401</body></html>"}}})),
         route("/d/EWS/Exchange.asmx", json::array({{{"status", 500}, {"body", kFault}}})),
         route("/e/EWS/Exchange.asmx", json::array({{{"status", 500}, {"body", "<html>oops</html>"}}})),
         route("/f/EWS/Exchange.asmx", json::array({{{"status", 200}, {"body", kErrorClass}}}))}}});
  auto plain = HttpFake::start({{"default", {{"body", kFolders}}}}, {.tls = false});
  auto clock = std::make_shared<ManualClock>();
  auto texts = run<std::vector<std::string>>([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
    auto context = testing::loopback_context(ex, clock);
    std::vector<std::string> out;
    for (std::string path : {"a", "b", "c", "d", "e", "f"}) {
      auto client = EwsClient::with_basic_auth(context, fake.base_url() + "/" + path, "u", "p", ExchangeVersion::Exchange2016).value();
      auto folders = co_await ews_find_folders(*client, "inbox");
      out.push_back(folders ? std::to_string(folders->size()) + " folders" : folders.error().render());
    }
    auto fault_client = EwsClient::with_basic_auth(context, fake.base_url() + "/d", "u", "p", ExchangeVersion::Exchange2016).value();
    auto fault = co_await ews_call(*fault_client, "FindFolder", "<x/>");
    out.push_back(fault ? ews_reply_status(*fault).describe() : fault.error().render());
    auto gone = EwsClient::with_basic_auth(context, "https://127.0.0.1:1", "u", "p", ExchangeVersion::Exchange2016).value();
    auto unreachable = co_await ews_find_folders(*gone, "");
    out.push_back(unreachable ? "ok" : unreachable.error().render());
    auto in_clear = EwsClient::with_basic_auth(context, plain.base_url(), "u", "p", ExchangeVersion::Exchange2016).value();
    auto refused = co_await ews_find_folders(*in_clear, "");
    out.push_back(refused ? "ok" : refused.error().render());
    co_return out;
  });
  EXPECT_EQ(texts[0], "2 folders");
  EXPECT_EQ(texts[1], "protocol or network error: EWS request 'FindFolder' failed with HTTP 429 Too Many Requests");
  EXPECT_EQ(texts[2], "protocol or network error: EWS request 'FindFolder' failed with HTTP 401 Unauthorized");
  EXPECT_EQ(texts[3], "protocol or network error: EWS 'FindFolder' failed: SOAP fault: The request failed schema validation");
  EXPECT_EQ(texts[4], "protocol or network error: EWS request 'FindFolder' failed with HTTP 500 Internal Server Error");
  EXPECT_EQ(texts[5], "protocol or network error: EWS 'FindFolder' failed: ErrorFolderNotFound: The specified folder could not be found.");
  EXPECT_EQ(texts[6], "SOAP fault: The request failed schema validation");
  EXPECT_TRUE(texts[7].starts_with("protocol or network error: EWS 'FindFolder' HTTP error: ")) << texts[7];
  EXPECT_TRUE(texts[8].starts_with("protocol or network error: EWS 'FindFolder' HTTP error: Basic credentials")) << texts[8];
  EXPECT_TRUE(plain.requests().empty());

  std::map<std::string, int> per_path;
  for (const auto& r : fake.requests()) ++per_path[r["path"]];
  EXPECT_EQ(per_path["/a/EWS/Exchange.asmx"], 3);
  EXPECT_EQ(per_path["/b/EWS/Exchange.asmx"], 5);
  // Back-offs without Retry-After: 2, 4 s for /a, then 2, 4, 8, 16 s for /b.
  std::vector<std::int64_t> seconds;
  for (auto s : clock->sleeps()) seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(s).count());
  EXPECT_EQ(std::count(seconds.begin(), seconds.end(), 16), 1);
  EXPECT_EQ(std::count(seconds.begin(), seconds.end(), 8), 1);
}

TEST(EwsFolders, ReferencesAndKinds) {
  EXPECT_EQ(ews_folder_id_xml("Inbox"), R"(<t:DistinguishedFolderId Id="inbox"/>)");
  EXPECT_EQ(ews_folder_id_xml("INBOX", std::string("  ")), R"(<t:DistinguishedFolderId Id="inbox"/>)");
  EXPECT_EQ(ews_folder_id_xml("inbox", std::string(" a&b@x ")),
            R"(<t:DistinguishedFolderId Id="inbox"><t:Mailbox><t:EmailAddress>a&amp;b@x</t:EmailAddress></t:Mailbox></t:DistinguishedFolderId>)");
  EXPECT_EQ(ews_folder_id_xml(" inbox "), R"(<t:FolderId Id=" inbox "/>)");
  EXPECT_EQ(ews_folder_id_xml("Sent Items", std::string("m@x")), R"(<t:FolderId Id="Sent Items"/>)");
  EXPECT_EQ(ews_folder_id_xml(R"(A&<")"), R"(<t:FolderId Id="A&amp;&lt;&quot;"/>)");

  struct Case {
    std::string folder_class, name;
    EwsFolderKind kind;
  };
  for (const auto& c : std::vector<Case>{{"IPF.Note", "Sent Drafts", EwsFolderKind::SentItems},
                                         {"IPF.Note", "Deleted Items", EwsFolderKind::DeletedItems},
                                         {"IPF.Note", "Trash", EwsFolderKind::DeletedItems},
                                         {"IPF.Note", "Dissent", EwsFolderKind::SentItems},
                                         {"IPF.Note", "Calendar", EwsFolderKind::None},
                                         {"ipf.appointment", "Termine", EwsFolderKind::Calendar},
                                         {"IPF.Task.Special", "Aufgaben", EwsFolderKind::None},
                                         {"IPF.StickyNote", "N", EwsFolderKind::Notes},
                                         {"IPF.Contact", "Outbox", EwsFolderKind::Outbox}})
    EXPECT_EQ(classify_well_known_folder(c.folder_class, c.name), c.kind) << c.name;

  auto element = parse_xml_tree("<t:Folder><t:DisplayName>  </t:DisplayName><t:FolderClass/></t:Folder>");
  auto folder = parse_ews_folders(element.at(0), "parent");
  EXPECT_EQ(folder.id, "parent");
  EXPECT_EQ(folder.display_name, "");
  EXPECT_EQ(folder.folder_class, "");
  auto unnamed = parse_ews_folders(parse_xml_tree("<Folder><FolderId ChangeKey='c'/></Folder>").at(0), "p");
  EXPECT_EQ(unnamed.display_name, "Unnamed");
  EXPECT_EQ(unnamed.id, "p");
  EXPECT_EQ(unnamed.change_key, "c");
}

}  // namespace
}  // namespace qx
