#include "engine/clients/http/trust_store.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace qx {
namespace {

// Distinct extras seldom number more than a few (the settings' file, a
// test's CA); past this many a store is built for its caller alone.
constexpr std::size_t kMaxCachedStores = 16;

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

TrustStore adopt(X509_STORE* store) { return TrustStore(store, X509_STORE_free); }

// Adding a certificate the store already holds is no fault.
bool add_certificate(X509_STORE* store, X509* cert) {
  if (X509_STORE_add_cert(store, cert) == 1) return true;
  unsigned long code = ERR_peek_last_error();
  if (ERR_GET_REASON(code) != X509_R_CERT_ALREADY_IN_HASH_TABLE) return false;
  ERR_clear_error();
  return true;
}

struct Cache {
  std::mutex mutex;
  // All guarded by mutex. The system store is built again when the bundle
  // path changes; the stores with extras are keyed by it too.
  TrustStore system;
  std::string system_error;
  bool system_built = false;
  std::string system_path;
  std::map<std::string, TrustStore> with_extras;
  std::set<std::string> warned_missing;  // bundle paths already reported missing
};

Cache& cache() {
  static Cache instance;
  return instance;
}

// Reports a missing bundle once per path; called with the cache's mutex held.
bool bundle_missing_locked(Cache& c, const std::string& path) {
  std::error_code ignored;
  if (std::filesystem::exists(path, ignored)) return false;
  if (c.warned_missing.insert(path).second)
    std::fprintf(stderr, "warning: the CA bundle file %s is missing: no TLS server can be verified\n", path.c_str());
  return true;
}

// The system bundle alone; called with the cache's mutex held.
Result<TrustStore> system_store_locked(Cache& c) {
  const std::string path = system_ca_bundle_path().string();
  if (c.system_built && c.system_path != path) {
    c.system_built = false;
    c.system.reset();
    c.system_error.clear();
  }
  if (!c.system_built) {
    c.system_built = true;
    c.system_path = path;
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
      c.system_error = openssl_error_text();
    } else {
      TrustStore owned = adopt(store);
      if (bundle_missing_locked(c, path) || X509_STORE_load_file(store, path.c_str()) == 1)
        c.system = owned;
      else
        c.system_error = openssl_error_text();
    }
  }
  if (!c.system) return fail(EngineError::crypto("cannot load the system CA store: " + c.system_error));
  return c.system;
}

// A new store holding the system bundle's certificates (no parsing: they
// are shared) to which the caller adds its extras.
Result<TrustStore> copy_of_system(Cache& c) {
  TrustStore system;
  {
    std::lock_guard lock(c.mutex);
    auto found = system_store_locked(c);
    if (!found) return fail(found.error());
    system = *found;
  }
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return fail(EngineError::crypto(openssl_error_text()));
  TrustStore owned = adopt(store);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(system.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert != nullptr && !add_certificate(store, cert)) return fail(EngineError::crypto(openssl_error_text()));
  }
  return owned;
}

// The cached store for `key`, else the one `build` makes (cached while
// there is room).
template <typename Build>
Result<TrustStore> cached(std::string key, Build build) {
  key = system_ca_bundle_path().string() + "\n" + key;
  Cache& c = cache();
  {
    std::lock_guard lock(c.mutex);
    auto found = c.with_extras.find(key);
    if (found != c.with_extras.end()) return found->second;
  }
  auto built = build(c);
  if (!built) return built;
  std::lock_guard lock(c.mutex);
  auto [at, inserted] = c.with_extras.try_emplace(key, *built);
  if (!inserted) return at->second;  // another caller built it meanwhile
  if (c.with_extras.size() > kMaxCachedStores) {
    c.with_extras.erase(at);
    return built;
  }
  return at->second;
}

}  // namespace

std::filesystem::path system_ca_bundle_path() {
  const char* chosen = std::getenv("SSL_CERT_FILE");
  return chosen != nullptr && chosen[0] != '\0' ? std::filesystem::path(chosen) : std::filesystem::path(kSystemCaBundle);
}

std::string missing_ca_bundle_suffix() {
  const std::string path = system_ca_bundle_path().string();
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  return bundle_missing_locked(c, path) ? "; the CA bundle file " + path + " is missing" : std::string();
}

Result<TrustStore> trust_store_with_pem_file(const std::filesystem::path& extra_pem_file) {
  Cache& c = cache();
  if (extra_pem_file.empty()) {
    std::lock_guard lock(c.mutex);
    return system_store_locked(c);
  }
  std::error_code error;
  const auto size = std::filesystem::file_size(extra_pem_file, error);
  const auto time = error ? std::filesystem::file_time_type{} : std::filesystem::last_write_time(extra_pem_file, error);
  if (error) return fail(EngineError::crypto("cannot read the CA file " + extra_pem_file.string() + ": " + error.message()));
  const std::string key = "file\n" + extra_pem_file.string() + "\n" + std::to_string(size) + "\n" +
                          std::to_string(time.time_since_epoch().count());
  return cached(key, [&](Cache& cache) -> Result<TrustStore> {
    auto store = copy_of_system(cache);
    if (!store) return store;
    if (X509_STORE_load_file(store->get(), extra_pem_file.c_str()) != 1)
      return fail(EngineError::crypto("cannot load the CA file " + extra_pem_file.string() + ": " +
                                      openssl_error_text()));
    return store;
  });
}

Result<TrustStore> trust_store_with_der(const std::vector<std::vector<std::uint8_t>>& extra_der) {
  if (extra_der.empty()) return trust_store_with_pem_file({});
  std::string key = "der";
  for (const auto& der : extra_der) {
    key += "\n" + std::to_string(der.size()) + ":";
    key.append(reinterpret_cast<const char*>(der.data()), der.size());
  }
  return cached(key, [&](Cache& cache) -> Result<TrustStore> {
    auto store = copy_of_system(cache);
    if (!store) return store;
    for (const auto& der : extra_der) {
      const unsigned char* p = der.data();
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      if (cert == nullptr || p != der.data() + der.size()) {
        if (cert) X509_free(cert);
        return fail(EngineError::crypto("Invalid custom CA certificate: " + openssl_error_text()));
      }
      bool added = add_certificate(store->get(), cert);
      X509_free(cert);
      if (!added) return fail(EngineError::crypto("Invalid custom CA certificate: " + openssl_error_text()));
    }
    return store;
  });
}

}  // namespace qx
