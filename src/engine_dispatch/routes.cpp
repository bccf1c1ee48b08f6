#include "src/engine_dispatch/routes.h"

#include "src/engine_dispatch/text.h"

namespace qx {

const std::array<EngineRoute, 29>& engine_routes() {
  static constexpr std::array<EngineRoute, 29> kRoutes{{
      {"remove-pst", JobSlotKind::None, false},
      {"export-pst", JobSlotKind::Export, true},
      {"get-message", JobSlotKind::None, true},
      {"list-messages", JobSlotKind::None, true},
      {"list-folders", JobSlotKind::Listing, true},
      {"list-folders-streaming", JobSlotKind::Listing, true},
      {"set-read-status", JobSlotKind::None, true},
      {"save-attachment", JobSlotKind::None, true},
      {"preview-attachment", JobSlotKind::None, true},
      {"search-messages", JobSlotKind::Search, true},
      {"save-scan-info", JobSlotKind::Export, true},
      {"load-scan-info", JobSlotKind::Listing, true},
      {"check-disk-space", JobSlotKind::None, false},
      {"list-thunderbird-profiles", JobSlotKind::None, false},
      {"check-migration-checkpoint", JobSlotKind::None, false},
      {"export-thunderbird", JobSlotKind::Export, true},
      {"export-imap", JobSlotKind::Export, true},
      {"export-gmail", JobSlotKind::Export, true},
      {"export-zoho", JobSlotKind::Export, true},
      {"export-icloud", JobSlotKind::Export, true},
      {"export-hostinger", JobSlotKind::Export, true},
      {"export-o365", JobSlotKind::Export, true},
      {"export-exchange", JobSlotKind::Export, true},
      {"validate-imap", JobSlotKind::None, false},
      {"validate-zoho", JobSlotKind::None, false},
      {"validate-icloud", JobSlotKind::None, false},
      {"validate-hostinger", JobSlotKind::None, false},
      {"validate-o365", JobSlotKind::None, false},
      {"validate-exchange", JobSlotKind::None, false},
  }};
  return kRoutes;
}

const EngineRoute* find_engine_route(std::string_view name) {
  for (const auto& route : engine_routes())
    if (route.name == name) return &route;
  return nullptr;
}

namespace {

std::optional<std::string> first_not_blank(const std::optional<std::string>& a, const std::string& b) {
  if (a && !is_blank(*a)) return *a;
  if (!is_blank(b)) return b;
  return std::nullopt;
}

OAuthFields oauth_of(const CommandRequest& r) {
  return {r.TenantId, r.ClientId, r.ClientSecret, r.RefreshToken};
}

std::optional<ImapTarget> imap_target(std::string_view c, const CommandRequest& r, const ImapServiceHosts& hosts) {
  const std::uint16_t own_port = r.ImapPort == 0 ? 993 : r.ImapPort;
  // Zoho accepts a regional host from the request (trimmed).
  std::string zoho_host = is_blank(r.ImapHost) ? hosts.zoho : std::string(trim_unicode(r.ImapHost));
  ImapTarget t;
  if (c == "export-imap" || c == "validate-imap") {
    t.host = r.ImapHost;
    t.port = own_port;
    t.encryption = r.Encryption;
    t.oauth = oauth_of(r);
    t.label = "IMAP Server";
    t.success_text = "Authentication Successful";
  } else if (c == "export-gmail") {
    t.host = hosts.gmail;
    t.port = hosts.gmail_port;
    t.encryption = "SSL/TLS";
    t.oauth = oauth_of(r);
    t.service_name = "Gmail";
    t.label = "Gmail IMAP";
  } else if (c == "export-zoho" || c == "validate-zoho") {
    t.host = zoho_host;
    t.port = hosts.zoho_port;
    t.encryption = "SSL/TLS";
    t.label = "Zoho Mail IMAP";
    t.success_text = "Zoho Authentication Successful";
    t.error_prefix = "Zoho Auth Error: ";
  } else if (c == "export-icloud" || c == "validate-icloud") {
    t.host = hosts.icloud;
    t.port = hosts.icloud_port;
    t.encryption = "SSL/TLS";
    t.label = "iCloud Mail";
    t.success_text = "iCloud Authentication Successful";
    t.error_prefix = "iCloud Auth Error: ";
  } else if (c == "export-hostinger" || c == "validate-hostinger") {
    t.host = hosts.hostinger;
    t.port = hosts.hostinger_port;
    t.encryption = "SSL/TLS";
    t.label = "Hostinger Mail";
    t.success_text = "Hostinger Authentication Successful";
    t.error_prefix = "Hostinger Auth Error: ";
  } else {
    return std::nullopt;
  }
  return t;
}

}  // namespace

DerivedArguments derive_arguments(std::string_view c, const CommandRequest& r, const ImapServiceHosts& hosts) {
  DerivedArguments a;
  if (c == "list-messages") a.folder_key = is_blank(r.EntryId) ? r.FolderName : r.EntryId;
  if ((c == "list-folders" || c == "list-folders-streaming") && !is_blank(r.ScanMode))
    a.scan_mode = is_deep_scan_mode(r.ScanMode) ? ScanMode::Deep : ScanMode::Fast;
  if (c == "export-thunderbird") a.profile_folder = is_blank(r.AuthPassword) ? r.SavePath : r.AuthPassword;
  if (c == "export-exchange" || c == "validate-exchange") {
    a.exchange_server = first_not_blank(r.ExchangeServerUrl, r.ImapHost);
    a.exchange_domain = first_not_blank(r.ExchangeDomain, r.TenantId);
  }
  a.imap = imap_target(c, r, hosts);
  return a;
}

}  // namespace qx
