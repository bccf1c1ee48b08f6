#include "src/migrate_commands/migrate_commands.h"

#include "src/engine_dispatch/engine_state.h"
#include "src/migrate_commands/checkpoint_places.h"
#include "src/migrate_commands/exchange_road.h"
#include "src/migrate_commands/graph_road.h"
#include "src/migrate_commands/imap_commands.h"
#include "src/migrate_commands/thunderbird_export.h"
#include "src/migrate_commands/thunderbird_profiles.h"

namespace qx {

using json = nlohmann::json;

void register_migrate_commands(EngineCommandRegistry& registry) {
  registry.add("list-thunderbird-profiles", [](EngineCommandContext&) -> asio::awaitable<json> {
    co_return find_thunderbird_profiles();
  });
  registry.add("check-migration-checkpoint", [](EngineCommandContext& ctx) -> asio::awaitable<json> {
    const CommandRequest& r = ctx.request;
    CheckpointQuery query{r.ClientId, r.AuthEmail, r.AuthPassword, r.FolderName, r.ImapHost, r.ImapPort};
    if (r.ExchangeServerUrl && !r.ExchangeServerUrl->empty()) query.host = *r.ExchangeServerUrl;
    co_return check_migration_checkpoint(query, ctx.engine.imap_hosts);
  });
  register_imap_commands(registry);
  register_exchange_commands(registry);
  register_graph_commands(registry);
  registry.add("export-thunderbird", [](EngineCommandContext& ctx) -> asio::awaitable<json> {
    co_return co_await export_thunderbird_command(ctx);
  });
}

}  // namespace qx
