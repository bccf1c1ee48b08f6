// The three update commands against the scripted HTTPS fake, whose test CA
// is trusted only through the updater's CA setting.
#include "src/updater/updater.h"

#include <future>
#include <iostream>
#include <map>
#include <semaphore>

#include <gtest/gtest.h>

#include "src/updater/curl_update_http.h"
#include "src/updater/package.h"
#include "src/updater/update_folder.h"
#include "src/updater/updater_test_support.h"
#include "tests/fixtures/services/service_fake.h"

namespace qx::updater {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qx::testing::HttpFake;
using testing::OpenSslSigner;

// Standard base64 with padding: three bytes form a 24-bit number, which is cut into four digits of
// six bits, highest first.
std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended, which would set bits that belong
    // to their neighbours.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (6 * k)) & 63];
  }
  // One or two bytes are left over. The single byte 0x1F gives v = 0x1F0000, digits 7 and 48, and
  // so "Hw=="; with two bytes the third digit is real and only the last is padding.
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

template <typename T>
T run_on(asio::thread_pool& pool, asio::awaitable<T> work) {
  // Blocks the calling thread until the coroutine has finished on the pool. The promise lives in
  // this frame and the task only refers to it, so the function must not return before the future
  // is ready.
  std::promise<T> promise;
  auto future = promise.get_future();
  // The lambda takes what it needs as parameters because those are kept in the coroutine frame,
  // whereas captures would stay in the lambda object.
  auto task = [](asio::awaitable<T> w, std::promise<T>& p) -> asio::awaitable<void> { p.set_value(co_await std::move(w)); };
  asio::co_spawn(pool, task(std::move(work), promise), asio::detached);
  return future.get();
}

