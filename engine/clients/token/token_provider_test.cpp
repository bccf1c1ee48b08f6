#include "engine/clients/token/token_provider.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "engine/clients/runtime/task_set.h"
#include "engine/clients/token/graph_token.h"
#include "engine/clients/testing/client_test_support.h"
#include "tests/fixtures/services/service_fake.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::HttpFake;
using testing::run;

ClientContext context_for(const HttpFake& fake, asio::any_io_executor executor,
                          std::shared_ptr<MonotonicClock> clock = steady_clock_source()) {
  auto context = testing::loopback_context(std::move(executor), std::move(clock));
  context.settings.identity_base_url = fake.base_url();
  context.settings.graph_resource = "https://graph.test";
  return context;
}

// python3's urllib.parse.parse_qsl, the oracle of the form bodies.
std::vector<std::pair<std::string, std::string>> parse_qsl(const std::string& body) {
  auto dir = testing::fresh_test_dir("qsl");
  std::ofstream(dir / "body") << body;
  std::string command = "python3 -c \"import json,sys,urllib.parse; print(json.dumps(urllib.parse.parse_qsl(open(sys.argv[1]).read(), "
                        "keep_blank_values=True)))\" '" +
                        (dir / "body").string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  ::pclose(pipe);
  std::vector<std::pair<std::string, std::string>> fields;
  for (auto& pair : json::parse(out)) fields.emplace_back(pair[0], pair[1]);
  return fields;
}

json token_route(const std::string& path, json responses) {
  return {{"method", "POST"}, {"path", path}, {"responses", std::move(responses)}};
}

TEST(ClientCredentialsTokenProvider, SendsTheGrantCachesUntilTheMarginAndReportsFailures) {
  const std::string secret = "s3cr&t value";
  auto fake = HttpFake::start(
      {{"routes",
        {token_route("/t1/oauth2/v2.0/token", {{{"json", {{"access_token", "A1"}, {"expires_in", 120}}}},
                                                {{"json", {{"access_token", "A2"}}}}}),
         token_route("/common/oauth2/v2.0/token",
                     {{{"status", 400}, {"body", R"({"error":"invalid_client"})"}}}),
         token_route("/t3/oauth2/v2.0/token", {{{"json", {{"access_token", 123}}}}})}}});
  auto clock = std::make_shared<ManualClock>();
  struct Seen {
    std::vector<std::string> tokens;
    std::vector<std::string> errors;
  };
  auto seen = run<Seen>([&](asio::any_io_executor executor) -> asio::awaitable<Seen> {
    Seen out;
    auto context = context_for(fake, executor, clock);
    auto provider = ClientCredentialsTokenProvider::create(context, "t1", "app id", secret).value();
    for (auto step : {0s, 59s, 1s, 0s}) {
      clock->advance(step);
      auto token = co_await provider->get_token(false);
      out.tokens.push_back(token ? *token : token.error().render());
    }
    // Forced calls always ask.
    auto forced = co_await provider->get_token(true);
    out.tokens.push_back(forced ? *forced : forced.error().render());

    auto failing = ClientCredentialsTokenProvider::create(context, "common", "app", secret).value();
    auto error = co_await failing->get_token(false);
    out.errors.push_back(error ? "ok" : error.error().render());
    auto numeric = ClientCredentialsTokenProvider::create(context, "t3", "app", secret).value();
    auto missing = co_await numeric->get_token(false);
    out.errors.push_back(missing ? "ok" : missing.error().render());
    auto bad_tenant = ClientCredentialsTokenProvider::create(context, "t/../x", "app", secret);
    out.errors.push_back(bad_tenant ? "ok" : bad_tenant.error().render());
    co_return out;
  });
  // 120 s lifetime: fresh at 59 s (59 + 60 < 120), stale at 60 s; the second
  // answer has no lifetime (3600 s) and is cached; the forced call asks again.
  EXPECT_EQ(seen.tokens, (std::vector<std::string>{"A1", "A1", "A2", "A2", "A2"}));
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(parse_qsl(requests[0]["body"]),
            (std::vector<std::pair<std::string, std::string>>{{"client_id", "app id"},
                                                               {"client_secret", secret},
                                                               {"scope", "https://graph.test/.default"},
                                                               {"grant_type", "client_credentials"}}));
  EXPECT_EQ(seen.errors[0],
            "protocol or network error: OAuth token acquisition failed for tenant common (HTTP 400 Bad Request): "
            R"({"error":"invalid_client"})");
  EXPECT_EQ(seen.errors[1], "invalid data or format: OAuth response missing access_token");
  EXPECT_TRUE(seen.errors[2].starts_with(EngineError::prefix(ErrorKind::InvalidArgument))) << seen.errors[2];
  for (const auto& e : seen.errors) EXPECT_EQ(e.find(secret), std::string::npos);
}

