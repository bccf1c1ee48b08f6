/*
 * Reads, writes and deletes secrets under an allow-list of keys, in the desktop keyring or in a
 * map in memory. Each public operation on a key checks it first, then takes the mutex, then asks
 * keyring_usable() which of the two stores to use. The first such question probes the keyring, and
 * a failed probe selects the map for the rest of the object's life. Keyring calls run under a
 * Watchdog that cancels them after a time limit.
 */
#include "platform/secrets/secret_store.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <thread>

#include <libsecret/secret.h>

namespace qx::secrets {
namespace {

// libsecret keeps using the returned pointer, so the schema is a static. Its name takes part in
// matching, so changing it would hide secrets stored earlier.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "com.korvane.ferrowind.MigrationSecret",
      SECRET_SCHEMA_NONE,
      {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// Cancels a keyring call that has not ended after a while (a locked keyring
// waiting for a prompt nobody answers must not hold a pool thread forever).
class Watchdog {
 public:
  // The thread starts in the constructor's body, when the mutex, the condition variable and done_
  // are already initialised.
  explicit Watchdog(std::chrono::seconds limit) : cancellable_(g_cancellable_new()) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      // The predicate covers a call that ends before this thread starts waiting: done_ is then
      // already true and nothing is cancelled.
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    // The join comes before the unref because the thread may still be using cancellable_.
    thread_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

constexpr std::chrono::seconds kKeyringLimit{15};

// Takes ownership of the error and frees it, so the caller must not touch it afterwards.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "Secret Service error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

bool key_allowed(std::string_view key) {
  static constexpr std::array<std::string_view, 7> kTargets{"office365", "exchange", "gmail", "hostinger",
                                                            "zoho",      "imap",     "thunderbird"};
  static constexpr std::array<std::string_view, 3> kFields{"clientSecret", "oauthToken", "refreshToken"};
  if (!key.starts_with("auth_")) return false;
  key.remove_prefix(5);
  for (auto target : kTargets) {
    // The size test keeps the index in range. For "auth_imap_oauthToken" the rest is
    // "imap_oauthToken", character 4 is '_', and the field compared is "oauthToken".
    if (!key.starts_with(target) || key.size() <= target.size() || key[target.size()] != '_') continue;
    std::string_view field = key.substr(target.size() + 1);
    for (auto f : kFields)
      if (field == f) return true;
  }
  return false;
}

SecretStore::SecretStore(bool use_keyring) : use_keyring_(use_keyring) {}

bool SecretStore::keyring_usable() {
  if (!use_keyring_) return false;
  if (probed_) return true;
  // Set before the call, so a failed or timed-out probe is not repeated.
  probed_ = true;
  GError* error = nullptr;
  Watchdog watchdog(kKeyringLimit);
  // A missing entry gives null without an error, so only a real failure turns the keyring off.
  // key_allowed() rejects "auth_probe", so the probe cannot meet a stored secret.
  gchar* found = secret_password_lookup_sync(schema(), watchdog.get(), &error, "key", "auth_probe", nullptr);
  if (found) secret_password_free(found);
  if (error) {
    g_error_free(error);
    use_keyring_ = false;
  }
  return use_keyring_;
}

bool SecretStore::persistent() {
  std::lock_guard lock(mutex_);
  return keyring_usable();
}

std::expected<std::optional<std::string>, std::string> SecretStore::get(std::string_view key) {
  if (!key_allowed(key)) return std::unexpected("secret key not allowed: " + std::string(key));
  // Held during the keyring call too: a first use can block others for about 30 seconds, 15 for
  // the probe and 15 for the lookup.
  std::lock_guard lock(mutex_);
  if (!keyring_usable()) {
    auto it = memory_.find(key);
    if (it == memory_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  GError* error = nullptr;
  const std::string k(key);
  Watchdog watchdog(kKeyringLimit);
  gchar* found = secret_password_lookup_sync(schema(), watchdog.get(), &error, "key", k.c_str(), nullptr);
  if (error) return std::unexpected(take_error(error));
  // An empty optional means there is no such secret; a failure is reported as an error instead.
  if (!found) return std::optional<std::string>();
  std::string value(found);
  secret_password_free(found);
  return std::optional<std::string>(std::move(value));
}

std::expected<void, std::string> SecretStore::set(std::string_view key, std::string_view value) {
  if (!key_allowed(key)) return std::unexpected("secret key not allowed: " + std::string(key));
  std::lock_guard lock(mutex_);
  if (!keyring_usable()) {
    memory_.insert_or_assign(std::string(key), std::string(value));
    return {};
  }
  GError* error = nullptr;
  // The views need not end in a null character, which the C interface requires, hence the copies.
  const std::string k(key), v(value), label = "QX Ferrowind " + k;
  Watchdog watchdog(kKeyringLimit);
  secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), watchdog.get(), &error,
                             "key", k.c_str(), nullptr);
  // After a good probe, a later keyring failure goes back to the caller; the value is not put in
  // memory_ instead.
  if (error) return std::unexpected(take_error(error));
  return {};
}

std::expected<void, std::string> SecretStore::remove(std::string_view key) {
  if (!key_allowed(key)) return std::unexpected("secret key not allowed: " + std::string(key));
  std::lock_guard lock(mutex_);
  if (!keyring_usable()) {
    if (auto it = memory_.find(key); it != memory_.end()) memory_.erase(it);
    return {};
  }
  GError* error = nullptr;
  const std::string k(key);
  Watchdog watchdog(kKeyringLimit);
  secret_password_clear_sync(schema(), watchdog.get(), &error, "key", k.c_str(), nullptr);
  // Only an error counts, so removing a key that is not stored succeeds, as it does in memory.
  if (error) return std::unexpected(take_error(error));
  return {};
}

}  // namespace qx::secrets
