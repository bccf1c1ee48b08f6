// The Office 365 road of the migration frame over Microsoft Graph
// (export-o365 unless ClientId is "OAUTH_WEB") and its validation: the
// destination folder found or made at the top of the mailbox, the archive's
// folders below it, each message created with its attachments by the Graph
// client, three at a time. A folder created without an id is a folder
// error; an item an interrupted run may have created is looked for by its
// Internet message id first.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "engine/clients/graph/client.h"
#include "engine/clients/token/graph_token.h"
#include "src/engine_dispatch/command_registry.h"
#include "src/migrate_commands/migration_run.h"

namespace qx {

class GraphRoad final : public MigrationRoad {
 public:
  GraphRoad(ClientContext context, GraphCredentials credentials, std::string mailbox, std::string destination,
            bool skip_attachments, const ProgressReporter& reporter)
      : context_(std::move(context)), credentials_(std::move(credentials)), mailbox_(std::move(mailbox)),
        destination_(std::move(destination)), skip_attachments_(skip_attachments), reporter_(reporter) {}

  // The token provider, the client for the mailbox and the destination
  // folder; the error is the whole reply.
  asio::awaitable<std::expected<void, std::string>> login() override;
  asio::awaitable<void> prepare_archive(ArchivePreparation prep) override;
  asio::awaitable<std::size_t> open_upload_sessions(const CancellationToken&) override { co_return 3; }
  asio::awaitable<UploadOutcome> upload(MigrationItem& item, const CancellationToken& token) override;
  asio::awaitable<void> logout() override { co_return; }

  asio::awaitable<Result<std::string>> ensure_folder(std::optional<std::string> parent, std::string name);

 private:
  asio::awaitable<void> prepare_folder(ArchivePreparation& prep, const IndexedFolder& folder,
                                       std::optional<std::string> parent, bool inherited);
  asio::awaitable<bool> copy_present(const MigrationItem& item);

  ClientContext context_;
  GraphCredentials credentials_;
  std::string mailbox_;
  std::optional<GraphClient> client_holder_;
  GraphClient* client_ptr_ = nullptr;
  std::string destination_;
  bool skip_attachments_ = false;
  const ProgressReporter& reporter_;
  std::optional<std::string> root_;
  std::map<std::string, std::string> cache_;
};

void register_graph_commands(EngineCommandRegistry& registry);

}  // namespace qx
