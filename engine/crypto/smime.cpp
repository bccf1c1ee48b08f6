/*
 * Checks CMS signatures with OpenSSL and reports integrity and signer trust as separate results.
 * Attachments and stored entities are reduced to raw CMS bytes plus, for a detached signature, the
 * signed content, and verify_cms_signed_data does the cryptographic work on them. A bad structure,
 * digest or signature ends as a failed Result, while a chain that does not verify is still a
 * success with trusted set to false. Errors come from OpenSSL's queue, so the queue is emptied
 * before the work starts and whenever a reason has been taken from it.
 */
#include "engine/crypto/smime.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "engine/common/try.h"
#include "engine/crypto/mime_parts.h"

namespace qx {
namespace {

// These deleters tie each OpenSSL object to a unique_ptr, so every early return releases it.
struct CmsFree {
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free_all(p); }
};
struct StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
// Drops the reference held on each certificate as well as the stack itself, which matches the
// ownership CMS_get1_certs hands over.
struct CertsFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;
using CertsPtr = std::unique_ptr<STACK_OF(X509), CertsFree>;

constexpr std::string_view kNotSigned = "The message is not signed or does not contain S/MIME signature data.";

// The reason of the oldest queued OpenSSL error; empties the queue.
std::string take_openssl_error() {
  std::string text;
  unsigned long code = 0;
  // Runs on after the first reason is found, because an entry left behind would be reported as the
  // cause of some later failure.
  while ((code = ERR_get_error()) != 0) {
    if (!text.empty()) continue;
    const char* reason = ERR_reason_error_string(code);
    text = reason != nullptr ? reason : "OpenSSL error " + std::to_string(ERR_GET_REASON(code));
  }
  return text.empty() ? std::string("unknown OpenSSL error") : text;
}

// Gives the numeric form even for OIDs OpenSSL has a name for, since callers put it in messages
// and compare it. OBJ_obj2txt returns the length the full text needs, which can exceed the buffer,
// so the copy is capped at 127 characters.
std::string dotted_oid(const ASN1_OBJECT* object) {
  char buffer[128];
  int length = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
  if (length <= 0) return "(unreadable)";
  return std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof buffer - 1));
}

// The digests accepted for a SignerInfo. Any other one, MD5 for example, ends as an Unsupported
// error before content is hashed.
bool digest_supported(int nid) {
  return nid == NID_sha1 || nid == NID_sha256 || nid == NID_sha384 || nid == NID_sha512;
}

std::string subject_text(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  // The data pointer belongs to the memory BIO, so the text is copied into a string before the BIO
  // goes out of scope.
  long length = BIO_get_mem_data(bio.get(), &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

std::string first_email(X509* cert) {
  // The returned stack is owned here and must be freed with X509_email_free. The first address is
  // copied out before that happens.
  STACK_OF(OPENSSL_STRING)* emails = X509_get1_email(cert);
  std::string email;
  if (emails != nullptr && sk_OPENSSL_STRING_num(emails) > 0) email = sk_OPENSSL_STRING_value(emails, 0);
  X509_email_free(emails);
  return email;
}

// Returns null only when the store itself cannot be created. The caller turns that into an
// untrusted verdict, not an error.
StorePtr build_trust_store(const SmimeTrust& trust) {
  StorePtr store(X509_STORE_new());
  if (!store) return store;
  if (trust.use_system_store) X509_STORE_set_default_paths(store.get());
  for (const auto& file : trust.ca_files) X509_STORE_load_file(store.get(), file.c_str());
  ERR_clear_error();  // a missing default folder or file only means fewer anchors
  return store;
}

// Empty when `cert` chains to an anchor of `store` for S/MIME signing, else
// the verifier's reason.
std::string chain_error(X509_STORE* store, X509* cert, STACK_OF(X509) * untrusted) {
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, cert, untrusted) != 1) {
    return "cannot set up certificate verification: " + take_openssl_error();
  }
  // Makes the chain check demand certificates usable for S/MIME signing. The `untrusted`
  // certificates passed above can only fill gaps in the chain; they never act as anchors.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SMIME_SIGN);
  if (X509_verify_cert(ctx.get()) == 1) return {};
  std::string reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
  ERR_clear_error();
  return reason;
}

