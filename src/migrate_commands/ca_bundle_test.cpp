// With the system CA bundle missing no service can be trusted: every
// validation command answers which file is missing, not a bare handshake
// failure.
#include <gtest/gtest.h>

#include <cstdlib>

#include "src/engine_dispatch/dispatcher.h"
#include "src/engine_dispatch/test_support.h"
#include "src/migrate_commands/migrate_commands.h"
#include "src/migrate_commands/migrate_test_support.h"
#include "src/recovery/session_state.h"
#include "tests/fixtures/services/service_fake.h"

namespace qx {
namespace {

using json = nlohmann::json;
using testing::HttpFake;
using testing::LineFake;

class MissingCaBundle : public testing::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    ::setenv("LOCALAPPDATA", (dir_ / "settings").c_str(), 1);
    bundle_ = dir_ / "ca-certificates.crt";
    ::setenv("SSL_CERT_FILE", bundle_.c_str(), 1);
    ::unsetenv("QX_EXTRA_CA_FILE");
    engine_.session_state = std::make_shared<ArchiveSessionState>();
    register_migrate_commands(engine_.commands);
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("QX_GRAPH_BASE_URL");
    ScratchTest::TearDown();
  }
  json run(const json& args) {
    auto decoded = decode_command_request(args);
    EXPECT_TRUE(decoded.has_value());
    return testing::run_on(pool_, dispatch_engine_command(events_, engine_, *decoded));
  }

  std::filesystem::path bundle_;
  asio::thread_pool pool_{2};
  std::shared_ptr<testing::RecordingEvents> events_ = std::make_shared<testing::RecordingEvents>();
  EngineState engine_;
};

TEST_F(MissingCaBundle, ValidationsNameTheMissingFile) {
  auto https = HttpFake::start({{"routes", json::array()}});
  auto imap = LineFake::start({{"tls", true}, {"connections", {{{{"send", "* OK hi"}}}}}});
  ::setenv("QX_GRAPH_BASE_URL", (https.base_url() + "/v1.0").c_str(), 1);
  struct Case {
    json args;
    std::string prefix;
  };
  const Case cases[] = {
      {{{"Command", "validate-imap"}, {"ImapHost", "127.0.0.1"}, {"ImapPort", imap.port()}, {"Encryption", "SSL/TLS"},
        {"AuthEmail", "bob"}, {"AuthPassword", "secret"}},
       "protocol or network error: "},
      {{{"Command", "validate-exchange"}, {"ExchangeServerUrl", https.base_url()}, {"AuthEmail", "alice"},
        {"AuthPassword", "secret"}},
       "Exchange Auth Error: "},
      {{{"Command", "validate-o365"}, {"AuthEmail", "bob@example.test"}, {"AuthPassword", "oauth:token-1"}},
       "Office 365 Auth Error: "},
  };
  const std::string note = "the CA bundle file " + bundle_.string() + " is missing";
  for (const Case& c : cases) {
    const json reply = run(c.args);
    ASSERT_TRUE(reply.contains("error")) << reply;
    const std::string error = reply["error"];
    EXPECT_TRUE(error.starts_with(c.prefix)) << error;
    EXPECT_NE(error.find(note), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace qx
