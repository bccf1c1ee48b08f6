/*
 * Runs the Graph client, folder listing, message creation and record parsing against scripted HTTP
 * fakes, and checks both the results and the requests that arrived. A request test scripts its
 * routes, makes a client through the harness, runs a coroutine to its end and only then reads the
 * fake's log. The harness keeps the token provider and the manual clock, so forced refreshes and
 * back-off sleeps can be counted afterwards. The last tests need no server: they compare parsed
 * records and built documents with exact values.
 */
#include "engine/clients/graph/client.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "engine/clients/graph/message.h"
#include "engine/clients/graph/records.h"
#include "engine/clients/graph/upload.h"
#include "engine/clients/runtime/task_set.h"
#include "engine/common/base64.h"
#include "engine/clients/testing/client_test_support.h"
#include "tests/fixtures/services/service_fake.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::HttpFake;

// Graph calls run on a small pool, as the application drives them.
template <typename T, typename Work>
T run(Work&& work) {
  return testing::run<T>(std::forward<Work>(work), 3);
}

// Hands out "token-1", or "token-2" on a forced refresh, and counts both kinds of call, so a test
// can see how often a 401 led to a refresh. The counts rise before a scripted failure is returned,
// so failed calls are included.
class CountingTokenProvider final : public TokenProvider {
 public:
  asio::awaitable<Result<std::string>> get_token(bool force_refresh) override {
    // Calls may arrive on several pool threads. The lock lives until the coroutine returns, and
    // nothing in the body is awaited while it is held.
    std::lock_guard lock(mutex);
    forced += force_refresh ? 1 : 0;
    ++calls;
    if (failing) co_return fail(EngineError::authentication_failed("no token today"));
    co_return std::string(force_refresh ? "token-2" : "token-1");
  }
  std::mutex mutex;
  int forced = 0;
  int calls = 0;
  bool failing = false;
};

// Holds what outlives the run: the provider and clock are shared with the client inside the
// coroutine and read by the test after it has ended.
struct Harness {
  std::shared_ptr<CountingTokenProvider> tokens = std::make_shared<CountingTokenProvider>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

  GraphClient client(const HttpFake& fake, asio::any_io_executor executor) {
    ClientContext context{.executor = std::move(executor), .clock = clock};
    // Lets the client accept the fake's certificate, which its https base URL needs.
    context.settings.extra_ca_file = HttpFake::ca_file();
    // The two trailing slashes must be stripped by create; otherwise the scripted paths under
    // /v1.0 would not match.
    return GraphClient::create(context, tokens, fake.base_url() + "/v1.0//").value();
  }
};

// One scripted endpoint. Answers are used in order and the last one repeats, which is why a single
// 503 in a script is enough for eight failing attempts.
json route(std::string method, std::string path, json responses) {
  return {{"method", std::move(method)}, {"path", std::move(path)}, {"responses", std::move(responses)}};
}

// Lower-case hex digest, the form in which the fake reports a body, so that megabytes of upload
// can be compared by a short string.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Folds body and error into one string; the prefix tells an error from a body with the same words.
std::string text_of(const Result<std::string>& r) { return r ? *r : "ERR " + r.error().render(); }

TEST(GraphClient, AddressesMailboxesAndEncodesIds) {
  asio::io_context io;
  // Never run: creating a client and building URLs sends nothing, so only the executor is needed.
  auto tokens = std::make_shared<StaticTokenProvider>("t");
  ClientContext context{.executor = io.get_executor()};
  auto client = GraphClient::create(context, tokens).value();
  EXPECT_EQ(client.base_url(), "https://graph.microsoft.com/v1.0");
  EXPECT_EQ(client.user_path(), "https://graph.microsoft.com/v1.0/me");
  EXPECT_EQ(client.for_mailbox(" \t").user_path(), "https://graph.microsoft.com/v1.0/me");
  // Only the exact lower-case "me" is the alias; another spelling is taken as a user name.
  EXPECT_EQ(client.for_mailbox("Me").user_path(), "https://graph.microsoft.com/v1.0/users/Me");
  EXPECT_EQ(client.for_mailbox(" a+b@x.com").user_path(), "https://graph.microsoft.com/v1.0/users/%20a%2Bb%40x.com");
  EXPECT_EQ(client.for_mailbox("j\xc3\xb6rg@x").user_path(), "https://graph.microsoft.com/v1.0/users/j%C3%B6rg%40x");
  // The slashes are encoded while the dots stay, so ".." remains inside one segment and cannot
  // climb a level.
  EXPECT_EQ(graph_path_segment("AAMk/../x?y#z=="), "AAMk%2F..%2Fx%3Fy%23z%3D%3D");
}

