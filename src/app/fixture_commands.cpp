#include "src/app/fixture_commands.h"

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
