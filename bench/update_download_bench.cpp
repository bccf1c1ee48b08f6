// The update download (TLS over loopback, written to disk and hashed while
// it streams) against `curl -sS -o` on the same URL in the same run.
//
//   build/release/bench/update_download_bench [--benchmark_repetitions=3]
//   QX_UPDATE_BENCH_MIB sets the package size (512 by default).
//
// Counters: bytes_per_second, and rss_growth_mib (peak RSS of the process
// after the downloads minus its RSS before the first).
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>

#include "src/updater/curl_update_http.h"
#include "src/updater/package.h"
#include "src/updater/update_folder.h"
#include "src/updater/updater.h"

namespace fs = std::filesystem;
using namespace qx::updater;
using json = nlohmann::json;
namespace asio = boost::asio;

namespace {

// Returns the number behind the first line of the process status that starts with the field, colon
// included. atol skips the blanks and stops at the unit, so "VmRSS:   1234 kB" gives 1234.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
  // A field that is not found reads as 0.
  return 0;
}

// Sets up what the three benchmarks share: a package on disk, a signed manifest, a TLS file server
// on loopback and the settings that point to them. The steps of the constructor depend on each
// other: the hash needs the finished package, the signature needs the hash, and the server needs
// the certificates.
struct Fixture {
  fs::path root;
  std::string base;
  std::string package_name;
  std::string hash;
  std::string manifest_body;
  std::string public_key;
  std::uint64_t size = 0;
  FILE* server = nullptr;
  pid_t server_pid = 0;
  long rss_before_kib = 0;

