#include "src/engine_dispatch/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "src/engine_dispatch/test_support.h"

namespace qx {
namespace {

using json = nlohmann::json;
using testing::RecordingEvents;
using testing::run_on;

class DispatcherTest : public ::testing::Test {
 protected:
  json dispatch(const json& request_json) {
    auto request = decode_command_request(request_json);
    EXPECT_TRUE(request) << request.error();
    return run_on(pool_, dispatch_engine_command(events_, engine_, *request));
  }

  // Registers a handler that answers the name it was called under and what
  // the dispatcher handed it.
  void register_echo(std::string_view name) {
    engine_.commands.add(name, [](EngineCommandContext& ctx) -> asio::awaitable<json> {
      json j{{"command", std::string(ctx.command)}, {"has_token", ctx.token.has_value()}};
      j["folder_key"] = ctx.args.folder_key;
      if (ctx.args.scan_mode) j["deep"] = *ctx.args.scan_mode == ScanMode::Deep;
      j["profile_folder"] = ctx.args.profile_folder;
      if (ctx.args.exchange_server) j["exchange_server"] = *ctx.args.exchange_server;
      if (ctx.args.exchange_domain) j["exchange_domain"] = *ctx.args.exchange_domain;
      if (ctx.args.imap) {
        j["imap_host"] = ctx.args.imap->host;
        j["imap_port"] = ctx.args.imap->port;
        j["imap_encryption"] = ctx.args.imap->encryption;
        j["imap_oauth"] = ctx.args.imap->oauth.has_value();
        j["imap_label"] = ctx.args.imap->label;
      }
      j["id"] = "handler's own";
      co_return j;
    });
  }