// Makes its calls one after another through one client, so the shared throttle and the token
// counts carry over from call to call. The texts are collected in the order of the checks: out[0]
// is "/seven", out[9] the call made with a failing provider.
TEST(GraphRequest, RetriesThrottlingKeepingRetryAfterAndRefreshesOnceOn401) {
  json throttled = {{"status", 429}, {"headers", {{"Retry-After", "3"}}}, {"body", "slow down"}};
  json unavailable = {{"status", 503}};
  json unauthorized = {{"status", 401}, {"body", "expired"}};
  auto fake = HttpFake::start(
      {{"routes",
        {route("GET", "/v1.0/me/seven", json::array({throttled, throttled, throttled, throttled, throttled, throttled,
                                                      throttled, {{"json", {{"ok", 1}}}}})),
         route("GET", "/v1.0/me/eight", json::array({unavailable})),
         route("GET", "/v1.0/me/auth", json::array({unauthorized, {{"body", "fine"}}})),
         route("GET", "/v1.0/me/auth-twice", json::array({unauthorized})),
         route("GET", "/v1.0/me/auth-then-throttle", json::array({unauthorized, throttled, {{"body", "done"}}})),
         route("DELETE", "/v1.0/me/empty", json::array({{{"status", 204}}})),
         route("GET", "/v1.0/me/bad", json::array({{{"status", 400}, {"body", R"({"error":{"code":"x"}})"}}})),
         route("GET", "/v1.0/me/moved",
               json::array({{{"status", 302}, {"headers", {{"Location", "{base}/v1.0/me/seven"}}}}}))}}});
  Harness h;
  std::vector<std::string> out = run<std::vector<std::string>>([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
    auto client = h.client(fake, ex);
    std::string me = client.user_path();
    std::vector<std::string> texts;
    // Seven 429 answers use up the limit of seven retries exactly; the eighth attempt brings the
    // JSON.
    auto seven = co_await parse_graph_json(client, HttpMethod::Get, me + "/seven", std::nullopt);
    texts.push_back(seven ? seven->dump() : seven.error().render());
    // The 503 repeats, so the eighth attempt is final and is reported, with an empty body after
    // the colon.
    texts.push_back(text_of(co_await graph_request(client, HttpMethod::Get, me + "/eight", std::nullopt, true)));
    texts.push_back(text_of(co_await graph_request(client, HttpMethod::Get, me + "/auth", std::nullopt, true)));
    // The 401 after the forced refresh is final and its body is read, so "expired" ends the error
    // text.
    texts.push_back(text_of(co_await graph_request(client, HttpMethod::Get, me + "/auth-twice", std::nullopt, true)));
    // Mixes both kinds of retry in one call: 401, refresh, 429, back-off, 200. That is three
    // requests but one forced token.
    texts.push_back(text_of(co_await graph_request(client, HttpMethod::Get, me + "/auth-then-throttle", std::nullopt, true)));
    texts.push_back(text_of(co_await graph_request(client, HttpMethod::Delete, me + "/empty", std::nullopt, false)));
    // The same 204 that succeeded as text fails here, because its empty body cannot be parsed as
    // JSON.
    auto empty_json = co_await parse_graph_json(client, HttpMethod::Delete, me + "/empty", std::nullopt);
    texts.push_back(empty_json ? "parsed" : empty_json.error().render());
    texts.push_back(text_of(co_await graph_request(client, HttpMethod::Get, me + "/bad", std::nullopt, true)));
    // A redirect comes back as a failure; its target is "/seven", so following it would raise that
    // path's count to nine.
    texts.push_back(text_of(co_await graph_request(client, HttpMethod::Get, me + "/moved", std::nullopt, true)));
    // Set last, since a call made after it ends before a request is sent.
    h.tokens->failing = true;
    texts.push_back(text_of(co_await graph_request(client, HttpMethod::Get, me + "/bad", std::nullopt, true)));
    co_return texts;
  });
  const std::string me = fake.base_url() + "/v1.0/me";
  EXPECT_EQ(out[0], R"({"ok":1})");
  EXPECT_EQ(out[1], "ERR protocol or network error: Microsoft Graph GET '" + me +
                        "/eight' failed (HTTP 503 Service Unavailable): ");
  EXPECT_EQ(out[2], "fine");
  EXPECT_EQ(out[3], "ERR protocol or network error: Microsoft Graph GET '" + me +
                        "/auth-twice' failed (HTTP 401 Unauthorized): expired");
  EXPECT_EQ(out[4], "done");
  EXPECT_EQ(out[5], "");
  EXPECT_TRUE(out[6].starts_with("invalid data or format: Invalid Graph JSON response: ")) << out[6];
  EXPECT_EQ(out[7], "ERR protocol or network error: Microsoft Graph GET '" + me +
                        R"(/bad' failed (HTTP 400 Bad Request): {"error":{"code":"x"}})");
  EXPECT_EQ(out[8], "ERR protocol or network error: Microsoft Graph GET '" + me + "/moved' failed (HTTP 302 Found): ");
  EXPECT_EQ(out[9], "ERR authentication failed: no token today");

  std::map<std::string, int> per_path;
  for (const auto& r : fake.requests()) ++per_path[r["path"]];
  EXPECT_EQ(per_path["/v1.0/me/seven"], 8);  // the redirect added nothing
  EXPECT_EQ(per_path["/v1.0/me/eight"], 8);
  EXPECT_EQ(per_path["/v1.0/me/auth"], 2);
  EXPECT_EQ(per_path["/v1.0/me/auth-twice"], 2);
  EXPECT_EQ(per_path["/v1.0/me/auth-then-throttle"], 3);
  EXPECT_EQ(per_path["/v1.0/me/bad"], 1);  // not again after the provider failed
  EXPECT_EQ(h.tokens->forced, 3);           // one per call that met a 401
  // Retry-After: 3 kept on every back-off: 3 s + 40 ms + the spread.
  auto sleeps = h.clock->sleeps();
  int long_backoffs = 0;
  for (auto s : sleeps)
    if (s >= 3040ms && s <= 3400ms) ++long_backoffs;
  EXPECT_GE(long_backoffs, 8);  // seven for "/seven", one for "/auth-then-throttle"
  for (const auto& r : fake.requests()) {
    // A retry builds a new request, so the header has to be added again for each attempt.
    auto auth = HttpFake::header(r, "Authorization");
    ASSERT_TRUE(auth);
    EXPECT_TRUE(*auth == "Bearer token-1" || *auth == "Bearer token-2");
  }
}

