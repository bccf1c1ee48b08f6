#include "engine/clients/http/trust_store.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <map>
#include <mutex>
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
  TrustStore system;  // guarded by mutex
  std::string system_error;
  bool system_built = false;
  std::map<std::string, TrustStore> with_extras;  // guarded by mutex
};

Cache& cache() {
  static Cache instance;
  return instance;
}

// The system bundle alone; called with the cache's mutex held.
Result<TrustStore> system_store_locked(Cache& c) {
  if (!c.system_built) {
    c.system_built = true;
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
      c.system_error = openssl_error_text();
    } else {
      TrustStore owned = adopt(store);
      std::error_code ignored;
      if (!std::filesystem::exists(kSystemCaBundle, ignored) || X509_STORE_load_file(store, kSystemCaBundle) == 1)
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
Result<TrustStore> cached(const std::string& key, Build build) {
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
