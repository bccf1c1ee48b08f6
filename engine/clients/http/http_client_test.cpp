/*
 * Sends real requests from the client to fake servers started for the case at hand, then checks
 * both ends: the answer the caller got and the requests the fake recorded. Most cases go through
 * `send_one`, which makes a fresh client inside a coroutine and hands that to `run`, so no
 * kept-alive connection or option carries over between calls. The concurrency case writes its own
 * coroutine instead, to share one client among eight calls. The last two cases need no server:
 * they check the text helpers and the layering of settings.
 */
#include "engine/clients/http/http_client.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "engine/clients/http/service_settings.h"
#include "engine/clients/runtime/task_set.h"
#include "tests/fixtures/services/service_fake.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using testing::HttpFake;
using json = nlohmann::json;

// Runs one awaitable on a small pool of threads (the client's strand must
// hold up under several) and returns its value.
template <typename T>
T run(asio::awaitable<T> work, int threads = 2) {
  asio::io_context io;
  std::optional<T> out;
  // The work has to be queued before a thread enters `io.run()`: a context with nothing to do
  // returns from `run()` at once and counts as stopped.
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  std::vector<std::thread> pool;
  // Counts from 1 because the calling thread serves as well: `threads` = 2 starts one extra
  // thread, 4 starts three.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  // `out` may have been written on a pool thread; joining first makes that write visible to the
  // read below.
  for (auto& t : pool) t.join();
  return std::move(*out);
}

// With `trust_test_ca` false the options keep their empty CA path, so the client has the system
// store alone and must refuse a fake's certificate.
HttpClient make_client(asio::any_io_executor executor, bool trust_test_ca = true) {
  HttpClientOptions options;
  if (trust_test_ca) options.extra_ca_file = HttpFake::ca_file();
  return HttpClient::create(std::move(executor), options).value();
}

Result<HttpResponse> send_one(HttpRequest request, bool trust_test_ca = true) {
  auto work = [](HttpRequest request, bool trust) -> asio::awaitable<Result<HttpResponse>> {
    // Taking the coroutine's own executor puts the client on the context that `run` drives; a
    // client on a context nobody runs would never make progress.
    auto client = make_client(co_await asio::this_coro::executor, trust);
    co_return co_await client.send(std::move(request));
  };
  return run(work(std::move(request), trust_test_ca));
}