// The content digest the SignerInfo claims in its signed attributes, checked
// against the digest of `content`. Without signed attributes there is nothing
// to compare here; the signature itself covers the content.
Result<void> check_message_digest(CMS_SignerInfo* si, const EVP_MD* md, std::span<const std::uint8_t> content) {
  // OpenSSL gives a negative count when the SignerInfo has no signed attributes at all. An
  // attribute set that is present must contain messageDigest, so that case goes on to the checks
  // below.
  if (CMS_signed_get_attr_count(si) < 0) return {};
  int index = CMS_signed_get_attr_by_NID(si, NID_pkcs9_messageDigest, -1);
  if (index < 0) return fail(EngineError::crypto("CMS signedAttrs missing messageDigest attribute."));
  X509_ATTRIBUTE* attribute = CMS_signed_get_attr(si, index);
  if (attribute == nullptr || X509_ATTRIBUTE_count(attribute) <= 0) {
    return fail(EngineError::crypto("CMS messageDigest attribute empty."));
  }
  ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
  if (value == nullptr || value->type != V_ASN1_OCTET_STRING) {
    return fail(EngineError::crypto("Invalid messageDigest octet string: the value is not an OCTET STRING"));
  }
  const ASN1_OCTET_STRING* claimed = value->value.octet_string;

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (EVP_Digest(content.data(), content.size(), digest, &digest_length, md, nullptr) != 1) {
    return fail(EngineError::crypto("CMS content digest failed: " + take_openssl_error()));
  }
  // The length is compared first so that memcmp never reads past the end of a shorter claimed
  // digest.
  if (static_cast<unsigned int>(ASN1_STRING_length(claimed)) != digest_length ||
      std::memcmp(ASN1_STRING_get0_data(claimed), digest, digest_length) != 0) {
    return fail(EngineError::crypto("CMS messageDigest mismatch."));
  }
  return {};
}

}  // namespace

