// Migration throughput, measured against the export of the same archive in
// one run.
//
//   migrate_bench thunderbird CORPUS.pst   Thunderbird road (tree and single
//                                          file) vs export-pst's MBOX road
//   migrate_bench log KEYS                 loading a resume log of KEYS keys
//   migrate_bench imap CORPUS.pst          IMAP road into a private dovecot
//                                          (1 and 4 sessions, TLS) beside
//                                          `doveadm import` of our MBOX export
//
// CORPUS is what bench/make_corpus writes. Outputs go to a scratch folder in
// the temporary folder and are removed afterwards. Figures are key=value
// lines.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/messaging/indexed.h"
#include "src/export_commands/archive_source.h"
#include "src/export_commands/checkpoint_log.h"
#include "src/export_commands/export_run.h"
#include "src/engine_dispatch/engine_state.h"
#include "src/migrate_commands/imap_commands.h"
#include "src/migrate_commands/migration_run.h"
#include "src/migrate_commands/thunderbird_export.h"
#include "src/recovery/session_state.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

extern char** environ;

#include <boost/asio/use_future.hpp>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::shared_ptr<qx::IndexedStore> open_corpus(const fs::path& corpus) {
  auto store = qx::open_indexed_store_blocking(corpus, 0);
  if (!store) {
    std::fprintf(stderr, "cannot open %s: %s\n", corpus.c_str(), store.error().render().c_str());
    std::exit(1);
  }
  return std::make_shared<qx::IndexedStore>(std::move(*store));
}

int bench_thunderbird(const fs::path& corpus) {
  const double mib = static_cast<double>(fs::file_size(corpus)) / (1 << 20);
  const fs::path dir = fs::temp_directory_path() / (".qx_migrate_bench_" + std::to_string(getpid()));
  const auto store = open_corpus(corpus);
  qx::ProgressReporter reporter(nullptr);
  qx::CancellationToken token;
  std::printf("corpus_mib=%.1f\n", mib);

  double export_seconds = 0;
  for (const bool incremental : {false, true}) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto archive = qx::IndexedExportArchive::open(store);
    if (!archive) return 1;
    qx::ExportTarget target{dir.string(), dir, "Corpus", false};
    qx::ExportFilters filters;
    filters.incremental_backup = incremental;
    const auto start = Clock::now();
    const auto reply = qx::export_folders({*archive}, target, "MBOX", "MBOX", filters, reporter, token);
    const double seconds = seconds_since(start);
    if (!incremental) export_seconds = seconds;
    const char* name = incremental ? "export_mbox_incremental" : "export_mbox";
    std::printf("%s_reply=%s\n%s_seconds=%.3f\n%s_mib_per_s=%.1f\n", name, reply.dump().c_str(), name, seconds, name,
                mib / seconds);
  }
  for (const auto& [tree, incremental] : {std::pair{true, false}, {false, false}, {true, true}}) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    qx::ExportFilters options;
    options.preserve_folder_structure = tree;
    options.incremental_backup = incremental;
    const auto start = Clock::now();
    const auto reply = qx::migrate_pst_to_thunderbird({store}, options, dir, "PST_Import", reporter, token);
    const double seconds = seconds_since(start);
    const std::string label = std::string(tree ? "thunderbird_tree" : "thunderbird_single") +
                              (incremental ? "_incremental" : "");
    const char* name = label.c_str();
    std::printf("%s_reply=%s\n%s_seconds=%.3f\n%s_mib_per_s=%.1f\n%s_ratio_vs_export_mbox=%.2f\n", name,
                reply.dump().c_str(), name, seconds, name, mib / seconds, name, export_seconds / seconds);
  }
  std::printf("peak_rss_mib=%.1f\n", peak_rss_mib());
  fs::remove_all(dir);
  return 0;
}

int bench_log(std::uint64_t keys) {
  const fs::path dir = fs::temp_directory_path() / (".qx_migrate_bench_log_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / ".incremental_bench.log";
  {
    qx::CheckpointLog log = qx::CheckpointLog::open(path, true);
    std::vector<std::uint64_t> batch;
    for (std::uint64_t i = 0; i < keys; ++i) {
      log.record_intent(qx::sha1_key64("k" + std::to_string(i)));
      batch.push_back(qx::sha1_key64("k" + std::to_string(i)));
      if (batch.size() == 24) {
        log.append_keys(batch);
        batch.clear();
      }
    }
    log.append_keys(batch);
    log.finish(false);
  }
  const auto start = Clock::now();
  qx::CheckpointLog log = qx::CheckpointLog::open(path, true);
  const double seconds = seconds_since(start);
  std::printf("keys=%llu\nlog_bytes=%llu\nloaded=%zu\nload_seconds=%.3f\n", static_cast<unsigned long long>(keys),
              static_cast<unsigned long long>(fs::file_size(path)), log.loaded_count(), seconds);
  fs::remove_all(dir);
  return 0;
}

}  // namespace

