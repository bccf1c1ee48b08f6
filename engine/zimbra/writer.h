// The Zimbra archive: a gzip-compressed ustar stream with one directory
// entry per announced folder and one ".eml" file per message
// ("<folder>/0000000001-1_<subject slug>.eml"), streamed in one pass.
//
// gzip: zlib at level 1 with the header 1F 8B 08 00 00 00 00 00 04 FF
// (no name, time 0, OS unknown). Entries are stamped with the UTC time they
// are written. Names over 100 bytes use the ustar prefix field when they can
// be split at a "/", else a PAX "path" record; entries of 8 GiB or more get
// a PAX "size" record. Directories are 0755, files 0644.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "engine/common/error.h"
#include "engine/mail_api/outlook_message.h"

namespace qx {

class ZimbraWriter {
 public:
  // With `threads` above 1 the gzip stream is compressed on that many
  // threads (same level and header, other compressed bytes).
  static Result<ZimbraWriter> create(const std::filesystem::path& path, unsigned threads = 1);

  ZimbraWriter(ZimbraWriter&&) noexcept;
  ZimbraWriter& operator=(ZimbraWriter&&) noexcept;
  // Finishes an unfinished archive (errors ignored) and closes the file.
  ~ZimbraWriter();

  // Writes the folder's directory entry; a blank path writes nothing.
  Result<void> add_folder(std::string_view folder_path);
  // Writes the message's Internet mail text as one file entry.
  Result<void> add_message(std::string_view folder_path, const OutlookMessage& message);

  // Building a message's text is most of the work of an entry and needs no
  // writer: a caller with threads builds the texts ahead (`message_text`,
  // on any thread, for messages `builds_ahead` accepts) and hands each one
  // to `add_message_text` with its message, in the order wanted. The entry
  // is the same bytes `add_message` writes.
  //
  // Messages whose attachments are too large to hold their text whole are
  // left to `add_message`, which spills the text to a temporary file.
  static bool builds_ahead(const OutlookMessage& message);
  static Result<std::string> message_text(const OutlookMessage& message);
  Result<void> add_message_text(std::string_view folder_path, const OutlookMessage& message, std::string_view text);
  // Writes the closing zero blocks, ends the gzip stream, flushes and
  // closes. A second call fails with "ZimbraWriter already finalized".
  Result<void> finish();

  std::uint64_t messages_added() const;
  std::uint64_t tar_bytes() const;
  // Compressed bytes handed to the file so far.
  std::uint64_t compressed_bytes() const;
  // The volume-size estimate: compressed bytes so far, or half the tar
  // bytes while that is still 0, plus 1,024.
  std::uint64_t size_estimate() const;

  // The parts of an entry name the writer builds (exposed for tests). C1
  // controls and bidirectional overrides become "_" in both.
  static std::string subject_slug(std::string_view subject);
  static std::string clean_folder_path(std::string_view folder_path);

 private:
  struct State;
  explicit ZimbraWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qx
