#include "src/migrate_commands/graph_road.h"

#include "engine/clients/graph/message.h"
#include "engine/clients/graph/records.h"
#include "engine/clients/token/graph_token.h"

#include "engine/common/names.h"
#include "engine/common/text_util.h"
#include "platform/user_paths/user_paths.h"
#include "src/engine_dispatch/engine_state.h"
#include "src/export_commands/export_walk.h"
#include "src/migrate_commands/checkpoint_places.h"
#include "src/migrate_commands/folder_selection.h"
#include "src/migrate_commands/imap_commands.h"
#include "src/migrate_commands/migration_keys.h"

namespace qx {

using json = nlohmann::json;

namespace {

json error_reply(std::string text) { return json{{"error", std::move(text)}}; }

ServiceSettings service_settings() {
  if (auto folder = settings_dir())
    if (auto loaded = load_service_settings(*folder)) return *loaded;
  ServiceSettings defaults;
  apply_service_settings_environment(defaults);
  return defaults;
}

// A query value: every byte but unreserved ones percent-encoded.
std::string query_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

asio::awaitable<Result<std::string>> GraphRoad::ensure_folder(std::optional<std::string> parent, std::string name) {
  const std::string safe = folder_file_name(name);
  const std::string key = parent.value_or("ROOT") + "::" + ascii_lowercase(safe);
  if (auto it = cache_.find(key); it != cache_.end()) co_return it->second;
  const bool under = parent && !parent->empty();
  // Named first: g++ 12 mishandles temporaries with destructors in co_await.
  const std::optional<std::string> listed_parent = under ? parent : std::nullopt;
  auto listing = co_await graph_list_mail_folders(*client_ptr_, listed_parent);
  if (!listing) co_return std::unexpected(listing.error());
  for (const GraphMailFolder& folder : *listing) {
    if (ascii_iequals(folder.displayName, safe) && folder.displayName.size() == safe.size() && !folder.id.empty()) {
      cache_[key] = folder.id;
      co_return folder.id;
    }
  }
  const std::string url = client_ptr_->user_path() +
                          (under ? "/mailFolders/" + graph_path_segment(*parent) + "/childFolders" : "/mailFolders");
  const std::optional<json> body = json{{"displayName", safe}};
  auto created = co_await parse_graph_json(*client_ptr_, HttpMethod::Post, url, body);
  if (!created) co_return std::unexpected(created.error());
  const GraphMailFolder folder = parse_graph_mail_folder(*created);
  // Without an id nothing could be filed there: a folder error.
  if (folder.id.empty()) co_return std::unexpected(EngineError::protocol("Graph folder created without an id: " + safe));
  cache_[key] = folder.id;
  co_return folder.id;
}

asio::awaitable<std::expected<void, std::string>> GraphRoad::login() {
  auto provider = co_await acquire_graph_token(context_, credentials_);
  if (!provider) co_return std::unexpected(provider.error());
  auto client = GraphClient::create(context_, *provider);
  if (!client) co_return std::unexpected(client.error().render());
  client_holder_.emplace(client->for_mailbox(mailbox_));
  client_ptr_ = &*client_holder_;
  const std::string name(trim_text(destination_));
  if (name.empty()) co_return std::expected<void, std::string>{};
  auto made = co_await ensure_folder(std::nullopt, name);
  if (!made) co_return std::unexpected("Failed to prepare target O365 folder: " + made.error().render());
  root_ = *made;
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> GraphRoad::prepare_folder(ArchivePreparation& prep, const IndexedFolder& folder,
                                                std::optional<std::string> parent, bool inherited) {
  if (prep.token.is_cancelled()) co_return;
  if (!prep.visited.insert(folder.entry_id).second) co_return;
  if (prep.options.skip_trash && is_trash_folder_name(folder.display_name)) co_return;
  const bool selected = folder_is_selected(folder, prep.options, inherited);
  const bool wanted = prep.options.empty_folders || folder_tree_has_selected(folder, prep.options, selected);
  std::optional<std::string> target = parent;
  if (wanted && prep.options.preserve_folder_structure) {
    std::string name(trim_text(folder.display_name));
    if (name.empty()) name = "Inbox";
    auto made = co_await ensure_folder(parent, name);
    if (made) target = *made;
    else emit_migration_warning(reporter_, "O365", "Folder error (" + name + "): " + made.error().render());
  }
  if (selected && !folder.message_nids.empty())
    prep.jobs.push_back({prep.identity, folder.message_nids, folder.container_class, target.value_or("inbox"),
                         prep.handle});
  for (const IndexedFolder& child : folder.subfolders) {
    if (prep.token.is_cancelled()) co_return;
    co_await prepare_folder(prep, child, target, selected);
  }
}

asio::awaitable<void> GraphRoad::prepare_archive(ArchivePreparation prep) {
  co_await prepare_folder(prep, prep.archive.root, root_, false);
  for (std::string_view name : kMigrationSpecialFolders) {
    if (prep.token.is_cancelled()) co_return;
    const IndexedFolder* special = find_special_folder_by_name(prep.archive.root, name);
    if (special && !prep.visited.contains(special->entry_id)) co_await prepare_folder(prep, *special, root_, false);
  }
}

asio::awaitable<bool> GraphRoad::copy_present(const MigrationItem& item) {
  const std::optional<std::string> id = internet_message_id(item.message);
  if (!id) co_return false;
  std::string literal;
  for (char c : *id) literal += c == '\'' ? std::string("''") : std::string(1, c);
  const std::string url = client_ptr_->user_path() + "/mailFolders/" + graph_path_segment(item.target) +
                          "/messages?$filter=" + query_value("internetMessageId eq '" + literal + "'") +
                          "&$select=id&$top=1";
  const std::optional<json> no_body;
  auto found = co_await parse_graph_json(*client_ptr_, HttpMethod::Get, url, no_body);
  if (!found) co_return false;
  const json* value = found->is_object() && found->contains("value") ? &(*found)["value"] : nullptr;
  co_return value && value->is_array() && !value->empty();
}

asio::awaitable<UploadOutcome> GraphRoad::upload(MigrationItem& item, const CancellationToken& token) {
  if (token.is_cancelled()) co_return UploadOutcome::aborted();
  if (item.uncertain && co_await copy_present(item)) co_return UploadOutcome::success();
  // A cancelled run ends the request in flight at once instead of at the
  // server's answer or the time-out.
  AbortSignal abort;
  const CancellationToken::Registration link = token.on_cancel([abort] { abort.abort(); });
  auto created =
      co_await graph_create_message(std::move(item.message), *client_ptr_, item.target, skip_attachments_, abort);
  if (!created && token.is_cancelled()) co_return UploadOutcome::aborted();
  if (!created) co_return UploadOutcome::failure(created.error());
  co_return UploadOutcome::success();
}

namespace {

// The web sign-in's token is refreshed under the sign-in application id of
// the settings, never under the "OAUTH_WEB" marker.
ImapTarget office365_imap_target(const EngineState& engine, const CommandRequest& r) {
  ImapTarget target;
  target.host = engine.imap_hosts.office365;
  target.port = engine.imap_hosts.office365_port;
  target.encryption = "SSL/TLS";
  // The client secret is the web sign-in's access token: never sent as a secret.
  target.oauth = OAuthFields{r.TenantId, service_settings().oauth_client_id, "oauth:", r.RefreshToken};
  target.service_name = "Office 365";
  target.label = "Office 365";
  target.success_text = "Office 365 IMAP Authentication Successful";
  target.error_prefix = "Office 365 Auth Error: ";
  return target;
}

asio::awaitable<json> migrate_pst_to_o365(EngineCommandContext& ctx) {
  const CommandRequest& r = ctx.request;
  if (r.ClientId == "OAUTH_WEB") {
    // The web sign-in's token goes to the Office 365 IMAP service.
    const ImapTarget target = office365_imap_target(ctx.engine, r);
    CommandRequest imap = r;
    imap.AuthPassword = "oauth:" + r.ClientSecret;
    co_return co_await migrate_pst_to_imap(ctx.engine, ctx.reporter, ctx.token, imap, target);
  }
  const ExportFilters options = ExportFilters::from_query(r.Query);
  const std::vector<std::string> paths = source_archive_paths(r.PstPath, options);
  if (paths.empty()) co_return error_reply("Source PST path is required.");
  const bool given_token = r.AuthPassword.starts_with("oauth:") || r.ClientSecret.starts_with("oauth:");
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  ClientContext context;
  context.executor = executor;
  context.settings = service_settings();
  GraphRoad road(context, GraphCredentials{r.TenantId, r.ClientId, r.ClientSecret, r.AuthPassword, r.RefreshToken},
                 r.AuthEmail, r.FolderName, options.exclude_attachments, ctx.reporter);

  MigrationRunSpec spec;
  spec.label = "Office 365";
  spec.warning_label = "O365";
  spec.uploading_status = [](std::size_t n) {
    return "Uploading messages to Office 365 (" + std::to_string(n) + " concurrent workers)...";
  };
  spec.cancel_reply = "Office 365 migration cancelled by user.";
  spec.success_message = [](std::uint64_t n) { return std::to_string(n); };
  spec.final_reply = [](const MigrationCounters& c, std::uint64_t total) -> json {
    if (total == 0) return {{"success", true}, {"message", "No matching messages found to migrate to Office 365."}};
    if (c.migrated == 0 && c.failed > 0)
      return error_reply("Office 365 migration failed: 0 migrated, " + std::to_string(c.failed) +
                         " item(s) skipped/failed. See status warnings.");
    if (c.failed > 0)
      return {{"success", true},
              {"message", "Migrated " + std::to_string(c.migrated) + " messages to Office 365 (" +
                              std::to_string(c.failed) + " skipped/failed)."}};
    return {{"success", true}, {"message", "Successfully migrated " + std::to_string(c.migrated) + " messages to Office 365."}};
  };
  const ServiceTarget target{"o365", context.settings.graph_base_url, 0, r.AuthEmail, r.FolderName};
  if (auto folder = service_checkpoint_folder()) spec.checkpoint_path = service_checkpoint_path(*folder, target);
  spec.archive_paths = paths;
  spec.options = options;
  spec.is_corrupt = r.IsCorrupt;
  spec.connecting_status = given_token ? "Connecting to Office 365 Graph API via auto-refreshing OAuth2..."
                                       : "Authenticating with Microsoft Graph...";
  co_return co_await run_migration(ctx.engine, ctx.reporter, ctx.token, std::move(spec), road);
}

asio::awaitable<json> validate_o365(EngineCommandContext& ctx) {
  const CommandRequest& r = ctx.request;
  if (r.ClientId == "OAUTH_WEB") {
    CommandRequest imap = r;
    imap.AuthPassword = "oauth:" + r.ClientSecret;
    const ImapTarget target = office365_imap_target(ctx.engine, r);
    co_return co_await validate_imap(imap, target);
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  ClientContext context;
  context.executor = executor;
  context.settings = service_settings();
  // Named first: g++ 12 destroys an aggregate temporary inside co_await twice.
  const GraphCredentials credentials{r.TenantId, r.ClientId, r.ClientSecret, r.AuthPassword, r.RefreshToken};
  auto provider = co_await acquire_graph_token(context, credentials);
  if (!provider) co_return error_reply(provider.error());
  auto client = GraphClient::create(context, *provider);
  if (!client) co_return error_reply("Direct Graph Auth Connection Error: " + client.error().render());
  const GraphClient mailbox = client->for_mailbox(r.AuthEmail);
  const std::optional<std::string> top;
  auto listing = co_await graph_list_mail_folders(mailbox, top);
  if (!listing) co_return error_reply("Office 365 Auth Error: " + listing.error().render());
  co_return json{{"success", true}, {"message", "Office 365 Graph Authentication Successful (Direct API)"}};
}

}  // namespace

void register_graph_commands(EngineCommandRegistry& registry) {
  registry.add("validate-o365", [](EngineCommandContext& ctx) -> asio::awaitable<json> {
    co_return co_await validate_o365(ctx);
  });
  registry.add("export-o365", [](EngineCommandContext& ctx) -> asio::awaitable<json> {
    co_return co_await migrate_pst_to_o365(ctx);
  });
}

}  // namespace qx