// The private dovecot of the tests; its JSON line, or null.
struct Dovecot {
  nlohmann::json info;
  fs::path dir;
  pid_t fixture = 0;  // the fixture process, which stops dovecot on SIGTERM
  ~Dovecot() {
    if (fixture > 0) ::kill(fixture, SIGTERM);
    else if (info.is_object()) ::kill(info["pid"].get<pid_t>(), SIGTERM);
    ::usleep(200'000);
    fs::remove_all(dir);
  }
  std::string doveadm(const std::string& args) const {
    return "doveadm -c '" + info["config"].get<std::string>() + "' " + args;
  }
};

std::string run_text(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

int bench_imap(const fs::path& corpus) {
  Dovecot server;
  server.dir = fs::temp_directory_path() / (".qx_migrate_bench_imap_" + std::to_string(getpid()));
  fs::remove_all(server.dir);
  const fs::path fixture = fs::path(QX_SOURCE_DIR) / "tests/fixtures/services/dovecot_fixture.py";
  // The fixture is our child (it stops dovecot when its parent goes) and
  // prints its JSON line into a file.
  const std::string json_path = server.dir.string() + ".json";
  const std::string fixture_text = fixture.string();
  const std::string fixture_dir = (server.dir / "d").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, json_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv_fixture[] = {"python3", fixture_text.c_str(), "--dir", fixture_dir.c_str(), nullptr};
  pid_t fixture_pid = 0;
  const int spawned = posix_spawnp(&fixture_pid, "python3", &actions, nullptr, const_cast<char* const*>(argv_fixture),
                                   environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return 1;
  server.fixture = fixture_pid;
  std::string line;
  for (int i = 0; i < 300 && line.find('\n') == std::string::npos; ++i) {
    ::usleep(100'000);
    line = run_text("cat '" + json_path + "' 2>/dev/null");
  }
  fs::remove(json_path);
  server.info = nlohmann::json::parse(line, nullptr, false);
  if (!server.info.is_object()) {
    std::fprintf(stderr, "dovecot fixture did not start\n");
    return 1;
  }
  ::setenv("QX_EXTRA_CA_FILE", (server.dir / "d" / "pki" / "ca.pem").c_str(), 1);
  const auto store = open_corpus(corpus);
  std::uint64_t messages = 0;
  for (const qx::IndexedFolder* f : store->all_folders()) messages += f->message_nids.size();

  // Our MBOX export: the bytes every figure is measured in, and doveadm's input.
  const fs::path mbox_dir = server.dir / "mbox";
  fs::create_directories(mbox_dir);
  // doveadm reads it as the mail user.
  fs::permissions(server.dir, fs::perms::all);
  fs::permissions(mbox_dir, fs::perms::all);
  qx::ProgressReporter reporter(nullptr);
  qx::CancellationToken token;
  {
    auto archive = qx::IndexedExportArchive::open(store);
    if (!archive) return 1;
    qx::ExportTarget target{mbox_dir.string(), mbox_dir, "Corpus", false};
    qx::export_folders({*archive}, target, "MBOX", "MBOX", qx::ExportFilters{}, reporter, token);
  }
  const double mib = static_cast<double>(fs::file_size(mbox_dir / "Corpus.mbox")) / (1 << 20);
  std::printf("messages=%llu\nmbox_mib=%.1f\n", static_cast<unsigned long long>(messages), mib);
  {
    const auto start = Clock::now();
    const int rc = std::system(server.doveadm("import -u alice 'mbox:" + mbox_dir.string() + ":INBOX=" +
                                              (mbox_dir / "Corpus.mbox").string() + "' Imported ALL").c_str());
    const double seconds = seconds_since(start);
    std::printf("doveadm_import_rc=%d\ndoveadm_import_seconds=%.3f\ndoveadm_import_msgs_per_s=%.0f\n"
                "doveadm_import_mib_per_s=%.1f\n",
                rc, seconds, messages / seconds, mib / seconds);
  }
  {
    // A plain APPEND loop (python3 imaplib, one session, TLS) of the same
    // messages: what any synchronizing client pays per message here.
    const std::string script =
        "import imaplib,mailbox,ssl,sys,time\n"
        "ctx=ssl.create_default_context(cafile=sys.argv[2])\n"
        "m=imaplib.IMAP4_SSL('127.0.0.1',int(sys.argv[1]),ssl_context=ctx)\n"
        "m.login('bob',sys.argv[3]); m.create('Loop')\n"
        "msgs=[bytes(x) for x in mailbox.mbox(sys.argv[4])]\n"
        "t=time.time()\n"
        "for b in msgs: m.append('Loop','(\\\\Seen)',None,b)\n"
        "print(len(msgs), time.time()-t)\n";
    const fs::path script_path = server.dir / "loop.py";
    std::FILE* f = std::fopen(script_path.c_str(), "w");
    std::fputs(script.c_str(), f);
    std::fclose(f);
    const std::string out = run_text("python3 '" + script_path.string() + "' " +
                                     std::to_string(server.info["imaps"].get<int>()) + " '" +
                                     (server.dir / "d" / "pki" / "ca.pem").string() + "' '" +
                                     server.info["users"]["bob"].get<std::string>() + "' '" +
                                     (mbox_dir / "Corpus.mbox").string() + "'");
    unsigned long long count = 0;
    double seconds = 0;
    if (std::sscanf(out.c_str(), "%llu %lf", &count, &seconds) == 2 && seconds > 0)
      std::printf("append_loop_seconds=%.3f\nappend_loop_msgs_per_s=%.0f\nappend_loop_mib_per_s=%.1f\n", seconds,
                  count / seconds, mib / seconds);
    else
      std::printf("append_loop_error=%s\n", out.c_str());
  }
  for (const std::size_t sessions : {std::size_t{1}, std::size_t{4}}) {
    const std::string user = sessions == 1 ? "alice" : "bob";
    qx::ClientContext client;
    qx::ImapRoadSpec road_spec;
    road_spec.label = "IMAP Server";
    road_spec.destination_root = "Bench" + std::to_string(sessions);
    road_spec.max_sessions = sessions;
    road_spec.encode_name = [](std::string_view n) { return qx::imap_utf7_encode(n); };
    const std::uint16_t port = server.info["imaps"].get<std::uint16_t>();
    const std::string password = server.info["users"][user].get<std::string>();
    asio::thread_pool pool(4);
    qx::EngineState engine(std::make_shared<qx::ArchiveSessionState>());
    qx::MigrationRunSpec spec;
    spec.label = "IMAP Server";
    spec.warning_label = "IMAP";
    spec.uploading_status = [](std::size_t) { return std::string(); };
    spec.cancel_reply = "cancelled";
    spec.success_message = [](std::uint64_t n) { return std::to_string(n); };
    spec.archive_paths = {corpus.string()};
    spec.options.preserve_folder_structure = true;
    const auto start = Clock::now();
    auto work = [&]() -> asio::awaitable<nlohmann::json> {
      client.executor = co_await asio::this_coro::executor;
      client.settings.extra_ca_file = server.dir / "d" / "pki" / "ca.pem";
      road_spec.make_link = [&client, port, user, password] {
        return std::make_unique<qx::ClientImapLink>(
            qx::build_imap_settings(client, "127.0.0.1", port, qx::ImapSecurity::Tls, user, password, std::nullopt));
      };
      qx::ImapRoad road(road_spec);
      co_return co_await qx::run_migration(engine, reporter, std::nullopt, spec, road);
    };
    const nlohmann::json reply = asio::co_spawn(pool, work(), asio::use_future).get();
    const double seconds = seconds_since(start);
    std::printf("imap_%zu_reply=%s\nimap_%zu_seconds=%.3f\nimap_%zu_msgs_per_s=%.0f\nimap_%zu_mib_per_s=%.1f\n",
                sessions, reply.dump().c_str(), sessions, seconds, sessions, messages / seconds, sessions,
                mib / seconds);
  }
  std::printf("peak_rss_mib=%.1f\n", peak_rss_mib());
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "thunderbird") return bench_thunderbird(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "log") return bench_log(std::strtoull(argv[2], nullptr, 10));
  if (argc >= 3 && std::string(argv[1]) == "imap") return bench_imap(argv[2]);
  std::fprintf(stderr, "usage: migrate_bench thunderbird CORPUS | log KEYS | imap CORPUS\n");
  return 2;
}
