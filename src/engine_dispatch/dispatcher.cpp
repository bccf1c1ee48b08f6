#include "src/engine_dispatch/dispatcher.h"

#include <exception>

#include "src/engine_dispatch/text.h"

namespace qx {

using json = nlohmann::json;

json command_not_available(std::string_view command) {
  return {{"error", "The engine command '" + std::string(command) + "' is not available in this build yet."}};
}

namespace {

asio::awaitable<json> run_handler(const EngineCommandHandler& handler, EngineCommandContext& context) {
  std::string failure;
  try {
    co_return co_await handler(context);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  co_return json{{"error", std::string(context.command) + " failed: " + failure}};
}

}  // namespace

asio::awaitable<json> dispatch_engine_command(AppHandle app, EngineState& engine, CommandRequest request) {
  ProgressReporter reporter(app);
  const std::string command(trim_unicode(request.Command));
  json reply;
  const EngineRoute* route = find_engine_route(command);
  if (!route) {
    reply = {{"error", "Unknown command: " + command}};
  } else if (const EngineCommandHandler* handler = engine.commands.find(command); !handler) {
    reply = command_not_available(command);
  } else {
    DerivedArguments args = derive_arguments(command, request, engine.imap_hosts);
    EngineCommandContext context{command, *route, request, args, engine, app, reporter, std::nullopt};
    if (EngineJobSlot* slot = engine.slot(route->slot)) {
      EngineJob job = slot->begin();
      context.token = job.token;
      reply = co_await run_handler(*handler, context);
      slot->finish(job.number);
    } else {
      reply = co_await run_handler(*handler, context);
    }
  }
  if (request.Id && reply.is_object()) reply["id"] = *request.Id;
  co_return reply;
}

asio::awaitable<std::expected<json, std::string>> execute_command(AppHandle app, EngineState& engine,
                                                                  const json& args) {
  if (!args.is_object() || !args.contains("request"))
    co_return std::unexpected(std::string("command execute_command missing required key request"));
  auto request = decode_command_request(args.at("request"));
  if (!request)
    co_return std::unexpected("invalid args `request` for command `execute_command`: " + request.error());
  co_return co_await dispatch_engine_command(std::move(app), engine, std::move(*request));
}

json cancel_command(EngineState& engine) {
  engine.export_slot.cancel();
  engine.search_slot.cancel();
  engine.listing_slot.cancel();
  engine.side_recoveries.cancel();
  return {{"message", "Engine operation cancelled."}, {"success", true}};
}

}  // namespace qx
