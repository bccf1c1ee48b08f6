#include "src/migrate_commands/exchange_road.h"

#include "engine/common/base64.h"
#include "engine/common/names.h"
#include "engine/common/text_util.h"
#include "engine/mail_api/mail_tags.h"
#include "engine/mail_docs/mime_builder.h"
#include "platform/user_paths/user_paths.h"
#include "src/engine_dispatch/engine_state.h"
#include "src/export_commands/export_walk.h"
#include "src/migrate_commands/checkpoint_places.h"
#include "src/migrate_commands/folder_selection.h"
#include "src/migrate_commands/migration_keys.h"

namespace qx {

using json = nlohmann::json;

namespace {

constexpr std::string_view kRequired = "Server URL, Username/Email, and Password are required for Exchange Server.";

json error_reply(std::string text) { return json{{"error", std::move(text)}}; }

std::optional<DateTime> date_prop(const OutlookMessage& message, PropTag tag) {
  auto it = message.properties.find(tag);
  if (it == message.properties.end()) return std::nullopt;
  return it->second.value.as_datetime();
}

std::string extended(std::string_view tag, std::string_view type, const std::string& value) {
  return "<t:ExtendedProperty><t:ExtendedFieldURI PropertyTag=\"" + std::string(tag) + "\" PropertyType=\"" +
         std::string(type) + "\"/><t:Value>" + xml_escape(value) + "</t:Value></t:ExtendedProperty>";
}

ServiceSettings service_settings() {
  if (auto folder = settings_dir())
    if (auto loaded = load_service_settings(*folder)) return *loaded;
  ServiceSettings defaults;
  apply_service_settings_environment(defaults);
  return defaults;
}

bool plain_http(std::string_view url) { return ascii_lowercase(trim_text(url)).starts_with("http://"); }

}  // namespace

std::string exchange_login_name(std::string_view user, const std::optional<std::string>& domain) {
  if (domain && !is_blank_text(*domain) && user.find('\\') == std::string_view::npos &&
      user.find('@') == std::string_view::npos)
    return std::string(trim_text(*domain)) + "\\" + std::string(user);
  return std::string(user);
}

std::string ews_create_item_body(OutlookMessage& message, std::string_view folder_id, std::string& error) {
  std::int32_t flags = 0;
  if (auto it = message.properties.find(tags::kMessageFlags); it != message.properties.end())
    flags = it->second.value.as_i32_or(0);
  if (!message.attachments.empty()) flags |= 0x10;
  const bool read = (flags & 1) != 0;
  std::string props = extended("0x0E07", "Integer", std::to_string(flags & ~0x8));
  if (auto submit = date_prop(message, tags::kClientSubmitTime))
    props += extended("0x0039", "SystemTime", datetime_to_rfc3339(*submit));
  if (auto delivery = date_prop(message, tags::kDeliveryTime))
    props += extended("0x0E06", "SystemTime", datetime_to_rfc3339(*delivery));
  auto mime = build_mime_message(take_mime_message(message));
  if (!mime) {
    error = mime.error().render();
    return {};
  }
  const std::string content =
      base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(mime->data()), mime->size()));
  return "<m:CreateItem MessageDisposition=\"SaveOnly\"><m:SavedItemFolderId>" + ews_folder_id_xml(folder_id) +
         "</m:SavedItemFolderId><m:Items><t:Message><t:MimeContent CharacterSet=\"UTF-8\">" + content +
         "</t:MimeContent>" + props + "<t:IsRead>" + (read ? "true" : "false") +
         "</t:IsRead></t:Message></m:Items></m:CreateItem>";
}

asio::awaitable<Result<std::string>> ExchangeRoad::ensure_folder(std::string parent, std::string name) {
  const std::string safe = folder_file_name(name);
  const std::string key = parent + "::" + ascii_lowercase(safe);
  if (auto it = cache_.find(key); it != cache_.end()) co_return it->second;
  const std::string where = is_blank_text(parent) ? std::string("msgfolderroot") : parent;
  auto listing = co_await ews_find_folders(*client_, where);
  if (!listing) co_return std::unexpected(listing.error());
  for (const EwsFolder& folder : *listing) {
    if (ascii_iequals(folder.display_name, safe) && !folder.id.empty()) {
      cache_[key] = folder.id;
      co_return folder.id;
    }
  }
  const std::string body = "<m:CreateFolder><m:ParentFolderId>" + ews_folder_id_xml(where) +
                           "</m:ParentFolderId><m:Folders><t:Folder><t:FolderClass>IPF.Note</t:FolderClass>"
                           "<t:DisplayName>" + xml_escape(safe) + "</t:DisplayName></t:Folder></m:Folders>"
                           "</m:CreateFolder>";
  auto reply = co_await ews_call(*client_, "CreateFolder", body);
  if (!reply) co_return std::unexpected(reply.error());
  const EwsReplyStatus status = ews_reply_status(*reply);
  if (status.failed()) co_return std::unexpected(EngineError::protocol("EWS 'CreateFolder' failed: " + status.describe()));
  for (const XmlElement* folder : xml_find_all_in(*reply, "Folder")) {
    const XmlElement* id = folder->child("FolderId");
    if (!id) continue;
    if (auto value = id->attr("Id"); value && !value->empty()) {
      cache_[key] = std::string(*value);
      co_return std::string(*value);
    }
  }
  // Without an id nothing could be filed there: a folder error, not a
  // made-up target.
  co_return std::unexpected(EngineError::protocol("EWS 'CreateFolder' answered without a folder id"));
}