TEST(ClientCredentialsTokenProvider, LifetimeRulesOfExpiresIn) {
  // (expires_in, seconds until stale)
  std::vector<std::pair<json, int>> cases = {{json(), 3540},   {json(-5), 3540}, {json(12.5), 3540},
                                             {json("600"), 3540}, {json(0), 0},    {json(61), 1}};
  for (const auto& [expires_in, stale_after] : cases) {
    json answer = {{"access_token", ""}};  // an empty token is accepted
    if (!expires_in.is_null()) answer["expires_in"] = expires_in;
    auto fake = HttpFake::start({{"default", {{"json", answer}}}});
    auto clock = std::make_shared<ManualClock>();
    auto requests_after = run<std::vector<std::size_t>>(
        [&](asio::any_io_executor executor) -> asio::awaitable<std::vector<std::size_t>> {
          auto provider = ClientCredentialsTokenProvider::create(context_for(fake, executor, clock), "t", "c", "s").value();
          std::vector<std::size_t> counts;
          auto first = co_await provider->get_token(false);
          EXPECT_TRUE(first && first->empty());
          if (stale_after > 0) {
            clock->advance(std::chrono::seconds(stale_after - 1));
            co_await provider->get_token(false);
            counts.push_back(fake.requests().size());
            clock->advance(1s);
          }
          co_await provider->get_token(false);
          counts.push_back(fake.requests().size());
          co_return counts;
        });
    if (stale_after > 0) {
      EXPECT_EQ(requests_after.front(), 1u) << expires_in.dump();
    }
    EXPECT_EQ(requests_after.back(), 2u) << expires_in.dump();
  }
}

TEST(RefreshTokenProvider, OneRefreshServesConcurrentAndForcedCallers) {
  auto fake = HttpFake::start(
      {{"routes",
        {token_route("/tok", {{{"delay_ms", 300}, {"json", {{"access_token", "N1"}, {"refresh_token", "R2"}}}},
                              {{"json", {{"access_token", "N2"}, {"refresh_token", " "}}}},
                              {{"json", {{"access_token", "N3"}}}}})}}});
  auto clock = std::make_shared<ManualClock>();
  auto tokens = run<std::vector<std::string>>([&](asio::any_io_executor executor) -> asio::awaitable<std::vector<std::string>> {
    auto context = context_for(fake, executor, clock);
    auto provider = RefreshTokenProvider::create(
                        context, {.token_url = fake.base_url() + "/tok", .client_id = "cid", .refresh_token = "R1"})
                        .value();
    // Ten callers on a provider without a token: one request.
    auto caller = [](std::shared_ptr<RefreshTokenProvider> p) -> asio::awaitable<std::string> {
      auto token = co_await p->get_token(false);
      co_return token ? *token : token.error().render();
    };
    TaskSet<std::string> tasks(executor);
    for (int i = 0; i < 10; ++i) tasks.spawn(caller(provider));
    auto results = std::make_shared<std::vector<std::string>>();
    while (auto outcome = co_await tasks.join_next()) results->push_back(outcome->value_or("task failed"));
    std::vector<std::string> out = *results;
    // Forced calls within 5 s of the refresh share it; at 5 s one refreshes
    // (with the new refresh token R2), whose blank refresh token keeps R2.
    clock->advance(2s);
    out.push_back((co_await provider->get_token(true)).value_or("error"));
    clock->advance(3s);
    out.push_back((co_await provider->get_token(true)).value_or("error"));
    clock->advance(10s);
    out.push_back((co_await provider->get_token(true)).value_or("error"));
    co_return out;
  });
  std::vector<std::string> expected(10, "N1");
  expected.insert(expected.end(), {"N1", "N2", "N3"});
  EXPECT_EQ(tokens, expected);
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_qsl(requests[0]["body"]),
            (Fields{{"client_id", "cid"}, {"refresh_token", "R1"}, {"grant_type", "refresh_token"}}));
  EXPECT_EQ(parse_qsl(requests[1]["body"])[1].second, "R2");
  EXPECT_EQ(parse_qsl(requests[2]["body"])[1].second, "R2");
}

