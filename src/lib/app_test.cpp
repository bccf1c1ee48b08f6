#include "src/lib/app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>

namespace qx {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Records window operations in order; windows come and go as told.
class FakeShell : public shell::Shell {
 public:
  void emit_to(std::string_view window, std::string_view event, const json& payload) override {
    log("emit " + std::string(window) + " " + std::string(event) + " " + payload.dump());
  }
  bool window_exists(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return label == "main" ? has_main : label == "splashscreen" ? has_splash : false;
  }
  void show(std::string_view label) override {
    log("show " + std::string(label));
    std::lock_guard lock(mutex_);
    if (label == "main") main_visible = true;
  }
  void hide(std::string_view label) override { log("hide " + std::string(label)); }
  void set_focus(std::string_view label) override { log("focus " + std::string(label)); }
  void close(std::string_view label) override {
    log("close " + std::string(label));
    std::lock_guard lock(mutex_);
    if (label == "splashscreen") has_splash = false;
    closed.set_value();
  }
  std::optional<bool> is_visible(std::string_view) override {
    std::lock_guard lock(mutex_);
    log_locked("is_visible?");
    if (visibility_fails) return std::nullopt;
    return main_visible;
  }

  void log(std::string entry) {
    std::lock_guard lock(mutex_);
    log_locked(std::move(entry));
  }
  std::vector<std::string> ops() {
    std::lock_guard lock(mutex_);
    return ops_;
  }

  bool has_main = true;
  bool has_splash = true;
  bool main_visible = false;
  bool visibility_fails = false;
  std::promise<void> closed;

 private:
  void log_locked(std::string entry) { ops_.push_back(std::move(entry)); }
  std::mutex mutex_;
  std::vector<std::string> ops_;
};

AppOptions fast_options() {
  AppOptions o;
  o.fallback_delay = 30ms;
  o.hand_over_show_wait = 5ms;
  o.hand_over_hide_wait = 5ms;
  return o;
}

shell::CallResult call(App& app, std::string command, json args = json::object(), bool* handled = nullptr) {
  std::promise<shell::CallResult> done;
  bool ok = app.dispatch_app_command({"main", std::move(command), std::move(args),
                                      [&](shell::CallResult r) { done.set_value(std::move(r)); }});
  if (handled) *handled = ok;
  if (!ok) return std::unexpected(std::string("not handled"));
  return done.get_future().get();
}

TEST(AppCommands, TableNamesOnlyExactly) {
  auto fake = std::make_shared<FakeShell>();
  App app(fake, {}, fast_options());
  for (const char* name : {"Cancel_command", " cancel_command", "cancel_command ", "cancel-command", ""}) {
    bool handled = true;
    call(app, name, json::object(), &handled);
    EXPECT_FALSE(handled) << name;
  }
  auto cancelled = call(app, "cancel_command");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->dump(), R"({"message":"Engine operation cancelled.","success":true})");

  auto missing = call(app, "scan_for_pst_files", {{"folderPath", "/"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "The command 'scan_for_pst_files' is not available in this build yet.");

  EXPECT_FALSE(app.register_command("not_in_table", nullptr));
  ASSERT_TRUE(app.register_command("check_file_exists", [](App&, const json& args) -> asio::awaitable<shell::CallResult> {
    co_return json(args.at("path") == "/");
  }));
  EXPECT_EQ(*call(app, "check_file_exists", {{"path", "/"}}), json(true));

  auto unknown = call(app, "execute_command", {{"request", {{"Command", "Nope"}, {"Id", "3"}}}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, (json{{"error", "Unknown command: Nope"}, {"id", "3"}}));
  auto undecodable = call(app, "execute_command", {{"request", {{"Skip", 1.5}}}});
  ASSERT_FALSE(undecodable);
  EXPECT_NE(undecodable.error().find("invalid args `request` for command `execute_command`"), std::string::npos);
}

TEST(AppHandOver, AnswersNullFirstThenShowsMainAndClosesTheSplash) {
  auto fake = std::make_shared<FakeShell>();
  App app(fake, {}, fast_options());
  auto answer = call(app, "transition_to_main_window");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
  EXPECT_TRUE(fake->ops().empty() || fake->ops().front() == "show main");
  fake->closed.get_future().wait();
  EXPECT_EQ(fake->ops(), (std::vector<std::string>{"show main", "focus main", "hide splashscreen", "close splashscreen"}));

  // A later hand-over finds no splash window and stops after the wait.
  asio::co_spawn(app.runtime(), app.hand_over_to_main_window(), boost::asio::use_future).get();
  EXPECT_EQ(fake->ops().size(), 6u);
  EXPECT_EQ(fake->ops()[4], "show main");
}

TEST(AppHandOver, WithoutMainTheSplashStillCloses) {
  auto fake = std::make_shared<FakeShell>();
  fake->has_main = false;
  App app(fake, {}, fast_options());
  app.spawn_hand_over();
  fake->closed.get_future().wait();
  EXPECT_EQ(fake->ops(), (std::vector<std::string>{"hide splashscreen", "close splashscreen"}));
}

TEST(AppFallback, RunsTheHandOverOnlyWhenMainIsHiddenOrUnknown) {
  struct Case {
    bool visible;
    bool query_fails;
    bool hands_over;
  };
  for (Case c : {Case{false, false, true}, Case{false, true, true}, Case{true, false, false}}) {
    auto fake = std::make_shared<FakeShell>();
    fake->main_visible = c.visible;
    fake->visibility_fails = c.query_fails;
    std::promise<void> cleaned;
    {
      App app(fake, {}, fast_options());
      app.hooks().startup_cleanup = [&](EngineState&) { cleaned.set_value(); };
      app.setup();
      cleaned.get_future().wait();
      if (c.hands_over) {
        fake->closed.get_future().wait();
      } else {
        // Without a stop, joining waits for all the runtime's work: the
        // fallback's timer, its question and anything it would start.
        app.runtime().join();
      }
    }
    auto ops = fake->ops();
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.front(), "is_visible?");
    EXPECT_EQ(ops.size(), c.hands_over ? 5u : 1u) << c.visible << c.query_fails;
  }
}

TEST(AppOptions, FallbackDelayFromTheEnvironmentOnlyWhenWhole) {
  const struct {
    const char* text;  // nullptr: unset
    long long ms;
  } cases[] = {{nullptr, 7000}, {"20000", 20000}, {"0", 0}, {"", 7000}, {"5s", 7000}, {"-1", 7000}, {" 9", 7000}};
  for (const auto& c : cases) {
    if (c.text) ::setenv("QX_TEST_FALLBACK_MS", c.text, 1); else ::unsetenv("QX_TEST_FALLBACK_MS");
    EXPECT_EQ(app_options_from_environment().fallback_delay.count(), c.ms) << (c.text ? c.text : "unset");
  }
  ::unsetenv("QX_TEST_FALLBACK_MS");
}

TEST(AppExit, DropsTheSessionsThroughTheHook) {
  auto fake = std::make_shared<FakeShell>();
  App app(fake, {}, fast_options());
  int drops = 0;
  app.hooks().drop_sessions = [&](EngineState&) { ++drops; };
  app.on_exit();
  app.on_exit();
  EXPECT_EQ(drops, 2);
}

}  // namespace
}  // namespace qx