  asio::thread_pool pool_{4};
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  EngineState engine_;
};

TEST_F(DispatcherTest, EveryCommandNameIsRoutedAndUnknownNamesAreQuoted) {
  for (const auto& route : engine_routes()) register_echo(route.name);
  ASSERT_EQ(engine_routes().size(), 29u);
  for (const auto& route : engine_routes()) {
    json reply = dispatch({{"Command", std::string(route.name)}});
    EXPECT_EQ(reply["command"], std::string(route.name));
    EXPECT_EQ(reply["has_token"], route.slot != JobSlotKind::None) << route.name;
  }

  EXPECT_EQ(dispatch({{"Command", " \t list-messages\n"}})["command"], "list-messages");
  EXPECT_EQ(dispatch({{"Command", "\xC2\xA0list-messages\xE2\x80\x83"}})["command"], "list-messages");
  EXPECT_EQ(dispatch({{"Command", " List-Messages "}}), (json{{"error", "Unknown command: List-Messages"}}));
  EXPECT_EQ(dispatch(json::object()), (json{{"error", "Unknown command: "}}));
  EXPECT_EQ(dispatch({{"Command", "   "}}), (json{{"error", "Unknown command: "}}));
  EXPECT_EQ(dispatch({{"Command", "drop-tables"}, {"Id", "r1"}}),
            (json{{"error", "Unknown command: drop-tables"}, {"id", "r1"}}));
}

TEST_F(DispatcherTest, IdEchoReplacesTheHandlersAndSkipsArrays) {
  register_echo("list-messages");
  EXPECT_EQ(dispatch({{"Command", "list-messages"}, {"Id", ""}})["id"], "");
  EXPECT_EQ(dispatch({{"Command", "list-messages"}, {"id", "42"}})["id"], "42");
  EXPECT_EQ(dispatch({{"Command", "list-messages"}})["id"], "handler's own");  // no Id: untouched

  engine_.commands.add("search-messages", [](EngineCommandContext&) -> asio::awaitable<json> {
    co_return json::array({json{{"subject", "a"}}});
  });
  EXPECT_EQ(dispatch({{"Command", "search-messages"}, {"Id", "9"}}), json::array({json{{"subject", "a"}}}));
}

TEST_F(DispatcherTest, MissingHandlersAndThrowingHandlersAnswerErrors) {
  json reply = dispatch({{"Command", "export-pst"}, {"Id", "x"}});
  EXPECT_EQ(reply["error"], "The engine command 'export-pst' is not available in this build yet.");
  EXPECT_EQ(reply["id"], "x");
  EXPECT_FALSE(engine_.export_slot.current());

  EXPECT_FALSE(engine_.commands.add("no-such-command", nullptr));
  engine_.commands.add("export-pst", [](EngineCommandContext&) -> asio::awaitable<json> {
    throw std::runtime_error("boom");
    co_return json();
  });
  EXPECT_EQ(dispatch({{"Command", "export-pst"}}), (json{{"error", "export-pst failed: boom"}}));
  EXPECT_FALSE(engine_.export_slot.current());  // the slot is freed on every outcome
}

struct DerivationCase {
  json request;
  json expected;  // keys that must match in the echo
};

TEST_F(DispatcherTest, DerivedArguments) {
  for (const auto& route : engine_routes()) register_echo(route.name);
  const DerivationCase cases[] = {
      {{{"Command", "list-messages"}, {"EntryId", "  "}, {"FolderName", " Inbox "}}, {{"folder_key", " Inbox "}}},
      {{{"Command", "list-messages"}, {"EntryId", "E1 "}, {"FolderName", "Inbox"}}, {{"folder_key", "E1 "}}},
      {{{"Command", "list-folders"}, {"ScanMode", " EXTENSIVE "}}, {{"deep", true}}},
      {{{"Command", "list-folders-streaming"}, {"ScanMode", "deeper"}}, {{"deep", false}}},
      {{{"Command", "export-thunderbird"}, {"AuthPassword", " "}, {"SavePath", "/p"}}, {{"profile_folder", "/p"}}},
      {{{"Command", "export-thunderbird"}, {"AuthPassword", "/q "}, {"SavePath", "/p"}}, {{"profile_folder", "/q "}}},
      {{{"Command", "export-exchange"}, {"ExchangeServerUrl", " "}, {"ImapHost", " ews.example "}, {"TenantId", "t"}},
       {{"exchange_server", " ews.example "}, {"exchange_domain", "t"}}},
      {{{"Command", "validate-exchange"}, {"ExchangeServerUrl", "https://x/ews"}, {"ExchangeDomain", "d"}, {"ImapHost", "h"}},
       {{"exchange_server", "https://x/ews"}, {"exchange_domain", "d"}}},
      {{{"Command", "export-imap"}, {"ImapHost", "mail.example"}, {"Encryption", "STARTTLS"}},
       {{"imap_host", "mail.example"}, {"imap_port", 993}, {"imap_encryption", "STARTTLS"}, {"imap_oauth", true},
        {"imap_label", "IMAP Server"}}},
      {{{"Command", "validate-imap"}, {"ImapPort", 143}}, {{"imap_port", 143}}},
      {{{"Command", "export-zoho"}, {"ImapHost", " imap.zoho.eu "}, {"ImapPort", 143}, {"Encryption", "None"}},
       {{"imap_host", "imap.zoho.eu"}, {"imap_port", 993}, {"imap_encryption", "SSL/TLS"}, {"imap_oauth", false},
        {"imap_label", "Zoho Mail IMAP"}}},
      {{{"Command", "validate-zoho"}, {"ImapHost", "  "}}, {{"imap_host", "imap.zoho.com"}}},
      {{{"Command", "export-gmail"}, {"ImapHost", "x"}}, {{"imap_host", "imap.gmail.com"}, {"imap_oauth", true}}},
      {{{"Command", "export-icloud"}}, {{"imap_host", "imap.mail.me.com"}, {"imap_label", "iCloud Mail"}}},
      {{{"Command", "validate-hostinger"}, {"ImapPort", 1}}, {{"imap_host", "imap.hostinger.com"}, {"imap_port", 993}}},
  };
  for (const auto& c : cases) {
    json reply = dispatch(c.request);
    for (const auto& [key, value] : c.expected.items())
      EXPECT_EQ(reply[key], value) << c.request.dump() << " key " << key;
  }
  // Absent when both sources are blank.
  json none = dispatch({{"Command", "export-exchange"}, {"ImapHost", " "}});
  EXPECT_FALSE(none.contains("exchange_server"));
  EXPECT_FALSE(none.contains("exchange_domain"));
  EXPECT_FALSE(dispatch({{"Command", "list-folders"}, {"ScanMode", " "}}).contains("deep"));
}

// A second export-pst displaces the first: the first sees its token
// cancelled and answers its own reply; the slot ends empty after the second.
// A slot-less command alongside is neither cancelled nor cancelling.
TEST_F(DispatcherTest, SlottedJobsDisplaceEachOther) {
  std::promise<void> first_started;
  std::atomic<int> calls{0};
  engine_.commands.add("export-pst", [&](EngineCommandContext& ctx) -> asio::awaitable<json> {
    if (calls.fetch_add(1) == 0) {
      first_started.set_value();
      co_await ctx.token->wait_cancelled();
      co_return json{{"error", "Export cancelled by user."}};
    }
    co_return json{{"success", true}, {"job_cancelled", ctx.token->is_cancelled()}};
  });
  engine_.commands.add("get-message", [](EngineCommandContext& ctx) -> asio::awaitable<json> {
    co_return json{{"has_token", ctx.token.has_value()}};
  });

  auto first = asio::co_spawn(pool_, dispatch_engine_command(events_, engine_, *decode_command_request(json{{"Command", "export-pst"}, {"Id", "1"}})),
                              boost::asio::use_future);
  first_started.get_future().wait();
  std::uint64_t first_job = engine_.export_slot.current()->number;

  EXPECT_EQ(dispatch({{"Command", "get-message"}}), (json{{"has_token", false}}));
  EXPECT_EQ(engine_.export_slot.current()->number, first_job);  // untouched by a slot-less command

  EXPECT_EQ(dispatch({{"Command", "export-pst"}}), (json{{"success", true}, {"job_cancelled", false}}));
  EXPECT_EQ(first.get(), (json{{"error", "Export cancelled by user."}, {"id", "1"}}));
  EXPECT_FALSE(engine_.export_slot.current());
}

TEST_F(DispatcherTest, CancelCommandEndsARunningJob) {
  std::promise<void> started;
  engine_.commands.add("search-messages", [&](EngineCommandContext& ctx) -> asio::awaitable<json> {
    started.set_value();
    co_await ctx.token->wait_cancelled();
    co_return json::array();
  });
  auto search = asio::co_spawn(pool_, dispatch_engine_command(events_, engine_, *decode_command_request(json{{"Command", "search-messages"}})),
                               boost::asio::use_future);
  started.get_future().wait();
  EXPECT_EQ(cancel_command(engine_)["success"], true);
  EXPECT_EQ(search.get(), json::array());
  EXPECT_FALSE(engine_.search_slot.current());
}

TEST_F(DispatcherTest, ExecuteCommandRejectsUndecodableRequests) {
  auto call = [&](const json& args) { return run_on(pool_, execute_command(events_, engine_, args)); };
  auto missing = call(json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "command execute_command missing required key request");

  auto bad = call({{"request", {{"Take", -1}}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("invalid args `request` for command `execute_command`: invalid value: integer `-1`", 0), 0u)
      << bad.error();
  EXPECT_FALSE(call({{"request", "list-folders"}}));

  auto ok = call({{"request", {{"command", "nope"}}}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (json{{"error", "Unknown command: nope"}}));
}

}  // namespace
}  // namespace qx