  Fixture() {
    // Taken before the package is generated, so the set-up does not raise the baseline.
    rss_before_kib = status_kib("VmRSS:");
    const char* mib_text = std::getenv("QX_UPDATE_BENCH_MIB");
    // Widening to 64 bits comes before the shift, so 4096 MiB and more do not overflow an int. The
    // default is 512 << 20 = 536,870,912 bytes.
    size = std::uint64_t(mib_text ? std::atoi(mib_text) : 512) << 20;
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char pattern[] = "/tmp/qx_update_bench_XXXXXX";
    root = ::mkdtemp(pattern);
    fs::create_directories(root / "www" / "app");
    // The version here must match the one in the manifest below, as the package name is derived
    // from it.
    package_name = package_file_names("2.0.0").package;

    // A package of random bytes behind the gzip magic.
    std::mt19937_64 random(42);
    // 131,072 words of 8 bytes make 1 MiB. The size is a whole number of MiB, so the loop writes
    // exactly that many bytes.
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(root / "www" / package_name, std::ios::binary);
    Sha256Stream sha;
    for (std::uint64_t written = 0; written < size; written += block.size() * 8) {
      for (auto& v : block) v = random();
      // Patched before the block is written and hashed, so that file and digest agree.
      if (written == 0) reinterpret_cast<unsigned char*>(block.data())[0] = 0x1F, reinterpret_cast<unsigned char*>(block.data())[1] = 0x8B;
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
      sha.update(std::as_bytes(std::span(block)));
    }
    // Closing flushes the last bytes before the server can hand out the file.
    out.close();
    hash = sha.hex_digest();

    // The release key and the signed manifest.
    if (sodium_init() < 0) std::abort();
    // A new key pair for each run. Only the public half is kept, as hex, for the settings.
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    public_key = to_hex(std::string(reinterpret_cast<char*>(pk), sizeof pk));
    RemoteVersionManifest m;
    m.status = "success";
    m.product_id = "7";
    m.product_name = "QX Vantrel";
    m.version = "2.0.0";
    m.version_name = "Bench";
    m.updated_at = "2025-03-01";
    m.installer_sha256 = hash;
    // Built from m, so its fields, the package hash among them, must be set by now.
    std::string message = update_signed_message(m);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    // Repeats the values of m that were signed. Changing one here alone would leave the signature
    // made for other data.
    json body{{"status", m.status}, {"product_id", m.product_id}, {"product_name", m.product_name},
              {"version", m.version}, {"version_name", m.version_name}, {"force_update", false},
              {"download_url", ""}, {"updated_at", m.updated_at}, {"installer_sha256", hash},
              {"signature", to_hex(std::string(reinterpret_cast<char*>(sig), sizeof sig))}};
    // The temporary stream closes at the end of the statement, which puts the manifest on disk
    // before the server starts.
    std::ofstream(root / "www" / "app" / "version") << body.dump();

    std::string services = std::string(QX_SOURCE_DIR) + "/tests/fixtures/services";
    std::string pki = (root / "pki").string();
    if (std::system(("python3 " + services + "/test_pki.py " + pki).c_str()) != 0) std::abort();
    // The shell puts the server in the background and echoes its process id. Both write to the
    // same pipe, so the id and then the port can be read from it.
    std::string command = "python3 " + std::string(QX_SOURCE_DIR) + "/bench/update_file_server.py " +
                          (root / "www").string() + " " + pki + "/server.pem " + pki + "/server.key & echo $!";
    server = ::popen(command.c_str(), "r");
    char line[128];
    std::fgets(line, sizeof line, server);
    server_pid = std::atoi(line);
    std::fgets(line, sizeof line, server);  // PORT n
    // Skips the five characters of "PORT " to reach the number.
    base = "https://127.0.0.1:" + std::to_string(std::atoi(line + 5));
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  }
  ~Fixture() {
    // The check matters: the id is 0 when its line could not be parsed, and kill with 0 would
    // signal the whole process group of the benchmark.
    if (server_pid > 0) ::kill(server_pid, SIGTERM);
    if (server) ::pclose(server);
    fs::remove_all(root);
  }
  UpdateSettings settings() const {
    UpdateSettings s;
    // The manifest is served as a file: its route carries the query.
    s.service_origin = base;
    s.product_id = "7";
    s.default_download_url = base + "/" + package_name;
    s.public_key = public_key;
    // The CA from the generated PKI folder, which the curl command is given too.
    s.ca_file = root / "pki" / "ca.pem";
    return s;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Times the whole updater, from its settings hook to the outcome of download().
void BM_UpdaterDownload(benchmark::State& state) {
  Fixture& f = fixture();
  asio::thread_pool pool(2);
  UpdaterHooks hooks;
  UpdateSettings settings = f.settings();
  // The hook holds its own copy of the settings.
  hooks.settings = [settings] { return Outcome<UpdateSettings>(settings); };
  auto executor = pool.get_executor();
  // The executor refers to the pool, which is declared before the hooks and the updater and
  // therefore outlives them.
  hooks.http = [executor](const UpdateSettings& s, const UpdateTimeouts& t) { return make_update_http(executor, s, t, {}); };
  hooks.emit_progress = [](const json&) {};
  // The running version is older than the 2.0.0 on offer.
  Updater updater("1.0.0", hooks);
  for (auto _ : state) {
    state.PauseTiming();
    // Clearing runs with the clock stopped, so an iteration is not charged for what the one before
    // left behind.
    clear_update_dir();
    state.ResumeTiming();
    std::promise<Outcome<std::string>> done;
    // The lambda captures nothing and takes references instead. They stay valid because this
    // iteration waits on the promise before leaving their scope.
    auto task = [](Updater& u, std::promise<Outcome<std::string>>& p) -> asio::awaitable<void> {
      p.set_value(co_await u.download());
    };
    asio::co_spawn(pool, task(updater, done), asio::detached);
    auto result = done.get_future().get();
    if (!result) state.SkipWithError(result.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
  // VmHWM is the highest value over the life of the process, so it includes the set-up and the
  // HTTP benchmark that is registered first. Curl runs in a child process and does not count. The
  // division turns KiB into MiB.
  state.counters["rss_growth_mib"] = double(status_kib("VmHWM:") - f.rss_before_kib) / 1024.0;
}

// The time includes starting the shell and curl, as both run once per iteration.
void BM_CurlDownload(benchmark::State& state) {
  Fixture& f = fixture();
  std::string out = (f.root / "curl.out").string();
  std::string command = "curl -sS --cacert " + (f.root / "pki" / "ca.pem").string() + " -o " + out + " " +
                        f.base + "/" + f.package_name;
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    state.PauseTiming();
    // Removed off the clock, so curl creates a new file each time.
    fs::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
}

// The HTTP layer alone: the same GET into a sink that only counts.
void BM_HttpLayerOnly(benchmark::State& state) {
  Fixture& f = fixture();
  asio::thread_pool pool(2);
  auto http = make_update_http(pool.get_executor(), f.settings(), UpdateTimeouts{}, {});
  for (auto _ : state) {
    std::promise<bool> done;
    // The URL is taken by value: the argument is a temporary that is gone before the download
    // ends, while the coroutine frame keeps its own copy.
    auto task = [](UpdateHttp& h, std::string url, std::promise<bool>& p) -> asio::awaitable<void> {
      // Lives in the coroutine frame, so the sink's reference holds across the co_await.
      std::uint64_t count = 0;
      std::function<bool(const UpdateHttpAnswer&)> on_status = [](const UpdateHttpAnswer&) { return true; };
      UpdateBodySink sink = [&count](std::span<const std::byte> b) -> Outcome<void> {
        count += b.size();
        return {};
      };
      auto answer = co_await h.get_streamed(url, on_status, sink);
      // An answer without a body counts as a failure.
      p.set_value(answer.has_value() && count > 0);
    };
    // The first star unwraps the outcome, the second the pointer inside it.
    asio::co_spawn(pool, task(**http, f.base + "/" + f.package_name, done), asio::detached);
    if (!done.get_future().get()) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
}

}  // namespace

// Wall time is used because the transfer happens on pool threads or in a child process, while the
// benchmark's own thread mostly waits.
BENCHMARK(BM_HttpLayerOnly)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UpdaterDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
