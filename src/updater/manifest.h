// The signed version manifest that the update service answers, and its
// checks.
//
// The manifest is a JSON object (or an array of its values in field order);
// every key may appear once. The signature covers
//
//   product_id|product_name|version|version_name|release_notes|force_update|
//   download_url|updated_at|installer_sha256
//
// as received (force_update written true or false), which is why no field
// but release_notes may itself hold a "|".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/updater/update_settings.h"
#include "src/updater/update_version.h"

namespace qx::updater {

struct RemoteVersionManifest {
  std::string status;
  std::string product_id;  // a JSON number arrives as its printed text
  std::string product_name;
  std::string version;
  std::string version_name;
  std::string release_notes;  // optional: empty when missing
  bool force_update = false;
  std::string download_url;  // may be empty: the default address is then used
  std::string updated_at;
  std::string signature;         // Ed25519, hexadecimal
  std::string installer_sha256;  // SHA-256 of the package, 64 hexadecimal digits
};

// Decodes a manifest body. The error is the cause, without the leading
// "Invalid update manifest format: ".
Outcome<RemoteVersionManifest> decode_manifest(std::string_view body);

// The text that the signature covers.
std::string update_signed_message(const RemoteVersionManifest& manifest);

// Whether `signature_hex` is a valid Ed25519 signature of `message` under
// `public_key_hex`. Small-order keys and R, and S at or past the group order,
// are refused.
bool verify_manifest_signature(std::string_view message, std::string_view signature_hex,
                               std::string_view public_key_hex);

// The download_url trimmed, or the default when nothing is left.
std::string effective_download_url(const RemoteVersionManifest& manifest, const UpdateSettings& settings);

// Status, product, https, then the signature; the first failure's text.
Outcome<void> validate_update_manifest(const RemoteVersionManifest& manifest, const UpdateSettings& settings);

// A body as the service answered it: decoded ("Invalid update manifest
// format: " and the cause) and validated.
Outcome<RemoteVersionManifest> read_verified_manifest(std::string_view body, const UpdateSettings& settings);

// Lower-case hexadecimal of bytes, and back (nothing on a bad digit or an odd
// count).
std::string to_hex(std::string_view bytes);
std::optional<std::string> from_hex(std::string_view hex);

}  // namespace qx::updater
