/*
 * Finds an embedded file by its exact site path with a linear scan, and picks a content type by
 * comparing the end of a path with a fixed table.
 */
#include "platform/assets/asset_table.h"

#include <array>
#include <utility>

namespace qx {

const EmbeddedAsset* find_embedded_asset(std::string_view path) {
  for (const auto& asset : embedded_assets())
    if (asset.path == path) return &asset;
  return nullptr;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  }};
  // The length test comes first because the subtraction would wrap on a shorter path and make
  // substr throw. Matching is case-sensitive: "a.mjs" gets the JavaScript type, "a.PNG" the
  // fallback.
  for (const auto& [ext, type] : kTypes)
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
  return "application/octet-stream";
}

}  // namespace qx
