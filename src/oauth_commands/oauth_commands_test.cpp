/*
 * Tests the sign-in commands, from the form and address helpers up to whole commands sent through
 * an App. The helper tests call the functions directly; the fixture tests start a local HTTPS fake
 * with scripted replies, point the settings at it and dispatch commands as a page would. call()
 * blocks until a command answers, so those tests read as a plain sequence. The settings test
 * changes environment variables of the whole process and puts LOCALAPPDATA back at its end.
 */
#include "src/oauth_commands/oauth_commands.h"

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "src/lib/app.h"
#include "src/oauth_commands/page_settings.h"
#include "tests/fixtures/services/service_fake.h"

namespace qx {
namespace {

using json = nlohmann::json;

// Drops events and reports no windows; the commands under test answer through their callback, so
// nothing more is needed.
class QuietShell : public shell::Shell {
 public:
  void emit_to(std::string_view, std::string_view, const json&) override {}
  bool window_exists(std::string_view) override { return false; }
  void show(std::string_view) override {}
  void hide(std::string_view) override {}
  void set_focus(std::string_view) override {}
  void close(std::string_view) override {}
  std::optional<bool> is_visible(std::string_view) override { return std::nullopt; }
};

// Sends a command as the window "main" and waits for its answer. The callback refers to the local
// promise, which works because future.get() holds this frame until the value is set. The waiting
// thread does no work meanwhile, so the answer has to come from another thread or during the
// dispatch.
shell::CallResult call(App& app, const std::string& command, json args) {
  std::promise<shell::CallResult> answer;
  auto future = answer.get_future();
  shell::IncomingCall incoming{"main", command, std::move(args),
                               [&answer](shell::CallResult r) { answer.set_value(std::move(r)); }};
  EXPECT_TRUE(app.dispatch_app_command(std::move(incoming))) << command;
  return future.get();
}

TEST(TokenRequestBody, EncodesEveryFieldAndDecodesTheCodeOnce) {
  // The verifier holds the four marks that stay unescaped. The code has no escapes, so decoding
  // leaves it alone, and its "+" must arrive as %2B, not as a blank.
  EXPECT_EQ(token_request_body("client-1", "v_e-r.i~f", "a+b/c=", "http://127.0.0.1:14322/"),
            "client_id=client-1&code_verifier=v_e-r.i~f&code=a%2Bb%2Fc%3D&redirect_uri=http%3A%2F%2F127.0.0.1%3A14322%2F"
            "&grant_type=authorization_code&scope=user.read%20mail.readwrite%20offline_access");
  // A code as the redirect carried it (escapes intact) reaches the endpoint
  // with the same bytes; an id with "&" cannot add a field.
  EXPECT_EQ(token_request_body("a&grant_type=x", "v", "M.R3%2F0%2Bx%3D%3D", "r"),
            "client_id=a%26grant_type%3Dx&code_verifier=v&code=M.R3%2F0%2Bx%3D%3D&redirect_uri=r"
            "&grant_type=authorization_code&scope=user.read%20mail.readwrite%20offline_access");
}

TEST(TokenAddress, OnlyHttpsAtTheConfiguredOrigins) {
  // Only the two token addresses are set; the profile_url checks at the end rely on the defaults
  // of the others.
  PageSettings s;
  s.service.identity_base_url = "https://login.example.test";
  s.service.google_token_url = "https://oauth2.example.test/token";
  // The path is free and the host's case is ignored; the origin alone decides.
  for (const char* ok : {"https://login.example.test/common/oauth2/v2.0/token", "https://LOGIN.example.test/x",
                         "https://oauth2.example.test/token"})
    EXPECT_TRUE(token_url_allowed(ok, s)) << ok;
  // Near misses in turn: plain http, a longer host name, the right address inside a query, another
  // port, a user name before the host, another scheme, and no address at all.
  for (const char* bad : {"http://login.example.test/common/oauth2/v2.0/token", "https://login.example.test.evil/x",
                          "https://evil.test/?https://login.example.test", "https://login.example.test:444/x",
                          "https://user@login.example.test/x", "file:///etc/passwd", ""})
    EXPECT_FALSE(token_url_allowed(bad, s)) << bad;
  EXPECT_EQ(profile_url("google", s), "https://www.googleapis.com/oauth2/v2/userinfo");
  // The provider name is matched with its case, so "Google" falls through to Graph.
  EXPECT_EQ(profile_url("Google", s), "https://graph.microsoft.com/v1.0/me");
}

// The pages' application id is the service setting the migration refreshes
// web sign-ins under: the settings file's value, replaced by the variable.
TEST(PageSettings, SignInApplicationIdIsTheServiceSetting) {
  // A fresh directory as LOCALAPPDATA keeps a settings file already on the machine out of the
  // first check.
  const auto dir = testing::fresh_test_dir("page_settings");
  const char* old_local = std::getenv("LOCALAPPDATA");
  // Copied before setenv, which may invalidate the pointer from getenv; afterwards old_local only
  // tells whether the variable was set.
  const std::string saved_local = old_local ? old_local : "";
  ::setenv("LOCALAPPDATA", dir.c_str(), 1);
  ::unsetenv("QX_OAUTH_CLIENT_ID");
  // The three checks climb the layers: built-in default, then the file, then the variable while
  // the file is still there. The settings are loaded anew for each.
  EXPECT_EQ(page_settings_json(page_settings_from_environment(), false)["clientId"], ServiceSettings{}.oauth_client_id);
  std::filesystem::create_directories(dir / "Korvane" / "Ferrowind");
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the next load.
  std::ofstream(dir / "Korvane" / "Ferrowind" / "service_settings.json") << R"({"OAuthClientId": "from-file"})";
  EXPECT_EQ(page_settings_json(page_settings_from_environment(), false)["clientId"], "from-file");
  ::setenv("QX_OAUTH_CLIENT_ID", "from-env", 1);
  EXPECT_EQ(page_settings_json(page_settings_from_environment(), false)["clientId"], "from-env");
  ::unsetenv("QX_OAUTH_CLIENT_ID");
  // A variable that was not set is removed again rather than left empty.
  if (old_local) ::setenv("LOCALAPPDATA", saved_local.c_str(), 1);
  else ::unsetenv("LOCALAPPDATA");
  std::filesystem::remove_all(dir);
}

// Gives each test its own fake server and App; both members are empty until the test calls
// start().
class OAuthCommands : public ::testing::Test {
 protected:
  void start(const json& script) {
    // The server has to start before the settings are filled, because they take its address.
    fake_ = testing::HttpFake::start(script);
    PageSettings settings;
    settings.service.identity_base_url = fake_->base_url();
    // With "/v1.0" in the base, profile_url yields the scripted path /v1.0/me.
    settings.service.graph_base_url = fake_->base_url() + "/v1.0";
    settings.service.extra_ca_file = testing::HttpFake::ca_file();
    settings.google_api_endpoint = fake_->base_url();
    settings.font_css_url.clear();
    app_ = std::make_unique<App>(std::make_shared<QuietShell>());
    register_oauth_commands(*app_, settings);
  }
  // Declared before app_, so the App is destroyed first, while the server still exists.
  std::optional<testing::HttpFake> fake_;
  std::unique_ptr<App> app_;
};

TEST_F(OAuthCommands, TheExchangePostsTheFormAndAnswersTheBodyWhateverTheStatus) {
  // The three token replies are used in order, one for each exchange below: a success, a refusal
  // with status 400, and 2,000,000 bytes, which is over the limit of 1,048,576.
  start(json::parse(R"({"routes": [
    {"method": "POST", "path": "/common/oauth2/v2.0/token", "responses": [
      {"json": {"access_token": "AT", "refresh_token": "RT"}},
      {"status": 400, "json": {"error": "invalid_grant", "error_description": "expired"}},
      {"body_size": 2000000}]},
    {"method": "GET", "path": "/v1.0/me", "responses": [{"json": {"userPrincipalName": "me@x.test"}}]},
    {"method": "GET", "path": "/oauth2/v2/userinfo", "responses": [{"json": {"email": "g@x.test"}}]}]})"));
  // The code mixes an escaped "/" with a bare "+" and "=". It decodes to "c/d+e=" and must go out
  // as c%2Fd%2Be%3D.
  const json args{{"url", fake_->base_url() + "/common/oauth2/v2.0/token"}, {"clientId", "cid"},
                  {"codeVerifier", "ver"}, {"code", "c%2Fd+e="}, {"redirectUri", "http://127.0.0.1:14322"}};
  auto first = call(*app_, "exchange_oauth_token", args);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(json::parse(first->get<std::string>())["access_token"], "AT");
  auto refused = call(*app_, "exchange_oauth_token", args);
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_EQ(json::parse(refused->get<std::string>())["error_description"], "expired");
  auto huge = call(*app_, "exchange_oauth_token", args);
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(huge.error().find("larger"), std::string::npos) << huge.error();