// Gives each test a scratch folder, a fresh release key, a real package and its hash. A test
// usually calls serve() first, then make_updater(), and runs the commands through run_on(). The
// hooks point back into the fixture, so an updater made here must not outlive it.
class UpdaterOverHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::scratch_dir("updater");
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    signer_ = std::make_unique<OpenSslSigner>(root_);
    // Skipping here leaves out the test body, while TearDown still runs and removes the scratch
    // folder.
    if (!signer_->ok()) GTEST_SKIP() << "openssl cannot make Ed25519 keys here";
    // A package: the marker and some data, made by tar.
    fs::create_directory(root_ / "next");
    // The empty marker has the same name as the one the install tests put beside the executable.
    testing::write_file(root_ / "next" / "qx-vantrel.install", "");
    std::string data;
    std::uint32_t x = 2463534242u;  // xorshift: bytes that do not compress
    // Since the bytes do not compress, the package stays near 300000 bytes. The test that holds
    // the body after 100000 bytes needs a package longer than that.
    for (unsigned i = 0; i < 300000; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      data += static_cast<char>(x & 0xFF);
    }
    testing::write_file(root_ / "next" / "data.bin", data);
    // With -C and "." the archive holds names relative to the `next` folder and none of the
    // scratch path.
    ASSERT_TRUE(testing::run("tar -czf " + testing::shell_quote((root_ / "p.tar.gz").string()) + " -C " +
                             testing::shell_quote((root_ / "next").string()) + " ."));
    package_ = testing::read_file(root_ / "p.tar.gz");
    package_hash_ = *sha256_file(root_ / "p.tar.gz");
  }
  void TearDown() override {
    ::unsetenv("XDG_CACHE_HOME");
    fs::remove_all(root_);
  }

  // Builds the manifest unsigned; serve() signs it. The caller picks the hash, so a test can offer
  // a correctly signed manifest whose checksum does not fit the package.
  json manifest(const std::string& version, const std::string& hash, const std::string& url = "") const {
    RemoteVersionManifest m;
    m.product_id = "7";
    m.product_name = "QX Vantrel";
    m.version = version;
    m.version_name = "Release " + version;
    m.release_notes = "Notes";
    m.download_url = url;
    m.updated_at = "2025-03-01";
    m.installer_sha256 = hash;
    return json{{"status", "success"}, {"product_id", "7"}, {"product_name", m.product_name}, {"version", version},
                {"version_name", m.version_name}, {"release_notes", m.release_notes}, {"force_update", false},
                {"download_url", url}, {"updated_at", m.updated_at}, {"installer_sha256", hash}};
  }

  // The manifest names no address, so its signature does not depend on the
  // fake's port: the default address (a setting) points at the fake.
  json signed_manifest(json m) const {
    // The signature is made over the message built from these fields, so each must equal what the
    // JSON sends. `m` is a copy, and the caller's manifest stays unsigned.
    RemoteVersionManifest fields;
    fields.product_id = "7";
    fields.product_name = m["product_name"];
    fields.version = m["version"];
    fields.version_name = m["version_name"];
    fields.release_notes = m["release_notes"];
    fields.force_update = m["force_update"];
    fields.download_url = m["download_url"];
    fields.updated_at = m["updated_at"];
    fields.installer_sha256 = m["installer_sha256"];
    m["signature"] = signer_->sign(update_signed_message(fields));
    return m;
  }

  // Starts the fake with a manifest route and a package route.
  void serve(const json& manifest_json, const json& package_answer) {
    // May be called again within a test, once for each case; the routes and both addresses are
    // then replaced together.
    json routes = json::array();
    // The 7 in the path has to agree with the product id that make_updater() puts into the
    // settings.
    routes.push_back({{"method", "GET"}, {"path", "/app/version?product_id=7"},
                      {"responses", json::array({{{"json", signed_manifest(manifest_json)}}})}});
    // This route names no method because a download asks for the same path with HEAD and then with
    // GET.
    routes.push_back({{"path", "/pkg"}, {"responses", json::array({package_answer})}});
    // The new fake is started before emplace destroys the old one. Both settings below must then
    // be taken from the new fake, or the updater would go on asking the old address.
    fake_.emplace(HttpFake::start(json{{"routes", routes}}));
    settings_.service_origin = fake_->base_url();
    settings_.default_download_url = fake_->base_url() + "/pkg";
  }

  // The body travels as base64 because package bytes are not valid UTF-8, which JSON text has to
  // be.
  json package_answer(const std::string& bytes, json extra = json::object()) const {
    json answer{{"body_base64", base64(bytes)}, {"headers", {{"Content-Type", "application/gzip"}}}};
    // An entry of `extra` replaces one of the same name as a whole: passing "headers" would drop
    // the Content-Type set above.
    for (auto& [k, v] : extra.items()) answer[k] = v;
    return answer;
  }

  // `limit` shortens every time-out (a stalled server then ends quickly).
  Updater make_updater(const std::string& current = "1.0.0", std::chrono::milliseconds limit = {}) {
    UpdaterHooks hooks;
    // The default limit of zero leaves the hooks' own time-outs in place.
    if (limit.count() > 0) hooks.timeouts = UpdateTimeouts{limit, limit, limit, limit};
    // These three settings are written anew on each call, so a test that wants a different value,
    // such as an empty CA file, has to set it after making the updater.
    settings_.product_id = "7";
    settings_.public_key = signer_->public_key_hex();
    settings_.ca_file = HttpFake::ca_file();
    hooks.settings = [this] { return Outcome<UpdateSettings>(settings_); };
    auto executor = pool_.get_executor();
    hooks.http = [executor](const UpdateSettings& s, const UpdateTimeouts& t) { return make_update_http(executor, s, t, {}); };
    // Events arrive on the pool's threads while the test reads them on its own, hence the mutex
    // here and in events().
    hooks.emit_progress = [this](const json& p) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(p);
    };
    // Read at the time of the call, so a test may set executable_ after the updater was made.
    hooks.executable = [this]() -> Outcome<fs::path> { return executable_; };
    hooks.exit_application = [this] { exited_.release(); };
    // No script is started: the inputs are kept for the test to look at, and the process id is
    // made up.
    hooks.launch = [this](const HandOverInputs& inputs) -> Outcome<pid_t> {
      launched_ = inputs;
      return pid_t{4242};
    };
    hooks.exit_delay = std::chrono::milliseconds(10);
    // Updater holds an atomic and a mutex and can be neither copied nor moved. Returning the
    // temporary directly builds it in the caller's variable; a named local would not compile.
    return Updater(current, std::move(hooks));
  }

  std::vector<json> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  // Lists the methods asked of one path, so a test can tell a reused package (HEAD alone) from a
  // fetched one (HEAD, then GET). It needs a running fake.
  std::vector<std::string> requests(const std::string& path) const {
    std::vector<std::string> methods;
    for (const auto& r : fake_->requests())
      if (r["path"] == path) methods.push_back(r["method"]);
    return methods;
  }
  fs::path folder() const { return *update_dir(); }
  fs::path package_path(const std::string& version = "2.0.0") const {
    return folder() / package_file_names(version).package;
  }

  fs::path root_;
  std::unique_ptr<OpenSslSigner> signer_;
  std::string package_, package_hash_;
  std::optional<HttpFake> fake_;
  UpdateSettings settings_;
  // run_on() blocks the test's own thread, so the commands need threads of their own.
  asio::thread_pool pool_{2};
  std::mutex events_mutex_;
  std::vector<json> events_;
  fs::path executable_;
  // Written on a pool thread; the test reads it after run_on() has returned, which puts the write
  // before the read.
  std::optional<HandOverInputs> launched_;
  std::binary_semaphore exited_{0};  // released when the updater ends the application
};

