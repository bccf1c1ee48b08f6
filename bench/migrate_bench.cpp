// Migration throughput, measured against the export of the same archive in
// one run.
//
//   migrate_bench thunderbird CORPUS.pst   Thunderbird road (tree and single
//                                          file) vs export-pst's MBOX road
//   migrate_bench log KEYS                 loading a resume log of KEYS keys
//   migrate_bench imap CORPUS.pst [ROUNDS] IMAP road into a private dovecot
//                                          (1 and 4 sessions, TLS, each run a
//                                          child process: its own peak RSS)
//                                          beside `doveadm import` of our MBOX
//                                          export, `mbsync` pushing the same
//                                          messages as a Maildir and a python3
//                                          APPEND loop; ROUNDS rounds (default
//                                          3), medians at the end
//   migrate_bench graph CORPUS.pst         Office 365 road against the Graph
//                                          fake answering each message after
//                                          20 ms: requests in flight vs 3
//   migrate_bench ews CORPUS.pst           Exchange road, same, vs 6
//
// CORPUS is what bench/make_corpus writes. Outputs go to a scratch folder in
// the temporary folder and are removed afterwards. Figures are key=value
// lines.
#include <sys/resource.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/common/text_util.h"
#include "engine/messaging/indexed.h"
#include "src/export_commands/archive_source.h"
#include "src/export_commands/checkpoint_log.h"
#include "src/export_commands/export_run.h"
#include "src/engine_dispatch/engine_state.h"
#include "src/migrate_commands/exchange_road.h"
#include "src/migrate_commands/graph_road.h"
#include "src/migrate_commands/imap_commands.h"
#include "tests/fixtures/services/service_fake.h"
#include "src/migrate_commands/migration_run.h"
#include "src/migrate_commands/thunderbird_export.h"
#include "src/recovery/session_state.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

// Both posix_spawn calls below pass this on, so the children run with the environment this process
// has.
extern char** environ;

#include <boost/asio/use_future.hpp>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The clock is steady, so a change of the system time during a run doesn't bend the figure.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Linux gives ru_maxrss in KiB, hence the division by 1024. It is a high-water mark for the whole
// life of the process and never falls, so runs that need a peak of their own need a process of
// their own, as run_child gives them.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Ends the process when the archive can't be opened, so callers use the pointer without a check.
// The result is shared because one open store serves several runs.
std::shared_ptr<qx::IndexedStore> open_corpus(const fs::path& corpus) {
  auto store = qx::open_indexed_store_blocking(corpus, 0);
  if (!store) {
    std::fprintf(stderr, "cannot open %s: %s\n", corpus.c_str(), store.error().render().c_str());
    std::exit(1);
  }
  return std::make_shared<qx::IndexedStore>(std::move(*store));
}

// Times the MBOX export first, then the Thunderbird road over the same open store. Every rate
// divides the size of the corpus file by the seconds, whatever the output's size, so the roads can
// be compared with each other.
int bench_thunderbird(const fs::path& corpus) {
  const double mib = static_cast<double>(fs::file_size(corpus)) / (1 << 20);
  const fs::path dir = fs::temp_directory_path() / (".qx_migrate_bench_" + std::to_string(getpid()));
  const auto store = open_corpus(corpus);
  qx::ProgressReporter reporter(nullptr);
  qx::CancellationToken token;
  std::printf("corpus_mib=%.1f\n", mib);

  double export_seconds = 0;
  // The plain pass comes first and sets export_seconds, the baseline of every ratio in the second
  // loop. The incremental pass is only printed.
  for (const bool incremental : {false, true}) {
    // Each pass starts with an empty folder, so nothing an earlier pass wrote can shorten or
    // change this one.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Opened anew for each pass and before the clock starts, so the figure covers export_folders
    // alone.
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
  // Three of the four combinations run: tree, single file and tree with a resume log. The first
  // element spells out std::pair because the bare braces after it give the loop no type to deduce.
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
    // The ratio is export time over road time, so above 1 means the road beat the plain export: 10
    // s against 8 s prints 1.25.
    std::printf("%s_reply=%s\n%s_seconds=%.3f\n%s_mib_per_s=%.1f\n%s_ratio_vs_export_mbox=%.2f\n", name,
                reply.dump().c_str(), name, seconds, name, mib / seconds, name, export_seconds / seconds);
  }
  // One peak for the whole process, covering the exports and the Thunderbird runs together.
  std::printf("peak_rss_mib=%.1f\n", peak_rss_mib());
  fs::remove_all(dir);
  return 0;
}

