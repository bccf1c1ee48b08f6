// An OLM package being written: the ZIP64 package on its file, the
// package-wide item and attachment numbers, and the categories file list.
//
// Items go into "<OLM folder>/message_NNNNN.xml" as the record their kind
// calls for (contact, calendar event, task, note, else e-mail); e-mail and
// calendar attachments are stored beside them first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/error.h"
#include "engine/mail_api/outlook_message.h"
#include "engine/olm/zip64_writer.h"

namespace qx {

// The package file's write buffer: large enough that the many small
// entries of an export reach the file in few system calls.
inline constexpr std::size_t kOlmFileBuffer = 1 << 20;

class OlmWriter {
 public:
  // Creates (or truncates) the file, creating missing parent folders.
  static Result<OlmWriter> create(const std::filesystem::path& path);

  OlmWriter(OlmWriter&&) noexcept = default;
  OlmWriter& operator=(OlmWriter&&) noexcept = default;
  // Finishes an unfinished package, ignoring errors.
  ~OlmWriter();

  // Records the folder's directory entries (never fails).
  void add_folder(std::string_view folder_path);
  // Writes one item; fails with "OlmWriter already finalized" once finished.
  Result<void> add_item(std::string_view folder_path, const OutlookMessage& item);
  // Writes the categories file when the list holds any, then finalizes the
  // package. Counts as finished from the start; a second call does nothing.
  Result<void> finish();
  // Finish, then close the file.
  Result<void> close();

  std::vector<std::pair<std::string, std::string>>& categories() { return state_->categories; }
  std::uint64_t items_written() const { return state_->items_written; }
  // entries x 110 + bytes written + pending directories x 80 + 128.
  std::uint64_t size_estimate() const;
  bool finalized() const { return state_->finalized; }
  Zip64Writer& package() { return state_->package; }

 private:
  struct State {
    explicit State(Zip64Writer p) : package(std::move(p)) {}
    Zip64Writer package;
    std::vector<std::pair<std::string, std::string>> categories;
    std::uint64_t next_message = 1;
    std::uint64_t next_attachment = 1;
    std::uint64_t items_written = 0;
    bool finalized = false;
  };
  explicit OlmWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
  std::unique_ptr<State> state_;
};

}  // namespace qx
