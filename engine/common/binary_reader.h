// Bounded little-endian reads over bytes taken from a file.
//
// Every read of file bytes goes through here: each access is checked
// against the end of the span before it happens, sizes are checked for
// overflow before they are added, and a failed read leaves the cursor where
// it was. Errors are InvalidData naming the offset (relative to the span's
// base_offset, so a reader over a block can report file offsets).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>

#include "engine/common/error.h"

namespace qx {

using Bytes = std::span<const std::uint8_t>;

// Loads a little-endian integer from at least sizeof(T) bytes at p. The
// caller has checked the bounds.
template <typename T>
  requires std::is_integral_v<T>
inline T load_le(const std::uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  return value;
}

template <typename T>
  requires std::is_integral_v<T>
inline void store_le(std::uint8_t* p, T value) {
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  std::memcpy(p, &value, sizeof(T));
}

// Checked read at an absolute position of a span; returns false when the
// value does not lie wholly inside it.
template <typename T>
  requires std::is_integral_v<T>
inline bool try_load_le(Bytes bytes, std::size_t offset, T& out) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  out = load_le<T>(bytes.data() + offset);
  return true;
}

class BinaryReader {
 public:
  explicit BinaryReader(Bytes bytes, std::uint64_t base_offset = 0) : bytes_(bytes), base_offset_(base_offset) {}

  std::size_t position() const { return position_; }
  std::size_t size() const { return bytes_.size(); }
  std::size_t remaining() const { return bytes_.size() - position_; }
  std::uint64_t base_offset() const { return base_offset_; }
  Bytes bytes() const { return bytes_; }

  Result<void> seek(std::size_t position) {
    if (position > bytes_.size()) return fail(out_of_bounds(position, 0));
    position_ = position;
    return {};
  }

  Result<void> skip(std::size_t count) {
    if (count > remaining()) return fail(out_of_bounds(position_, count));
    position_ += count;
    return {};
  }

  template <typename T>
    requires std::is_integral_v<T>
  Result<T> read() {
    if (remaining() < sizeof(T)) return fail(out_of_bounds(position_, sizeof(T)));
    T value = load_le<T>(bytes_.data() + position_);
    position_ += sizeof(T);
    return value;
  }

  Result<std::uint8_t> u8() { return read<std::uint8_t>(); }
  Result<std::uint16_t> u16() { return read<std::uint16_t>(); }
  Result<std::uint32_t> u32() { return read<std::uint32_t>(); }
  Result<std::uint64_t> u64() { return read<std::uint64_t>(); }

  // Reads at an absolute position without moving the cursor.
  template <typename T>
    requires std::is_integral_v<T>
  Result<T> read_at(std::size_t position) const {
    if (position > bytes_.size() || bytes_.size() - position < sizeof(T))
      return fail(out_of_bounds(position, sizeof(T)));
    return load_le<T>(bytes_.data() + position);
  }

  // The next `count` bytes, as a view into the same buffer.
  Result<Bytes> take(std::size_t count) {
    if (count > remaining()) return fail(out_of_bounds(position_, count));
    Bytes out = bytes_.subspan(position_, count);
    position_ += count;
    return out;
  }

  // A reader over [offset, offset + count) of this one; offsets in its
  // errors stay relative to the same base.
  Result<BinaryReader> sub_reader(std::size_t offset, std::size_t count) const {
    if (offset > bytes_.size() || count > bytes_.size() - offset) return fail(out_of_bounds(offset, count));
    return BinaryReader(bytes_.subspan(offset, count), base_offset_ + offset);
  }

 private:
  EngineError out_of_bounds(std::size_t offset, std::size_t count) const {
    return EngineError::invalid_data("read of " + std::to_string(count) + " bytes at offset " +
                                     std::to_string(base_offset_ + offset) + " past end of data (size " +
                                     std::to_string(bytes_.size()) + ")");
  }

  Bytes bytes_;
  std::uint64_t base_offset_ = 0;
  std::size_t position_ = 0;
};

// a + b, or false when it overflows.
inline bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}
inline bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

}  // namespace qx