// Writes a log of the wanted size first, untimed, then measures how long opening that same file
// takes.
int bench_log(std::uint64_t keys) {
  const fs::path dir = fs::temp_directory_path() / (".qx_migrate_bench_log_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / ".incremental_bench.log";
  {
    qx::CheckpointLog log = qx::CheckpointLog::open(path, true);
    std::vector<std::uint64_t> batch;
    // Each key is recorded as an intent before the batch that holds it is appended. Batches have
    // 24 keys: 50 keys make two full batches and leave 2 for the append after the loop, which gets
    // an empty batch when the count is a multiple of 24.
    for (std::uint64_t i = 0; i < keys; ++i) {
      log.record_intent(qx::sha1_key64("k" + std::to_string(i)));
      batch.push_back(qx::sha1_key64("k" + std::to_string(i)));
      if (batch.size() == 24) {
        log.append_keys(batch);
        batch.clear();
      }
    }
    log.append_keys(batch);
    // The file must still be there after this call, since the timed open and file_size below use
    // the same path. The enclosing block also destroys this log object before the second one opens
    // the file.
    log.finish(false);
  }
  const auto start = Clock::now();
  // Only this open is timed. The loaded count is printed beside the number of keys, so a log that
  // came back short is visible.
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
  // Stays null until bench_imap has parsed the fixture's line. Later code takes the config path,
  // the imaps port and the users' passwords from it.
  nlohmann::json info;
  // Owned by this object: the destructor deletes it with all that a run has put inside.
  fs::path dir;
  pid_t fixture = 0;  // the fixture process, which stops dovecot on SIGTERM
  // Signals first, waits 0.2 s, then deletes, so that the server has time to stop before its files
  // go. The test for a positive pid matters because kill with pid 0 would signal this program's
  // whole process group.
  ~Dovecot() {
    if (fixture > 0) ::kill(fixture, SIGTERM);
    else if (info.is_object()) ::kill(info["pid"].get<pid_t>(), SIGTERM);
    ::usleep(200'000);
    fs::remove_all(dir);
  }
  // The arguments go into the shell command as they are, so callers do their own quoting and can
  // add redirections, as drop does in bench_imap.
  std::string doveadm(const std::string& args) const {
    return "doveadm -c '" + info["config"].get<std::string>() + "' " + args;
  }
};

// Returns what the command wrote to standard output, or an empty string if the pipe couldn't be
// opened. The exit status is not reported, so callers that need it use std::system instead.
std::string run_text(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// The median of some figures (0 when there are none).
double median(std::vector<double> values) {
  // Must come before the arithmetic below: with no values, n / 2 - 1 would wrap around, as n is
  // unsigned.
  if (values.empty()) return 0;
  // The vector was taken by value, so sorting leaves the caller's order alone.
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // An odd count takes the middle value, an even one the mean of the middle two: {3, 1, 2} gives 2
  // and {4, 1, 3, 2} gives 2.5.
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One IMAP road run in this process (the child half of bench_imap):
//   imap-road CORPUS PORT USER PASSWORD CA_FILE ROOT SESSIONS
int bench_imap_road(char** argv) {
  // The positions match the list that bench_imap hands to run_child, where argv[1] is the mode
  // word. main has checked that argv[8] exists.
  const fs::path corpus = argv[2];
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[3]));
  const std::string user = argv[4];
  const std::string password = argv[5];
  const fs::path ca_file = argv[6];
  const std::string root = argv[7];
  const std::size_t sessions = std::stoul(argv[8]);
  qx::ProgressReporter reporter(nullptr);
  qx::ClientContext client;
  qx::ImapRoadSpec road_spec;
  road_spec.label = "IMAP Server";
  road_spec.destination_root = root;
  road_spec.max_sessions = sessions;
  // IMAP writes mailbox names outside ASCII in modified UTF-7, so folder names are encoded before
  // they go to the server.
  road_spec.encode_name = [](std::string_view n) { return qx::imap_utf7_encode(n); };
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
  // The pool, the engine and the specs already exist here, so the figure leaves out process start
  // and set-up but includes all that run_migration does with the archive path.
  const auto start = Clock::now();
  // Captures by reference, and a coroutine lambda reaches its captures through the lambda object.
  // Both stay valid because work is a named local and the get() below blocks until the coroutine
  // has ended.
  auto work = [&]() -> asio::awaitable<nlohmann::json> {
    client.executor = co_await asio::this_coro::executor;
    // Set before client is passed to build_imap_settings: the server's certificate comes from the
    // fixture's own CA, which the system doesn't know.
    client.settings.extra_ca_file = ca_file;
    const qx::ImapSettings settings =
        qx::build_imap_settings(client, "127.0.0.1", port, qx::ImapSecurity::Tls, user, password, std::nullopt);
    // Captures the settings by value, so the factory doesn't depend on the local above. Each call
    // makes a separate link, and the factory has to be in place before the road is built from
    // road_spec.
    road_spec.make_link = [settings] { return std::make_unique<qx::ClientImapLink>(settings); };
    qx::ImapRoad road(road_spec);
    co_return co_await qx::run_migration(engine, reporter, std::nullopt, spec, road);
  };
  // Blocks this thread until the migration ends. An exception thrown in the coroutine comes out of
  // get() here.
  const nlohmann::json reply = asio::co_spawn(pool, work(), asio::use_future).get();
  // bench_imap parses this text: it takes the first line as the reply and looks for "seconds="
  // after it. dump() without an indent keeps the reply on one line.
  std::printf("reply=%s\nseconds=%.3f\n", reply.dump().c_str(), seconds_since(start));
  return 0;
}

// When the child couldn't be started, the text is empty and both figures are 0.
struct ChildRun {
  std::string out;
  double seconds = 0;      // wall time seen by the parent
  double peak_rss_mib = 0;  // the child's own
};

// Runs this program with `args` as a child; its output, time and peak RSS.
ChildRun run_child(const std::vector<std::string>& args, const fs::path& out_file) {
  ChildRun run;
  // The link names the running binary itself, so the child is the same build whatever the working
  // directory or argv[0].
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> all = {self};
  all.insert(all.end(), args.begin(), args.end());
  // These pointers lead into the strings of `all`, so that vector must not change or go away
  // before the spawn. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output goes to the file; standard error stays the parent's. O_TRUNC clears the
  // text of the previous run, as bench_imap uses the same file each time.
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const auto start = Clock::now();
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  int status = 0;
  // wait4 fills this for the one child it reaps. getrusage with RUSAGE_CHILDREN would give the
  // largest of all children so far, and a small run after a big one would show the wrong peak.
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  // Includes the child's start-up and set-up. bench_imap takes its rates from the time the child
  // prints instead.
  run.seconds = seconds_since(start);
  run.peak_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run.out = run_text("cat '" + out_file.string() + "'");
  return run;
}

// Starts the server, exports the corpus to MBOX once, prepares the peers' inputs, then runs every
// road in each round. All rates use the size of that MBOX, so they share one measure. The server
// object is declared first and so destroyed last, which stops dovecot and clears the folder on
// each return.
int bench_imap(const fs::path& corpus, int rounds) {
  Dovecot server;
  server.dir = fs::temp_directory_path() / (".qx_migrate_bench_imap_" + std::to_string(getpid()));
  fs::remove_all(server.dir);
  const fs::path fixture = fs::path(QX_SOURCE_DIR) / "tests/fixtures/services/dovecot_fixture.py";
  // The fixture is our child (it stops dovecot when its parent goes) and
  // prints its JSON line into a file.
  const std::string json_path = server.dir.string() + ".json";
  // Held in named strings because argv_fixture points into their buffers.
  const std::string fixture_text = fixture.string();
  const std::string fixture_dir = (server.dir / "d").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The file lies beside the server's folder, not in it: that folder has just been removed and
  // doesn't exist yet, so an open inside it would fail.
  posix_spawn_file_actions_addopen(&actions, 1, json_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv_fixture[] = {"python3", fixture_text.c_str(), "--dir", fixture_dir.c_str(), nullptr};
  pid_t fixture_pid = 0;
  const int spawned = posix_spawnp(&fixture_pid, "python3", &actions, nullptr, const_cast<char* const*>(argv_fixture),
                                   environ);
  posix_spawn_file_actions_destroy(&actions);
  // The fixture pid is still 0 and info is null here, so the destructor signals nobody and only
  // removes the folder.
  if (spawned != 0) return 1;
  // Stored at once, so that every return from here on stops the fixture.
  server.fixture = fixture_pid;
  std::string line;
  // Waits up to 30 s, 300 tries of 0.1 s. It looks for the line end and not just for text, so a
  // half-written line is never parsed.
  for (int i = 0; i < 300 && line.find('\n') == std::string::npos; ++i) {
    ::usleep(100'000);
    line = run_text("cat '" + json_path + "' 2>/dev/null");
  }
  fs::remove(json_path);
  // With exceptions off, empty or broken text gives a value that is not an object, which the next
  // test catches.
  server.info = nlohmann::json::parse(line, nullptr, false);
  if (!server.info.is_object()) {
    std::fprintf(stderr, "dovecot fixture did not start\n");
    return 1;
  }
  const fs::path ca_file = server.dir / "d" / "pki" / "ca.pem";
  const std::uint16_t port = server.info["imaps"].get<std::uint16_t>();
  std::uint64_t messages = 0;
  {
    // The store and the archive live only in this block, so they are released before the timed
    // runs start.
    const auto store = open_corpus(corpus);
    for (const qx::IndexedFolder* f : store->all_folders()) messages += f->message_nids.size();

    // Our MBOX export: the bytes every figure is measured in, and the peers'
    // input.
    const fs::path mbox_dir = server.dir / "mbox";
    fs::create_directories(mbox_dir);
    // doveadm reads it as the mail user.
    fs::permissions(server.dir, fs::perms::all);
    fs::permissions(mbox_dir, fs::perms::all);
    qx::ProgressReporter reporter(nullptr);
    qx::CancellationToken token;
    auto archive = qx::IndexedExportArchive::open(store);
    if (!archive) return 1;
    qx::ExportTarget target{mbox_dir.string(), mbox_dir, "Corpus", false};
    qx::export_folders({*archive}, target, "MBOX", "MBOX", qx::ExportFilters{}, reporter, token);
  }
  // The base name is the one given to the export target. file_size throws if there is no such
  // file, so no rate is worked out from a missing export.
  const fs::path mbox = server.dir / "mbox" / "Corpus.mbox";
  const double mib = static_cast<double>(fs::file_size(mbox)) / (1 << 20);
  std::printf("messages=%llu\nmbox_mib=%.1f\n", static_cast<unsigned long long>(messages), mib);

  // The same messages as a Maildir for mbsync (bytes unchanged), and its
  // configuration: push only, creating the far mailbox.
  const fs::path maildir = server.dir / "maildir";
  // Python's Maildir creates only the last folder of its path, so the parent must exist first.
  fs::create_directories(maildir);
  run_text("python3 -c 'import mailbox,sys; s=mailbox.mbox(sys.argv[1]); d=mailbox.Maildir(sys.argv[2]); "
           "[d.add(s.get_bytes(k)) for k in s.keys()]' '" + mbox.string() + "' '" + (maildir / "Corpus").string() + "'");
  const fs::path pass_file = server.dir / "alice.pass";
  {
    std::FILE* f = std::fopen(pass_file.c_str(), "w");
    std::fputs(server.info["users"]["alice"].get<std::string>().c_str(), f);
    std::fclose(f);
  }
  // Each round has its own far mailbox, configuration and SyncState folder. mbsync remembers there
  // what it has already pushed, so with a shared state a later round would find nothing to do.
  auto mbsync_config = [&](const std::string& far) {
    const fs::path path = server.dir / ("mbsync_" + far + ".rc");
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fprintf(f,
                 "IMAPAccount dovecot\nHost 127.0.0.1\nPort %u\nUser alice\nPassCmd \"cat '%s'\"\nSSLType IMAPS\n"
                 "CertificateFile %s\n\nIMAPStore remote\nAccount dovecot\n\nMaildirStore local\nPath %s/\n"
                 "Inbox %s/INBOX\n\nChannel push\nFar :remote:%s\nNear :local:Corpus\nCreate Far\nSync Push\n"
                 "Expunge None\nSyncState %s/\n",
                 port, pass_file.c_str(), ca_file.c_str(), maildir.c_str(), maildir.c_str(), far.c_str(),
                 (server.dir / ("state_" + far)).c_str());
    std::fclose(f);
    fs::create_directories(server.dir / ("state_" + far));
    return path;
  };
  // The APPEND loop: python3 imaplib, one session, TLS.
  const fs::path loop_path = server.dir / "loop.py";
  {
    // Connects, logs in and reads all messages before it takes the time, so the figure covers the
    // APPEND calls alone. The last line prints the count and the seconds that sscanf reads below.
    // The four backslashes become two in the script and one in the flag that is sent.
    const std::string script =
        "import imaplib,mailbox,ssl,sys,time\n"
        "ctx=ssl.create_default_context(cafile=sys.argv[2])\n"
        "m=imaplib.IMAP4_SSL('127.0.0.1',int(sys.argv[1]),ssl_context=ctx)\n"
        "m.login('bob',sys.argv[3]); m.create(sys.argv[5])\n"
        "msgs=[bytes(x) for x in mailbox.mbox(sys.argv[4])]\n"
        "t=time.time()\n"
        "for b in msgs: m.append(sys.argv[5],'(\\\\Seen)',None,b)\n"
        "print(len(msgs), time.time()-t)\n";
    std::FILE* f = std::fopen(loop_path.c_str(), "w");
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  // Removes a run's mailbox after its figures are taken, so the store doesn't grow from run to
  // run. The -r also takes the folders below a root, which the road's tree needs.
  auto drop = [&](const std::string& user, const std::string& box) {
    run_text(server.doveadm("mailbox delete -u " + user + " -r -s '" + box + "' >/dev/null 2>&1"));
  };

  std::map<std::string, std::vector<double>> mib_per_s;  // by road
  std::vector<double> rss_1, rss_4;
  // Every road runs once per round, rather than all rounds of one road in a row, so a slow spell
  // of the machine falls on all of them.
  for (int round = 1; round <= rounds; ++round) {
    const std::string r = std::to_string(round);
    // The format has no line end because the text from cut brings its own.
    std::printf("round=%d load=%s", round, run_text("cut -d' ' -f1-3 /proc/loadavg").c_str());
    {
      const auto start = Clock::now();
      // std::system is used for its exit code. The time includes the start of the doveadm process.
      const int rc = std::system(server.doveadm("import -u alice 'mbox:" + (server.dir / "mbox").string() +
                                                ":INBOX=" + mbox.string() + "' Imported" + r + " ALL").c_str());
      const double seconds = seconds_since(start);
      std::printf("  doveadm_import rc=%d seconds=%.3f msgs_per_s=%.0f mib_per_s=%.1f\n", rc, seconds,
                  messages / seconds, mib / seconds);
      // A failed run adds nothing to the medians: one that stops early would look very fast.
      if (rc == 0) mib_per_s["doveadm_import"].push_back(mib / seconds);
      drop("alice", "Imported" + r);
    }
    {
      // Written before the clock starts, so only the push is timed.
      const fs::path config = mbsync_config("Mbsync" + r);
      const auto start = Clock::now();
      const int rc = std::system(("mbsync -q -c '" + config.string() + "' push >/dev/null 2>&1").c_str());
      const double seconds = seconds_since(start);
      // Asked after the clock has stopped. The count is printed with the figure, so a push that
      // moved only part of the messages can be seen.
      const std::string count = run_text(server.doveadm("mailbox status -u alice messages Mbsync" + r));
      std::printf("  mbsync rc=%d seconds=%.3f msgs_per_s=%.0f mib_per_s=%.1f (%s)\n", rc, seconds, messages / seconds,
                  mib / seconds, std::string(qx::trim_text(count)).c_str());
      if (rc == 0) mib_per_s["mbsync"].push_back(mib / seconds);
      drop("alice", "Mbsync" + r);
    }
    {
      const std::string out = run_text("python3 '" + loop_path.string() + "' " + std::to_string(port) + " '" +
                                       ca_file.string() + "' '" + server.info["users"]["bob"].get<std::string>() +
                                       "' '" + mbox.string() + "' Loop" + r);
      unsigned long long count = 0;
      double seconds = 0;
      // Needs both numbers, so an empty or unexpected output goes to the error branch and not into
      // the medians.
      if (std::sscanf(out.c_str(), "%llu %lf", &count, &seconds) == 2 && seconds > 0) {
        std::printf("  append_loop seconds=%.3f msgs_per_s=%.0f mib_per_s=%.1f\n", seconds, count / seconds,
                    mib / seconds);
        mib_per_s["append_loop"].push_back(mib / seconds);
      } else {
        std::printf("  append_loop error=%s\n", out.c_str());
      }
      drop("bob", "Loop" + r);
    }
    for (const std::size_t sessions : {std::size_t{1}, std::size_t{4}}) {
      // The two session counts use different accounts, so neither run works in a mailbox store the
      // other has filled.
      const std::string user = sessions == 1 ? "alice" : "bob";
      const std::string root = "Bench" + std::to_string(sessions) + "_" + r;
      // Same order as bench_imap_road reads them, with the mode word first. A change here needs
      // the same change there and in main's argument count.
      const ChildRun run = run_child({"imap-road", corpus.string(), std::to_string(port), user,
                                      server.info["users"][user].get<std::string>(), ca_file.string(), root,
                                      std::to_string(sessions)},
                                     server.dir / "road.out");
      double seconds = 0;
      // The 8 is the length of "seconds=". stod stops at the line end, so "seconds=12.345" gives
      // 12.345. Without the word the value stays 0 and the run adds no rate below.
      if (const auto at = run.out.find("seconds="); at != std::string::npos) seconds = std::stod(run.out.substr(at + 8));
      const std::string reply = run.out.substr(0, run.out.find('\n'));
      std::printf("  imap_%zu %s seconds=%.3f msgs_per_s=%.0f mib_per_s=%.1f peak_rss_mib=%.1f\n", sessions,
                  reply.c_str(), seconds, seconds > 0 ? messages / seconds : 0, seconds > 0 ? mib / seconds : 0,
                  run.peak_rss_mib);
      if (seconds > 0) mib_per_s["imap_" + std::to_string(sessions)].push_back(mib / seconds);
      (sessions == 1 ? rss_1 : rss_4).push_back(run.peak_rss_mib);
      drop(user, root);
    }
  }
  std::printf("medians:\n");
  // The corpus is the same in each run, so the message rate follows from the MiB rate: 1000
  // messages in 50 MiB at 10 MiB/s are 200 messages a second.
  for (const auto& [road, values] : mib_per_s)
    std::printf("  %s_mib_per_s=%.1f msgs_per_s=%.0f\n", road.c_str(), median(values),
                median(values) * static_cast<double>(messages) / mib);
  // Indexing the map adds an empty entry for a road that has no figures, and its median is 0. That
  // is why this comes after the loop that prints every entry, and why the ratios below test the
  // divisor first.
  const double ours = median(mib_per_s["imap_4"]);
  for (const std::string peer : {"doveadm_import", "mbsync", "append_loop"})
    if (median(mib_per_s[peer]) > 0) std::printf("  imap_4_vs_%s=%.2f\n", peer.c_str(), ours / median(mib_per_s[peer]));
  if (median(mib_per_s["append_loop"]) > 0)
    std::printf("  imap_1_vs_append_loop=%.2f\n", median(mib_per_s["imap_1"]) / median(mib_per_s["append_loop"]));
  std::printf("  road_peak_rss_mib_1=%.1f road_peak_rss_mib_4=%.1f\n", median(rss_1), median(rss_4));
  return 0;
}

// The Office 365 or Exchange road against the HTTP fake, every message
// answered after 20 ms: how many requests the road keeps in flight.
int bench_service(const fs::path& corpus, const std::string& kind) {
  // In seconds, and the same delay as delay_ms in both answers below; the concurrency figure is
  // right only while they agree.
  constexpr double kDelay = 0.020;
  const bool graph = kind == "graph";
  nlohmann::json routes = nlohmann::json::array();
  nlohmann::json answer;
  if (graph) {
    // The listing already holds a folder with the display name that GraphRoad is given. It has no
    // delay, unlike the default answer for requests that match no route.
    routes.push_back({{"method", "GET"}, {"path", "/v1.0/me/mailFolders?$top=100"},
                      {"responses", {{{"json", {{"value", {{{"id", "DEST"}, {"displayName", "Bench"}}}}}}}}}});
    answer = {{"status", 201}, {"json", {{"id", "M"}}}, {"delay_ms", 20}};
  } else {
    auto envelope = [](const std::string& body) {
      return R"(<?xml version="1.0"?><s:Envelope xmlns:s="urn:s" xmlns:m="urn:m" xmlns:t="urn:t"><s:Body>)" + body +
             "</s:Body></s:Envelope>";
    };
    // All Exchange calls go to one path, so the body tells them apart. The search finds no folder,
    // the creation returns one, and the item requests fall through to the delayed default answer.
    routes.push_back({{"method", "POST"}, {"path", "/EWS/Exchange.asmx"}, {"body_contains", "<m:FindFolder "},
                      {"responses", {{{"body", envelope(R"(<m:FindFolderResponse><m:ResponseMessages><m:FindFolderResponseMessage ResponseClass="Success"><m:ResponseCode>NoError</m:ResponseCode><m:RootFolder><t:Folders/></m:RootFolder></m:FindFolderResponseMessage></m:ResponseMessages></m:FindFolderResponse>)")}}}}});
    routes.push_back({{"method", "POST"}, {"path", "/EWS/Exchange.asmx"}, {"body_contains", "<m:CreateFolder>"},
                      {"responses", {{{"body", envelope(R"(<m:CreateFolderResponse><m:ResponseMessages><m:CreateFolderResponseMessage ResponseClass="Success"><m:ResponseCode>NoError</m:ResponseCode><m:Folders><t:Folder><t:FolderId Id="DEST"/></t:Folder></m:Folders></m:CreateFolderResponseMessage></m:ResponseMessages></m:CreateFolderResponse>)")}}}}});
    answer = {{"status", 200}, {"delay_ms", 20},
              {"body", envelope(R"(<m:CreateItemResponse><m:ResponseMessages><m:CreateItemResponseMessage ResponseClass="Success"><m:ResponseCode>NoError</m:ResponseCode></m:CreateItemResponseMessage></m:ResponseMessages></m:CreateItemResponse>)")}};
  }
  // Started before the environment is set, because its address goes into one of the variables. It
  // stays alive to the end of the function, where its request list is read.
  auto fake = qx::testing::HttpFake::start({{"routes", routes}, {"default", answer}});
  ::setenv("QX_EXTRA_CA_FILE", qx::testing::HttpFake::ca_file().c_str(), 1);
  ::setenv("QX_GRAPH_BASE_URL", (fake.base_url() + "/v1.0").c_str(), 1);

  qx::ProgressReporter reporter(nullptr);
  asio::thread_pool pool(4);
  qx::EngineState engine(std::make_shared<qx::ArchiveSessionState>());
  qx::MigrationRunSpec spec;
  spec.label = kind;
  spec.warning_label = kind;
  spec.uploading_status = [](std::size_t) { return std::string(); };
  spec.cancel_reply = "cancelled";
  spec.success_message = [](std::uint64_t n) { return std::to_string(n); };
  spec.archive_paths = {corpus.string()};
  spec.options.exclude_attachments = true;  // one request per message
  const auto start = Clock::now();
  auto work = [&]() -> asio::awaitable<nlohmann::json> {
    qx::ClientContext context;
    context.executor = co_await asio::this_coro::executor;
    // Has to run after the setenv calls above and before a road or client is built from the
    // context.
    qx::apply_service_settings_environment(context.settings);
    if (graph) {
      // The road is a local of the coroutine, so it lives until the awaited migration has
      // finished.
      qx::GraphRoad road(context, qx::GraphCredentials{"", "", "", "oauth:bench", ""}, "", "Bench", true, reporter);
      co_return co_await qx::run_migration(engine, reporter, std::nullopt, spec, road);
    }
    auto client = qx::EwsClient::with_basic_auth(context, fake.base_url(), "bench", "bench",
                                                 qx::ExchangeVersion::Exchange2016);
    // The error becomes the printed reply, and with no message requests the figures below come out
    // as 0.
    if (!client) co_return nlohmann::json{{"error", client.error().render()}};
    qx::ExchangeRoad road(*client, "Bench", reporter);
    co_return co_await qx::run_migration(engine, reporter, std::nullopt, spec, road);
  };
  const nlohmann::json reply = asio::co_spawn(pool, work(), asio::use_future).get();
  const double seconds = seconds_since(start);
  // The message requests as the fake saw them: how many were open when each
  // arrived (itself included), and the span from the first to the last answer.
  std::vector<double> arrivals;
  double in_flight_sum = 0;
  for (const nlohmann::json& r : fake.requests()) {
    const std::string body = r["body"].is_string() ? r["body"].get<std::string>() : "";
    // Folder look-ups and creations are left out. A message is a POST to a path ending in
    // /messages for Graph, or a body with a CreateItem request for Exchange.
    const bool message = graph ? r["method"] == "POST" && r["path"].get<std::string>().ends_with("/messages")
                               : body.find("<m:CreateItem ") != std::string::npos;
    if (!message) continue;
    arrivals.push_back(r["t"].get<double>());
    in_flight_sum += r["in_flight"].get<double>();
  }
  const std::size_t bound = graph ? 3 : 6;
  // The last request is answered one delay after it arrives, so that delay is added to the time
  // between the first and last arrival.
  const double span = arrivals.empty() ? 0 : arrivals.back() - arrivals.front() + kDelay;
  // Total answering time divided by the span gives the average number open. With 300 requests
  // arriving three at a time every 20 ms, the last comes 1.98 s after the first, the span is 2.00
  // s and the result is 300 * 0.02 / 2.00 = 3.
  const double achieved = span > 0 ? static_cast<double>(arrivals.size()) * kDelay / span : 0;
  std::printf("road=%s\nreply=%s\nseconds=%.3f\nmessage_requests=%zu\nload=%s", kind.c_str(), reply.dump().c_str(),
              seconds, arrivals.size(), run_text("cut -d' ' -f1-3 /proc/loadavg").c_str());
  // A ratio near 1 means the road kept its allowed number of requests open nearly the whole time;
  // gaps between requests pull it down.
  std::printf("mean_in_flight_at_arrival=%.2f\nachieved_concurrency=%.2f\nbound=%zu\nratio_to_bound=%.2f\n",
              arrivals.empty() ? 0 : in_flight_sum / static_cast<double>(arrivals.size()), achieved, bound,
              achieved / static_cast<double>(bound));
  std::printf("peak_rss_mib=%.1f\n", peak_rss_mib());
  return 0;
}

// Picks the bench by the first word and falls through to the usage text, with exit code 2, when
// the word is unknown or arguments are missing.
int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "thunderbird") return bench_thunderbird(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "log") return bench_log(std::strtoull(argv[2], nullptr, 10));
  if (argc >= 3 && std::string(argv[1]) == "imap") return bench_imap(argv[2], argc >= 4 ? std::atoi(argv[3]) : 3);
  // The mode run_child starts, which is why the usage text doesn't list it. It needs nine entries
  // because argv[8] is read.
  if (argc >= 9 && std::string(argv[1]) == "imap-road") return bench_imap_road(argv);
  if (argc >= 3 && (std::string(argv[1]) == "graph" || std::string(argv[1]) == "ews"))
    return bench_service(argv[2], argv[1]);
  std::fprintf(stderr, "usage: migrate_bench thunderbird CORPUS | log KEYS | imap CORPUS [ROUNDS] | graph CORPUS | "
                       "ews CORPUS\n");
  return 2;
}
