// The three update commands: check_app_update, download_app_update and
// install_update_and_restart. One Updater per process; it holds the one
// download flag and the manifest that was verified last.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/engine_dispatch/asio.h"
#include "src/updater/hand_over.h"
#include "src/updater/manifest.h"
#include "src/updater/update_http.h"
#include "src/updater/update_settings.h"

namespace qx::updater {

inline constexpr std::string_view kUpdaterUserAgent = "QX-Vantrel-PST-OST-Recovery-Updater/1.0";
inline constexpr std::size_t kManifestBodyCap = 64 * 1024;
inline constexpr std::uint64_t kUnannouncedPackageCap = std::uint64_t{2} << 30;

// Hexadecimal digits in lower case.
std::string to_lower_hex(std::string_view hex);

// The `update-progress` payload.
nlohmann::json update_progress_payload(std::uint64_t downloaded, std::uint64_t total);

struct UpdaterHooks {
  // The settings of one command (read anew each time).
  std::function<Outcome<UpdateSettings>()> settings;
  // A client for one command; the error is the cause of "Failed to
  // initialize HTTP client: ".
  std::function<Outcome<std::shared_ptr<UpdateHttp>>(const UpdateSettings&, const UpdateTimeouts&)> http;
  std::function<void(const nlohmann::json&)> emit_progress;
  // The running executable (/proc/self/exe).
  std::function<Outcome<std::filesystem::path>()> executable;
  // Asked 120 ms after the script has started: the orderly exit.
  std::function<void()> exit_application;
  // Starts the update script (launch_update_script).
  std::function<Outcome<pid_t>(const HandOverInputs&)> launch;
  UpdateTimeouts timeouts;
  std::chrono::milliseconds exit_delay{120};
};

class Updater {
 public:
  Updater(std::string current_version, UpdaterHooks hooks);

  asio::awaitable<Outcome<nlohmann::json>> check();
  // Answers the package path.
  asio::awaitable<Outcome<std::string>> download();
  // Starts the script and, after the exit delay, the orderly exit.
  asio::awaitable<Outcome<void>> install(std::string package_path);

 private:
  struct Offer {
    RemoteVersionManifest manifest;
    bool newer = false;
  };
  asio::awaitable<Outcome<Offer>> fetch_offer(UpdateHttp& http, const UpdateSettings& settings);
  // The settings and client of one command and the offer fetched with them.
  struct Connected {
    UpdateSettings settings;
    std::shared_ptr<UpdateHttp> http;
    Offer offer;
  };
  asio::awaitable<Outcome<Connected>> connect_and_fetch_offer();
  asio::awaitable<Outcome<std::string>> run_download(UpdateHttp& http, const UpdateSettings& settings,
                                                     const RemoteVersionManifest& manifest);
  // Whether the manifest names a version above the running one.
  Outcome<bool> newer_than_running(const RemoteVersionManifest& manifest) const;
  void remember(const RemoteVersionManifest& manifest);
  std::optional<RemoteVersionManifest> last_verified() const;

  std::string current_version_;
  UpdaterHooks hooks_;
  std::atomic<bool> download_in_progress_{false};
  mutable std::mutex mutex_;
  std::optional<RemoteVersionManifest> last_verified_;
};

}  // namespace qx::updater
