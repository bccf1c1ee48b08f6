// The Exchange road of the migration frame (export-exchange) and its
// validation (validate-exchange), over Exchange Web Services with Basic
// credentials. The destination folder is found or made under the mailbox
// root (the Inbox without one), the archive's folders below it, and each
// message is stored with CreateItem from its MIME text with its read state
// and times. Only a CreateItem answered with ResponseClass "Success" counts;
// a CreateFolder answered without a folder id is a folder error.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/clients/exchange/service.h"
#include "src/engine_dispatch/command_registry.h"
#include "src/migrate_commands/migration_run.h"

namespace qx {

// DOMAIN\user when the trimmed domain is not empty and the user holds
// neither "\" nor "@"; else the user as given.
std::string exchange_login_name(std::string_view user, const std::optional<std::string>& domain);

// The CreateItem body of one message into a folder.
std::string ews_create_item_body(OutlookMessage& message, std::string_view folder_id, std::string& error);

class ExchangeRoad final : public MigrationRoad {
 public:
  ExchangeRoad(std::shared_ptr<EwsClient> client, std::string destination, const ProgressReporter& reporter)
      : client_(std::move(client)), destination_(std::move(destination)), reporter_(reporter) {}

  // Finds or makes the destination folder; the error is the whole reply.
  asio::awaitable<std::expected<void, std::string>> login() override;
  asio::awaitable<void> prepare_archive(ArchivePreparation prep) override;
  asio::awaitable<std::size_t> open_upload_sessions(const CancellationToken&) override { co_return 6; }
  asio::awaitable<UploadOutcome> upload(MigrationItem& item, const CancellationToken& token) override;
  asio::awaitable<void> logout() override { co_return; }

  // The id of the child of `parent` named `name` (made when missing).
  asio::awaitable<Result<std::string>> ensure_folder(std::string parent, std::string name);

 private:
  asio::awaitable<void> prepare_folder(ArchivePreparation& prep, const IndexedFolder& folder, std::string parent,
                                       bool inherited);
  // Whether a message of this Internet message id is in the folder.
  asio::awaitable<bool> copy_present(const MigrationItem& item);

  std::shared_ptr<EwsClient> client_;
  std::string destination_;
  const ProgressReporter& reporter_;
  std::string root_id_ = "inbox";
  std::map<std::string, std::string> cache_;
};

void register_exchange_commands(EngineCommandRegistry& registry);

}  // namespace qx
