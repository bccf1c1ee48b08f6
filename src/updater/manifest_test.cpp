/*
 * Tests the manifest code from the bare signature check up to whole response bodies. Published
 * vectors and altered copies of them exercise verify_manifest_signature; one test pins the exact
 * signed text; the ManifestTable fixture signs manifests with openssl, so the verifier meets
 * signatures made by another implementation. Its signer builds the text with update_signed_message
 * itself, which is why the literal expectations in ManifestSignedText matter: a changed layout
 * would go unnoticed by the table.
 */
#include "src/updater/manifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/updater/updater_test_support.h"

namespace qx::updater {
namespace {

using json = nlohmann::json;
using testing::OpenSslSigner;

// RFC 8032, section 7.1, tests 1 to 3.
struct Vector {
  const char* public_key;
  // Hexadecimal like the other two, and decoded before use: "72" is a message of one byte.
  const char* message;
  const char* signature;
};
constexpr Vector kRfc8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// S + L, where L is the order of the base point: the same point, a
// non-canonical scalar.
std::string add_group_order(const std::string& signature_hex) {
  // Least significant byte first, as the scalar is stored in the signature, so the addition below
  // can carry upwards from index 0.
  static constexpr unsigned char kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  std::string bytes = *from_hex(signature_hex);
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // The first 32 bytes are R and stay as they are; S starts at byte 32. The cast avoids sign
    // extension. For instance, 0xFF + 0xED = 0x1EC stores 0xEC and carries 1. No carry is left at
    // the end, because S and L are both below 2^253.
    unsigned sum = static_cast<unsigned char>(bytes[32 + i]) + kL[i] + carry;
    bytes[32 + i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  return to_hex(bytes);
}

TEST(ManifestSignature, Rfc8032VectorsHoldAndEveryAlterationFails) {
  for (const auto& v : kRfc8032) {
    std::string message = *from_hex(v.message);
    EXPECT_TRUE(verify_manifest_signature(message, v.signature, v.public_key)) << v.signature;
    // Upper-case digits and surrounding white space are the same signature.
    std::string upper = v.signature;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(verify_manifest_signature(message, " \t" + upper + "\n", v.public_key));

    std::string flipped = *from_hex(v.signature);
    // Byte 5 lies in R, the first half of the signature.
    flipped[5] ^= 0x01;
    EXPECT_FALSE(verify_manifest_signature(message, to_hex(flipped), v.public_key));
    EXPECT_FALSE(verify_manifest_signature(message + "x", v.signature, v.public_key));
    // The equation alone cannot tell S + L from S, since adding the group order leads to the same
    // point; the verifier has to refuse the scalar for its range.
    EXPECT_FALSE(verify_manifest_signature(message, add_group_order(v.signature), v.public_key));
    // The four malformed forms fail before any curve arithmetic: 126 digits are 63 bytes, 130 are
    // 65, 127 is an odd count, and "g" is no digit.
    EXPECT_FALSE(verify_manifest_signature(message, std::string(v.signature).substr(0, 126), v.public_key));
    EXPECT_FALSE(verify_manifest_signature(message, std::string(v.signature) + "00", v.public_key));
    EXPECT_FALSE(verify_manifest_signature(message, std::string(v.signature).substr(1), v.public_key));
    EXPECT_FALSE(verify_manifest_signature(message, std::string(v.signature).replace(0, 1, "g"), v.public_key));
  }
}

TEST(ManifestSignature, SmallOrderKeyForgeryAndEmptyKeyVerifyNothing) {
  // Key and R the neutral point (01 00..00), S = 0: the cofactored equation
  // holds for every message. Our verifier must refuse it.
  std::string identity = "01" + std::string(62, '0');
  // 64 digits for R and 64 for S make the full 128, so the forgery passes the length checks and it
  // is libsodium that has to refuse it.
  std::string forged = identity + std::string(64, '0');
  for (const char* message : {"", "7|P|1.2.3|N||false||2025-01-01|" "ab", "anything at all"}) {
    EXPECT_FALSE(verify_manifest_signature(message, forged, identity)) << message;
  }
  EXPECT_FALSE(verify_manifest_signature("x", kRfc8032[1].signature, ""));
  EXPECT_FALSE(verify_manifest_signature("x", kRfc8032[1].signature, "zz"));
  // Cutting two digits leaves a key of 31 bytes, which is refused by its size.
  EXPECT_FALSE(verify_manifest_signature("x", kRfc8032[1].signature, std::string(kRfc8032[1].public_key).substr(2)));
}

TEST(ManifestSignedText, EightFieldsAndTheHashAsReceived) {
  // release_notes and download_url stay empty, so their bars stand next to each other in the
  // expected text; no field is dropped.
  RemoteVersionManifest m;
  m.product_id = "7";
  m.product_name = "P";
  m.version = "1.2.3";
  m.version_name = "N";
  m.updated_at = "2025-01-01";
  m.installer_sha256 = std::string(64, 'a');
  EXPECT_EQ(update_signed_message(m), "7|P|1.2.3|N||false||2025-01-01|" + std::string(64, 'a'));
  // White space is signed as received, although effective_download_url would trim it away.
  m.download_url = "   ";
  m.force_update = true;
  // Notes go in without escaping, so the bar inside them looks like a separator in the result.
  m.release_notes = "a|b";
  EXPECT_EQ(update_signed_message(m), "7|P|1.2.3|N|a|b|true|   |2025-01-01|" + std::string(64, 'a'));
}

class ManifestTable : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing::scratch_dir("manifest");
    signer_ = std::make_unique<OpenSslSigner>(folder_);
    // Skipping in SetUp also keeps the test body from running, so the tests may rely on a working
    // signer.
    if (!signer_->ok()) GTEST_SKIP() << "openssl cannot make Ed25519 keys here";
    settings_.product_id = "7";
    settings_.public_key = signer_->public_key_hex();
    settings_.default_download_url = "https://updates.test/QX-Vantrel-PST-OST-Recovery-Setup.tar.gz";
  }