// Works in a fixed order: parse, pick the content, match and digest-check every signer, verify the
// signatures, then check the chains. The first fault before the chain step ends the call, so a
// returned SmimeVerification always means the signatures are intact.
Result<SmimeVerification> verify_cms_signed_data(std::span<const std::uint8_t> signature,
                                                 std::optional<std::span<const std::uint8_t>> detached,
                                                 const SmimeTrust& trust) {
  ERR_clear_error();
  // d2i_CMS_ContentInfo takes the length as a long, so a larger size must be refused before the
  // cast.
  if (signature.size() > static_cast<std::size_t>(LONG_MAX)) {
    return fail(EngineError::crypto("Invalid CMS ContentInfo: signature too large"));
  }
  const unsigned char* cursor = signature.data();
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(signature.size())));
  if (!cms) return fail(EngineError::crypto("Invalid CMS ContentInfo: " + take_openssl_error()));

  const ASN1_OBJECT* type = CMS_get0_type(cms.get());
  if (OBJ_obj2nid(type) != NID_pkcs7_signed) {
    return fail(EngineError::crypto("Expected SignedData OID, got " + dotted_oid(type)));
  }

  // A view only: it points into the caller's detached bytes or into `cms`, which therefore has to
  // live until the signature check is done.
  std::span<const std::uint8_t> content;
  // Given content wins over encapsulated content, even when it is empty.
  if (detached) {
    content = *detached;
  } else {
    ASN1_OCTET_STRING** encapsulated = CMS_get0_content(cms.get());
    if (encapsulated == nullptr || *encapsulated == nullptr) {
      return fail(EngineError::crypto(
          "CMS SignedData contains no encapsulated content and no detached content was provided."));
    }
    content = {ASN1_STRING_get0_data(*encapsulated), static_cast<std::size_t>(ASN1_STRING_length(*encapsulated))};
  }

  STACK_OF(CMS_SignerInfo)* signer_infos = CMS_get0_SignerInfos(cms.get());
  if (signer_infos == nullptr || sk_CMS_SignerInfo_num(signer_infos) <= 0) {
    return fail(EngineError::crypto("CMS SignedData has no SignerInfo."));
  }
  // May be null when the structure carries no certificates, which the search loop below allows
  // for. The signer pointers collected later borrow from this stack, so it must outlive the chain
  // checks.
  CertsPtr certs(CMS_get1_certs(cms.get()));

  SmimeVerification verification;
  std::vector<X509*> signer_certs;
  for (int i = 0; i < sk_CMS_SignerInfo_num(signer_infos); ++i) {
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signer_infos, i);
    X509* signer = nullptr;
    for (int c = 0; certs && c < sk_X509_num(certs.get()); ++c) {
      X509* candidate = sk_X509_value(certs.get(), c);
      // Zero means that the issuer and serial number, or the key identifier, named by the
      // SignerInfo fit this certificate.
      if (CMS_SignerInfo_cert_cmp(si, candidate) == 0) {
        signer = candidate;
        break;
      }
    }
    if (signer == nullptr) return fail(EngineError::crypto("Matching signer certificate not found in SignedData."));

    X509_ALGOR* digest_algorithm = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digest_algorithm, nullptr);
    const ASN1_OBJECT* digest_oid = nullptr;
    if (digest_algorithm != nullptr) X509_ALGOR_get0(&digest_oid, nullptr, nullptr, digest_algorithm);
    int digest_nid = digest_oid != nullptr ? OBJ_obj2nid(digest_oid) : NID_undef;
    if (!digest_supported(digest_nid)) {
      return fail(EngineError::unsupported("Unsupported CMS digest OID: " +
                                           (digest_oid != nullptr ? dotted_oid(digest_oid) : std::string("(none)"))));
    }
    // Done ahead of CMS_verify so that altered content is reported as "CMS messageDigest
    // mismatch." instead of with OpenSSL's own wording. verify_smime_entity also relies on this
    // being a Crypto error for its retry.
    TRY(check_message_digest(si, EVP_get_digestbynid(digest_nid), content));
    signer_certs.push_back(signer);
    verification.signers.push_back({subject_text(signer), first_email(signer)});
  }

  // The signatures themselves: OpenSSL checks every SignerInfo (signed
  // attributes or content) with the key of the certificate matched above.
  static const std::uint8_t kNoBytes = 0;
  // BIO_new_mem_buf takes an int and treats a negative length as a request to use strlen, so a
  // size beyond INT_MAX must not reach the cast.
  if (content.size() > static_cast<std::size_t>(INT_MAX)) {
    return fail(EngineError::crypto("CMS signature verification failed: signed content too large"));
  }
  // BIO_new_mem_buf rejects a null buffer, and an empty span may have one. The dummy byte supplies
  // a valid address while the length stays 0.
  BioPtr content_bio(BIO_new_mem_buf(content.empty() ? &kNoBytes : content.data(), static_cast<int>(content.size())));
  if (!content_bio) return fail(EngineError::crypto("CMS signature verification failed: " + take_openssl_error()));
  // The signer's chain is left out here because chain_error judges it below. CMS_BINARY keeps
  // OpenSSL from translating line ends, so the bytes are checked exactly as given.
  unsigned int flags = CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY;
  if (CMS_verify(cms.get(), nullptr, nullptr, content_bio.get(), nullptr, flags) != 1) {
    return fail(EngineError::crypto("CMS signature verification failed: " + take_openssl_error()));
  }

  StorePtr store = build_trust_store(trust);
  // Starts true and is cleared by the first signer whose chain fails. At least one signer is
  // present by now, so true is never reached without a chain check.
  verification.trusted = true;
  for (X509* signer : signer_certs) {
    std::string reason = store ? chain_error(store.get(), signer, certs.get()) : "no trust store";
    if (!reason.empty()) {
      verification.trusted = false;
      verification.trust_error = std::move(reason);
      break;
    }
  }
  ERR_clear_error();
  return verification;
}