TEST(HttpClient, PostsAFormOverTlsAndReadsTheAnswerInItsCharset) {
  auto fake = HttpFake::start({{"routes",
                                {{{"method", "POST"},
                                  {"path", "/token?x=1"},
                                  {"responses",
                                   {{{"status", 201},
                                     {"headers", {{"Content-Type", "text/plain; charset=\"windows-1252\""}}},
                                     {"body_base64", "Y2Fm6SCA"}}}}}}}});  // "caf\xe9 \x80"
  HttpRequest request{.method = HttpMethod::Post, .url = fake.base_url() + "/token?x=1"};
  // The values hold what a form must escape: a raw "&" or "=" would start another field, and a raw
  // "+" would be read back as a space. The two UTF-8 bytes of é are escaped one by one, giving
  // %C3%A9.
  set_form_body(request, {{"client_id", "a b&c=d"}, {"secret", "+*~\xc3\xa9/"}, {"grant_type", "refresh_token"}});
  add_bearer(request, "tok-123");
  auto answer = send_one(std::move(request));
  ASSERT_TRUE(answer) << answer.error().render();
  EXPECT_EQ(answer->status, 201);
  // The last character tells charsets apart: byte 0x80 is the euro sign in windows-1252 but a
  // control character in ISO-8859-1. The charset name is quoted in the header, so the quotes must
  // be stripped before it is looked up.
  EXPECT_EQ(answer->text(), "caf\xc3\xa9 \xe2\x82\xac");
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The URL Standard's serializer: space as "+", "*" kept, "~" encoded.
  EXPECT_EQ(seen[0]["body"], "client_id=a+b%26c%3Dd&secret=%2B*%7E%C3%A9%2F&grant_type=refresh_token");
  EXPECT_EQ(HttpFake::header(seen[0], "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(HttpFake::header(seen[0], "Authorization"), "Bearer tok-123");
  // libcurl can add "Expect: 100-continue" to a POST by itself and then hold the body back for the
  // server's go-ahead; the form must go out without it.
  EXPECT_FALSE(HttpFake::header(seen[0], "Expect"));
}

TEST(HttpClient, TrustsTheSystemStorePlusTheExtraCaFileAndChecksTheName) {
  auto good = HttpFake::start({{"default", {{"body", "hi"}}}});
  // Without the test CA the server's chain is unknown.
  auto untrusted = send_one({.url = good.base_url() + "/"}, false);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind(), ErrorKind::Protocol);
  // Only one word is looked for, because the rest of the text is libcurl's own.
  EXPECT_NE(untrusted.error().detail().find("certificate"), std::string::npos) << untrusted.error().detail();
  auto trusted = send_one({.url = good.base_url() + "/"});
  ASSERT_TRUE(trusted) << trusted.error().render();
  EXPECT_EQ(trusted->body, "hi");

  // The test CA is trusted in these calls too, so an extra CA file must not switch off the other
  // checks on the server's certificate. EXPECT lets the loop go on to the next certificate after a
  // failure.
  for (std::string cert : {"expired", "wrongname", "selfsigned"}) {
    auto bad = HttpFake::start({{"default", {{"body", "hi"}}}}, {.tls = true, .cert = cert});
    auto answer = send_one({.url = bad.base_url() + "/"});
    EXPECT_FALSE(answer) << cert;
  }
}

TEST(HttpClient, FailsCleanlyOnABadExtraCaFile) {
  // This context is never run: `create` has to report a bad file in its return value, without
  // waiting for any work on the executor.
  asio::io_context io;
  auto missing = HttpClient::create(io.get_executor(), {.extra_ca_file = "/nonexistent/ca.pem"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().detail().starts_with("HTTP client init failed: ")) << missing.error().detail();
}

TEST(HttpClient, NeverFollowsRedirectsUnlessAskedAndThenOnlyToHttps) {
  auto target = HttpFake::start({{"default", {{"body", "landed"}}}});
  auto plain_target = HttpFake::start({{"default", {{"body", "plain"}}}}, {.tls = false});
  // The targets are started first because their base URLs go into the Location headers here.
  auto redirector = HttpFake::start(
      {{"routes",
        {{{"path", "/to-https"}, {"responses", {{{"status", 302}, {"headers", {{"Location", target.base_url() + "/x"}}}}}}},
         {{"path", "/to-http"},
          {"responses", {{{"status", 302}, {"headers", {{"Location", plain_target.base_url() + "/x"}}}}}}}}}});

  HttpRequest request{.url = redirector.base_url() + "/to-https"};
  add_bearer(request, "secret-token");
  // `request` is copied, not moved, so the same URL and token can be sent again below with only
  // the redirect policy changed.
  auto kept = send_one(request);
  ASSERT_TRUE(kept) << kept.error().render();
  EXPECT_EQ(kept->status, 302);
  EXPECT_TRUE(target.requests().empty());

  request.redirects = RedirectPolicy::FollowHttpsOnly;
  auto followed = send_one(request);
  ASSERT_TRUE(followed) << followed.error().render();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "landed");
  EXPECT_EQ(followed->effective_url, target.base_url() + "/x");
  auto seen = target.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The token was set for the redirector, so it must be dropped once the redirect leads to another
  // origin.
  EXPECT_FALSE(HttpFake::header(seen[0], "Authorization")) << "credentials went to another origin";

  HttpRequest downgrade{.url = redirector.base_url() + "/to-http", .redirects = RedirectPolicy::FollowHttpsOnly};
  auto refused = send_one(downgrade);
  // A refused redirect fails the whole request. The 302 is not handed back as an answer, as it is
  // under `RedirectPolicy::Never`.
  EXPECT_FALSE(refused);
  EXPECT_TRUE(plain_target.requests().empty());
}

TEST(HttpClient, CapsBodiesAndBoundsSlowOrEndlessOnes) {
  auto fake = HttpFake::start({{"routes",
                                {{{"path", "/big"}, {"responses", {{{"body_size", 200000}}}}},
                                 {{"path", "/endless"}, {"responses", {{{"endless_body", true}}}}},
                                 {{"path", "/slow-status"}, {"responses", {{{"delay_ms", 3000}}}}},
                                 {{"path", "/slow-body"},
                                  {"responses",
                                   {{{"status", 429},
                                     {"body", "abcdefghij"},
                                     {"slow_body", {{"chunk", 1}, {"interval_ms", 400}}}}}}}}}});
  // A cap below the body: the status stays, the body is an error.
  auto big = send_one({.url = fake.base_url() + "/big", .max_body = 100000});
  ASSERT_TRUE(big) << big.error().render();
  // The status came before the cap was hit at 100000 of 200000 bytes, so the call still counts as
  // answered.
  EXPECT_EQ(big->status, 200);
  ASSERT_TRUE(big->body_error);
  EXPECT_EQ(big->body_error->detail(), "answer body is larger than 100000 bytes");
  EXPECT_LE(big->body.size(), 100000u);

  auto endless = send_one({.url = fake.base_url() + "/endless", .max_body = 1 << 20});
  // This body never ends by itself: the cap of 1 << 20 = 1048576 bytes has to stop it, or the call
  // would last until the client's 60 s time-out.
  ASSERT_TRUE(endless);
  ASSERT_TRUE(endless->body_error);

  // No status within the total time-out: the request fails.
  auto late = send_one({.url = fake.base_url() + "/slow-status", .total_timeout = 300ms});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ErrorKind::Protocol);
  // The first letter is left out so that both "Timed out" and "timed out" match.
  EXPECT_NE(late.error().detail().find("imed out"), std::string::npos) << late.error().detail();

  // A body cut by the time-out after the status arrived.
  auto cut = send_one({.url = fake.base_url() + "/slow-body", .total_timeout = 600ms});
  // Ten one-byte chunks 400 ms apart need at least 9 * 400 = 3600 ms, so a limit of 600 ms falls
  // after the status but well before the end of the body.
  ASSERT_TRUE(cut) << cut.error().render();
  EXPECT_EQ(cut->status, 429);
  EXPECT_TRUE(cut->body_error);

  // The same answer dropped unread as soon as its status is known.
  auto start = std::chrono::steady_clock::now();
  HttpRequest drop{.url = fake.base_url() + "/slow-body",
                   .want_body = [](int status, const HttpHeaders&) { return status != 429; }};
  auto dropped = send_one(std::move(drop));
  ASSERT_TRUE(dropped) << dropped.error().render();
  EXPECT_EQ(dropped->status, 429);
  EXPECT_TRUE(dropped->body.empty());
  // Turning a body down through `want_body` is the caller's choice and so no error, unlike the cut
  // body above.
  EXPECT_FALSE(dropped->body_error);
  // Reading the whole body would take at least 3.6 s, so ending within 3 s shows that it was not
  // waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(HttpClient, StreamsABodyToASinkWithProgress) {
  constexpr std::size_t kSize = 5'000'000;
  auto fake = HttpFake::start({{"default", {{"body_size", kSize}}}});
  // The callbacks change these locals on pool threads without a lock. The checks read them only
  // after `send_one` has returned, when `run` has joined its threads.
  std::size_t sunk = 0;
  std::size_t x_count = 0;
  std::vector<HttpProgress> progress;
  HttpRequest request{.url = fake.base_url() + "/pkg",
                      .max_body = 1000,  // not applied to a sink
                      .sink =
                          [&](std::span<const std::byte> bytes) -> Result<void> {
                            sunk += bytes.size();
                            // Counting the fill byte as well as the length shows that the content
                            // arrived intact; the comparison adds 0 or 1 per byte.
                            for (auto b : bytes) x_count += b == std::byte{'x'};
                            return {};
                          },
                      .progress = [&](const HttpProgress& p) { progress.push_back(p); }};
  auto answer = send_one(std::move(request));
  ASSERT_TRUE(answer) << answer.error().render();
  EXPECT_FALSE(answer->body_error);
  EXPECT_TRUE(answer->body.empty());
  EXPECT_EQ(answer->body_size, kSize);
  EXPECT_EQ(sunk, kSize);
  EXPECT_EQ(x_count, kSize);
  ASSERT_FALSE(progress.empty());
  // Strictly greater: a report that brings no new bytes would fail here.
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].received, progress[i - 1].received);
  EXPECT_EQ(progress.back().received, kSize);
  // `total` is optional, so this also fails when Content-Length was not picked up.
  EXPECT_EQ(progress.back().total, kSize);

  // A sink error stops the transfer and becomes the body error.
  HttpRequest refusing{.url = fake.base_url() + "/pkg",
                       .sink = [](std::span<const std::byte>) -> Result<void> {
                         return fail(EngineError::io(IoErrorKind::StorageFull, "disk full"));
                       }};
  auto stopped = send_one(std::move(refusing));
  // The sink is called after the status has arrived, so its refusal leaves the answer in place and
  // shows up in `body_error`, with its text unchanged.
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(stopped->body_error);
  EXPECT_EQ(stopped->body_error->detail(), "disk full");
}