TEST_F(UpdaterOverHttps, CheckTrustsTheTestCaOnlyThroughTheSetting) {
  Updater idle = make_updater();
  // No fake is running yet, so this text must come from the missing address and not from a failed
  // connection.
  settings_.service_origin.clear();
  EXPECT_EQ(run_on(pool_, idle.check()).error(), "Failed to reach update server: no update service is configured");

  serve(manifest("2.0.0", package_hash_), package_answer(package_));
  Updater updater = make_updater();
  auto info = run_on(pool_, updater.check());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["update_available"], true);
  EXPECT_EQ((*info)["current_version"], "1.0.0");
  EXPECT_EQ((*info)["version_name"], "Release 2.0.0");
  // Nothing has been downloaded so far, so the path is JSON null and not an empty string.
  EXPECT_EQ((*info)["downloaded_path"], nullptr);

  // Without the CA setting the fake's certificate is not trusted.
  Updater plain = make_updater();
  settings_.ca_file.clear();  // the hooks read the settings at each command
  auto refused = run_on(pool_, plain.check());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to reach update server: ")) << refused.error();
}

TEST_F(UpdaterOverHttps, ServerFailuresAndCapsGiveTheirTexts) {
  serve(manifest("2.0.0", package_hash_), package_answer(package_));
  // Manifest answers with the start of the error each must give. The 70000 of the third lies above
  // kManifestBodyCap, 64 * 1024 = 65536. The endless body has no end of its own, so that case
  // finishes only if the client stops reading at the cap.
  const std::pair<json, std::string> answers[] = {
      {{{"status", 500}, {"body", "x"}}, "Update server responded with HTTP 500"},
      {{{"status", 304}}, "Update server responded with HTTP 304"},
      {{{"body_size", 70000}}, "Invalid update manifest format: "},
      {{{"body", "{\"status\": \"success\", \"status\": \"success\"}"}}, "Invalid update manifest format: duplicate key 'status'"},
      {{{"endless_body", true}}, "Invalid update manifest format: answer body is larger than 65536 bytes"},
      {{{"delay_ms", 3000}}, "Failed to reach update server: "},
  };
  for (const auto& [answer, text] : answers) {
    fake_.emplace(HttpFake::start(json{{"routes", json::array({{{"path", "/app/version?product_id=7"},
                                                                 {"responses", json::array({answer})}}})}}));
    settings_.service_origin = fake_->base_url();
    // The limit of 1000 ms lies below the 3000 ms delay of the last answer, which therefore ends
    // as a time-out.
    Updater updater = make_updater("1.0.0", std::chrono::milliseconds(1000));
    auto info = run_on(pool_, updater.check());
    ASSERT_FALSE(info) << answer.dump();
    EXPECT_TRUE(info.error().starts_with(text)) << info.error();
  }
}

