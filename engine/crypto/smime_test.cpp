// S/MIME verification against signatures made by `openssl cms -sign` (see
// testdata/make_fixtures.sh), with `openssl cms -verify` as the oracle for
// the verdict.
#include "engine/crypto/smime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qx {
namespace {

// Built from the source directory that the build passes in as a macro, so the tests do not depend
// on the working directory.
const std::filesystem::path kData = std::filesystem::path(QX_SOURCE_DIR) / "engine/crypto/testdata";

// A file that cannot be opened gives an empty vector, so a missing fixture shows up later as a
// failed verification.
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A view without a copy; the text must outlive the returned span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Leaves out the system's CA store, so the trust verdict depends on the fixture root alone and not
// on the machine running the test.
SmimeTrust test_root_only() { return SmimeTrust{.use_system_store = false, .ca_files = {(kData / "ca.pem").string()}}; }

// Exit status 0 of `openssl cms -verify` with the given extra arguments.
bool openssl_verifies(const std::string& arguments) {
  // The content and all messages are discarded because only the exit status counts. -binary stops
  // openssl from translating line ends, in step with the CMS_BINARY flag used by the code under
  // test.
  std::string command = "openssl cms -verify -binary -out /dev/null " + arguments + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Single quotes keep a path with blanks together as one shell argument.
std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

struct DetachedCase {
  const char* file;
};

// Parameterized by fixture file; each one is a different signature over the same content.txt.
class DetachedSignature : public ::testing::TestWithParam<DetachedCase> {};

// Every signing variant verifies over the exact content, is trusted only with
// the test root as anchor, and agrees with openssl on both questions.
TEST_P(DetachedSignature, VerdictMatchesOpenssl) {
  const auto signature_path = kData / GetParam().file;
  const auto content_path = kData / "content.txt";
  const auto signature = read_bytes(signature_path);
  const auto content = read_bytes(content_path);
  const std::string base = "-inform DER -in " + quoted(signature_path) + " -content " + quoted(content_path);

  auto trusted = verify_cms_signed_data(signature, std::span<const std::uint8_t>(content), test_root_only());
  // An ASSERT, because the result is dereferenced right after and holds no value on failure.
  ASSERT_TRUE(trusted) << trusted.error().render();
  EXPECT_TRUE(trusted->trusted) << trusted->trust_error;
  ASSERT_EQ(trusted->signers.size(), 1u);
  EXPECT_EQ(trusted->signers[0].email, "alice@example.test");
  EXPECT_NE(trusted->signers[0].subject.find("CN=Alice Example"), std::string::npos);
  EXPECT_TRUE(openssl_verifies(base + " -CAfile " + quoted(kData / "ca.pem")));

  // The system store does not know the test root: intact, not trusted.
  auto untrusted = verify_cms_signed_data(signature, std::span<const std::uint8_t>(content), SmimeTrust{});
  ASSERT_TRUE(untrusted) << untrusted.error().render();
  EXPECT_FALSE(untrusted->trusted);
  EXPECT_FALSE(untrusted->trust_error.empty());
  // The two openssl calls separate the questions: the full check fails for want of an anchor,
  // while -noverify skips the chain and shows that the signature itself holds.
  EXPECT_FALSE(openssl_verifies(base));
  EXPECT_TRUE(openssl_verifies(base + " -noverify"));

  // One changed byte of the signed content breaks the signature, here and there.
  auto tampered = content;
  // Flips one bit of the third byte from the end. The length stays the same, so only the content's
  // value can cause the failure.
  tampered[tampered.size() - 3] ^= 0x20;
  auto broken = verify_cms_signed_data(signature, std::span<const std::uint8_t>(tampered), test_root_only());
  ASSERT_FALSE(broken);
  // Only the kind is compared, because the message varies between variants. With signed attributes
  // the digest comparison fails first; without them check_message_digest passes and CMS_verify
  // reports the fault.
  EXPECT_EQ(broken.error().kind(), ErrorKind::Crypto);
  // Named per process: test runs of other clones share the temporary folder.
  const auto tampered_path = std::filesystem::temp_directory_path() /
                             ("qx_smime_tampered_" + std::to_string(::getpid()) + "_" + std::string(GetParam().file));
  // The temporary stream is closed at the end of this statement, so the file is complete on disk
  // before openssl reads it.
  std::ofstream(tampered_path, std::ios::binary).write(reinterpret_cast<const char*>(tampered.data()),
                                                       static_cast<std::streamsize>(tampered.size()));
  EXPECT_FALSE(openssl_verifies("-noverify -inform DER -in " + quoted(signature_path) + " -content " +
                                quoted(tampered_path)));
  // The check above is an EXPECT and does not leave the test, so the file is removed even when it
  // fails.
  std::filesystem::remove(tampered_path);
}

INSTANTIATE_TEST_SUITE_P(Variants, DetachedSignature,
                         ::testing::Values(DetachedCase{"detached_sha256.p7s"}, DetachedCase{"detached_sha1.p7s"},
                                           DetachedCase{"detached_keyid.p7s"},
                                           DetachedCase{"detached_ber_stream.p7s"},
                                           DetachedCase{"detached_noattr.p7s"}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the name
                           // is cut at the first dot: "detached_sha256.p7s" becomes
                           // "detached_sha256".
                           std::string name = info.param.file;
                           return name.substr(0, name.find('.'));
                         });

TEST(SmimeVerify, TamperedContentWithSignedAttributesIsADigestMismatch) {
  auto content = read_bytes(kData / "content.txt");
  // Adding a byte leaves the signature file untouched, so the claimed digest no longer fits the
  // content.
  content.push_back('!');
  auto result = verify_cms_signed_data(read_bytes(kData / "detached_sha256.p7s"),
                                       std::span<const std::uint8_t>(content), test_root_only());
  ASSERT_FALSE(result);
  // Compares the full rendering, which puts the text for the error kind in front of the detail.
  EXPECT_EQ(result.error().render(), "cryptographic operation failed: CMS messageDigest mismatch.");
}

TEST(SmimeVerify, BerIsReallyIndefiniteLength) {
  // Guards the fixture itself: the streamed form must use indefinite lengths.
  auto ber = read_bytes(kData / "detached_ber_stream.p7s");
  // Has to stop the test on failure, since the next lines index the first two bytes.
  ASSERT_GE(ber.size(), 2u);
  EXPECT_EQ(ber[0], 0x30);
  // A length byte of 0x80 announces the indefinite form, where the end is marked by
  // end-of-contents bytes instead of a count.
  EXPECT_EQ(ber[1], 0x80);
}

TEST(SmimeVerify, SelfSignedStrangerIsIntactButNotTrusted) {
  const auto content = read_bytes(kData / "content.txt");
  auto result = verify_cms_signed_data(read_bytes(kData / "detached_stranger.p7s"),
                                       std::span<const std::uint8_t>(content), test_root_only());
  // An unknown signer must not turn into an error; the doubt belongs in `trusted` and
  // `trust_error`.
  ASSERT_TRUE(result) << result.error().render();
  EXPECT_FALSE(result->trusted);
  // The reason is OpenSSL's own text, so only a telling fragment of it is matched.
  EXPECT_NE(result->trust_error.find("self-signed"), std::string::npos) << result->trust_error;
  // openssl accepts the signature while the chain is ignored and refuses it once the test root is
  // the anchor, which are the same two verdicts as above.
  EXPECT_TRUE(openssl_verifies("-noverify -inform DER -in " + quoted(kData / "detached_stranger.p7s") + " -content " +
                               quoted(kData / "content.txt")));
  EXPECT_FALSE(openssl_verifies("-inform DER -in " + quoted(kData / "detached_stranger.p7s") + " -content " +
                                quoted(kData / "content.txt") + " -CAfile " + quoted(kData / "ca.pem")));
}

// Each row is one input that must be refused, with the error kind and the start of its detail.
TEST(SmimeVerify, Failures) {
  const auto content = read_bytes(kData / "content.txt");
  // A view into `content`, shared by most rows, so the vector has to live as long as the table.
  const std::span<const std::uint8_t> with_content(content);
  struct Case {
    std::vector<std::uint8_t> signature;
    std::optional<std::span<const std::uint8_t>> detached;
    ErrorKind kind;
    // A prefix, because the text after "Invalid CMS ContentInfo: " comes from OpenSSL.
    std::string starts_with;
  };
  // Undecoded base64 has to be refused: verify_cms_signed_data expects raw CMS bytes, and the
  // leading 'M' (0x4D) is not the SEQUENCE tag 0x30.
  const std::string base64_text = "MIIGgAYJKoZIhvcNAQcCoIIGcTCCBm0CAQEx";
  std::vector<Case> cases = {
      {{}, with_content, ErrorKind::Crypto, "Invalid CMS ContentInfo: "},
      {{base64_text.begin(), base64_text.end()}, with_content, ErrorKind::Crypto, "Invalid CMS ContentInfo: "},
      {read_bytes(kData / "enveloped.p7m"), with_content, ErrorKind::Crypto,
       "Expected SignedData OID, got 1.2.840.113549.1.7.3"},
      {read_bytes(kData / "detached_md5.p7s"), with_content, ErrorKind::Unsupported,
       "Unsupported CMS digest OID: 1.2.840.113549.2.5"},
      {read_bytes(kData / "detached_sha256.p7s"), std::nullopt, ErrorKind::Crypto,
       "CMS SignedData contains no encapsulated content and no detached content was provided."},
      {read_bytes(kData / "detached_nocerts.p7s"), with_content, ErrorKind::Crypto,
       "Matching signer certificate not found in SignedData."},
  };
  for (const auto& c : cases) {
    auto result = verify_cms_signed_data(c.signature, c.detached, test_root_only());
    // Names the row by its expected prefix, as the loop gives no other hint which case went wrong.
    ASSERT_FALSE(result) << c.starts_with;
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().render();
    EXPECT_TRUE(result.error().detail().starts_with(c.starts_with)) << result.error().render();
  }
}

TEST(SmimeVerify, EmptyDetachedContentCountsAsGiven) {
  // The opaque signature carries its content; an empty detached content is
  // used instead and so fails the digest.
  auto result = verify_cms_signed_data(read_bytes(kData / "opaque_sha256.p7m"), std::span<const std::uint8_t>(),
                                       test_root_only());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().detail(), "CMS messageDigest mismatch.");
}

TEST(SmimeEntity, OpaqueAndMultipartEntitiesVerify) {
  // A DER file begins with 0x30, so this call takes the direct path without any MIME parsing.
  auto opaque = verify_smime_entity(read_bytes(kData / "opaque_sha256.p7m"), test_root_only());
  ASSERT_TRUE(opaque) << opaque.error().render();
  EXPECT_TRUE(opaque->trusted);
  EXPECT_TRUE(openssl_verifies("-inform DER -in " + quoted(kData / "opaque_sha256.p7m") + " -CAfile " +
                               quoted(kData / "ca.pem")));

  // Takes the other path: the entity is split at its boundary, and the second part is decoded to
  // get the signature.
  auto multipart = verify_smime_entity(read_bytes(kData / "multipart_signed.eml"), test_root_only());
  ASSERT_TRUE(multipart) << multipart.error().render();
  EXPECT_TRUE(multipart->trusted);
  // Without -inform, openssl cms reads S/MIME input, so it does its own splitting of the same
  // file.
  EXPECT_TRUE(openssl_verifies("-in " + quoted(kData / "multipart_signed.eml") + " -CAfile " + quoted(kData / "ca.pem")));
}

TEST(SmimeEntity, MultipartVariants) {
  const auto original = read_bytes(kData / "multipart_signed.eml");
  std::string text(original.begin(), original.end());

  // Stored with every line end turned into LF: canonical form restores it.
  std::string lf_only;
  // Drops each CR, in the headers and the signature part as well as in the signed part, so the
  // parser has to cope with bare LFs too.
  for (char c : text) {
    if (c != '\r') lf_only += c;
  }
  // The first attempt fails on the digest, and the retry over the CRLF form is the one that
  // succeeds.
  auto canonical = verify_smime_entity(bytes_of(lf_only), test_root_only());
  EXPECT_TRUE(canonical) << canonical.error().render();

  // A changed word in the signed part is a mismatch, not a crash or a pass.
  std::string tampered = text;
  // The replacement has the same 9 letters in upper case, so the structure and length are
  // unchanged. The word must exist in the fixture, or replace throws for an npos position.
  tampered.replace(tampered.find("quarterly"), 9, "QUARTERLY");
  auto broken = verify_smime_entity(bytes_of(tampered), test_root_only());
  ASSERT_FALSE(broken);
  // Line-end repair must not hide a real change: the digest error comes back even though a retry
  // is possible.
  EXPECT_EQ(broken.error().detail(), "CMS messageDigest mismatch.");

  // Cut after the first part: no signature part.
  std::string cut = text.substr(0, text.find("Content-Type: application/pkcs7-signature"));
  auto truncated = verify_smime_entity(bytes_of(cut), test_root_only());
  ASSERT_FALSE(truncated);
  // A damaged structure counts as InvalidData, which keeps it apart from a signature that was
  // checked and found wrong.
  EXPECT_EQ(truncated.error().kind(), ErrorKind::InvalidData);

  // A readable entity of an unsigned type is neither damaged nor a crypto failure, so it gets a
  // kind of its own.
  auto plain = verify_smime_entity(bytes_of("Content-Type: text/plain\r\n\r\nhello\r\n"), test_root_only());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind(), ErrorKind::InvalidOperation);
}

