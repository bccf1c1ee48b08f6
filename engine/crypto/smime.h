// S/MIME signature verification (CMS SignedData, RFC 5652 / RFC 8551).
//
// Two questions are answered separately: is the signature intact (the signed
// bytes hash to the signed digest and the signer's key verifies the
// signature), and is the signer trusted (its certificate chains to a trust
// anchor of the system's CA store for S/MIME signing). Only a signature that
// is both counts as valid; an intact signature of an unknown signer is
// reported as intact and untrusted.
//
// The signature may be DER or BER (streamed, indefinite lengths). Signers are
// matched to the certificates the signature carries by issuer and serial
// number or by subject key identifier, as the SignerInfo names them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"

namespace qx {

// Where signer chains are checked.
struct SmimeTrust {
  bool use_system_store = true;       // the system's CA certificates
  std::vector<std::string> ca_files;  // further trust anchors (PEM files)
};

struct SmimeSigner {
  std::string subject;  // RFC 2253 one-line form of the certificate's subject
  std::string email;    // first e-mail address of the certificate; may be empty
};

struct SmimeVerification {
  std::vector<SmimeSigner> signers;  // one per SignerInfo, in order (never empty)
  bool trusted = false;              // every signer's chain verified
  std::string trust_error;           // why not, when !trusted
};

// Verifies a CMS ContentInfo holding SignedData. `detached` is the signed
// content when the signature is detached (an empty span counts as given);
// without it the encapsulated content is used. Failures name the first fault:
// "Invalid CMS ContentInfo: ...", "Expected SignedData OID, got ...",
// "CMS SignedData has no SignerInfo.", "Matching signer certificate not found
// in SignedData.", "Unsupported CMS digest OID: ...", "CMS messageDigest
// mismatch.", "CMS signature verification failed: ...".
Result<SmimeVerification> verify_cms_signed_data(std::span<const std::uint8_t> signature,
                                                 std::optional<std::span<const std::uint8_t>> detached,
                                                 const SmimeTrust& trust = {});

// Verifies a whole stored S/MIME entity: a multipart/signed message (its first
// part is the signed content, byte for byte, the second the signature), an
// application/pkcs7-mime signed-data entity, or bare CMS bytes (DER/BER).
Result<SmimeVerification> verify_smime_entity(std::span<const std::uint8_t> entity, const SmimeTrust& trust = {});

// One attachment of a message as the S/MIME check sees it.
struct SmimeAttachmentView {
  std::string_view name;
  std::span<const std::uint8_t> data;
};

// The message-level check. Looks, in this order, for: an attachment named
// "smime.p7s" (ASCII case-insensitive) together with the exact signed
// content; an attachment named "smime.p7m" holding a signed entity. A
// detached signature whose signed bytes were not kept cannot be checked and
// says so instead of reporting a digest mismatch.
Result<SmimeVerification> verify_smime_attachments(std::span<const SmimeAttachmentView> attachments,
                                                   std::optional<std::string_view> signed_content,
                                                   const SmimeTrust& trust = {});

}  // namespace qx