TEST(HttpClient, AbortEndsARequestAtOnce) {
  // The server holds its answer until released: only the abort, raised once
  // the request is in, can end the call. A call still waiting a minute after
  // the abort gets the answer, and the checks below fail.
  auto fake = HttpFake::start({{"default", {{"hold", true}}}});
  // The request carries a copy of this signal, so raising the original has to reach the copy.
  AbortSignal abort;
  const auto call = testing::cancel_while_held(
      fake, [&] { return send_one({.url = fake.base_url() + "/", .abort = abort}); }, [&] { abort.abort(); });
  EXPECT_TRUE(call.held) << "the request never reached the server";
  EXPECT_TRUE(call.ended_while_held) << "the call waited for the server's answer";
  const auto& answer = call.reply;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), EngineError::invalid_operation("HTTP request cancelled"));
  // Already raised: nothing is sent.
  auto before = fake.requests().size();
  // The signal stays raised after the first call, so this request must fail before it reaches the
  // server; the unchanged request count proves it.
  auto again = send_one({.url = fake.base_url() + "/", .abort = abort});
  EXPECT_FALSE(again);
  EXPECT_EQ(fake.requests().size(), before);
}

TEST(HttpClient, ServesConcurrentCallersFromSeveralThreadsOnOneClient) {
  // The fake answers once two calls are in at once (or after 30 s, when the
  // overlap check below fails).
  auto fake = HttpFake::start({{"default", {{"wait_for_in_flight", 2}, {"json", {{"ok", true}}}}}});
  auto work = [](std::string url) -> asio::awaitable<Result<HttpResponse>> {
    auto executor = co_await asio::this_coro::executor;
    auto client = make_client(executor);
    // Coroutine lambdas take what they need as parameters: captures would
    // die with the lambda object before the coroutine ends.
    auto one = [](HttpClient client, std::string url) -> asio::awaitable<Result<HttpResponse>> {
      HttpRequest request{.method = HttpMethod::Put, .url = url, .body = "x"};
      co_return co_await client.send(std::move(request));
    };
    TaskSet<Result<HttpResponse>> tasks(executor);
    // `client` is passed by value, but copies are handles, so all eight calls share one multi
    // handle and its connections.
    for (int i = 0; i < 8; ++i) tasks.spawn(one(client, url));
    auto results = std::make_shared<std::vector<Result<HttpResponse>>>();
    // The loop ends when `join_next` gives an empty optional. A task that itself failed holds only
    // an error text, which is wrapped as a Protocol error so that the vector keeps one element
    // type.
    while (auto outcome = co_await tasks.join_next())
      results->push_back(*outcome ? std::move(**outcome) : fail(EngineError::protocol(outcome->error())));
    for (auto& r : *results)
      if (!r || r->status != 200)
        co_return fail(EngineError::protocol("a call failed: " + (r ? std::to_string(r->status) : r.error().render())));
    // `status` carries the number of finished calls here, not an HTTP status, which is why the
    // check below expects 8.
    co_return HttpResponse{.status = static_cast<int>(results->size())};
  };
  auto answer = run(work(fake.base_url() + "/put"), 4);
  ASSERT_TRUE(answer) << answer.error().render();
  EXPECT_EQ(answer->status, 8);
  int max_in_flight = 0;
  for (auto& r : fake.requests()) max_in_flight = std::max(max_in_flight, r["in_flight"].get<int>());
  // Success alone would not show overlap, since calls made one after another also end with 200;
  // the fake's own count of simultaneous requests does.
  EXPECT_GE(max_in_flight, 2);
}