TEST(SmimeAttachments, ChoosesTheSignedBytes) {
  const auto p7s = read_bytes(kData / "detached_sha256.p7s");
  const auto entity = read_bytes(kData / "multipart_signed.eml");
  const auto enveloped = read_bytes(kData / "enveloped.p7m");
  const auto content = read_bytes(kData / "content.txt");
  const std::string content_text(content.begin(), content.end());
  const std::string not_signed = "The message is not signed or does not contain S/MIME signature data.";

  // The signature stands second and in upper case, which covers both the search past other
  // attachments and the case-insensitive match.
  std::vector<SmimeAttachmentView> detached = {{"report.pdf", {}}, {"SMIME.P7S", p7s}};
  auto with_content = verify_smime_attachments(detached, content_text, test_root_only());
  ASSERT_TRUE(with_content) << with_content.error().render();
  EXPECT_TRUE(with_content->trusted);

  // The same attachments with no signed content: the answer must say that the bytes are gone and
  // not claim a mismatch.
  auto without_content = verify_smime_attachments(detached, std::nullopt, test_root_only());
  ASSERT_FALSE(without_content);
  EXPECT_EQ(without_content.error().kind(), ErrorKind::InvalidOperation);
  EXPECT_NE(without_content.error().detail().find("not kept"), std::string::npos);

  // No "smime.p7s" here, so the stored entity is used, and it brings its own signed content with
  // it.
  std::vector<SmimeAttachmentView> stored_entity = {{"smime.p7m", entity}};
  auto from_entity = verify_smime_attachments(stored_entity, std::nullopt, test_root_only());
  ASSERT_TRUE(from_entity) << from_entity.error().render();

  // Enveloped data fails the SignedData type check inside, and the caller must see the message
  // about encryption in place of the bare OID.
  std::vector<SmimeAttachmentView> encrypted = {{"smime.p7m", enveloped}};
  auto sealed = verify_smime_attachments(encrypted, std::nullopt, test_root_only());
  ASSERT_FALSE(sealed);
  EXPECT_NE(sealed.error().detail().find("encrypted"), std::string::npos);

  // The trailing blank makes the name 10 characters against the 9 of "smime.p7s", so it does not
  // match and the message counts as unsigned.
  std::vector<SmimeAttachmentView> none = {{"smime.p7s ", p7s}};
  auto unsigned_message = verify_smime_attachments(none, content_text, test_root_only());
  ASSERT_FALSE(unsigned_message);
  EXPECT_EQ(unsigned_message.error().render(), "invalid operation: " + not_signed);
}

}  // namespace
}  // namespace qx

#include "engine/crypto/smime_message.h"

namespace qx {
namespace {

// Runs the same record twice, before and after its signed content is set, so the different outcome
// can come only from that field. The helpers and fixtures are those defined earlier in this
// translation unit.
TEST(SmimeMessage, UsesTheRecordsSignedContent) {
  MimeMessage message = MimeMessage::create();
  message.attachments.push_back(MailAttachment::create("smime.p7s", read_bytes(kData / "detached_sha256.p7s")));
  auto without = verify_smime_message(message, test_root_only());
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().kind(), ErrorKind::InvalidOperation);
  const auto content = read_bytes(kData / "content.txt");
  message.signed_content = std::string(content.begin(), content.end());
  auto with = verify_smime_message(message, test_root_only());
  ASSERT_TRUE(with) << with.error().render();
  EXPECT_TRUE(with->trusted);
}

}  // namespace
}  // namespace qx
