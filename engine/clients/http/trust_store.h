// The parsed trust anchors of TLS connections, shared by the whole process:
// Debian's CA bundle (/etc/ssl/certs/ca-certificates.crt) plus, optionally,
// the certificates of an extra PEM file or a list of DER certificates.
//
// Parsing the bundle's ~150 certificates costs OpenSSL 3 about 17 ms, and
// parallel parses contend on its global locks; every HTTP and IMAP
// connection used to pay it. A store is built once per set of extras (an
// extra file is known by its path, size and modification time) and then
// handed to each connection's TLS context (SSL_CTX_set1_cert_store). A
// shared store is never changed after it is built.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/error.h"

typedef struct x509_store_st X509_STORE;

namespace qx {

// Copies share the store; the last one frees it.
using TrustStore = std::shared_ptr<X509_STORE>;

inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// The bundle file read: $SSL_CERT_FILE when set (OpenSSL's own override),
// else kSystemCaBundle.
std::filesystem::path system_ca_bundle_path();

// When the bundle file is missing, "; the CA bundle file <path> is missing"
// for a TLS error to end with (no server is then trusted), else empty. The
// first time a missing bundle is seen the process writes one warning line
// saying so to standard error.
std::string missing_ca_bundle_suffix();

// The system bundle plus every certificate of `extra_pem_file` (none when
// the path is empty). Fails with Crypto and OpenSSL's reason when a file
// cannot be read or holds a certificate OpenSSL refuses; a missing system
// bundle leaves only the extras.
Result<TrustStore> trust_store_with_pem_file(const std::filesystem::path& extra_pem_file);

// The system bundle plus the DER certificates; Crypto "Invalid custom CA
// certificate: ..." for one that does not parse whole.
Result<TrustStore> trust_store_with_der(const std::vector<std::vector<std::uint8_t>>& extra_der);

}  // namespace qx
