// Writes a downloading package to disk and hashes it, each on a thread of
// its own: the network thread only copies bytes into a ring of four 1 MiB
// buffers; a buffer is filled again once it has been both written and
// hashed.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "src/updater/package.h"
#include "src/updater/update_version.h"

namespace qx::updater {

class PackageWriter {
 public:
  PackageWriter() = default;
  ~PackageWriter();
  PackageWriter(const PackageWriter&) = delete;
  PackageWriter& operator=(const PackageWriter&) = delete;

  // Creates (or replaces) the file; the error is the system's text.
  Outcome<void> open(const std::filesystem::path& path);
  bool is_open() const { return file_ != nullptr; }
  // Queues bytes; fails once a write has failed (with the system's text).
  Outcome<void> append(std::span<const std::byte> bytes);
  // Writes what is queued, closes the file and answers the lower-case
  // hexadecimal SHA-256 of everything appended.
  Outcome<std::string> finish();
  // Stops and closes without looking at the outcome.
  void abandon();

 private:
  enum class Role { Write, Hash };
  void run(Role role);
  void publish_current();
  void stop_workers();

  static constexpr std::size_t kBufferSize = std::size_t{1} << 20;
  static constexpr std::size_t kSlots = 4;

  std::FILE* file_ = nullptr;
  std::array<std::unique_ptr<std::byte[]>, kSlots> data_;
  std::array<std::size_t, kSlots> sizes_{};
  std::size_t filling_ = 0;  // bytes in the slot being filled
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t produced_ = 0, written_ = 0, hashed_ = 0;  // buffers
  bool closing_ = false;
  std::string write_error_;
  std::thread writer_, hasher_;
  Sha256Stream hash_;
};

}  // namespace qx::updater
