// Version texts of releases and the names of their update packages.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qx::updater {

template <typename T>
using Outcome = std::expected<T, std::string>;  // an error is the text shown to the user

// Trims white space (ASCII and the Unicode space characters) from both ends of
// a UTF-8 text.
std::string_view trim_space(std::string_view text);

struct AppVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const AppVersion&, const AppVersion&) = default;
};

// "v1.2.3-beta+5" gives 1.2.3; a missing minor or patch number is 0. The
// error texts quote `text` as it was passed in.
Outcome<AppVersion> parse_app_version(std::string_view text);

struct PackageNames {
  std::string package;  // QX-Vantrel-PST-OST-Recovery-Setup-<version>.tar.gz
  std::string partial;  // the same followed by ".part"
};

// Leading "v"s and surrounding space are dropped; every character other than
// an ASCII letter, digit, "-", "." or "_" becomes one "_".
PackageNames package_file_names(std::string_view version);

}  // namespace qx::updater