TEST(HttpClient, ReportsAnUnreachableServerAsAProtocolError) {
  // A port that was free a moment ago.
  auto fake = HttpFake::start({{"default", {{"body", ""}}}}, {.tls = false});
  // The URL is read while the fake is still up; stopping it leaves a well-formed address with no
  // listener.
  std::string url = fake.base_url() + "/";
  fake.stop();
  auto answer = send_one({.url = url});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), ErrorKind::Protocol);
  auto bad_url = send_one({.url = "not a url"});
  ASSERT_FALSE(bad_url);
}

TEST(HttpText, StatusPhrasesAndEncodings) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(429), "429 Too Many Requests");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
  // Unlike the form serializer, this one writes a space as %20 and keeps "~".
  EXPECT_EQ(percent_encode_unreserved("a.b@c+d é~"), "a.b%40c%2Bd%20%C3%A9~");
  HttpRequest request;
  // The user name holds one backslash, and the password holds a colon. Basic credentials split at
  // the first colon, so "p:w" survives while a colon in the user name would not.
  add_basic_auth(request, "dom\\user", "p:w");
  add_header(request, "X-Trace", "1");
  EXPECT_EQ(describe_headers(request), "Authorization: <redacted>; X-Trace: 1");
  EXPECT_EQ(request.headers[0].value, "Basic ZG9tXHVzZXI6cDp3");
}

