// The NSF export file: a 512-byte header, a title note and a view note,
// then one note per message, each note a 66-byte note header and a run of
// typed items, padded with zeros to a multiple of 256 bytes.
//
// Header: u16 0x001A, u16 0x002B, u64 creation stamp (100 ns units since
// 1970 XOR a fixed mask), 128 bytes of title, two TIMEDATEs, u32 note count
// at offset 200 (design notes included).
// Items (little-endian, texts UTF-8 without terminator):
//   text        u16 0x0100, u16 name length, u16 value length, name, value
//   body        u16 0x1900, u16 4, u16 text length + 4, "Body", u16 1,
//               u16 text length, text
//   time        u16 0x0004, u16 10, u16 8, "PostedDate", TIMEDATE
//   attachment  u16 0x0300, u16 5, u16 data length + 32, "$FILE",
//               32-byte file record, data
// A value longer than its 16-bit length field goes on in further items of
// the same name (text cut on character boundaries); an attachment's
// further items carry data only, its file record holding the whole 32-bit
// size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/error.h"
#include "engine/mail_api/outlook_message.h"

namespace qx {

// High 32 bits: Julian Day Number of the UTC date; low 32: hundredths of a
// second since midnight.
std::uint64_t nsf_timedate(const DateTime& when);

class NsfWriter {
 public:
  // The title defaults to "Lotus Notes Database". Nothing is written yet.
  static Result<NsfWriter> create(const std::filesystem::path& path, std::optional<std::string> title = std::nullopt);

  NsfWriter(NsfWriter&&) noexcept;
  NsfWriter& operator=(NsfWriter&&) noexcept;
  // Flushes an unfinished file (errors ignored) and closes it.
  ~NsfWriter();

  Result<void> add_note(const OutlookMessage& message);
  // Writes the header if needed and the note count, and flushes.
  Result<void> flush();
  // flush, then close; later calls fail with "NsfWriter already consumed".
  Result<void> finish();

  std::uint64_t note_count() const;
  std::uint64_t bytes_written() const;
  bool header_written() const;
  // The file position after the last note once the header is written,
  // else 1,024.
  std::uint64_t size_estimate() const;

 private:
  struct State;
  explicit NsfWriter(std::unique_ptr<State> state);
  Result<void> write_header();
  std::unique_ptr<State> state_;
};

}  // namespace qx