TEST_F(UpdaterOverHttps, DownloadsWithProgressReusesAndCleansUp) {
  serve(manifest("2.0.0", package_hash_), package_answer(package_));
  ASSERT_TRUE(prepare_update_dir());
  // Two leftovers that the download has to clear away: a package of an earlier version and a file
  // that is no package. The folder is prepared first because write_file() creates no folders.
  testing::write_file(folder() / "QX-Vantrel-PST-OST-Recovery-Setup-1.5.0.tar.gz", "old");
  testing::write_file(folder() / "stray.txt", "x");
  Updater updater = make_updater();
  auto path = run_on(pool_, updater.download());
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, package_path().string());
  EXPECT_EQ(testing::read_file(*path), package_);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder())) left.push_back(e.path().filename().string());
  // The new package must be the only entry, so the leftovers and the partial file are gone.
  EXPECT_EQ(left, std::vector<std::string>{package_file_names("2.0.0").package});

  auto seen = events();
  ASSERT_GE(seen.size(), 2u);
  std::uint64_t size = package_.size();
  // The first event already has the full total with nothing downloaded, because the length is
  // announced ahead of the body.
  EXPECT_EQ(seen.front(), update_progress_payload(0, size));
  EXPECT_EQ(seen.back(), (json{{"downloaded", size}, {"total", size}, {"percent", 100.0}}));
  // Equal neighbours are allowed: two events may report the same count, but the count must not go
  // back.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i]["downloaded"], seen[i - 1]["downloaded"]);

  // The check now reports the package; a second download only asks HEAD.
  auto info = run_on(pool_, updater.check());
  EXPECT_EQ((*info)["downloaded_path"], package_path().string());
  // No command is running at this point, so the list can be cleared without the mutex.
  events_.clear();
  auto again = run_on(pool_, updater.download());
  ASSERT_TRUE(again);
  EXPECT_EQ(events(), std::vector<json>{update_progress_payload(size, size)});
  // The first download asked HEAD and GET, the check asked nothing of this path, and the second
  // download added one HEAD.
  EXPECT_EQ(requests("/pkg"), (std::vector<std::string>{"HEAD", "GET", "HEAD"}));

  // The install command checks the package once more and hands over.
  fs::create_directory(root_ / "install");
  executable_ = root_ / "install" / "qx-vantrel";
  // The folder exists but has no marker yet, so the install is refused although the package itself
  // is right.
  EXPECT_EQ(run_on(pool_, updater.install(*path)).error(),
            "Refusing to install over a folder that is not an installed copy.");
  testing::write_file(root_ / "install" / "qx-vantrel.install", "");
  // The path leaves the update folder and enters it again, naming the same file by a detour. The
  // script must still be given the plain path, as compared below.
  auto installed = run_on(pool_, updater.install(folder().string() + "/../" + std::string(kUpdateFolderName) + "/" +
                                                 package_file_names("2.0.0").package));
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_TRUE(launched_);
  EXPECT_EQ(launched_->package_path, package_path().string());
  EXPECT_EQ(launched_->executable_path, executable_.string());
  EXPECT_EQ(launched_->application_pid, ::getpid());
  // The exit follows the reply after a delay, so the test has to wait for it. The minute is an
  // upper bound; the semaphore also keeps a release that came before the wait.
  EXPECT_TRUE(exited_.try_acquire_for(std::chrono::minutes(1)));

  // An older or equal offer removes the folder.
  Updater current = make_updater("2.0.0");
  // The offer is still 2.0.0, now equal to the running version. The folder goes together with the
  // package downloaded above.
  EXPECT_EQ(run_on(pool_, current.download()).error(), "Application is already on the latest version.");
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(UpdaterOverHttps, AWrongHashIsRefusedAtDownloadReuseAndInstall) {
  std::string wrong(64, '0');
  // The manifest is signed over the wrong hash, so its signature holds and the checksum is what
  // has to fail.
  serve(manifest("2.0.0", wrong), package_answer(package_));
  Updater updater = make_updater();
  EXPECT_EQ(run_on(pool_, updater.download()).error(), "Downloaded installer failed checksum verification.");
  EXPECT_FALSE(fs::exists(folder() / package_file_names("2.0.0").partial));
  EXPECT_FALSE(fs::exists(package_path()));

  // A package of the right size but other bytes is neither reported nor reused.
  testing::write_file(package_path(), package_);
  auto info = run_on(pool_, updater.check());
  EXPECT_EQ((*info)["downloaded_path"], nullptr);
  EXPECT_EQ(run_on(pool_, updater.download()).error(), "Downloaded installer failed checksum verification.");
  // Two full rounds: the file put in place had the announced size, yet its hash did not fit, so
  // the second download fetched the body again.
  EXPECT_EQ(requests("/pkg"), (std::vector<std::string>{"HEAD", "GET", "HEAD", "GET"}));

  // And the install command refuses it against the verified manifest.
  testing::write_file(package_path(), package_);
  fs::create_directory(root_ / "install");
  // With the marker in place, a refusal cannot come from the folder not being an installed copy.
  testing::write_file(root_ / "install" / "qx-vantrel.install", "");
  executable_ = root_ / "install" / "qx-vantrel";
  EXPECT_EQ(run_on(pool_, updater.install(package_path().string())).error(),
            "Downloaded installer failed checksum verification.");
  EXPECT_FALSE(launched_);
}