// Picks the form from the first byte or the Content-Type and passes the rest to
// verify_cms_signed_data. The text views taken below point into `entity`, which must stay alive
// for the whole call.
Result<SmimeVerification> verify_smime_entity(std::span<const std::uint8_t> entity, const SmimeTrust& trust) {
  // 0x30 is the ASN.1 SEQUENCE tag with which a DER or BER ContentInfo begins.
  if (!entity.empty() && entity[0] == 0x30) return verify_cms_signed_data(entity, std::nullopt, trust);

  std::string_view text(reinterpret_cast<const char*>(entity.data()), entity.size());
  MimeEntity top = split_mime_entity(text);
  std::string type = top.content_type();
  if (type == "multipart/signed") {
    std::string boundary = top.content_type_parameter("boundary");
    if (boundary.empty()) return fail(EngineError::invalid_data("multipart/signed entity without a boundary"));
    std::vector<std::string_view> parts = split_multipart_body(top.body, boundary);
    if (parts.size() < 2) return fail(EngineError::invalid_data("multipart/signed entity without a signature part"));
    MimeEntity signature_part = split_mime_entity(parts[1]);
    auto signature = TRY(decode_transfer_encoding(signature_part));
    auto as_bytes = [](std::string_view s) {
      return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    auto verified = verify_cms_signed_data(signature, as_bytes(parts[0]), trust);
    // Only a Crypto error can depend on the content's line ends. An unsupported digest, for
    // instance, would fail the same way again.
    if (verified || verified.error().kind() != ErrorKind::Crypto) return verified;
    // Signed content is canonical (CRLF); a copy stored with bare LFs is
    // retried in that form before the mismatch is reported.
    std::string canonical = canonicalize_line_ends(parts[0]);
    // Content that is already canonical would give the same result, so there is nothing to retry.
    // A stored "a\nb" becomes "a\r\nb" and gets its second attempt.
    if (canonical == parts[0]) return verified;
    auto retried = verify_cms_signed_data(signature, as_bytes(canonical), trust);
    // When the retry fails too, the error reported is the one for the bytes as they were stored.
    return retried ? retried : verified;
  }
  if (type == "application/pkcs7-mime" || type == "application/x-pkcs7-mime") {
    auto cms = TRY(decode_transfer_encoding(top));
    return verify_cms_signed_data(cms, std::nullopt, trust);
  }
  return fail(EngineError::invalid_operation(std::string(kNotSigned)));
}

Result<SmimeVerification> verify_smime_attachments(std::span<const SmimeAttachmentView> attachments,
                                                   std::optional<std::string_view> signed_content,
                                                   const SmimeTrust& trust) {
  // Returns the first attachment of that name. Only the attachment's letters are lowered, so
  // `wanted` must be given in lower case: the 'S' (83) of "SMIME.P7S" becomes 's' (115) and
  // matches.
  auto named = [&](std::string_view wanted) -> const SmimeAttachmentView* {
    for (const auto& attachment : attachments) {
      if (attachment.name.size() == wanted.size() &&
          std::equal(wanted.begin(), wanted.end(), attachment.name.begin(),
                     [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : b); })) {
        return &attachment;
      }
    }
    return nullptr;
  };
  const SmimeAttachmentView* detached_signature = named("smime.p7s");
  const SmimeAttachmentView* entity = named("smime.p7m");

  if (detached_signature != nullptr && signed_content) {
    std::span<const std::uint8_t> content(reinterpret_cast<const std::uint8_t*>(signed_content->data()),
                                          signed_content->size());
    return verify_cms_signed_data(detached_signature->data, content, trust);
  }
  if (entity != nullptr) {
    auto verified = verify_smime_entity(entity->data, trust);
    // Depends on the exact error text built in verify_cms_signed_data. The OID is the CMS type for
    // enveloped data, so a change to that wording would lose this clearer message.
    if (!verified && verified.error().detail().starts_with("Expected SignedData OID, got 1.2.840.113549.1.7.3")) {
      return fail(EngineError::invalid_operation(
          "The message is encrypted; its content and any signature inside it cannot be checked without the "
          "recipient's private key."));
    }
    return verified;
  }
  // Reached only without signed content and without a "smime.p7m" attachment that could have been
  // checked instead.
  if (detached_signature != nullptr) {
    return fail(EngineError::invalid_operation(
        "The exact signed content of this message was not kept, so its detached S/MIME signature cannot be "
        "checked."));
  }
  return fail(EngineError::invalid_operation(std::string(kNotSigned)));
}

}  // namespace qx