  auto seen = fake_->requests();
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen[0]["body"], "client_id=cid&code_verifier=ver&code=c%2Fd%2Be%3D&redirect_uri=http%3A%2F%2F127.0.0.1%3A14322"
                             "&grant_type=authorization_code&scope=user.read%20mail.readwrite%20offline_access");
  EXPECT_EQ(testing::HttpFake::header(seen[0], "Content-Type"), "application/x-www-form-urlencoded");

  // Any name but "google" takes the Graph route, "office365" included.
  auto me = call(*app_, "fetch_user_email", {{"provider", "office365"}, {"token", "AT"}});
  ASSERT_TRUE(me.has_value()) << me.error();
  EXPECT_EQ(json::parse(me->get<std::string>())["userPrincipalName"], "me@x.test");
  auto google = call(*app_, "fetch_user_email", {{"provider", "google"}, {"token", "GT"}});
  ASSERT_TRUE(google.has_value()) << google.error();
  EXPECT_EQ(json::parse(google->get<std::string>())["email"], "g@x.test");
  // Fetched again because the earlier list was taken before the profile calls; the last entry is
  // now the Google one.
  seen = fake_->requests();
  EXPECT_EQ(testing::HttpFake::header(seen.back(), "Authorization"), "Bearer GT");
}

TEST_F(OAuthCommands, ADisallowedAddressSendsNothingAndBadArgumentsAreRefused) {
  start(json::parse(R"({"routes": []})"));
  auto elsewhere = call(*app_, "exchange_oauth_token",
                        {{"url", "https://127.0.0.2:1/token"}, {"clientId", "c"}, {"codeVerifier", "v"}, {"code", "x"}, {"redirectUri", "r"}});
  EXPECT_FALSE(elsewhere.has_value());
  // The fake's address begins with "https"; cutting five characters and putting "http" in front
  // keeps host and port and changes only the scheme.
  auto plain = call(*app_, "exchange_oauth_token",
                    {{"url", "http" + fake_->base_url().substr(5) + "/t"}, {"clientId", "c"}, {"codeVerifier", "v"}, {"code", "x"}, {"redirectUri", "r"}});
  EXPECT_FALSE(plain.has_value());
  // An empty list shows that both addresses were refused before a request went out.
  EXPECT_TRUE(fake_->requests().empty());
  // "url" is the first key checked, so its wrong type is refused before the absent fields matter.
  EXPECT_FALSE(call(*app_, "exchange_oauth_token", {{"url", 5}}).has_value());
  EXPECT_FALSE(call(*app_, "start_oauth_server", {{"port", 70000}}).has_value());
  EXPECT_FALSE(call(*app_, "start_oauth_server", {{"port", "14322"}}).has_value());
  EXPECT_FALSE(call(*app_, "start_oauth_server", {{"port", 0}, {"timeoutMs", -1}}).has_value());
  // Port 0 takes a free port, so the test cannot collide with one in use. No browser calls, so the
  // 50 ms run out, and the exact text tells a timeout from a replaced wait.
  auto timed_out = call(*app_, "start_oauth_server", {{"port", 0}, {"state", "s"}, {"timeoutMs", 50}});
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(), "OAuth timeout: browser login took too long. Please try again.");
}

TEST_F(OAuthCommands, SecretsKeepOnlyTheirKeysAndTheSettingsSayWhereTheyLive) {
  start(json::parse(R"({"routes": []})"));
  auto settings = call(*app_, "plugin:app|settings", json::object());
  ASSERT_TRUE(settings.has_value()) << settings.error();
  // start() does not set the port, so this is the default.
  EXPECT_EQ((*settings)["oauthPort"], 14322);
  EXPECT_EQ((*settings)["identityEndpoint"], fake_->base_url());
  EXPECT_TRUE((*settings)["secretStore"] == "keyring" || (*settings)["secretStore"] == "memory");
  // Key and value are both strings here, so the refusal comes from the store; the next call
  // already fails on the type of its key.
  EXPECT_FALSE(call(*app_, "plugin:secrets|set", {{"key", "auth_gmail_email"}, {"value", "x"}}).has_value());
  EXPECT_FALSE(call(*app_, "plugin:secrets|get", {{"key", 1}}).has_value());
}

}  // namespace
}  // namespace qx