// Nine calls of 150 ms compete for three permits, each through its own mailbox copy. The copies
// share one semaphore, so the limit must hold for them together.
TEST(GraphRequest, AtMostThreeInFlightPerFamily) {
  auto fake = HttpFake::start({{"default", {{"delay_ms", 150}, {"json", json::object()}}}});
  Harness h;
  run<int>([&](asio::any_io_executor ex) -> asio::awaitable<int> {
    auto client = h.client(fake, ex);
    TaskSet<int> tasks(ex);
    // Takes its arguments by value and captures nothing, so the coroutine owns what it uses after
    // the spawning loop has moved on.
    auto call = [](GraphClient client, std::string url) -> asio::awaitable<int> {
      auto r = co_await parse_graph_json(client, HttpMethod::Get, url, std::nullopt);
      co_return r ? 1 : 0;
    };
    for (int i = 0; i < 9; ++i) tasks.spawn(call(client.for_mailbox("u" + std::to_string(i) + "@x"), client.for_mailbox("u@x").user_path() + "/x"));
    // A failed call adds 0, so a sum of nine means that waiting for a permit cost no call its
    // answer.
    int ok = 0;
    while (auto outcome = co_await tasks.join_next()) ok += outcome->value_or(0);
    EXPECT_EQ(ok, 9);
    co_return ok;
  });
  int peak = 0;
  for (const auto& r : fake.requests()) peak = std::max(peak, r["in_flight"].get<int>());
  // Equality checks both sides: four would break the limit, two would mean that a permit goes
  // unused.
  EXPECT_EQ(peak, 3);
}

