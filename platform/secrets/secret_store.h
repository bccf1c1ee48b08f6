// The protected per-user store of the migration targets' secrets (client
// secrets and OAuth tokens): the desktop's Secret Service through libsecret,
// or, when there is none (no session bus, no keyring), the process's memory
// for the rest of the run. Only the keys of the migration targets' three
// secret fields are accepted. Every call blocks: run it on the blocking pool.
#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qx::secrets {

// "auth_" + one of the seven target ids + "_" + clientSecret, oauthToken or
// refreshToken.
bool key_allowed(std::string_view key);

class SecretStore {
 public:
  // `use_keyring` false keeps everything in memory from the start.
  explicit SecretStore(bool use_keyring = true);

  std::expected<std::optional<std::string>, std::string> get(std::string_view key);
  std::expected<void, std::string> set(std::string_view key, std::string_view value);
  std::expected<void, std::string> remove(std::string_view key);

  // Whether the keyring answers (probed once, on first use); false means the
  // secrets live in memory only.
  bool persistent();

 private:
  bool keyring_usable();  // probes once; mutex_ held

  std::mutex mutex_;
  bool use_keyring_;
  bool probed_ = false;
  std::map<std::string, std::string, std::less<>> memory_;  // guarded by mutex_
};

}  // namespace qx::secrets