asio::awaitable<std::expected<void, std::string>> ExchangeRoad::login() {
  if (is_blank_text(destination_)) co_return std::expected<void, std::string>{};
  auto made = co_await ensure_folder("msgfolderroot", std::string(trim_text(destination_)));
  if (!made)
    co_return std::unexpected("Exchange Migration Error: failed to create target folder: " + made.error().render());
  root_id_ = *made;
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> ExchangeRoad::prepare_folder(ArchivePreparation& prep, const IndexedFolder& folder,
                                                   std::string parent, bool inherited) {
  if (prep.token.is_cancelled()) co_return;
  if (!prep.visited.insert(folder.entry_id).second) co_return;
  if (prep.options.skip_trash && is_trash_folder_name(folder.display_name)) co_return;
  const bool selected = folder_is_selected(folder, prep.options, inherited);
  const bool wanted = prep.options.empty_folders || folder_tree_has_selected(folder, prep.options, selected);
  std::string target = parent;
  if (wanted && prep.options.preserve_folder_structure) {
    std::string name(trim_text(folder.display_name));
    if (name.empty()) name = "Inbox";
    auto made = co_await ensure_folder(parent, name);
    if (made) target = *made;
    else emit_migration_warning(reporter_, "Exchange", "Folder error (" + name + "): " + made.error().render());
  }
  if (selected && !folder.message_nids.empty())
    prep.jobs.push_back({prep.identity, folder.message_nids, folder.container_class, target, prep.handle});
  for (const IndexedFolder& child : folder.subfolders) {
    if (prep.token.is_cancelled()) co_return;
    co_await prepare_folder(prep, child, target, selected);
  }
}

asio::awaitable<void> ExchangeRoad::prepare_archive(ArchivePreparation prep) {
  co_await prepare_folder(prep, prep.archive.root, root_id_, false);
  for (std::string_view name : kMigrationSpecialFolders) {
    if (prep.token.is_cancelled()) co_return;
    const IndexedFolder* special = find_special_folder_by_name(prep.archive.root, name);
    if (special && !prep.visited.contains(special->entry_id)) co_await prepare_folder(prep, *special, root_id_, false);
  }
}

asio::awaitable<bool> ExchangeRoad::copy_present(const MigrationItem& item) {
  const std::optional<std::string> id = internet_message_id(item.message);
  if (!id) co_return false;
  const std::string body =
      "<m:FindItem Traversal=\"Shallow\"><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape></m:ItemShape>"
      "<m:Restriction><t:IsEqualTo><t:FieldURI FieldURI=\"message:InternetMessageId\"/><t:FieldURIOrConstant>"
      "<t:Constant Value=\"" + xml_escape(*id) + "\"/></t:FieldURIOrConstant></t:IsEqualTo></m:Restriction>"
      "<m:ParentFolderIds>" + ews_folder_id_xml(item.target) + "</m:ParentFolderIds></m:FindItem>";
  auto reply = co_await ews_call(*client_, "FindItem", body);
  if (!reply) co_return false;
  const EwsReplyStatus status = ews_reply_status(*reply);
  if (status.failed() || status.response_class != "Success") co_return false;
  for (const XmlElement* message : xml_find_all_in(*reply, "Message"))
    if (message->child("ItemId")) co_return true;
  co_return false;
}

asio::awaitable<UploadOutcome> ExchangeRoad::upload(MigrationItem& item, const CancellationToken& token) {
  if (token.is_cancelled()) co_return UploadOutcome::aborted();
  if (item.uncertain && co_await copy_present(item)) co_return UploadOutcome::success();
  std::string error;
  const std::string body = ews_create_item_body(item.message, item.target, error);
  if (!error.empty()) co_return UploadOutcome::failure(error);
  // A cancelled run ends the request in flight at once instead of at the
  // server's answer or the time-out.
  AbortSignal abort;
  const CancellationToken::Registration link = token.on_cancel([abort] { abort.abort(); });
  auto reply = co_await ews_call(*client_, "CreateItem", body, abort);
  if (!reply && token.is_cancelled()) co_return UploadOutcome::aborted();
  if (!reply) co_return UploadOutcome::failure(reply.error().render());
  const EwsReplyStatus status = ews_reply_status(*reply);
  // Only a Success counts: a fault, an error page or an Error class is a
  // failure that the next run tries again.
  if (status.fault || status.response_class != "Success")
    co_return UploadOutcome::failure("EWS 'CreateItem' failed: " +
                                     (status.fault || !status.response_class.empty() ? status.describe()
                                                                                     : std::string("no response class")));
  co_return UploadOutcome::success();
}

namespace {

asio::awaitable<json> migrate_pst_to_exchange(EngineCommandContext& ctx) {
  const CommandRequest& r = ctx.request;
  const std::string server(trim_text(ctx.args.exchange_server.value_or("")));
  if (server.empty() || is_blank_text(r.AuthEmail) || is_blank_text(r.AuthPassword))
    co_return error_reply(std::string(kRequired));
  const ExportFilters options = ExportFilters::from_query(r.Query);
  const std::vector<std::string> paths = source_archive_paths(r.PstPath, options);
  if (paths.empty()) co_return error_reply("Source PST path is required.");
  // Basic credentials never travel in the clear.
  if (plain_http(server)) co_return error_reply("Exchange Migration Error: the server URL must use https://.");
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  ClientContext context;
  context.executor = executor;
  context.settings = service_settings();
  auto client = EwsClient::with_basic_auth(context, server, exchange_login_name(r.AuthEmail, ctx.args.exchange_domain),
                                           r.AuthPassword, ExchangeVersion::Exchange2016);
  if (!client) co_return error_reply("Exchange Migration Error: " + client.error().render());

  ExchangeRoad road(*client, r.FolderName, ctx.reporter);
  MigrationRunSpec spec;
  spec.label = "Exchange Server (EWS)";
  spec.warning_label = "Exchange";
  spec.uploading_status = [](std::size_t n) {
    return "Uploading messages to Exchange Server (" + std::to_string(n) + " concurrent workers)...";
  };
  spec.cancel_reply = "Exchange migration cancelled by user.";
  spec.success_message = [](std::uint64_t n) {
    return "Successfully migrated " + std::to_string(n) + " messages to Exchange Server.";
  };
  spec.destination_name = "Exchange Server";
  const ServiceTarget target{"exchange", server, 0, r.AuthEmail, r.FolderName};
  if (auto folder = service_checkpoint_folder()) spec.checkpoint_path = service_checkpoint_path(*folder, target);
  spec.archive_paths = paths;
  spec.options = options;
  spec.is_corrupt = r.IsCorrupt;
  json reply = co_await run_migration(ctx.engine, ctx.reporter, ctx.token, std::move(spec), road);
  // An archive that cannot be opened carries the road's prefix.
  if (reply.contains("error")) {
    const std::string text = reply["error"].get<std::string>();
    if (!text.starts_with("Exchange ")) reply["error"] = "Exchange Migration Error: " + text;
  }
  co_return reply;
}

asio::awaitable<json> validate_exchange(EngineCommandContext& ctx) {
  const CommandRequest& r = ctx.request;
  const std::string server(trim_text(ctx.args.exchange_server.value_or("")));
  if (server.empty() || is_blank_text(r.AuthEmail) || is_blank_text(r.AuthPassword))
    co_return error_reply(std::string(kRequired));
  if (plain_http(server)) co_return error_reply("Exchange Auth Error: the server URL must use https://.");
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  ClientContext context;
  context.executor = executor;
  context.settings = service_settings();
  auto client = EwsClient::with_basic_auth(context, server, exchange_login_name(r.AuthEmail, ctx.args.exchange_domain),
                                           r.AuthPassword, ExchangeVersion::Exchange2016);
  if (!client) co_return error_reply("Exchange Auth Error: " + client.error().render());
  const std::string body =
      "<m:FindFolder Traversal=\"Shallow\"><m:FolderShape><t:BaseShape>AllProperties</t:BaseShape></m:FolderShape>"
      "<m:ParentFolderIds>" + ews_folder_id_xml("msgfolderroot") + "</m:ParentFolderIds></m:FindFolder>";
  auto reply = co_await ews_call(**client, "FindFolder", body);
  if (!reply) co_return error_reply("Exchange Auth Error: " + reply.error().render());
  // Any answer is not enough: an error page parses too. The listing must
  // say NoError.
  const EwsReplyStatus status = ews_reply_status(*reply);
  if (status.response_code != "NoError")
    co_return error_reply("Exchange Auth Error: " +
                          (status.fault || !status.response_code.empty() ? status.describe()
                                                                         : std::string("the server gave no EWS answer")));
  co_return json{{"success", true}, {"message", "Exchange Server Authentication Successful"}};
}

}  // namespace

void register_exchange_commands(EngineCommandRegistry& registry) {
  registry.add("export-exchange", [](EngineCommandContext& ctx) -> asio::awaitable<json> {
    co_return co_await migrate_pst_to_exchange(ctx);
  });
  registry.add("validate-exchange", [](EngineCommandContext& ctx) -> asio::awaitable<json> {
    co_return co_await validate_exchange(ctx);
  });
}

}  // namespace qx