// Two pages of 100 and 50 folders are joined through a next link on the same origin; a second
// listing ends at a link to another server.
TEST(GraphFolders, FollowsNextLinksOnItsOwnOriginOnly) {
  // Answers by default with a valid empty page, so following the link would not fail the listing;
  // only this server's request log would show it.
  auto elsewhere = HttpFake::start({{"default", {{"json", {{"value", json::array()}}}}}});
  json page1 = json::array(), page2 = json::array();
  for (int i = 0; i < 100; ++i) page1.push_back({{"id", "f" + std::to_string(i)}, {"displayName", "F"}, {"childFolderCount", 1}});
  // The negative count has to be read as 0, which is checked through folder 149.
  for (int i = 100; i < 150; ++i) page2.push_back({{"id", "f" + std::to_string(i)}, {"displayName", "F"}, {"childFolderCount", -1}});
  auto fake = HttpFake::start(
      {{"routes",
        {route("GET", "/v1.0/me/mailFolders?$top=100",
               json::array({{{"json", {{"value", page1}, {"@odata.nextLink", "{base}/v1.0/me/mailFolders?$skip=100"}}}}})),
         route("GET", "/v1.0/me/mailFolders?$skip=100", json::array({{{"json", {{"value", page2}}}}})),
         route("GET", "/v1.0/me/mailFolders/a%2F..%2Fb/childFolders?$top=100",
               json::array({{{"json",
                              {{"value", json::array({json::object(), 5})},
                               {"@odata.nextLink", elsewhere.base_url() + "/v1.0/me/mailFolders"}}}}}))}}});
  Harness h;
  auto counts = run<std::vector<std::size_t>>([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::size_t>> {
    auto client = h.client(fake, ex);
    std::vector<std::size_t> out;
    auto top = co_await graph_list_mail_folders(client, std::nullopt);
    out.push_back(top ? top->size() : 0);
    // Guards the two index reads; on a wrong size the vector stays shorter and the comparison
    // below fails.
    if (top && top->size() == 150) {
      out.push_back((*top)[0].childFolderCount);
      out.push_back((*top)[149].childFolderCount);
    }
    // The id is encoded into one segment, as the scripted path shows. The entries {} and 5 still
    // count as two folders, and the foreign link ends the list without an error.
    auto children = co_await graph_list_mail_folders(client, std::string("a/../b"));
    out.push_back(children ? children->size() : 99);
    co_return out;
  });
  EXPECT_EQ(counts, (std::vector<std::size_t>{150, 1, 0, 2}));
  EXPECT_TRUE(elsewhere.requests().empty()) << "a next link to another origin was followed";
}

// Repeatable content: as 31 is odd, 256 bytes in a row are all different, and the seed shifts the
// pattern for each attachment. With seed 0 it starts 0, 31, 62, and k = 9 gives 279 & 0xFF = 23.
Binary pattern_bytes(std::size_t size, std::size_t seed) {
  Binary bytes(size);
  for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<std::uint8_t>((k * 31 + seed) & 0xFF);
  return bytes;
}

// Attachment i is filled with seed i, so the sizes {10, 20} give file0.bin with 10 bytes and
// file1.bin with 20 bytes of a shifted pattern.
OutlookMessage message_with_attachments(std::vector<std::size_t> sizes) {
  OutlookMessage message = OutlookMessage::new_simple("Sender <s@x.com>", "r@x.com", "Subject", "Body");
  for (std::size_t i = 0; i < sizes.size(); ++i)
    message.attachments.push_back(MailAttachment::create("file" + std::to_string(i) + ".bin", pattern_bytes(sizes[i], i)));
  return message;
}

// Follows one attachment through creation of the message, opening of an upload session and the PUT
// chunks. The message id "m/1" must show up encoded in the session path.
TEST(GraphUpload, LargeAttachmentGoesInExactChunksWithoutTheToken) {
  constexpr std::size_t kSize = 7'000'000;
  // The first PUT gets a 503 and must be sent again with the same range; then 200, 200 and a final
  // 201 complete the upload.
  auto fake = HttpFake::start(
      {{"routes",
        {route("POST", "/v1.0/me/mailFolders/inbox/messages", json::array({{{"status", 201}, {"json", {{"id", "m/1"}}}}})),
         route("POST", "/v1.0/me/messages/m%2F1/attachments/createUploadSession",
               json::array({{{"json", {{"uploadUrl", "{base}/upload/session-1?sig=abc"}}}}})),
         route("PUT", "/upload/session-1?sig=abc",
               json::array({{{"status", 503}}, {{"status", 200}}, {{"status", 200}}, {{"status", 201}}}))}}});
  Harness h;
  auto message = message_with_attachments({kSize});
  // Built apart, because the message is moved into the upload together with its content.
  Binary expected_bytes = pattern_bytes(kSize, 0);
  auto outcome = run<GraphOutcome>([&](asio::any_io_executor ex) -> asio::awaitable<GraphOutcome> {
    co_return co_await graph_create_message(std::move(message), h.client(fake, ex), "inbox", false);
  });
  ASSERT_TRUE(outcome) << outcome.error();
  std::vector<json> puts;
  for (const auto& r : fake.requests())
    if (r["method"] == "PUT") puts.push_back(r);
  ASSERT_EQ(puts.size(), 4u);  // one 503 retried
  // Range ends are inclusive. Two full chunks of 3,276,800 bytes reach 6,553,600, which leaves
  // 446,400 of the 7,000,000.
  std::vector<std::string> ranges = {"bytes 0-3276799/7000000", "bytes 0-3276799/7000000",
                                     "bytes 3276800-6553599/7000000", "bytes 6553600-6999999/7000000"};
  std::vector<std::pair<std::size_t, std::size_t>> slices = {{0, 3276800}, {0, 3276800}, {3276800, 3276800}, {6553600, 446400}};
  for (std::size_t i = 0; i < puts.size(); ++i) {
    EXPECT_EQ(HttpFake::header(puts[i], "Content-Range"), ranges[i]);
    EXPECT_EQ(HttpFake::header(puts[i], "Content-Type"), "application/octet-stream");
    // The session URL is complete in itself, query included, and must not be given the Graph
    // token.
    EXPECT_FALSE(HttpFake::header(puts[i], "Authorization"));
    EXPECT_EQ(puts[i]["body_sha256"], sha256_hex(std::span(expected_bytes).subspan(slices[i].first, slices[i].second)));
  }
  // Request 0 creates the message and request 1 opens the session.
  auto session = fake.requests()[1];
  EXPECT_EQ(json::parse(std::string(session["body"])),
            json::parse(R"({"AttachmentItem":{"attachmentType":"file","contentType":"application/octet-stream","name":"file0.bin","size":7000000}})"));
}

// Six messages run in turn: one with a failing upload, one with four good uploads, one with
// attachments skipped, one created without an id and two with bad upload sessions. The results are
// in that order.
TEST(GraphUpload, SmallAttachmentsGoDirectTwoAtATimeAndAFailureDeletesTheMessage) {
  // The delay keeps uploads open long enough for their overlap to be seen.
  json attachment_ok = {{"delay_ms", 200}, {"status", 201}, {"json", {{"id", "a"}}}};
  auto fake = HttpFake::start(
      {{"routes",
        {route("POST", "/v1.0/me/mailFolders/f1/messages", json::array({{{"status", 201}, {"json", {{"id", "m1"}}}}})),
         route("POST", "/v1.0/me/messages/m1/attachments",
               json::array({attachment_ok, {{"delay_ms", 50}, {"status", 400}, {"body", "too odd"}}, attachment_ok,
                            attachment_ok})),
         route("DELETE", "/v1.0/me/messages/m1", json::array({{{"status", 500}}})),
         route("POST", "/v1.0/me/mailFolders/f2/messages", json::array({{{"status", 201}, {"json", {{"id", "m2"}}}}})),
         route("POST", "/v1.0/me/messages/m2/attachments", json::array({attachment_ok})),
         route("POST", "/v1.0/me/mailFolders/f3/messages", json::array({{{"status", 201}, {"json", {{"x", 1}}}}})),
         route("POST", "/v1.0/me/mailFolders/f4/messages",
               json::array({{{"status", 201}, {"json", {{"id", "m4"}}}}})),
         route("POST", "/v1.0/me/messages/m4/attachments/createUploadSession",
               json::array({{{"json", {{"uploadUrl", 7}}}}, {{"json", {{"uploadUrl", "http://127.0.0.1:1/x"}}}}}))}}});
  Harness h;
  auto results = run<std::vector<std::string>>([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
    auto client = h.client(fake, ex);
    std::vector<std::string> out;
    // The second upload to arrive is answered 400 after 50 ms, while the first is still open. The
    // message must then be deleted, and although that delete gets a 500, the reported error stays
    // the one from the upload.
    auto failing_message = message_with_attachments(std::vector<std::size_t>{10, 20, 30});
    auto failing = co_await graph_create_message(std::move(failing_message), client, "f1", false);
    out.push_back(failing ? "ok" : failing.error());
    auto four_message = message_with_attachments(std::vector<std::size_t>{1, 2, 3, 4});
    auto four = co_await graph_create_message(std::move(four_message), client, "f2", false);
    out.push_back(four ? "ok" : four.error());
    // With the last argument true the attachment is not sent: the upload count for m2 stays at the
    // four from the message before.
    auto skipped_message = message_with_attachments(std::vector<std::size_t>{5});
    auto skipped = co_await graph_create_message(std::move(skipped_message), client, "f2", true);
    out.push_back(skipped ? "ok" : skipped.error());
    // Without an id there is no address for attachments or for a delete, so this case adds nothing
    // to the delete count.
    auto no_id_message = message_with_attachments(std::vector<std::size_t>{5});
    auto no_id = co_await graph_create_message(std::move(no_id_message), client, "f3", false);
    out.push_back(no_id ? "ok" : no_id.error());
    // One byte over 3 MiB (3,145,728), and sent through an upload session. The first session
    // answer has a number as uploadUrl, which counts as missing.
    auto bad_session_message = message_with_attachments(std::vector<std::size_t>{3'145'729});
    auto bad_session = co_await graph_create_message(std::move(bad_session_message), client, "f4", false);
    out.push_back(bad_session ? "ok" : bad_session.error());
    // The session route's next answer is a plain http URL, which is refused for its scheme.
    auto plain_session_message = message_with_attachments(std::vector<std::size_t>{3'145'729});
    auto plain_session = co_await graph_create_message(std::move(plain_session_message), client, "f4", false);
    out.push_back(plain_session ? "ok" : plain_session.error());
    co_return out;
  });
  EXPECT_EQ(results[0], "protocol or network error: Microsoft Graph POST '" + fake.base_url() +
                            "/v1.0/me/messages/m1/attachments' failed (HTTP 400 Bad Request): too odd");
  EXPECT_EQ(results[1], "ok");
  EXPECT_EQ(results[2], "ok");
  EXPECT_EQ(results[3],
            "invalid data or format: Graph created the message without an id; its attachments cannot be added");
  EXPECT_EQ(results[4], "invalid data or format: Missing uploadUrl in Graph session");
  EXPECT_EQ(results[5], "invalid data or format: Graph upload session URL is not https");

  int deletes = 0, m1_deletes = 0, m1_uploads = 0, m2_uploads = 0, m2_peak = 0;
  std::vector<double> m2_arrivals;
  for (const auto& r : fake.requests()) {
    if (r["method"] == "DELETE") ++deletes;
    if (r["method"] == "DELETE" && r["path"] == "/v1.0/me/messages/m1") ++m1_deletes;
    if (r["path"] == "/v1.0/me/messages/m1/attachments") ++m1_uploads;
    if (r["path"] == "/v1.0/me/messages/m2/attachments") {
      ++m2_uploads;
      m2_arrivals.push_back(r["t"].get<double>());
    }
    if (r["path"] == "/v1.0/me/messages/m1/attachments" || r["path"] == "/v1.0/me/messages/m2/attachments") {
      auto body = json::parse(std::string(r["body"]));
      EXPECT_EQ(body["@odata.type"], "#microsoft.graph.fileAttachment");
      // The member is present as null for an attachment without a content id.
      EXPECT_TRUE(body.contains("contentId") && body["contentId"].is_null());
      EXPECT_EQ(body["isInline"], false);
    }
  }
  EXPECT_EQ(m1_deletes, 1);  // once, although it failed
  EXPECT_EQ(deletes, 3);     // and once for each failed session of m4
  // The third upload starts when the failing second frees its permit; it is
  // aborted once the failure is taken, possibly before its request went out.
  EXPECT_GE(m1_uploads, 2);
  // No more than three, as a 400 is not retried.
  EXPECT_LE(m1_uploads, 3);
  EXPECT_EQ(m2_uploads, 4);
  // Each upload takes 200 ms at the fake: arrivals closer than that overlap.
  for (double t : m2_arrivals) {
    int overlapping = 0;
    // Counts the arrivals in the 190 ms up to t, itself included. The window is a little shorter
    // than one upload, so that a successor is not counted with its predecessor. Arrivals at 0.00,
    // 0.01, 0.21 and 0.22 s give 1, 2, 1 and 2.
    for (double u : m2_arrivals) overlapping += (u <= t && u > t - 0.19) ? 1 : 0;
    m2_peak = std::max(m2_peak, overlapping);
  }
  EXPECT_EQ(m2_peak, 2);
}

// An attachment that holds a message object in place of file bytes; both names are set alike, and
// a test may change them afterwards.
MailAttachment attached_message(std::string name, std::string subject) {
  MailAttachment attachment;
  attachment.display_name = attachment.file_name = std::move(name);
  attachment.embedded_message = std::make_unique<OutlookMessage>(
      OutlookMessage::new_simple("inner@x.com", "r@x.com", subject, "Inner body text"));
  return attachment;
}

// First checks the chosen names and types without a server, then sends one attached message and
// has its bytes read by an independent mail parser.
TEST(GraphUpload, AnAttachedMessageGoesAsAFileOfItsMailText) {
  // The names and type it is sent under.
  struct Case {
    std::string display_name, file_name, mime_type;
    std::string name, type;  // as sent
  };
  // The display name wins unless it is blank, then the file name. ".eml" is added where missing,
  // whatever its case: "note.msg" becomes "note.msg.eml" but "Old.EML" stays. With no name at all,
  // "attachment.bin" is used as it is. An empty or generic type becomes message/rfc822, while a
  // specific one is kept.
  std::vector<Case> cases = {
      {"Forwarded", "Forwarded", "application/octet-stream", "Forwarded.eml", "message/rfc822"},
      {"Old.EML", "Old.EML", "", "Old.EML", "message/rfc822"},
      {" ", "note.msg", "application/vnd.ms-outlook", "note.msg.eml", "application/vnd.ms-outlook"},
      {"", "", "", "attachment.bin", "message/rfc822"},
  };
  for (const auto& c : cases) {
    MailAttachment a = attached_message(c.display_name, "S");
    a.file_name = c.file_name;
    a.mime_type = c.mime_type;
    // Converts in place: afterwards the attachment is an ordinary file, and the fields below
    // describe its mail text.
    ASSERT_TRUE(embedded_message_as_file(a));
    EXPECT_FALSE(a.is_embedded_message());
    auto fields = graph_attachment_fields(a);
    EXPECT_EQ(fields.name, c.name);
    EXPECT_EQ(fields.content_type, c.type);
    EXPECT_GT(fields.size, 0u);
  }
  // An attachment that is already a file passes through with its name and size unchanged.
  MailAttachment file = MailAttachment::create("a.bin", Binary{1, 2, 3});
  ASSERT_TRUE(embedded_message_as_file(file));
  EXPECT_EQ(file.file_name, "a.bin");
  EXPECT_EQ(file.content.size(), 3u);

  // Through the fake: the bytes that arrive are a message python's email
  // package reads back.
  auto fake = HttpFake::start(
      {{"routes",
        {route("POST", "/v1.0/me/mailFolders/f1/messages", json::array({{{"status", 201}, {"json", {{"id", "m1"}}}}})),
         route("POST", "/v1.0/me/messages/m1/attachments", json::array({{{"status", 201}, {"json", {{"id", "a"}}}}}))}}});
  Harness h;
  OutlookMessage message = OutlookMessage::new_simple("Sender <s@x.com>", "r@x.com", "Outer", "Body");
  // The subject has a non-ASCII letter, so it must be written in a form the reader can turn back
  // into the same text.
  message.attachments.push_back(attached_message("Forwarded", "Inner subject \xc3\xa4"));
  auto outcome = run<GraphOutcome>([&](asio::any_io_executor ex) -> asio::awaitable<GraphOutcome> {
    co_return co_await graph_create_message(std::move(message), h.client(fake, ex), "f1", false);
  });
  ASSERT_TRUE(outcome) << outcome.error();
  std::optional<json> sent;
  for (const auto& r : fake.requests())
    if (r["path"] == "/v1.0/me/messages/m1/attachments") sent = json::parse(std::string(r["body"]));
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["@odata.type"], "#microsoft.graph.fileAttachment");
  EXPECT_EQ((*sent)["name"], "Forwarded.eml");
  EXPECT_EQ((*sent)["contentType"], "message/rfc822");
  // Decoded and then written in binary mode, so that line ends reach the parser as they were sent.
  auto bytes = base64_decode(std::string((*sent)["contentBytes"])).value();
  auto dir = testing::fresh_test_dir("graph_eml");
  std::ofstream(dir / "m.eml", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                       static_cast<std::streamsize>(bytes.size()));
  // policy.default makes python decode the headers and offer get_body; strip drops line ends
  // around the body. The test needs python3 on the PATH.
  std::string command =
      "python3 -c \"import sys,email,email.policy; m=email.message_from_binary_file(open(sys.argv[1],'rb'), "
      "policy=email.policy.default); print(m['subject']); print(m['from']); "
      "print(m.get_body(('plain',)).get_content().strip())\" '" + (dir / "m.eml").string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string read;
  char buffer[512];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) read.append(buffer, got);
  ::pclose(pipe);
  // One line per print, in the order subject, sender, body.
  EXPECT_EQ(read, "Inner subject \xc3\xa4\ninner@x.com\nInner body text\n");
}

