/*
 * Turns the body from the update service into a manifest that has passed its checks.
 * read_verified_manifest chains the two halves: decode_manifest parses strictly, fills the fields
 * from an object or an array and checks their form; validate_update_manifest then checks status,
 * product, address and signature. Decoded text is kept untrimmed because the signed message is
 * rebuilt from it; trimming happens where a value is compared or used. The order of kFieldNames
 * ties the array form, the object loop and assign together.
 */
#include "src/updater/manifest.h"

#include <sodium.h>

#include <array>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace qx::updater {

namespace {

using json = nlohmann::json;

// Builds the document like the library's own DOM parser, and stops at the
// first key that an object repeats: the library itself keeps the last one.
class StrictSax {
 public:
  // The DOM builder writes into `root` as the parse goes on, so `root` must outlive this object
  // and may be half filled after a failure.
  explicit StrictSax(json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  // One key set per open object: {"a":1,"a":2} is stopped, while {"a":{"a":1}} passes because the
  // inner object has its own set.
  bool start_object(std::size_t n) {
    keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(json::string_t& k) {
    if (!keys_.back().insert(k).second) {
      error_ = "duplicate key '" + k + "'";
      return false;
    }
    return dom_.key(k);
  }
  bool end_object() {
    keys_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  // Called on a syntax error. Keeping the text and returning false makes sax_parse answer false
  // instead of throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::vector<std::set<std::string>> keys_;
  std::string error_;
};

// The order is the array form's layout, and code below refers to positions by number: 1 is
// product_id, 5 release_notes, 6 force_update. Reordering means changing assign's targets and
// those numbers too.
constexpr std::array<const char*, 11> kFieldNames{
    "status",     "product_id", "product_name", "version",   "version_name",    "release_notes",
    "force_update", "download_url", "updated_at", "signature", "installer_sha256",
};

std::string type_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "a number";
  }
}

Outcome<std::string> text_field(const json& value, const char* name) {
  if (!value.is_string())
    return std::unexpected(std::string("invalid type for '") + name + "' of struct RemoteVersionManifest: " +
                           type_name(value) + ", expected a string");
  return value.get<std::string>();
}

// Fills one field from its JSON value.
Outcome<void> assign(RemoteVersionManifest& m, std::size_t index, const json& value) {
  const char* name = kFieldNames[index];
  if (index == 1) {
    // A number becomes its JSON text: 7 gives "7" and matches a configured "7", but 7.0 gives
    // "7.0" and does not.
    if (value.is_string()) m.product_id = value.get<std::string>();
    else if (value.is_number()) m.product_id = value.dump();
    else return std::unexpected(std::string("invalid type for 'product_id' of struct RemoteVersionManifest: ") +
                                type_name(value) + ", Expected string or number");
    return {};
  }
  if (index == 6) {
    if (!value.is_boolean())
      return std::unexpected(std::string("invalid type for 'force_update' of struct RemoteVersionManifest: ") +
                             type_name(value) + ", expected a boolean");
    m.force_update = value.get<bool>();
    return {};
  }
  auto text = text_field(value, name);
  if (!text) return std::unexpected(text.error());
  // The two null slots belong to product_id and force_update, which have returned above, so the
  // dereference below never meets them.
  std::string* targets[] = {&m.status,       nullptr,          &m.product_name, &m.version,
                            &m.version_name, &m.release_notes, nullptr,         &m.download_url,
                            &m.updated_at,   &m.signature,     &m.installer_sha256};
  *targets[index] = std::move(*text);
  return {};
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Going through unsigned char keeps `b >> 4` within 0 to 15 for bytes of 0x80 and up; 0xAF gives
  // "af".
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  // Valid for hexadecimal digits alone, so the loop checks both characters first. `| 0x20` folds
  // case: 'F' becomes 'f', hence 15, and "4F" gives 4 * 16 + 15 = 79.
  auto value = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (!is_hex_digit(hex[i]) || !is_hex_digit(hex[i + 1])) return std::nullopt;
    out += static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1]));
  }
  return out;
}