  // A manifest without its signature, so it must pass through signed_ before it can decode. The
  // hash has the right form but belongs to no package.
  json good() const {
    return json{{"status", "success"},
                {"product_id", "7"},
                {"product_name", "QX Vantrel"},
                {"version", "2.0.0"},
                {"version_name", "Spring release"},
                {"release_notes", "Faster scans\nFewer crashes"},
                {"force_update", false},
                {"download_url", "https://updates.test/QX-Vantrel-PST-OST-Recovery-Setup-2.0.0.tar.gz"},
                {"updated_at", "2025-03-01"},
                {"installer_sha256", std::string(64, 'c')}};
  }

  // Signs the manifest's fields (as they stand) with the openssl key.
  json signed_(json m) const {
    RemoteVersionManifest fields;
    // Mirrors the decoder: the number 7 and the string "7" yield the same signed text.
    fields.product_id = m["product_id"].is_string() ? m["product_id"].get<std::string>() : m["product_id"].dump();
    fields.product_name = m["product_name"];
    fields.version = m["version"];
    fields.version_name = m["version_name"];
    // A missing key is signed as empty text, which is also what the decoder leaves in
    // release_notes when it is absent.
    fields.release_notes = m.value("release_notes", "");
    fields.force_update = m["force_update"].is_boolean() && m["force_update"].get<bool>();
    fields.download_url = m["download_url"];
    fields.updated_at = m["updated_at"];
    fields.installer_sha256 = m.value("installer_sha256", "");
    m["signature"] = signer_->sign(update_signed_message(fields));
    return m;
  }

  std::string outcome(const std::string& body) const {
    auto result = read_verified_manifest(body, settings_);
    return result ? std::string("ok") : result.error();
  }

