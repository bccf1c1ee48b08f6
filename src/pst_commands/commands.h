// The browsing commands of the engine: folder and message listings, one
// message's detail, attachment preview and save, read status and the
// disk-space check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/engine_dispatch/asio.h"
#include "src/engine_dispatch/cancellation.h"
#include "src/engine_dispatch/command_registry.h"
#include "src/engine_dispatch/engine_log.h"
#include "src/engine_dispatch/engine_state.h"
#include "src/engine_dispatch/routes.h"

namespace qx {

inline constexpr std::size_t kFolderBatchSize = 100;
inline constexpr std::size_t kMessageBatchSize = 200;

// Installs list-folders, list-folders-streaming, list-messages, get-message,
// preview-attachment, save-attachment, set-read-status and check-disk-space.
void register_pst_commands(EngineCommandRegistry& registry);

asio::awaitable<nlohmann::json> list_folders_command(std::string pst_path, std::optional<CancellationToken> token,
                                                     EngineState& engine, const ProgressReporter& reporter,
                                                     std::optional<ScanMode> scan_mode, bool is_corrupt);

asio::awaitable<nlohmann::json> list_folders_streaming_command(std::string pst_path,
                                                               std::optional<CancellationToken> token,
                                                               EngineState& engine, const ProgressReporter& reporter,
                                                               std::optional<ScanMode> scan_mode, bool is_corrupt);

asio::awaitable<nlohmann::json> list_messages_command(std::string pst_path, std::string folder_key, std::uint64_t skip,
                                                      std::uint64_t take, bool is_corrupt, EngineState& engine,
                                                      const ProgressReporter& reporter);

asio::awaitable<nlohmann::json> get_message_command(std::string pst_path, std::string entry_id, bool is_corrupt,
                                                    EngineState& engine, const ProgressReporter& reporter);

asio::awaitable<nlohmann::json> preview_attachment_command(std::string pst_path, std::string entry_id,
                                                           std::uint64_t attachment_index, EngineState& engine,
                                                           const ProgressReporter& reporter, bool is_corrupt);

asio::awaitable<nlohmann::json> save_attachment_command(std::string pst_path, std::string entry_id,
                                                        std::string save_path, std::uint64_t attachment_index,
                                                        EngineState& engine, const ProgressReporter& reporter,
                                                        bool is_corrupt);

// Records the flag in the overrides and every open copy of the archive, and
// rewrites the archive file itself when it is healthy, at most 64 MiB and
// not marked read-only.
// `persisted` in the reply says whether the file now holds the flag.
asio::awaitable<nlohmann::json> set_read_status_command(std::string pst_path, std::string entry_id,
                                                        EngineState& engine, const ProgressReporter& reporter,
                                                        bool is_read, bool is_corrupt);

inline constexpr std::uint64_t kReadFlagRewriteLimit = 67'108'864;

}  // namespace qx
