// Checks of an update package: a gzip-compressed tar of the install folder's
// contents, with the marker file at its top.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "src/updater/update_version.h"

namespace qx::updater {

// The file that marks a folder as an installed copy (and a package as one).
inline constexpr std::string_view kInstallMarker = "qx-vantrel.install";
// The application's executable inside the install folder.
inline constexpr std::string_view kExecutableName = "qx-vantrel";

// True when the file begins with the gzip magic 1F 8B; false on any failure.
bool has_package_magic(const std::filesystem::path& path);

// True for a name ending in ".tar.gz" in any letter case.
bool has_package_extension(std::string_view file_name);

// SHA-256 over bytes fed piece by piece.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::span<const std::byte> bytes);
  std::string hex_digest();  // lower case; ends the stream

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lower-case hexadecimal SHA-256 of a file, or the cause.
Outcome<std::string> sha256_file(const std::filesystem::path& path);

struct PackageLimits {
  std::uint64_t max_total_bytes = std::uint64_t{4} << 30;  // of all members together
  std::uint64_t max_members = 100000;
};

// Reads the whole package: every member must be a file or a folder with a
// relative name free of ".." (no links, devices or other kinds), within the
// limits, and the marker must be among the top-level files. The error names
// the first fault.
Outcome<void> check_package_members(const std::filesystem::path& path, PackageLimits limits = {});

}  // namespace qx::updater
