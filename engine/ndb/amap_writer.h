// Output file and space allocation of the PST writer.
//
// The file is written forward through one buffered writer. Space is
// allocated at the end only; the allocation maps follow the published
// layout:
//
//   0x4400 + k * 0x3E000   AMap page of interval k (one bit per 64 bytes of
//                          the interval's 253,952 bytes, itself included)
//   + 0x200 when k % 8 == 0            PMap page (all 0xFF: no free pages)
//   + next when k >= 128 and (k - 128) % 496 == 0        FMap page
//   + next when k >= 8192 and (k - 8192) % 31744 == 0    FPMap page
//
// An interval's AMap page is written when the interval is complete (the one
// write besides the header that goes back in the file). The file always
// ends at the end of an interval.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "engine/common/error.h"

namespace qx {

inline constexpr std::uint64_t kFirstAmapOffset = 0x4400;
inline constexpr std::uint64_t kAmapInterval = 0x3E000;
inline constexpr std::uint64_t kPageSize = 512;
inline constexpr std::uint64_t kDataStart = 0x4800;

enum PageType : std::uint8_t {
  kPageBbt = 0x80,
  kPageNbt = 0x81,
  kPageFmap = 0x82,
  kPagePmap = 0x83,
  kPageAmap = 0x84,
  kPageFpmap = 0x85,
  kPageDlist = 0x86,
};

// The block and page checksum (CRC-32 from seed 0, no final inversion),
// computed through libdeflate's accelerated CRC: the raw register r after data d is
// ~crc32(~r, d).
std::uint32_t writer_crc(std::span<const std::uint8_t> data);

// wSig of blocks and B-tree pages.
inline std::uint16_t block_signature(std::uint64_t offset, std::uint64_t bid) {
  const std::uint64_t x = offset ^ bid;
  return static_cast<std::uint16_t>((x >> 16) ^ x);
}

// Fills the 16-byte trailer of a 512-byte page whose first 496 bytes are
// set.
void finish_page(std::span<std::uint8_t, 512> page, std::uint8_t type, std::uint16_t signature, std::uint64_t bid);

// The output file behind 1 MiB buffers: appends, plus writes at earlier
// offsets for the header and the allocation maps. Full buffers go to the
// disk on a thread of the writer's own, in the order they were made, so
// that building the next blocks overlaps the system calls; a failed write
// is returned by the next call (close at the latest).
class NdbFileWriter {
 public:
  static Result<NdbFileWriter> create(const std::filesystem::path& path);
  NdbFileWriter();
  NdbFileWriter(NdbFileWriter&& other) noexcept;
  NdbFileWriter& operator=(NdbFileWriter&& other) noexcept;
  ~NdbFileWriter();

  std::uint64_t position() const { return position_; }
  Result<void> append(std::span<const std::uint8_t> bytes);
  Result<void> append_zeros(std::uint64_t count);
  // Room for `size` bytes (at most 64 KiB) at the end of the file, to be
  // filled by the caller before the next call.
  Result<std::span<std::uint8_t>> append_space(std::size_t size);
  Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Hands the buffered bytes to the writing thread.
  Result<void> flush();
  // Waits for every write, then closes the file.
  Result<void> close();
  bool is_open() const { return fd_ >= 0; }

 private:
  struct Background;
  Result<void> queue(std::uint64_t offset, std::vector<std::uint8_t> bytes);
  void shut_down();

  int fd_ = -1;
  std::filesystem::path path_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t buffer_start_ = 0;
  std::uint64_t position_ = 0;
  std::unique_ptr<Background> background_;
};

// Places blocks and pages at the end of the file and keeps the allocation
// map of the current interval.
class AllocationMaps {
 public:
  // Starts a file: the zeroed head, the density list at 0x4200, the first
  // AMap and PMap pages, and padding up to 0x4800.
  Result<void> start(NdbFileWriter& out);
  // Space for `size` bytes (a multiple of 64, at most 8192) aligned to
  // `alignment` (64 or 512); pads and opens new intervals as needed and
  // marks the space allocated. The caller then appends exactly `size` bytes.
  Result<std::uint64_t> allocate(NdbFileWriter& out, std::uint64_t size, std::uint64_t alignment);

  struct Totals {
    std::uint64_t file_length = 0;
    std::uint64_t last_amap = 0;
    std::uint64_t free_bytes = 0;
  };
  // Pads to the end of the current interval and writes its AMap page.
  Result<Totals> finish(NdbFileWriter& out);

  std::uint64_t interval() const { return interval_; }

 private:
  Result<void> open_interval(NdbFileWriter& out, std::uint64_t index);
  Result<void> close_interval(NdbFileWriter& out);
  void mark(std::uint64_t offset, std::uint64_t size);

  std::uint64_t interval_ = 0;
  std::array<std::uint8_t, 496> bits_{};
  std::uint64_t free_bytes_ = 0;  // over closed intervals
};

}  // namespace qx
