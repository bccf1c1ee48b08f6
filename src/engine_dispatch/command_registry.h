// How subsystems plug their engine commands into the dispatcher.
//
// Each subsystem has one registration function, called once at start-up
// before any command runs, e.g.
//
//   void register_pst_commands(EngineCommandRegistry& registry) {
//     registry.add("list-messages", [](EngineCommandContext& ctx) -> asio::awaitable<nlohmann::json> {
//       co_return co_await list_messages_command(ctx.request.PstPath, ctx.args.folder_key, ...);
//     });
//   }
//
// Handler contract:
// - It is called by dispatch_engine_command on the asynchronous runtime, after
//   the dispatcher took the command's job slot (if it has one). The context
//   and everything it refers to outlive the handler's run; do not keep
//   references to it after returning.
// - It returns one JSON value, success or failure alike; a failure is an
//   object {"error": text}. It never throws on purpose: an exception is
//   answered as {"error": "<command> failed: <what>"}.
// - Blocking work (file reads, recovery, export, sockets) runs on
//   ctx.engine.blocking_pool through run_blocking(), never on the runtime's
//   threads. Data-parallel work uses oneTBB.
// - Progress goes through ctx.reporter (throttled PROGRESS lines), status and
//   payload lines through emit_status / emit_progress_json / emit_engine_log
//   with ctx.app. Copies of the reporter share its throttle.
// - ctx.token is set exactly for the commands that hold a slot (routes.h). A
//   slotted handler polls it between units of work and ends with its own
//   cancellation reply; the dispatcher frees the slot afterwards.
// - The dispatcher sets the reply's "id" from the request's Id; handlers
//   need not.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/engine_dispatch/asio.h"
#include "src/engine_dispatch/cancellation.h"
#include "src/engine_dispatch/command_request.h"
#include "src/engine_dispatch/engine_log.h"
#include "src/engine_dispatch/routes.h"

namespace qx {

struct EngineState;

struct EngineCommandContext {
  std::string_view command;         // the trimmed command name
  const EngineRoute& route;
  CommandRequest& request;          // owned by this dispatch
  const DerivedArguments& args;     // derived by the dispatcher for this command
  EngineState& engine;              // session state, slots, blocking pool
  const AppHandle& app;             // for emit_status / emit_progress_json / emit_engine_log
  const ProgressReporter& reporter; // this request's reporter
  std::optional<CancellationToken> token;  // the job's token, for slotted commands
};

using EngineCommandHandler = std::function<asio::awaitable<nlohmann::json>(EngineCommandContext&)>;

class EngineCommandRegistry {
 public:
  // Installs (or replaces) the handler of one of the engine commands of
  // routes.h. Returns false, installing nothing, for any other name.
  bool add(std::string_view name, EngineCommandHandler handler) {
    if (!find_engine_route(name)) return false;
    handlers_[std::string(name)] = std::move(handler);
    return true;
  }

  const EngineCommandHandler* find(std::string_view name) const {
    auto it = handlers_.find(name);
    return it == handlers_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, EngineCommandHandler, std::less<>> handlers_;
};

}  // namespace qx