// A member of the wrong type has to become a default value instead of failing the whole record.
TEST(GraphRecords, LenientParsingAndRecipients) {
  // Neither the fraction 2.5 nor the string "3" is taken as a count; both give 0, while 7 is read.
  auto folder = parse_graph_mail_folder(json::parse(R"({"id":"a","displayName":"Inbox","parentFolderId":null,
      "childFolderCount":2.5,"unreadItemCount":"3","totalItemCount":7})"));
  EXPECT_EQ(folder.id, "a");
  EXPECT_FALSE(folder.parentFolderId);
  EXPECT_EQ(folder.childFolderCount, 0u);
  EXPECT_EQ(folder.unreadItemCount, 0u);
  EXPECT_EQ(folder.totalItemCount, 7u);
  // An empty parent id stays a present value, unlike null, which reads as absent.
  EXPECT_EQ(parse_graph_mail_folder(json::parse(R"({"parentFolderId":""})")).parentFolderId, "");
  EXPECT_EQ(parse_graph_mail_folder(json(5)).id, "");

  // An empty address makes the sender absent and drops a recipient, as does a missing
  // emailAddress, which leaves one recipient of three. The received time is turned into UTC, 12:30
  // at +02:00 being 10:30, but a time without an offset is not taken.
  auto message = parse_graph_message(json::parse(R"({"id":"m","from":{"emailAddress":{"address":""}},
      "toRecipients":[{"emailAddress":{"address":"a@x"}},{"x":1},{"emailAddress":{"address":""}}],
      "receivedDateTime":"2024-01-15T12:30:00+02:00","sentDateTime":"2024-01-15T10:30:00","isRead":true})"));
  EXPECT_FALSE(message.from);
  ASSERT_EQ(message.toRecipients.size(), 1u);
  EXPECT_EQ(message.toRecipients[0], (GraphEmailAddress{"a@x", ""}));
  ASSERT_TRUE(message.receivedDateTime);
  EXPECT_EQ(datetime_to_rfc3339(*message.receivedDateTime), "2024-01-15T10:30:00+00:00");
  EXPECT_FALSE(message.sentDateTime);
  EXPECT_TRUE(message.isRead);

  // An "@" decides whether an address is usable: "legacy-dn" is dropped and a bare "@" is kept.
  // The address is trimmed, the name is not.
  auto recipients = graph_recipients_from_addresses({{" a@x.com ", " Name "}, {"legacy-dn", "L"}, {"@", ""}});
  ASSERT_EQ(recipients.size(), 2u);
  EXPECT_EQ(recipients[0].dump(), R"({"emailAddress":{"address":"a@x.com","name":" Name "}})");
  EXPECT_EQ(recipients[1].dump(), R"({"emailAddress":{"address":"@","name":""}})");
  // Digits and the hyphen are not counted, and the two bytes of an accented letter count once.
  EXPECT_EQ(char_count("ab1"), 2u);
  EXPECT_EQ(char_count("\xc3\xa9-x"), 2u);
  EXPECT_EQ(char_count("12"), 0u);
}