TEST(RefreshTokenProvider, KeepsAGivenTokenUntilForcedAndReportsRefreshFailures) {
  auto fake = HttpFake::start({{"routes",
                                {token_route("/tok", {{{"status", 401}, {"body", "denied"}}}),
                                 token_route("/cut", {{{"close_without_answer", true}}})}}});
  auto texts = run<std::vector<std::string>>([&](asio::any_io_executor executor) -> asio::awaitable<std::vector<std::string>> {
    auto context = context_for(fake, executor);
    std::vector<std::string> out;
    auto keep = RefreshTokenProvider::create(context, {.token_url = fake.base_url() + "/tok",
                                                       .client_id = "cid",
                                                       .client_secret = "  ",
                                                       .access_token = "GIVEN",
                                                       .refresh_token = "R-secret"})
                    .value();
    out.push_back((co_await keep->get_token(false)).value_or("error"));
    auto forced = co_await keep->get_token(true);
    out.push_back(forced ? *forced : forced.error().render());
    auto blank = RefreshTokenProvider::create(context, {.token_url = fake.base_url() + "/tok",
                                                        .client_id = "cid",
                                                        .refresh_token = "   "})
                     .value();
    auto refused = co_await blank->get_token(false);
    out.push_back(refused ? *refused : refused.error().render());
    auto cut = RefreshTokenProvider::create(context, {.token_url = fake.base_url() + "/cut",
                                                      .client_id = "cid",
                                                      .refresh_token = "R-secret"})
                   .value();
    auto lost = co_await cut->get_token(false);
    out.push_back(lost ? *lost : lost.error().render());
    co_return out;
  });
  EXPECT_EQ(texts[0], "GIVEN");
  EXPECT_EQ(texts[1], "authentication failed: OAuth refresh failed (HTTP 401 Unauthorized): denied");
  EXPECT_EQ(texts[2],
            "authentication failed: OAuth refresh token is empty; cannot refresh expired access token.");
  EXPECT_TRUE(texts[3].starts_with("protocol or network error: OAuth refresh request failed: ")) << texts[3];
  for (const auto& t : texts) EXPECT_EQ(t.find("R-secret"), std::string::npos);
  // The blank secret is not sent; the blank refresh token sent nothing.
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(parse_qsl(requests[0]["body"]).size(), 3u);
}

TEST(AcquireGraphToken, PicksTheProviderFromTheFilledFields) {
  auto fake = HttpFake::start(
      {{"routes",
        {token_route("/common/oauth2/v2.0/token", {{{"json", {{"access_token", "FROM-REFRESH"}}}}}),
         token_route("/tenant1/oauth2/v2.0/token", {{{"status", 401}, {"body", "no"}}})}}});
  struct Case {
    GraphCredentials credentials;
    std::string expected;  // the token a first get_token gives, or the error
    std::size_t requests_after;
  };
  const std::string all_fields = "All fields (Tenant ID, Client ID, Client Secret, Email) are required for Office 365.";
  std::vector<Case> cases = {
      {{.client_id = "c", .client_secret = "x", .password = "oauth: tok1 "}, "tok1", 0},
      {{.client_secret = "oauth:tok2", .password = " oauth:ignored"}, "tok2", 0},
      // A blank token in the password: the secret is not looked at.
      {{.client_secret = "oauth:tok3", .password = "oauth:   "}, all_fields, 0},
      // A token with a refresh token and client id: refreshing, nothing sent yet.
      {{.client_id = "c", .client_secret = "oauth:x", .password = "oauth:tok4", .refresh_token = "r"}, "tok4", 0},
      // A refresh token alone: the first token is fetched at once.
      {{.client_id = "c", .client_secret = "sec", .refresh_token = "r"}, "FROM-REFRESH", 1},
      {{.tenant_id = "tenant1", .client_id = "c", .client_secret = "sec"},
       "Microsoft Auth Error: protocol or network error: OAuth token acquisition failed for tenant tenant1 (HTTP 401 "
       "Unauthorized): no",
       2},
      {{.tenant_id = " ", .client_id = "c", .client_secret = "sec"}, all_fields, 2},
      {{}, all_fields, 2},
  };
  for (const auto& c : cases) {
    auto got = run<std::string>([&](asio::any_io_executor executor) -> asio::awaitable<std::string> {
      auto provider = co_await acquire_graph_token(context_for(fake, executor), c.credentials);
      if (!provider) co_return provider.error();
      auto token = co_await (*provider)->get_token(false);
      co_return token ? *token : token.error().render();
    });
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(fake.requests().size(), c.requests_after) << c.expected;
  }
  auto requests = fake.requests();
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_qsl(requests[0]["body"]), (Fields{{"client_id", "c"},
                                                    {"refresh_token", "r"},
                                                    {"grant_type", "refresh_token"},
                                                    {"client_secret", "sec"},
                                                    {"scope", "https://graph.test/.default offline_access"}}));
}

}  // namespace
}  // namespace qx
