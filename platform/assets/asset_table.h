// The front-end files built into the executable: every file of the built
// front end under its path from the site root ("/index.html",
// "/assets/index-1a2b.js"), served from memory by the shells.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace qx {

struct EmbeddedAsset {
  std::string_view path;          // from the site root, with a leading "/"
  std::string_view content_type;  // from the file's extension
  std::span<const unsigned char> bytes;
};

std::span<const EmbeddedAsset> embedded_assets();

// Exact lookup of a site path; "/" is not mapped to anything.
const EmbeddedAsset* find_embedded_asset(std::string_view path);

// The content type the shells send for a file name.
std::string_view content_type_for(std::string_view path);

// True when the embedded front end is the full one (built with npm), false
// for the placeholder pages of engine-only builds.
bool embedded_assets_are_full_ui();

}  // namespace qx