// The first message fills the optional members, the second leaves them out. Comparing the exact
// dump also shows that nothing extra was written; nlohmann::json sorts the members by key.
TEST(GraphMessageDocument, FlagsTimesBodiesAndOptionalMembers) {
  OutlookMessage message;
  // 9 is 1 + 8 and the expected 17 is 1 + 16: the 8 is dropped, and the 16, MAPI's flag for
  // attachments, is set as the message has one. The 1 is the read flag behind isRead.
  message.properties[0x0E070003] = {PropValue(std::int32_t{0x09}), 0x0E070003};
  // Seconds since 1970 plus nanoseconds: the 500,000,000 shows up as .500 in the document.
  message.properties[0x0E060040] = {PropValue(DateTime{1682936430, 500'000'000}), 0x0E060040};
  message.attachments.push_back(MailAttachment::create("a.txt", Binary{1}));
  MimeMessage mime;
  mime.subject = "";
  mime.plain_text = "plain";
  // With both bodies set, the HTML one is sent.
  mime.html_text = "<p>x</p>";
  // The address and the message id below are trimmed; the empty name is kept as an empty string.
  mime.from_address = " s@x.com ";
  mime.from_name = "";
  mime.message_id = " <id@x> ";
  // The address has no "@", so no recipient remains and toRecipients is left out of the document.
  mime.to = {{"legacy-dn", "L"}};
  auto document = graph_message_document(message, mime);
  EXPECT_EQ(document.dump(),
            R"({"body":{"content":"<p>x</p>","contentType":"HTML"},"from":{"emailAddress":{"address":"s@x.com","name":""}},)"
            R"("internetMessageId":"<id@x>","isRead":true,"singleValueExtendedProperties":[{"id":"Integer 0x0e07","value":"17"},)"
            R"({"id":"SystemTime 0x0e06","value":"2023-05-01T10:20:30.500+00:00"}],"subject":""})");
  OutlookMessage bare;
  MimeMessage plain;
  // Neither this address, which has no "@", nor the id below, which has no angle brackets, makes
  // it into the document.
  plain.from_address = "/o=org/cn=x";
  plain.message_id = "id@x";
  auto bare_document = graph_message_document(bare, plain);
  EXPECT_EQ(bare_document.dump(),
            R"({"body":{"content":"","contentType":"Text"},"isRead":false,)"
            R"("singleValueExtendedProperties":[{"id":"Integer 0x0e07","value":"0"}],"subject":""})");
}