// Every file below `folder` with its bytes.
std::map<std::string, std::string> folder_contents(const fs::path& folder) {
  // Keyed by relative path and sorted by the map, so two snapshots can be compared with ==
  // whatever order the folder was read in. Folders get a placeholder, so an empty one that appears
  // or vanishes shows as well.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    files[fs::relative(e.path(), folder).string()] = e.is_regular_file() ? testing::read_file(e.path()) : "<folder>";
  return files;
}

// A validly signed manifest of an older (or the same) version, replayed by
// the service with its package placed in the update folder, is refused by
// the install as by the check and the download: nothing is handed over and
// the running install stays as it is.
TEST_F(UpdaterOverHttps, InstallRefusesAPackageThatIsNotNewer) {
  fs::create_directories(root_ / "install" / "resources");
  testing::write_file(root_ / "install" / "qx-vantrel", "running binary");
  testing::write_file(root_ / "install" / "qx-vantrel.install", "");
  testing::write_file(root_ / "install" / "resources" / "index.html", "<html>");
  executable_ = root_ / "install" / "qx-vantrel";
  // Taken once before the loop, so a change made in one case also shows in those after it.
  const auto installed_before = folder_contents(root_ / "install");

  struct Case {
    const char* offered;
    bool checked_first;  // the manifest comes from an earlier check, else the install fetches it
  };
  // An older and an equal version, each with the manifest remembered from a check and with one the
  // install has to fetch itself.
  const Case cases[] = {{"1.5.0", false}, {"1.5.0", true}, {"2.0.0", false}, {"2.0.0", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.offered) + (c.checked_first ? ", checked first" : ", not checked"));
    // The hash fits the package, so the version is the only ground for refusing it.
    serve(manifest(c.offered, package_hash_), package_answer(package_));
    // A new updater for each case remembers no manifest from the case before.
    Updater updater = make_updater("2.0.0");
    if (c.checked_first) {
      auto info = run_on(pool_, updater.check());
      ASSERT_TRUE(info) << info.error();
      EXPECT_EQ((*info)["update_available"], false);
    }
    ASSERT_TRUE(prepare_update_dir());
    // Put there by hand, since a download would refuse this offer.
    testing::write_file(package_path(c.offered), package_);
    auto reply = run_on(pool_, updater.install(package_path(c.offered).string()));
    // A success gets a text too, so the output and the comparison below show what happened either
    // way.
    const std::string answer = reply ? std::string("installed") : reply.error();
    std::cout << "install of " << c.offered << ": " << answer << "; install folder: "
              << ::testing::PrintToString(folder_contents(root_ / "install")) << "\n";
    EXPECT_EQ(answer, "Application is already on the latest version.");
    EXPECT_FALSE(launched_) << "the update script was started";
    EXPECT_FALSE(exited_.try_acquire()) << "the application was ended";
    EXPECT_EQ(folder_contents(root_ / "install"), installed_before);
    // Unlike download(), which removes the folder on such an offer, the refused install leaves the
    // package where it is.
    EXPECT_TRUE(fs::exists(package_path(c.offered)));
    // The expectations above do not end the loop, so without the reset one started script would
    // fail the following cases as well.
    launched_.reset();
  }
}

