#include "src/app/exec_mode.h"

#include <cstdio>
#include <mutex>
#include <string>

#include <boost/asio/use_future.hpp>

#include "src/app/registrations.h"
#include "src/engine_dispatch/dispatcher.h"
#include "src/lib/app.h"
#include "src/recovery/index_build.h"

namespace qx {
namespace {

using json = nlohmann::json;

// No windows: window `main` stands for the terminal, whose engine-log lines
// go to stderr, one per line, in the order they are sent.
class ExecShell : public shell::Shell {
 public:
  void emit_to(std::string_view window, std::string_view event, const json& payload) override {
    if (window != shell::kMainLabel || event != "engine-log") return;
    std::string line = payload.is_string() ? payload.get<std::string>() : payload.dump();
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
  bool window_exists(std::string_view label) override { return label == shell::kMainLabel; }
  void show(std::string_view) override {}
  void hide(std::string_view) override {}
  void set_focus(std::string_view) override {}
  void close(std::string_view) override {}
  std::optional<bool> is_visible(std::string_view) override { return true; }

 private:
  std::mutex mutex_;
};

void print_reply(const json& reply) {
  std::string text = reply.dump(-1, ' ', false, json::error_handler_t::replace);
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stdout);
}

}  // namespace

int run_exec_mode(std::string_view request_json) {
  auto request = decode_command_request_text(request_json);
  if (!request) {
    print_reply(json{{"error", "invalid args `request` for command `execute_command`: " + request.error()}});
    return 2;
  }
  App app(std::make_shared<ExecShell>());
  register_subsystems(app);
  // One request, then the process ends: a background search-index build
  // started by opening the archive could never finish, and would only take
  // the machine's cores and memory from the request itself.
  set_index_build_starter({});
  json reply =
      asio::co_spawn(app.runtime(), dispatch_engine_command(app.handle(), app.engine(), std::move(*request)),
                     asio::use_future)
          .get();
  print_reply(reply);
  return reply.is_object() && reply.contains("error") ? 1 : 0;
}

}  // namespace qx