  std::filesystem::path folder_;
  std::unique_ptr<OpenSslSigner> signer_;
  UpdateSettings settings_;
};

TEST_F(ManifestTable, EachManifestGetsItsText) {
  const std::string kBadSignature = "Invalid Ed25519 signature on update manifest";
  json valid = signed_(good());

  json tampered = valid;
  // Changed after signing, so the signature still covers "2.0.0".
  tampered["version"] = "2.0.1";

  json http = good();
  http["download_url"] = "http://updates.test/QX-Vantrel-PST-OST-Recovery-Setup-2.0.0.tar.gz";
  http = signed_(http);

  json wrong_product = good();
  wrong_product["product_id"] = "8";
  wrong_product = signed_(wrong_product);

  std::string duplicate = valid.dump();
  // Inserted into the text right after the opening brace, because a json object cannot hold one
  // key twice. Parsing then stops at the original "version" as the repeat.
  duplicate.insert(1, "\"version\":\"9.9.9\",");

  json string_flag = valid;
  // Altered after signing without harm to the case: the type error arises in decoding, before the
  // signature is looked at.
  string_flag["force_update"] = "true";
  json null_text = valid;
  null_text["version_name"] = nullptr;

  json numeric = good();
  numeric["product_id"] = 7;
  numeric = signed_(numeric);
  json array_id = valid;
  array_id["product_id"] = json::array({7});

  // The keys are listed by hand because a json object iterates alphabetically, whereas the array
  // form depends on field order.
  json array_form = json::array();
  for (const char* key : {"status", "product_id", "product_name", "version", "version_name", "release_notes",
                          "force_update", "download_url", "updated_at", "signature", "installer_sha256"})
    array_form.push_back(valid[key]);

  json spaces = good();
  spaces["download_url"] = "   ";
  spaces = signed_(spaces);

  json short_signature = valid;
  // 126 digits decode to 63 bytes, one short of a signature.
  short_signature["signature"] = valid["signature"].get<std::string>().substr(0, 126);

  json no_hash = good();
  no_hash.erase("installer_sha256");
  no_hash = signed_(no_hash);

  json bar = good();
  // The signature over this text is genuine; the bar alone makes decoding refuse it.
  bar["version"] = "2.0.0|x";
  bar = signed_(bar);

  json capital = valid;
  // status lies outside the signed text, so both status cases keep a valid signature and are
  // decided by the comparison alone.
  capital["status"] = "Success";
  json spaced_status = valid;
  spaced_status["status"] = " success ";

  json no_notes = good();
  no_notes.erase("release_notes");
  no_notes = signed_(no_notes);

  const std::pair<std::string, std::string> cases[] = {
      {valid.dump(), "ok"},
      {tampered.dump(), kBadSignature},
      {http.dump(), "Update download URL must use HTTPS"},
      {wrong_product.dump(), "Mismatched product_id '8' (expected '7')"},
      {duplicate, "Invalid update manifest format: duplicate key 'version'"},
      {string_flag.dump(),
       "Invalid update manifest format: invalid type for 'force_update' of struct RemoteVersionManifest: a string, "
       "expected a boolean"},
      {null_text.dump(),
       "Invalid update manifest format: invalid type for 'version_name' of struct RemoteVersionManifest: null, "
       "expected a string"},
      {array_form.dump(), "ok"},
      {numeric.dump(), "ok"},
      {array_id.dump(),
       "Invalid update manifest format: invalid type for 'product_id' of struct RemoteVersionManifest: an array, "
       "Expected string or number"},
      {spaces.dump(), "ok"},
      {short_signature.dump(), kBadSignature},
      {no_hash.dump(), "Invalid update manifest format: missing field 'installer_sha256'"},
      {bar.dump(), "Invalid update manifest format: '|' in field 'version'"},
      {capital.dump(), "Update server returned status 'Success'"},
      {spaced_status.dump(), "ok"},
      {no_notes.dump(), "ok"},
      {"[1,2]", "Invalid update manifest format: invalid length 2, expected struct RemoteVersionManifest with 11 "
                "elements"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(outcome(body), expected) << body;
  // Only the prefix is expected here, since the rest is the JSON library's own wording.
  EXPECT_NE(outcome("{\"status\": ").find("Invalid update manifest format: "), std::string::npos);

  // The three spaces are signed, and the default address is the one used.
  auto decoded = read_verified_manifest(spaces.dump(), settings_);
  ASSERT_TRUE(decoded);
  // The decoded field keeps its three spaces; had decoding trimmed them, the rebuilt text would no
  // longer match the signature.
  EXPECT_EQ(decoded->download_url, "   ");
  EXPECT_EQ(effective_download_url(*decoded, settings_), settings_.default_download_url);
  // Without a release key nothing verifies.
  UpdateSettings keyless = settings_;
  keyless.public_key.clear();
  EXPECT_EQ(read_verified_manifest(valid.dump(), keyless).error(), kBadSignature);
}

}  // namespace
}  // namespace qx::updater
