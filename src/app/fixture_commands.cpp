#include "src/app/fixture_commands.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "src/engine_dispatch/dispatcher.h"
#include "src/lib/app.h"

namespace qx {

using json = nlohmann::json;

void register_fixture_commands_if_asked(App& app) {
  const char* flag = std::getenv("QX_TEST_FIXTURE_COMMANDS");
  if (!flag || std::string_view(flag) != "1") return;

  // Streams a status line, progress and two folder batches, then closes.
  app.engine().commands.add("list-folders-streaming", [](EngineCommandContext& ctx) -> asio::awaitable<json> {
    const std::string& path = ctx.request.PstPath;
    emit_status(ctx.app, "Opening " + path);
    ctx.reporter.report(1, 2);
    emit_progress_json(ctx.app, {{"type", "folders_batch"}, {"pstPath", path},
                                 {"folders", json::array({{{"name", "root"}, {"parent_id", "ROOT"}}})}});
    emit_progress_json(ctx.app, {{"type", "folders_batch"}, {"pstPath", path},
                                 {"folders", json::array({{{"name", "Inbox"}, {"parent_id", "r"}}})}});
    ctx.reporter.report(2, 2);
    co_return json{{"success", true}, {"pstPath", path}};
  });

  // A flood of engine-log lines for the dialogs' benchmarks: Query
  // {"rate": lines per second, "seconds": s, "chars": line length}; every
  // 10 ms one batch, then the reply.
  app.engine().commands.add("export-gmail", [](EngineCommandContext& ctx) -> asio::awaitable<json> {
    json q = json::parse(ctx.request.Query, nullptr, false);
    const int rate = q.is_object() ? q.value("rate", 20000) : 20000;
    const int seconds = q.is_object() ? q.value("seconds", 10) : 10;
    const std::size_t chars = q.is_object() ? q.value("chars", 60) : 60;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto start = std::chrono::steady_clock::now();
    long sent = 0;
    for (int tick = 1; tick <= seconds * 100 && !ctx.token->is_cancelled(); ++tick) {
      const long due = static_cast<long>(rate) * tick / 100;
      for (; sent < due; ++sent) {
        std::string line = "[IMAP] Uploaded message " + std::to_string(sent) + " ";
        line.resize(std::max(line.size(), chars), 'x');
        emit_engine_log(ctx.app, line);
      }
      ctx.reporter.report(static_cast<std::uint64_t>(tick), static_cast<std::uint64_t>(seconds) * 100);
      timer.expires_at(start + std::chrono::milliseconds(10 * tick));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return json{{"success", true}, {"lines", sent}};
  });

  // With Query "wait", runs until its job is cancelled.
  app.engine().commands.add("search-messages", [](EngineCommandContext& ctx) -> asio::awaitable<json> {
    if (ctx.request.Query == "wait") {
      emit_status(ctx.app, "Searching");
      co_await ctx.token->wait_cancelled();
      emit_status(ctx.app, "Search cancelled");
    }
    co_return json::array();
  });
}

}  // namespace qx