TEST_F(UpdaterOverHttps, HostilePackageBodiesEndWithTheirTexts) {
  struct Case {
    const char* name;
    json answer;
    std::string text;  // the start of the error
    bool partial_kept;
  };
  // The partial file is kept where the transfer broke off midway, as with the truncated and the
  // stalled body. It is gone where the content or the answer itself was refused. The single byte
  // 0x1F is how gzip data begins, so it gets past the missing-header text and fails as an
  // incomplete header.
  const Case cases[] = {
      {"zip", package_answer("PK\x03\x04 not a package"), "Downloaded file is not a valid update package (missing gzip header).", false},
      {"one byte", package_answer("\x1f"), "Downloaded installer failed update package header validation.", false},
      {"one byte, chunked", package_answer("\x1f", {{"chunked", true}}), "Downloaded installer failed update package header validation.", false},
      {"truncated", package_answer(package_, {{"truncate_body", 1000}}), "Interrupted while downloading update: ", true},
      {"500", {{"status", 500}}, "Download server returned HTTP 500", false},
      {"redirect to http", {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:9/pkg"}}}},
       "Failed to download update installer: ", false},
      {"stalled", package_answer(package_, {{"slow_body", {{"chunk", 1000}, {"interval_ms", 5000}}}}),
       "Interrupted while downloading update: ", true},
  };
  for (const auto& c : cases) {
    serve(manifest("2.0.0", package_hash_), c.answer);
    // The stalled body pauses 5000 ms between chunks, longer than this limit of 2000 ms.
    Updater updater = make_updater("1.0.0", std::chrono::milliseconds(2000));
    auto result = run_on(pool_, updater.download());
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().starts_with(c.text)) << c.name << ": " << result.error();
    // The cases share one update folder, so their order matters: the 500 case follows the
    // truncated one and also shows that the partial file left there does not survive the next
    // download.
    EXPECT_EQ(fs::exists(folder() / package_file_names("2.0.0").partial), c.partial_kept) << c.name;
    EXPECT_FALSE(fs::exists(package_path())) << c.name;
  }
}

TEST_F(UpdaterOverHttps, WithoutALengthEveryEventButTheLastHasTotalZero) {
  // The body holds after its first chunk until the second download was refused.
  serve(manifest("2.0.0", package_hash_),
        package_answer(package_, {{"chunked", true},
                                  {"slow_body", {{"chunk", 100000}, {"interval_ms", 150}, {"hold_after", 100000}}}}));
  Updater updater = make_updater();
  // run_on() blocks its caller, so each of the two overlapping downloads needs a thread of its
  // own.
  auto first = std::async(std::launch::async, [&] { return run_on(pool_, updater.download()); });
  // Waits until the fake is holding the body. The first download is then surely under way, and the
  // second cannot get ahead of it.
  EXPECT_TRUE(fake_->next_hold()) << "the first download never started";
  // A second download that is let through would wait on the held body too:
  // it gets a minute, then the body goes on.
  auto second = std::async(std::launch::async, [&] { return run_on(pool_, updater.download()); });
  EXPECT_EQ(second.wait_for(std::chrono::minutes(1)), std::future_status::ready) << "the second download was not refused";
  // Has to come before both get() calls: the first download cannot finish while its body is held,
  // nor could a second one that was let through.
  fake_->release();
  const auto refused = second.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "An update download is already in progress.");
  // The first download still succeeds, so the refused call has not disturbed its file.
  auto path = first.get();
  ASSERT_TRUE(path) << path.error();
  auto seen = events();
  ASSERT_GE(seen.size(), 3u);
  // The bound i + 1 leaves out the last event. By then the whole body has been counted, so that
  // one alone carries the real size as its total.
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["total"], 0);
    EXPECT_EQ(seen[i]["percent"], 0.0);
  }
  std::uint64_t size = package_.size();
  EXPECT_EQ(seen.back(), update_progress_payload(size, size));
  // The flag is released: a third call runs again (and reuses nothing, as
  // HEAD announces no length).
  EXPECT_TRUE(run_on(pool_, updater.download()));
}

TEST(UpdateProgressPayload, PercentHasOneDecimalAndStopsAtAHundred) {
  // Rounded to one decimal: 1 of 2000 is 0.05 percent and gives 0.1, while 1 of 4000 is 0.025 and
  // gives 0.0. A total of zero gives 0.0 instead of a division by zero, and 7 of 5 would be 140
  // but stops at 100.
  const std::tuple<std::uint64_t, std::uint64_t, double> cases[] = {
      {2000, 4000, 50.0}, {1, 3, 33.3}, {2, 3, 66.7}, {0, 0, 0.0}, {5, 0, 0.0}, {7, 5, 100.0}, {1, 2000, 0.1}, {1, 4000, 0.0},
  };
  for (const auto& [downloaded, total, percent] : cases) {
    json p = update_progress_payload(downloaded, total);
    EXPECT_EQ(p["percent"].get<double>(), percent) << downloaded << "/" << total;
    // Only the percentage is limited: for 7 of 5 the payload still reports both counts as they
    // were passed.
    EXPECT_EQ(p["downloaded"], downloaded);
    EXPECT_EQ(p["total"], total);
  }
}

}  // namespace
}  // namespace qx::updater
