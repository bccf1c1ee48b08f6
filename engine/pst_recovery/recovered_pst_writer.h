// The output of a recovery: new Unicode PST volumes written through a
// PstStreamSession. A folder is created only when the first item for it (or
// for one of its subfolders) arrives, so empty shells of a damaged tree stay
// out; the output rolls over to a new volume at the split size; the last
// volume is finalized when the engine is done.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/pst_writer/pst_stream_writer.h"
#include "engine/pst_recovery/recovery_types.h"

namespace qx {

struct PendingRecoveryFolder {
  std::string name;
  bool opened = false;
  bool keep_empty = false;
  std::uint8_t kind = 0;
};

// The container class of a folder kind; kinds the table does not know are
// plain mail folders.
std::string_view recovered_folder_class(std::uint8_t kind);

// <stem>_part_<n, three digits at least>.<ext> beside the base path; a
// missing, blank or non-UTF-8 stem is "Recovered", such an extension "pst".
std::filesystem::path recovered_volume_name(const std::filesystem::path& base, std::uint64_t number);

class RecoveryPstWriter final : public RecoverySink {
 public:
  RecoveryPstWriter(PstStreamSession session, std::filesystem::path base_path, std::uint64_t split_size);

  std::expected<void, std::string> begin_folder(std::string_view name, std::uint8_t kind, std::uint8_t flags,
                                                bool keep_empty) override;
  std::expected<void, std::string> write_item(RecoveredItem&& item) override;
  std::expected<void, std::string> end_folder() override;
  std::uint64_t folder_count() override { return folders_created_; }

  // Finalizes the open volume and answers every volume in order; the
  // writer is done afterwards.
  std::expected<std::vector<std::filesystem::path>, std::string> finish();
  // Drops the open volume and deletes every file written.
  void discard();

 private:
  std::expected<void, std::string> open_pending_folders();
  std::expected<void, std::string> roll_over();

  std::optional<PstStreamSession> session_;
  std::filesystem::path base_path_;
  std::filesystem::path current_path_;
  std::vector<std::filesystem::path> finished_volumes_;
  std::vector<PendingRecoveryFolder> pending_;
  std::uint64_t split_size_ = 0;
  std::uint64_t volume_number_ = 1;
  std::uint64_t folders_created_ = 0;
  bool split_started_ = false;
};

struct RecoveryResult {
  RecoverySummary summary;
  std::vector<std::filesystem::path> volumes;  // in order, the first volume first
};

// Creates the first volume at `output`, runs the engine into it, finalizes
// and answers the volumes; on an engine error, a cancellation or a failed
// finalization every volume written is deleted and the text answered.
std::expected<RecoveryResult, std::string> finalize_recovered_pst(const std::string& source,
                                                                  const std::filesystem::path& output,
                                                                  const std::string& output_folder,
                                                                  std::uint64_t split_size, bool deep,
                                                                  const RecoveryProgressCallback& progress,
                                                                  const RecoveryCancelCallback& cancel);

}  // namespace qx