Outcome<RemoteVersionManifest> decode_manifest(std::string_view body) {
  json root;
  StrictSax sax(root);
  bool parsed = false;
  try {
    // The last argument makes the parser refuse anything but white space after the document.
    parsed = json::sax_parse(body, &sax, json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!parsed) return std::unexpected(sax.error().empty() ? std::string("not a JSON document") : sax.error());

  RemoteVersionManifest m;
  if (root.is_array()) {
    // The array form has no names, so nothing can be left out, not even release_notes.
    if (root.size() != kFieldNames.size())
      return std::unexpected("invalid length " + std::to_string(root.size()) +
                             ", expected struct RemoteVersionManifest with " + std::to_string(kFieldNames.size()) +
                             " elements");
    for (std::size_t i = 0; i < kFieldNames.size(); ++i)
      if (auto ok = assign(m, i, root[i]); !ok) return std::unexpected(ok.error());
  } else if (root.is_object()) {
    // Walks the expected names rather than the document: unknown keys are ignored, and of several
    // bad fields the first in kFieldNames order is reported.
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
      auto it = root.find(kFieldNames[i]);
      if (it == root.end()) {
        if (i == 5) continue;  // release_notes may be missing
        return std::unexpected(std::string("missing field '") + kFieldNames[i] + "'");
      }
      if (auto ok = assign(m, i, *it); !ok) return std::unexpected(ok.error());
    }
  } else {
    return std::unexpected("invalid type: " + type_name(root) + ", expected struct RemoteVersionManifest");
  }

  // One split of the signed text only: a "|" inside a signed field would
  // let one signature cover differently cut fields.
  const std::pair<const char*, const std::string*> signed_fields[] = {
      {"product_id", &m.product_id}, {"product_name", &m.product_name}, {"version", &m.version},
      {"version_name", &m.version_name}, {"download_url", &m.download_url}, {"updated_at", &m.updated_at},
  };
  // Without this, name "A|B" with version "1" and name "A" with version "B|1" would both be signed
  // as "A|B|1". release_notes may hold bars because four bar-free fields stand on each side of it,
  // so its limits can be found by counting from both ends.
  for (const auto& [name, value] : signed_fields)
    if (value->find('|') != std::string::npos) return std::unexpected(std::string("'|' in field '") + name + "'");
  // from_hex accepts any even length, so the count of 64 is tested separately.
  if (m.installer_sha256.size() != 64 || !from_hex(m.installer_sha256))
    return std::unexpected("installer_sha256 is not 64 hexadecimal digits");
  return m;
}

// Joins nine values with eight bars, and an empty value keeps its bars. status and signature are
// not part of the text, so a changed status does not invalidate the signature.
std::string update_signed_message(const RemoteVersionManifest& m) {
  std::string text;
  for (const std::string* part : {&m.product_id, &m.product_name, &m.version, &m.version_name, &m.release_notes}) {
    text += *part;
    text += '|';
  }
  text += m.force_update ? "true" : "false";
  for (const std::string* part : {&m.download_url, &m.updated_at, &m.installer_sha256}) {
    text += '|';
    text += *part;
  }
  return text;
}

bool verify_manifest_signature(std::string_view message, std::string_view signature_hex,
                               std::string_view public_key_hex) {
  // Initialised once, on the first call. sodium_init answers 1 when the library was already set
  // up, which also counts as ready.
  static const bool ready = sodium_init() >= 0;
  if (!ready) return false;
  auto key = from_hex(public_key_hex);
  // libsodium takes the key and the signature as bare pointers, so their lengths, 32 and 64 bytes,
  // must be checked here. The key is not trimmed; the signature is.
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return false;
  auto signature = from_hex(trim_space(signature_hex));
  if (!signature || signature->size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(key->data())) == 0;
}

std::string effective_download_url(const RemoteVersionManifest& manifest, const UpdateSettings& settings) {
  std::string_view trimmed = trim_space(manifest.download_url);
  return trimmed.empty() ? settings.default_download_url : std::string(trimmed);
}

Outcome<void> validate_update_manifest(const RemoteVersionManifest& m, const UpdateSettings& settings) {
  // Trimmed but case-sensitive: " success " passes and "Success" does not.
  if (trim_space(m.status) != "success") return std::unexpected("Update server returned status '" + m.status + "'");
  if (trim_space(m.product_id) != settings.product_id)
    return std::unexpected("Mismatched product_id '" + m.product_id + "' (expected '" + settings.product_id + "')");
  // Tests the address that would be used, so a configured default must be https as well. The match
  // is on lower case.
  if (!effective_download_url(m, settings).starts_with("https://"))
    return std::unexpected("Update download URL must use HTTPS");
  if (!verify_manifest_signature(update_signed_message(m), m.signature, settings.public_key))
    return std::unexpected("Invalid Ed25519 signature on update manifest");
  return {};
}

Outcome<RemoteVersionManifest> read_verified_manifest(std::string_view body, const UpdateSettings& settings) {
  auto manifest = decode_manifest(body);
  // The prefix marks decoding failures; texts from validation pass through unchanged.
  if (!manifest) return std::unexpected("Invalid update manifest format: " + manifest.error());
  if (auto valid = validate_update_manifest(*manifest, settings); !valid) return std::unexpected(valid.error());
  return manifest;
}

}  // namespace qx::updater
