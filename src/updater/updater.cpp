#include "src/updater/updater.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "src/updater/hand_over.h"
#include "src/updater/package.h"
#include "src/updater/package_writer.h"
#include "src/updater/update_folder.h"

namespace qx::updater {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {
constexpr std::string_view kAlreadyLatest = "Application is already on the latest version.";
}  // namespace

json update_progress_payload(std::uint64_t downloaded, std::uint64_t total) {
  double percent = 0;
  if (total != 0) percent = std::min(100.0, std::round(static_cast<double>(downloaded) * 1000.0 / static_cast<double>(total)) / 10.0);
  return json{{"downloaded", downloaded}, {"total", total}, {"percent", percent}};
}

Updater::Updater(std::string current_version, UpdaterHooks hooks)
    : current_version_(std::move(current_version)), hooks_(std::move(hooks)) {}

void Updater::remember(const RemoteVersionManifest& manifest) {
  std::lock_guard lock(mutex_);
  last_verified_ = manifest;
}

std::optional<RemoteVersionManifest> Updater::last_verified() const {
  std::lock_guard lock(mutex_);
  return last_verified_;
}

namespace {

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// A package of the offered version already complete on disk.
bool package_matches(const fs::path& path, const RemoteVersionManifest& manifest) {
  if (!is_regular(path) || !has_package_magic(path)) return false;
  auto hash = sha256_file(path);
  return hash && *hash == to_lower_hex(manifest.installer_sha256);
}

}  // namespace

std::string to_lower_hex(std::string_view hex) {
  std::string out(hex);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Outcome<bool> Updater::newer_than_running(const RemoteVersionManifest& manifest) const {
  auto offered = parse_app_version(manifest.version);
  if (!offered) return std::unexpected(offered.error());
  auto current = parse_app_version(current_version_);
  if (!current) return std::unexpected(current.error());
  return *offered > *current;
}

asio::awaitable<Outcome<Updater::Offer>> Updater::fetch_offer(UpdateHttp& http, const UpdateSettings& settings) {
  if (settings.service_origin.empty())
    co_return std::unexpected(std::string("Failed to reach update server: no update service is configured"));
  std::string url = settings.service_origin + "/app/version?product_id=" + settings.product_id;
  auto answer = co_await http.get(url, hooks_.timeouts.manifest, kManifestBodyCap);
  if (!answer) co_return std::unexpected("Failed to reach update server: " + answer.error());
  if (answer->status < 200 || answer->status > 299)
    co_return std::unexpected("Update server responded with HTTP " + std::to_string(answer->status));
  if (answer->body_error) co_return std::unexpected("Invalid update manifest format: " + *answer->body_error);
  auto manifest = read_verified_manifest(answer->body, settings);
  if (!manifest) co_return std::unexpected(manifest.error());
  auto newer = newer_than_running(*manifest);
  if (!newer) co_return std::unexpected(newer.error());
  remember(*manifest);
  co_return Offer{std::move(*manifest), *newer};
}

asio::awaitable<Outcome<Updater::Connected>> Updater::connect_and_fetch_offer() {
  auto settings = hooks_.settings();
  if (!settings) co_return std::unexpected("Failed to initialize HTTP client: " + settings.error());
  auto http = hooks_.http(*settings, hooks_.timeouts);
  if (!http) co_return std::unexpected("Failed to initialize HTTP client: " + http.error());
  auto offer = co_await fetch_offer(**http, *settings);
  if (!offer) co_return std::unexpected(offer.error());
  co_return Connected{std::move(*settings), std::move(*http), std::move(*offer)};
}

asio::awaitable<Outcome<json>> Updater::check() {
  auto connected = co_await connect_and_fetch_offer();
  if (!connected) co_return std::unexpected(connected.error());
  const UpdateSettings& settings = connected->settings;
  const Offer& offer = connected->offer;
  const RemoteVersionManifest& m = offer.manifest;
  json downloaded = nullptr;
  if (offer.newer) {
    auto folder = update_dir();
    if (folder && update_dir_refusal(*folder).empty()) {
      fs::path candidate = *folder / package_file_names(m.version).package;
      if (package_matches(candidate, m)) downloaded = path_text(candidate);
    }
  } else {
    clear_update_dir();
  }
  json info = json::object();
  info["update_available"] = offer.newer;
  info["current_version"] = current_version_;
  info["version"] = m.version;
  info["version_name"] = m.version_name;
  info["release_notes"] = m.release_notes;
  info["force_update"] = m.force_update;
  info["download_url"] = trim_space(m.download_url).empty() ? settings.default_download_url : m.download_url;
  info["updated_at"] = m.updated_at;
  info["downloaded_path"] = downloaded;
  co_return info;
}

asio::awaitable<Outcome<std::string>> Updater::download() {
  bool expected = false;
  if (!download_in_progress_.compare_exchange_strong(expected, true))
    co_return std::unexpected(std::string("An update download is already in progress."));
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{download_in_progress_};

  auto connected = co_await connect_and_fetch_offer();
  if (!connected) co_return std::unexpected(connected.error());
  if (!connected->offer.newer) {
    clear_update_dir();
    co_return std::unexpected(std::string(kAlreadyLatest));
  }
  auto result = co_await run_download(*connected->http, connected->settings, connected->offer.manifest);
  co_return result;
}

asio::awaitable<Outcome<std::string>> Updater::run_download(UpdateHttp& http, const UpdateSettings& settings,
                                                            const RemoteVersionManifest& manifest) {
  auto folder = prepare_update_dir();
  if (!folder) co_return std::unexpected("Failed to prepare update directory: " + folder.error());
  PackageNames names = package_file_names(manifest.version);
  (void)prune_update_dir(*folder, names.package, names.partial);
  const fs::path package = *folder / names.package;
  const fs::path partial = *folder / names.partial;
  const std::string expected_hash = to_lower_hex(manifest.installer_sha256);
  const std::string url = effective_download_url(manifest, settings);

  std::uint64_t announced = 0;
  if (auto head = co_await http.head(url, hooks_.timeouts.head);
      head && head->status >= 200 && head->status <= 299 && head->content_length)
    announced = *head->content_length;

  std::error_code ec;
  if (announced != 0 && is_regular(package) && fs::file_size(package, ec) == announced &&
      package_matches(package, manifest)) {
    hooks_.emit_progress(update_progress_payload(announced, announced));
    co_return path_text(package);
  }
  fs::remove(partial, ec);

  // The state of the transfer, touched only by the client's callbacks.
  struct Transfer {
    PackageWriter writer;
    std::string open_error;
    std::uint64_t expected_total = 0;
    std::uint64_t received = 0;
    std::uint64_t last_event_count = 0;
    std::chrono::steady_clock::time_point last_event_at;
    unsigned char magic[2]{};
    std::size_t magic_seen = 0;
    bool bad_magic = false;
    bool write_failed = false;
    std::string write_error;
  } t;
  std::uint64_t announced_size = announced;
  auto emit = hooks_.emit_progress;

  auto on_status = [&t, &partial, announced_size, &emit](const UpdateHttpAnswer& answer) -> bool {
    if (answer.status < 200 || answer.status > 299) return false;
    t.expected_total = answer.content_length.value_or(announced_size);
    if (auto opened = t.writer.open(partial); !opened) {
      t.open_error = opened.error();
      return false;
    }
    t.last_event_at = std::chrono::steady_clock::now();
    emit(update_progress_payload(0, t.expected_total));
    return true;
  };
  auto sink = [&t, &emit](std::span<const std::byte> chunk) -> Outcome<void> {
    if (!t.writer.is_open()) return std::unexpected(std::string("no file"));
    std::size_t i = 0;
    while (t.magic_seen < 2 && i < chunk.size()) t.magic[t.magic_seen++] = static_cast<unsigned char>(chunk[i++]);
    if (t.magic_seen == 2 && !(t.magic[0] == 0x1F && t.magic[1] == 0x8B)) {
      t.bad_magic = true;
      return std::unexpected(std::string("not an update package"));
    }
    if (auto written = t.writer.append(chunk); !written) {
      t.write_failed = true;
      t.write_error = written.error();
      return std::unexpected(t.write_error);
    }
    t.received += chunk.size();
    std::uint64_t cap = t.expected_total != 0 ? t.expected_total : kUnannouncedPackageCap;
    if (t.received > cap) return std::unexpected("body longer than " + std::to_string(cap) + " bytes");
    auto now = std::chrono::steady_clock::now();
    if (t.received - t.last_event_count > 65535 || now - t.last_event_at >= std::chrono::milliseconds(100)) {
      emit(update_progress_payload(t.received, t.expected_total));
      t.last_event_count = t.received;
      t.last_event_at = now;
    }
    return {};
  };
  auto answer = co_await http.get_streamed(url, on_status, sink);

  if (!answer) {
    t.writer.abandon();
    if (t.bad_magic) fs::remove(partial, ec);
    co_return std::unexpected("Failed to download update installer: " + answer.error());
  }
  if (answer->status < 200 || answer->status > 299) {
    t.writer.abandon();
    co_return std::unexpected("Download server returned HTTP " + std::to_string(answer->status));
  }
  if (!t.open_error.empty()) co_return std::unexpected("Failed to create temporary installer file: " + t.open_error);
  if (t.bad_magic) {
    t.writer.abandon();
    fs::remove(partial, ec);
    co_return std::unexpected(std::string("Downloaded file is not a valid update package (missing gzip header)."));
  }
  if (t.write_failed) {
    t.writer.abandon();
    co_return std::unexpected("Failed writing installer data to disk: " + t.write_error);
  }
  if (answer->body_error) {
    t.writer.abandon();
    co_return std::unexpected("Interrupted while downloading update: " + *answer->body_error);
  }
  auto digest = t.writer.finish();
  if (!digest) co_return std::unexpected("Failed writing installer data to disk: " + digest.error());
  if (t.expected_total != 0 && t.expected_total != t.received) {
    fs::remove(partial, ec);
    co_return std::unexpected("Incomplete download: received " + std::to_string(t.received) + " of " +
                              std::to_string(t.expected_total) + " bytes.");
  }
  if (!has_package_magic(partial)) {
    fs::remove(partial, ec);
    co_return std::unexpected(std::string("Downloaded installer failed update package header validation."));
  }
  if (*digest != expected_hash) {
    fs::remove(partial, ec);
    co_return std::unexpected(std::string("Downloaded installer failed checksum verification."));
  }
  hooks_.emit_progress(update_progress_payload(t.received, std::max(t.expected_total, t.received)));
  fs::remove(package, ec);
  fs::rename(partial, package, ec);
  if (ec) co_return std::unexpected("Failed to finalize update installer: " + ec.message());
  co_return path_text(package);
}

asio::awaitable<Outcome<void>> Updater::install(std::string package_path) {
  auto folder = update_dir();
  std::error_code ec;
  fs::path canonical_folder = folder ? fs::canonical(*folder, ec) : fs::path();
  if (!folder || ec) co_return std::unexpected(std::string("Update directory does not exist."));
  if (std::string refusal = update_dir_refusal(*folder); !refusal.empty())
    co_return std::unexpected("Update directory is not private to this user: " + refusal);
  fs::path package = fs::canonical(fs::path(package_path), ec);
  if (ec) co_return std::unexpected(std::string("Installer file does not exist."));
  auto [folder_end, package_it] = std::mismatch(canonical_folder.begin(), canonical_folder.end(), package.begin(), package.end());
  if (folder_end != canonical_folder.end() || package_it == package.end())
    co_return std::unexpected(std::string("Refusing to run installer outside update directory."));
  if (!fs::is_regular_file(package, ec) || !has_package_extension(package.filename().string()))
    co_return std::unexpected(std::string("Invalid update installer file."));
  if (!has_package_magic(package))
    co_return std::unexpected(std::string("Installer failed update package header verification."));

  // The package must be the one a verified manifest names.
  std::optional<RemoteVersionManifest> manifest = last_verified();
  if (!manifest) {
    auto connected = co_await connect_and_fetch_offer();
    if (!connected) co_return std::unexpected(connected.error());
    manifest = std::move(connected->offer.manifest);
  }
  // A validly signed older manifest, replayed with its package placed in
  // the update folder, must not roll the application back.
  auto newer = newer_than_running(*manifest);
  if (!newer) co_return std::unexpected(newer.error());
  if (!*newer) co_return std::unexpected(std::string(kAlreadyLatest));
  auto hash = sha256_file(package);
  if (!hash || *hash != to_lower_hex(manifest->installer_sha256))
    co_return std::unexpected(std::string("Downloaded installer failed checksum verification."));
  if (auto members = check_package_members(package); !members)
    co_return std::unexpected("Invalid update installer file: " + members.error());

  auto executable = hooks_.executable();
  if (!executable) co_return std::unexpected("Failed to determine current executable path: " + executable.error());
  if (!is_regular(executable->parent_path() / kInstallMarker))
    co_return std::unexpected(std::string("Refusing to install over a folder that is not an installed copy."));

  HandOverInputs inputs{::getpid(), package.string(), executable->string()};
  auto launched = hooks_.launch(inputs);
  if (!launched) co_return std::unexpected("Failed to launch update installer helper: " + launched.error());

  auto exit_later = [](std::chrono::milliseconds delay, std::function<void()> exit) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    if (exit) exit();
  };
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, exit_later(hooks_.exit_delay, hooks_.exit_application), asio::detached);
  co_return Outcome<void>{};
}

}  // namespace qx::updater
