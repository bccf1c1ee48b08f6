// The IMAP migration and validation commands: export-imap, export-gmail,
// export-zoho, export-icloud, export-hostinger, validate-imap,
// validate-zoho, validate-icloud, validate-hostinger.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/clients/imap/client.h"
#include "engine/clients/mod/client_context.h"
#include "src/engine_dispatch/command_registry.h"
#include "src/engine_dispatch/routes.h"
#include "src/migrate_commands/imap_road.h"

namespace qx {

// The encryption text against the port: "SSL", "TLS", "SSL/TLS" give Tls,
// "STARTTLS" StartTls, "NONE" and "PLAIN" None, "AUTO" Auto (trimmed, any
// case); an empty or other text follows the port (993 Tls, 143 StartTls,
// else Auto).
ImapSecurity parse_imap_encryption(std::string_view text, std::uint16_t port);

// A plain LOGIN, or for a password "oauth:<token>" an XOAUTH2 login whose
// token source refreshes when a refresh token and a client id are given
// (Google's endpoint for a Gmail host, the tenant's Microsoft endpoint
// otherwise) and hands back the fixed token when not.
ImapSettings build_imap_settings(const ClientContext& context, std::string server, std::uint16_t port,
                                 ImapSecurity security, std::string user, std::string password,
                                 const std::optional<OAuthFields>& oauth);

// An ImapLink over a client session.
class ClientImapLink final : public ImapLink {
 public:
  explicit ClientImapLink(ImapSettings settings) : session_(std::move(settings)) {}
  bool connected() const override;
  asio::awaitable<Result<void>> connect() override;
  std::string next_tag() override { return session_.next_tag(); }
  asio::awaitable<Result<void>> write_line(std::string_view line) override;
  asio::awaitable<Result<void>> write_bytes(std::string_view bytes) override;
  asio::awaitable<Result<ImapContinuation>> read_continuation(std::string_view tag) override;
  asio::awaitable<Result<ImapResponse>> read_response(std::string_view tag) override;
  asio::awaitable<void> logout() override;

 private:
  mutable ImapSession session_;
};

// export-imap and its provider variants: the whole run for one target.
asio::awaitable<nlohmann::json> migrate_pst_to_imap(EngineState& engine, const ProgressReporter& reporter,
                                                    std::optional<CancellationToken> token,
                                                    const CommandRequest& request, const ImapTarget& target);

// Logs in, selects "Inbox", logs out: {"success": true, "message":
// success_text} or {"error": error_prefix + the failure}.
asio::awaitable<nlohmann::json> validate_imap(const CommandRequest& request, const ImapTarget& target);

void register_imap_commands(EngineCommandRegistry& registry);

}  // namespace qx
