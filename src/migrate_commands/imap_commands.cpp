#include "src/migrate_commands/imap_commands.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "engine/common/names.h"
#include "engine/common/text_util.h"
#include "platform/user_paths/user_paths.h"
#include "src/engine_dispatch/engine_state.h"
#include "src/migrate_commands/checkpoint_places.h"
#include "src/migrate_commands/migration_keys.h"

namespace qx {

using json = nlohmann::json;

namespace {

// The delegated IMAP permission of the Outlook resource, for refreshed
// Microsoft tokens.
constexpr std::string_view kOutlookImapScope = "https://outlook.office.com/IMAP.AccessAsUser.All offline_access";

json error_reply(std::string text) { return json{{"error", std::move(text)}}; }

ServiceSettings service_settings() {
  if (auto folder = settings_dir())
    if (auto loaded = load_service_settings(*folder)) return *loaded;
  ServiceSettings defaults;
  apply_service_settings_environment(defaults);
  return defaults;
}

std::string trimmed(std::string_view text) { return std::string(trim_text(text)); }

// The certificates of the settings' extra CA file (PEM), as DER, for the
// IMAP transport's trust anchors. A file that cannot be read adds nothing.
std::vector<std::vector<std::uint8_t>> extra_ca_der(const ServiceSettings& settings) {
  std::vector<std::vector<std::uint8_t>> out;
  if (settings.extra_ca_file.empty()) return out;
  BIO* bio = BIO_new_file(settings.extra_ca_file.c_str(), "r");
  if (!bio) return out;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    if (n > 0) out.emplace_back(der, der + n);
    OPENSSL_free(der);
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
  return out;
}

}  // namespace

ImapSecurity parse_imap_encryption(std::string_view text, std::uint16_t port) {
  const ImapSecurity by_port = port == 993 ? ImapSecurity::Tls : port == 143 ? ImapSecurity::StartTls
                                                                              : ImapSecurity::Auto;
  const std::string upper = ascii_uppercase(trim_text(text));
  if (upper == "SSL" || upper == "TLS" || upper == "SSL/TLS") return ImapSecurity::Tls;
  if (upper == "STARTTLS") return ImapSecurity::StartTls;
  if (upper == "NONE" || upper == "PLAIN") return ImapSecurity::None;
  if (upper == "AUTO") return ImapSecurity::Auto;
  return by_port;
}

ImapSettings build_imap_settings(const ClientContext& context, std::string server, std::uint16_t port,
                                 ImapSecurity security, std::string user, std::string password,
                                 const std::optional<OAuthFields>& oauth) {
  auto with_service_settings = [&context](ImapSettings made) {
    made.custom_ca_der = extra_ca_der(context.settings);
    made.timeout = context.settings.imap_timeout;
    made.response_timeout = context.settings.imap_response_timeout;
    return made;
  };
  if (!password.starts_with("oauth:"))
    return with_service_settings(
        ImapSettings::make(std::move(server), port, std::move(user), std::move(password), security));
  const std::string token = trimmed(std::string_view(password).substr(6));
  ImapSettings settings =
      with_service_settings(ImapSettings::make(server, port, std::move(user), std::string(), security));
  settings.token_provider = std::make_shared<StaticTokenProvider>(token);
  if (!oauth || is_blank_text(oauth->refresh_token) || is_blank_text(oauth->client_id)) return settings;

  RefreshTokenConfig config;
  const bool google = ascii_lowercase(server).find("gmail") != std::string::npos;
  if (google) {
    config.token_url = context.settings.google_token_url;
  } else {
    const std::string tenant = is_blank_text(oauth->tenant_id) ? "common" : trimmed(oauth->tenant_id);
    auto url = tenant_token_url(context.settings, tenant);
    if (!url) return settings;
    config.token_url = *url;
    config.scope = std::string(kOutlookImapScope);
  }
  config.client_id = trimmed(oauth->client_id);
  const std::string secret = trimmed(oauth->client_secret);
  // The web sign-in carries the access token in the client-secret field.
  if (!secret.empty() && !secret.starts_with("oauth:") && oauth->client_id != "OAUTH_WEB") config.client_secret = secret;
  config.refresh_token = trimmed(oauth->refresh_token);
  config.access_token = token;
  if (auto refreshing = RefreshTokenProvider::create(context, config)) settings.token_provider = *refreshing;
  return settings;
}

bool ClientImapLink::connected() const { return session_.transport().connected(); }

asio::awaitable<Result<void>> ClientImapLink::connect() { co_return co_await imap_connect(session_); }

asio::awaitable<Result<void>> ClientImapLink::write_line(std::string_view line) {
  co_return co_await transport_write(session_.transport(), line);
}

asio::awaitable<Result<void>> ClientImapLink::write_bytes(std::string_view bytes) {
  co_return co_await transport_write_all(session_.transport(), std::as_bytes(std::span(bytes.data(), bytes.size())));
}

asio::awaitable<Result<ImapContinuation>> ClientImapLink::read_continuation(std::string_view tag) {
  co_return co_await imap_read_continuation(session_, tag);
}

asio::awaitable<Result<ImapResponse>> ClientImapLink::read_response(std::string_view tag) {
  co_return co_await imap_read_response(session_, tag);
}

asio::awaitable<void> ClientImapLink::logout() { co_await imap_logout(session_); }

namespace {

}  // namespace

asio::awaitable<json> migrate_pst_to_imap(EngineState& engine, const ProgressReporter& reporter,
                                          std::optional<CancellationToken> token, const CommandRequest& r,
                                          const ImapTarget& target) {
  const ExportFilters options = ExportFilters::from_query(r.Query);
  const std::vector<std::string> paths = source_archive_paths(r.PstPath, options);
  if (paths.empty()) co_return error_reply("Source PST path is required.");

  // The executor first: g++ 12 mishandles a co_await inside an aggregate
  // initialiser.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  ClientContext client;
  client.executor = executor;
  client.settings = service_settings();
  const ImapSecurity security = parse_imap_encryption(target.encryption, target.port);
  ImapRoadSpec road_spec;
  road_spec.label = target.label;
  road_spec.destination_root = r.FolderName;
  road_spec.encode_name = [](std::string_view name) { return imap_utf7_encode(name); };
  road_spec.oauth = r.AuthPassword.starts_with("oauth:");
  // A cancelled run ends every session's exchange at once (the socket is
  // closed) instead of at the server's answer or the time-out.
  AbortSignal abort;
  CancellationToken::Registration cancel_link;
  if (token) cancel_link = token->on_cancel([abort] { abort.abort(); });
  // One token source for every session of the run: a token renewed by one
  // session serves the others (a refresh token may be good for one use).
  ImapSettings session_settings =
      build_imap_settings(client, target.host, target.port, security, r.AuthEmail, r.AuthPassword, target.oauth);
  session_settings.abort = abort;
  road_spec.make_link = [session_settings] { return std::make_unique<ClientImapLink>(session_settings); };
  road_spec.warn = [&reporter](std::string_view text) { emit_migration_warning(reporter, "IMAP", text); };
  ImapRoad road(road_spec);

  MigrationRunSpec spec;
  spec.label = target.label;
  spec.warning_label = "IMAP";
  spec.uploading_status = [label = target.label](std::size_t n) {
    return "Uploading messages to " + label + " (" + std::to_string(n) + " concurrent connection(s))...";
  };
  spec.cancel_reply = "Migration cancelled by user.";
  spec.success_message = [name = target.service_name](std::uint64_t n) {
    if (name) return "Successfully migrated " + std::to_string(n) + " messages to " + *name + ".";
    return "Migration completed: " + std::to_string(n) + " messages.";
  };
  spec.destination_name = target.service_name.value_or("");
  const ServiceTarget log_target{checkpoint_label(target.label), target.host, target.port, r.AuthEmail, r.FolderName};
  if (auto folder = service_checkpoint_folder()) spec.checkpoint_path = service_checkpoint_path(*folder, log_target);
  spec.archive_paths = paths;
  spec.options = options;
  spec.is_corrupt = r.IsCorrupt;
  co_return co_await run_migration(engine, reporter, token, std::move(spec), road);
}

namespace {

}  // namespace

asio::awaitable<json> validate_imap(const CommandRequest& r, const ImapTarget& target) {
  // The executor first: g++ 12 mishandles a co_await inside an aggregate
  // initialiser.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  ClientContext client;
  client.executor = executor;
  client.settings = service_settings();
  ImapSession session(build_imap_settings(client, target.host, target.port,
                                          parse_imap_encryption(target.encryption, target.port), r.AuthEmail,
                                          r.AuthPassword, target.oauth));
  auto connected = co_await imap_connect(session);
  if (!connected) co_return error_reply(target.error_prefix + connected.error().render());
  const std::string tag = session.next_tag();
  std::optional<std::string> failure;
  auto written = co_await transport_write(session.transport(), tag + " SELECT \"Inbox\"");
  if (!written) {
    failure = written.error().render();
  } else {
    auto response = co_await imap_read_response(session, tag);
    if (!response) {
      failure = response.error().render();
    } else if (auto ok = imap_check_ok(response->status, "SELECT Inbox", tag); !ok) {
      failure = ok.error().render();
    } else {
      session.selected_mailbox = "Inbox";
      session.read_only = parse_select_response(response->status);
    }
  }
  co_await imap_logout(session);
  if (failure) co_return error_reply(target.error_prefix + *failure);
  co_return json{{"success", true}, {"message", target.success_text}};
}

namespace {
}  // namespace

void register_imap_commands(EngineCommandRegistry& registry) {
  for (std::string_view name : {"export-imap", "export-gmail", "export-zoho", "export-icloud", "export-hostinger"}) {
    registry.add(name, [](EngineCommandContext& ctx) -> asio::awaitable<json> {
      co_return co_await migrate_pst_to_imap(ctx.engine, ctx.reporter, ctx.token, ctx.request, *ctx.args.imap);
    });
  }
  for (std::string_view name : {"validate-imap", "validate-zoho", "validate-icloud", "validate-hostinger"}) {
    registry.add(name, [](EngineCommandContext& ctx) -> asio::awaitable<json> {
      co_return co_await validate_imap(ctx.request, *ctx.args.imap);
    });
  }
}

}  // namespace qx