TEST(ServiceSettings, FileThenEnvironmentOverDefaults) {
  auto dir = testing::fresh_test_dir("settings");
  // The folder is fresh and holds no settings file, which must count as success with the defaults.
  auto defaults = load_service_settings(dir);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->graph_base_url, "https://graph.microsoft.com/v1.0");
  EXPECT_TRUE(defaults->extra_ca_file.empty());

  // The stream is a temporary, destroyed at the end of the statement, so the text is flushed to
  // disk before the next load reads it.
  std::ofstream(dir / "service_settings.json")
      << R"({"GraphBaseUrl": "https://127.0.0.1:1/v1.0", "ExtraCaFile": "/tmp/ca.pem", "Unknown": 3,
            "ImapTimeoutMs": "2500", "ImapResponseTimeoutMs": "-5"})";
  ::setenv("QX_GRAPH_BASE_URL", "https://127.0.0.1:2/v1.0", 1);
  auto loaded = load_service_settings(dir);
  ::unsetenv("QX_GRAPH_BASE_URL");
  // The variable is already unset here, so a failed ASSERT cannot leave it behind for later tests.
  // The key "Unknown" holds a number and still does no harm, because only listed keys are looked
  // up.
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->imap_timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(loaded->imap_response_timeout, std::chrono::seconds(60)) << "not a positive number: the default";
  // The file says port 1 and the variable port 2; the variable wins.
  EXPECT_EQ(loaded->graph_base_url, "https://127.0.0.1:2/v1.0");
  EXPECT_EQ(loaded->extra_ca_file, "/tmp/ca.pem");
  EXPECT_EQ(http_options_for(*loaded).extra_ca_file, "/tmp/ca.pem");
  EXPECT_EQ(loaded->identity_base_url, "https://login.microsoftonline.com");

  // Opening the stream again truncates the file, so the earlier keys are gone.
  std::ofstream(dir / "service_settings.json") << R"({"GraphBaseUrl": 7})";
  auto bad = load_service_settings(dir);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidData);
  EXPECT_NE(bad.error().detail().find("GraphBaseUrl"), std::string::npos);
}

}  // namespace
}  // namespace qx