// An Exchange item's people reach the service by their SMTP addresses.
TEST(GraphMessageDocument, ExchangePeopleGoByTheirSmtpAddresses) {
  // The sender's address property holds an Exchange path; the SMTP address stands in a property of
  // its own, 0x5D01001F, and is the one expected in "from".
  OutlookMessage message;
  message.set_prop(0x0C1F001F, std::string("/O=ORG/OU=SITE/CN=RECIPIENTS/CN=ADMIN"));
  message.set_prop(0x0C1A001F, std::string("Admin"));
  message.set_prop(0x5D01001F, std::string("admin@org.example"));
  // Has the Exchange path as main address and the SMTP one beside it. Type 1 puts a recipient
  // under toRecipients, type 3 under bccRecipients.
  MailRecipient ann = MailRecipient::create("/O=ORG/OU=SITE/CN=RECIPIENTS/CN=ANN", "Ann", 1);
  ann.address_type = "EX";
  ann.smtp_address = "ann@org.example";
  // The second recipient has no address, only a display name that looks like one; it has to serve
  // as both address and name.
  message.recipients = {ann, MailRecipient::create("", "bob@org.example", 3)};
  const auto document = graph_message_document(message, message.to_mime_message());
  EXPECT_EQ(document["from"].dump(), R"({"emailAddress":{"address":"admin@org.example","name":"Admin"}})");
  EXPECT_EQ(document["toRecipients"].dump(), R"([{"emailAddress":{"address":"ann@org.example","name":"Ann"}}])");
  EXPECT_EQ(document["bccRecipients"].dump(),
            R"([{"emailAddress":{"address":"bob@org.example","name":"bob@org.example"}}])");
}

}  // namespace
}  // namespace qx
