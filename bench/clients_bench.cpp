// Mail service client throughput, beside peers in one run.
//
//   clients_bench imap [N10K] [N1M]   APPEND of ready 10 KB and 1 MB messages
//                                     into a private dovecot over TLS, 1 and 4
//                                     sessions, beside a minimal python3 loop
//                                     (synchronizing literals) and mbsync
//   clients_bench graph [CALLS] [RUNS] Graph calls against a fake answering in
//                                     20 ms (3 requests in flight at most),
//                                     each run beside curl --parallel sending
//                                     the same requests to the same fake
//   clients_bench ews [CALLS] [RUNS]  EWS calls from 6 callers, same fake and
//                                     curl peer (6 in flight)
//   clients_bench upload [MB]         a Graph upload session of MB megabytes
//                                     (3,276,800-byte PUTs) beside curl PUTting
//                                     the same chunks to the same fake
//   clients_bench literal [MB]        one APPEND of an MB-megabyte message into
//                                     dovecot; peak RSS against its size
//
// Figures are key=value lines (msgs/s, MB/s, calls/s, peak RSS).
// QX_BENCH_THREADS sets the threads that run our clients (default 4).
// QX_BENCH_NO_FSYNC=1 runs dovecot with mail_fsync = never, so that the
// IMAP figures show the clients rather than the shared disk.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "engine/clients/exchange/service.h"
#include "engine/clients/graph/client.h"
#include "engine/clients/graph/upload.h"
#include "engine/clients/imap/client.h"
#include "engine/clients/runtime/task_set.h"
#include "tests/fixtures/services/service_fake.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qx::asio::awaitable;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ru_maxrss is a high-water mark in KiB on Linux, so this figure never falls: a later reading
// includes whatever earlier steps of the same process needed. Children such as curl, python3 or
// mbsync are not counted.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Text that atoi cannot read gives 0, which max raises to 1, so "0" and "abc" both mean one
// thread; only an unset variable gives 4.
int bench_threads() {
  const char* text = std::getenv("QX_BENCH_THREADS");
  return text ? std::max(1, std::atoi(text)) : 4;
}

// Runs one coroutine to its end on a fresh io_context and hands back its value. The callable is
// held by value in `work` until every thread has joined, which keeps the captures of a coroutine
// lambda alive across its suspensions. Callers may therefore capture their locals by reference.
template <typename T>
T run_on_pool(std::function<awaitable<T>(qx::asio::any_io_executor)> work, int threads = bench_threads()) {
  qx::asio::io_context io;
  std::optional<T> out;
  // The handler may run on any pool thread. `out` needs no lock because it is read only after all
  // the joins below.
  qx::asio::co_spawn(io, work(io.get_executor()), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  std::vector<std::thread> pool;
  // Counting starts at 1 because the calling thread runs the context too: 4 threads means 3
  // spawned here plus the caller.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return std::move(*out);
}

// Builds `count` messages of exactly `size` bytes each, so that throughput can be worked out from
// count times size. The size must leave room for the headers, since the resize below would
// otherwise cut into them.
std::vector<std::string> make_messages(std::size_t count, std::size_t size, const std::string& tag) {
  std::vector<std::string> messages;
  for (std::size_t i = 0; i < count; ++i) {
    std::string m = "From: a@example.com\r\nTo: b@example.com\r\nSubject: " + tag + " " + std::to_string(i) +
                    "\r\nMessage-ID: <" + tag + "." + std::to_string(i) + "@bench>\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\n";
    std::string line(76, 'x');
    line += "\r\n";
    while (m.size() + line.size() < size) m += line;
    // Whole 78-byte lines stop short of the size, and this fills the rest. For tag "10k", message
    // 0 and 10240 bytes: 123 header bytes and 129 lines make 10185, 53 'y' bytes bring it to
    // 10238, and the last CR LF makes 10240.
    m.resize(size - 2, 'y');
    m += "\r\n";
    messages.push_back(std::move(m));
  }
  return messages;
}

// Sends one tagged command and waits for the answer bearing the same tag. A transport error and a
// refusal by the server both come back as a failed Result.
awaitable<qx::Result<void>> command(qx::ImapSession& session, const std::string& text) {
  std::string tag = session.next_tag();
  auto written = co_await qx::transport_write(session.transport(), tag + " " + text);
  if (!written) co_return qx::fail(written.error());
  auto answer = co_await qx::imap_read_response(session, tag);
  if (!answer) co_return qx::fail(answer.error());
  // The verb for the error text is everything before the first space, so "CREATE ours_10k_1" is
  // reported as CREATE. Text without a space is used whole, because substr accepts npos as a
  // length.
  co_return qx::imap_check_ok(answer->status, text.substr(0, text.find(' ')), tag);
}

// One session's share of the work: it appends messages first, first + step, first + 2 * step and
// so on. With 4 sessions, session 1 sends 1, 5, 9, and together the sessions send each message
// once. Settings and mailbox are copied into the coroutine frame, but the vector is only pointed
// to and must outlive the task. The first error ends this session's share.
awaitable<qx::Result<void>> append_all(qx::ImapSettings settings, std::string mailbox,
                                       const std::vector<std::string>* messages, std::size_t first, std::size_t step) {
  qx::ImapSession session(settings);
  auto connected = co_await qx::imap_connect(session);
  if (!connected) co_return qx::fail(connected.error());
  for (std::size_t i = first; i < messages->size(); i += step) {
    const std::string& m = (*messages)[i];
    std::string tag = session.next_tag();
    // The number in braces must be the exact byte count of what follows, because the server takes
    // that many bytes as the message before it reads commands again.
    auto w = co_await qx::transport_write(session.transport(),
                                          tag + " APPEND " + mailbox + " () {" + std::to_string(m.size()) + "}");
    if (!w) co_return qx::fail(w.error());
    // The body waits for the server's reply to the announcement, which costs a round trip per
    // message. The Python loop waits at the same point, so both sides pay for the same exchanges.
    auto plus = co_await qx::transport_read(session.transport());
    if (!plus) co_return qx::fail(plus.error());
    w = co_await qx::transport_write(session.transport(), m);
    if (!w) co_return qx::fail(w.error());
    auto answer = co_await qx::imap_read_response(session, tag);
    if (!answer) co_return qx::fail(answer.error());
    auto ok = qx::imap_check_ok(answer->status, "APPEND", tag);
    if (!ok) co_return ok;
  }
  // Each message of this share has been acknowledged by now, so nothing the logout yields changes
  // the result.
  co_await qx::imap_logout(session);
  co_return qx::Result<void>{};
}

// Returns the seconds our client took, or -1 if any session failed. The mailbox is created in a
// session of its own before the clock starts, while connecting and logging in the appending
// sessions is timed. The Python loop draws the line at the same place.
double ours(const qx::testing::DovecotFixture& server, const std::vector<std::string>& messages, int sessions,
            const std::string& mailbox) {
  auto settings = qx::ImapSettings::make("127.0.0.1", server.imaps_port(), "bob", server.password("bob"), qx::ImapSecurity::Tls);
  settings.custom_ca_der.push_back(qx::testing::read_binary_file(qx::testing::pki_dir() / "ca.der"));
  auto created = run_on_pool<qx::Result<void>>([&](qx::asio::any_io_executor) -> awaitable<qx::Result<void>> {
    qx::ImapSession session(settings);
    auto c = co_await qx::imap_connect(session);
    if (!c) co_return c;
    auto r = co_await command(session, "CREATE " + mailbox);
    co_await qx::imap_logout(session);
    co_return r;
  });
  // A failed CREATE is only printed; the appends that follow decide whether the run counts.
  if (!created) std::fprintf(stderr, "CREATE failed: %s\n", created.error().render().c_str());
  auto start = Clock::now();
  int threads = bench_threads();
  auto ok = run_on_pool<bool>([&](qx::asio::any_io_executor ex) -> awaitable<bool> {
    qx::TaskSet<qx::Result<void>> tasks(ex);
    for (int s = 0; s < sessions; ++s)
      tasks.spawn(append_all(settings, mailbox, &messages, static_cast<std::size_t>(s), static_cast<std::size_t>(sessions)));
    bool all = true;
    // The loop drains the set even after a failure, so every session's error is printed and none
    // still uses `messages` on return. An outcome has two layers: the outer one fails when the
    // task itself did, with a plain string, and the inner one is the Result that append_all
    // returned.
    while (auto outcome = co_await tasks.join_next()) {
      if (!*outcome || !**outcome) {
        all = false;
        std::fprintf(stderr, "append failed: %s\n", *outcome ? (*outcome)->error().render().c_str() : outcome->error().c_str());
      }
    }
    co_return all;
  }, threads);
  double elapsed = seconds_since(start);
  return ok ? elapsed : -1;
}

// The peer reads all files into memory and creates the mailbox before its clock starts. Its
// workers then take the same strides through the messages as append_all. It prints one line,
// seconds and error count, which python_loop parses, and the order of sys.argv must match the
// command built there.
constexpr const char* kPythonLoop = R"(
import os, socket, ssl, sys, threading, time
port, user, password, ca, folder, mailbox, sessions = sys.argv[1:8]
files = sorted(os.path.join(folder, f) for f in os.listdir(folder))
messages = [open(f, 'rb').read() for f in files]
def quote(s): return '"' + s.replace('\\', '\\\\').replace('"', '\\"') + '"'
def worker(first, step, errors):
    ctx = ssl.create_default_context(cafile=ca)
    s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', int(port))), server_hostname='127.0.0.1')
    f = s.makefile('rb')
    f.readline()
    def tagged(tag):
        while True:
            line = f.readline()
            if line.startswith(tag.encode() + b' '): return line
    s.sendall(('L LOGIN %s %s\r\n' % (quote(user), quote(password))).encode()); tagged('L')
    for i in range(first, len(messages), step):
        m = messages[i]
        s.sendall(('A%d APPEND %s () {%d}\r\n' % (i, mailbox, len(m))).encode())
        f.readline()
        s.sendall(m + b'\r\n')
        if not tagged('A%d' % i).split(b' ')[1].startswith(b'OK'): errors.append(i)
    s.sendall(b'Z LOGOUT\r\n'); s.close()
s = socket.create_connection(('127.0.0.1', int(port)))
errors = []
ctx = ssl.create_default_context(cafile=ca)
c = ctx.wrap_socket(s, server_hostname='127.0.0.1'); cf = c.makefile('rb'); cf.readline()
c.sendall(('L LOGIN %s %s\r\nC CREATE %s\r\n' % (quote(user), quote(password), mailbox)).encode())
while not cf.readline().startswith(b'C '): pass
c.close()
start = time.monotonic()
threads = [threading.Thread(target=worker, args=(k, int(sessions), errors)) for k in range(int(sessions))]
for t in threads: t.start()
for t in threads: t.join()
print('%.6f %d' % (time.monotonic() - start, len(errors)))
)";

// Collects standard output only. The exit status is dropped, so callers have to judge success from
// the text.
std::string capture(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  ::pclose(pipe);
  return out;
}

double python_loop(const qx::testing::DovecotFixture& server, const fs::path& folder, int sessions,
                   const std::string& mailbox, const fs::path& scratch) {
  auto script = scratch / "loop.py";
  // The temporary stream closes at the end of this statement, so the script is completely on disk
  // before the shell starts Python.
  std::ofstream(script) << kPythonLoop;
  std::string out = capture("python3 '" + script.string() + "' " + std::to_string(server.imaps_port()) + " bob '" +
                            server.password("bob") + "' '" + (qx::testing::pki_dir() / "ca.pem").string() + "' '" +
                            folder.string() + "' " + mailbox + " " + std::to_string(sessions));
  double seconds = -1;
  int errors = 0;
  // Both fields must parse. A script that died prints no such line, and a run with even one
  // refused APPEND is discarded rather than reported as fast.
  if (std::sscanf(out.c_str(), "%lf %d", &seconds, &errors) != 2 || errors != 0) return -1;
  return seconds;
}

// Times one mbsync push of the Maildir folder `near` into the mailbox `far`, which mbsync creates
// itself. The figure therefore includes process start, login and that creation, and -1 stands for
// both a missing program and a failed run.
double mbsync_push(const qx::testing::DovecotFixture& server, const fs::path& maildir_root, const std::string& near,
                   const std::string& far, const fs::path& scratch) {
  if (::access("/usr/bin/mbsync", X_OK) != 0) return -1;
  auto config = scratch / ("mbsyncrc_" + far);
  // mbsync joins Path and the mailbox name as they stand, so the slash written after the root is
  // what makes "src10k" a folder inside it.
  std::ofstream(config) << "IMAPAccount bench\nHost 127.0.0.1\nPort " << server.imaps_port()
                        << "\nUser bob\nPass " << server.password("bob") << "\nSSLType IMAPS\nCertificateFile "
                        << (qx::testing::pki_dir() / "ca.pem").string()
                        << "\n\nIMAPStore remote\nAccount bench\n\nMaildirStore local\nPath " << maildir_root.string()
                        << "/\nInbox " << (maildir_root / "INBOX").string() << "\n\nChannel push\nFar :remote:" << far
                        << "\nNear :local:" << near << "\nCreate Far\nSync Push\nSyncState *\n";
  auto start = Clock::now();
  // Both output streams go to a log that is shown only on failure, which keeps the key=value lines
  // on standard output readable.
  int rc = std::system(("mbsync -q -c '" + config.string() + "' push > '" + (scratch / "mbsync.log").string() + "' 2>&1").c_str());
  double elapsed = seconds_since(start);
  if (rc != 0) std::fprintf(stderr, "mbsync failed:\n%s\n", qx::testing::read_text_file(scratch / "mbsync.log").c_str());
  return rc == 0 ? elapsed : -1;
}

void write_maildir(const fs::path& dir, const std::vector<std::string>& messages) {
  // A Maildir folder needs all three subfolders, even though new and tmp stay empty here.
  for (auto sub : {"cur", "new", "tmp"}) fs::create_directories(dir / sub);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // The index makes each name unique: message 3 becomes "1700000003.M3.bench:2,S". The S flag
    // marks it as seen, and mail that carries flags belongs in cur.
    std::ofstream(dir / "cur" / (std::to_string(1700000000 + i) + ".M" + std::to_string(i) + ".bench:2,S"),
                  std::ios::binary)
        << messages[i];
  }
}

void write_files(const fs::path& dir, const std::vector<std::string>& messages) {
  fs::create_directories(dir);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    char name[32];
    // Zero padding makes the name order equal the message order. The Python loop sorts by name,
    // and unpadded names would put 10.eml before 2.eml.
    std::snprintf(name, sizeof name, "%06zu.eml", i);
    // The loop sends each file and a CR LF; the file holds the literal.
    std::ofstream(dir / name, std::ios::binary) << messages[i];
  }
}

// Runs each size with 1 and 4 sessions for ours and the Python loop, then once with mbsync. A
// failed run is printed as such and does not stop the others or change the exit code.
int bench_imap(std::size_t n10k, std::size_t n1m) {
  if (!qx::testing::DovecotFixture::available()) {
    std::puts("imap=skipped (dovecot missing)");
    return 0;
  }
  auto scratch = qx::testing::fresh_test_dir("clients_bench");
  qx::testing::DovecotFixture::Options options;
  // Only the presence of the variable counts, so setting it to 0 also turns fsync off.
  options.fsync = std::getenv("QX_BENCH_NO_FSYNC") == nullptr;
  std::printf("imap_dovecot_fsync=%d\n", options.fsync ? 1 : 0);
  auto server = qx::testing::DovecotFixture::start(options);
  struct Size {
    const char* label;
    std::size_t count, bytes;
  };
  for (Size size : {Size{"10k", n10k, 10 * 1024}, Size{"1m", n1m, 1024 * 1024}}) {
    auto messages = make_messages(size.count, size.bytes, size.label);
    // Sizes are binary but the rate is in decimal megabytes: 600 messages of 10240 bytes count as
    // 6.144 MB.
    double megabytes = static_cast<double>(size.count * size.bytes) / 1e6;
    auto files = scratch / ("files_" + std::string(size.label));
    write_files(files, messages);
    auto maildir_root = scratch / "maildir";
    write_maildir(maildir_root / ("src" + std::string(size.label)), messages);
    // Turns a duration into the two rates, with size, client and session count in the key, as in
    // imap_10k_ours_4_msgs_per_s. Zero or negative seconds are the failure mark of the timing
    // functions and must not reach the division.
    auto report = [&](const char* who, int sessions, double seconds) {
      if (seconds <= 0) {
        std::printf("imap_%s_%s_%d_failed=1\n", size.label, who, sessions);
        return;
      }
      std::printf("imap_%s_%s_%d_msgs_per_s=%.1f imap_%s_%s_%d_MB_per_s=%.1f\n", size.label, who, sessions,
                  static_cast<double>(size.count) / seconds, size.label, who, sessions, megabytes / seconds);
    };
    for (int sessions : {1, 4}) {
      // The suffix gives each run a mailbox of its own, such as ours_10k_4. CREATE thus finds the
      // name free, and no run appends to a mailbox already filled by another.
      std::string suffix = std::string(size.label) + "_" + std::to_string(sessions);
      report("ours", sessions, ours(server, messages, sessions, "ours_" + suffix));
      report("pyloop", sessions, python_loop(server, files, sessions, "py_" + suffix, scratch));
    }
    report("mbsync", 1, mbsync_push(server, maildir_root, "src" + std::string(size.label), "mbsync_" + std::string(size.label), scratch));
  }
  std::printf("imap_peak_rss_mib=%.1f\n", peak_rss_mib());
  server.stop();
  // With an error_code, remove_all reports trouble instead of throwing, so a failed cleanup cannot
  // spoil figures already printed.
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  fs::remove_all(server.dir(), ignored);  // hundreds of MB of mail
  return 0;
}

// Hands out the same token whatever the flag says. The Authorization header given to curl in
// bench_graph repeats this value, so both sides send the same credentials.
class FixedToken final : public qx::TokenProvider {
 public:
  awaitable<qx::Result<std::string>> get_token(bool) override { co_return std::string("bench-token"); }
};

// curl sending `calls` requests to `url` with at most `parallel` in flight
// (one connection each, kept alive); calls per second, -1 on failure.
double curl_parallel(const std::string& url, int calls, int parallel, const std::vector<std::string>& options,
                     const fs::path& scratch) {
  std::string config;
  // curl pairs each output with a url in order, so every request needs its own output line or its
  // answer would land on standard output.
  for (int i = 0; i < calls; ++i) config += "url = \"" + url + "\"\noutput = \"/dev/null\"\n";
  auto list = scratch / "curl_urls.cfg";
  std::ofstream(list) << config;
  // -f makes curl exit with an error on HTTP statuses of 400 and above, which turns into -1 below.
  // --parallel-immediate opens new connections at once instead of waiting to see whether one can
  // be shared.
  std::string command = "curl -s -f --no-progress-meter --compressed --parallel --parallel-immediate --parallel-max " +
                        std::to_string(parallel) +
                        " --cacert '" + qx::testing::HttpFake::ca_file().string() + "'";
  for (const auto& option : options) command += " " + option;
  command += " -K '" + list.string() + "'";
  auto start = Clock::now();
  int rc = std::system(command.c_str());
  double seconds = seconds_since(start);
  return rc == 0 ? calls / seconds : -1;
}

// Sorts its own copy, so the caller's run order survives. An even count gives the upper middle
// value: 1, 2, 3, 4 yields 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Times one run with a new client, so setting up connections is part of the figure, as it is for a
// fresh curl process. Eight callers share the calls evenly: 400 gives 50 each, and 405 still gives
// 50 each, 400 in all. Being more than the three requests allowed in flight, they keep that limit
// filled.
double graph_once(const qx::testing::HttpFake& fake, int calls) {
  auto start = Clock::now();
  int ok = run_on_pool<int>([&](qx::asio::any_io_executor ex) -> awaitable<int> {
    qx::ClientContext context{.executor = ex};
    context.settings.extra_ca_file = qx::testing::HttpFake::ca_file();
    auto client = qx::GraphClient::create(context, std::make_shared<FixedToken>(), fake.base_url() + "/v1.0").value();
    qx::TaskSet<int> tasks(ex);
    auto caller = [](qx::GraphClient client, int count) -> awaitable<int> {
      int good = 0;
      for (int i = 0; i < count; ++i) {
        auto r = co_await qx::parse_graph_json(client, qx::HttpMethod::Get, client.user_path() + "/x", std::nullopt);
        good += r ? 1 : 0;
      }
      co_return good;
    };
    for (int t = 0; t < 8; ++t) tasks.spawn(caller(client, calls / 8));
    int good = 0;
    while (auto outcome = co_await tasks.join_next()) good += outcome->value_or(0);
    co_return good;
  });
  double seconds = seconds_since(start);
  // A failed call or task adds nothing to the sum, so a single failure makes the total fall short
  // and voids the run.
  return ok == calls / 8 * 8 ? ok / seconds : -1;
}

// Runs ours and the peer back to back, `runs` times, and prints each pair and
// the medians.
int compare_runs(const char* name, int runs, const std::function<double()>& ours, const std::function<double()>& peer) {
  std::vector<double> mine, theirs;
  for (int run = 0; run < runs; ++run) {
    double a = ours();
    double b = peer();
    std::printf("%s_run=%d %s_ours_calls_per_s=%.1f %s_curl_calls_per_s=%.1f ratio=%.3f\n", name, run + 1, name, a,
                name, b, b > 0 ? a / b : 0.0);
    // Flushing after each pair keeps finished runs visible when the output goes to a pipe or file
    // and a later run hangs.
    std::fflush(stdout);
    if (a < 0 || b < 0) return 1;
    mine.push_back(a);
    theirs.push_back(b);
  }
  double m = median(mine), t = median(theirs);
  std::vector<double> ratios;
  // Each ratio pairs runs made back to back, which evens out drifting load. The result can differ
  // from the ratio of the medians: ours 90, 100, 120 against 100, 80, 110 gives a median ratio of
  // 1.09, although both medians are 100.
  for (std::size_t i = 0; i < mine.size(); ++i) ratios.push_back(mine[i] / theirs[i]);
  std::printf("%s_median_ours=%.1f %s_median_curl=%.1f %s_median_ratio=%.3f\n", name, m, name, t, name,
              median(ratios));
  return 0;
}

// With 3 requests in flight and 20 ms per answer, neither side can pass 150 calls/s, so the
// figures show how near each comes to that. curl gets calls / 8 * 8 requests, the number
// graph_once really sends.
int bench_graph(int calls, int runs) {
  auto fake = qx::testing::HttpFake::start({{"default", {{"delay_ms", 20}, {"json", {{"id", "x"}}}}}});
  auto scratch = qx::testing::fresh_test_dir("graph_bench");
  // The same request as ours: bearer token, JSON accepted, compressed
  // answers welcome.
  std::vector<std::string> options = {"-H 'Authorization: Bearer bench-token'", "-H 'Accept: application/json'"};
  int rc = compare_runs(
      "graph", runs, [&] { return graph_once(fake, calls); },
      [&] { return curl_parallel(fake.base_url() + "/v1.0/me/x", calls / 8 * 8, 3, options, scratch); });
  fake.stop();
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  fs::remove_all(fake.dir(), ignored);
  return rc;
}

const std::string kEwsReply =
    "<s:Envelope xmlns:s=\"urn:s\"><s:Body><m:R ResponseClass=\"Success\"/></s:Body></s:Envelope>";

// Same scheme as graph_once, but with six callers that each wait for their answer, so at most six
// calls are in flight. At 20 ms each the ceiling is 300 calls/s. The callers share one client
// through the shared_ptr, and their frames keep it alive.
double ews_once(const qx::testing::HttpFake& fake, int calls) {
  auto start = Clock::now();
  int ok = run_on_pool<int>([&](qx::asio::any_io_executor ex) -> awaitable<int> {
    qx::ClientContext context{.executor = ex};
    context.settings.extra_ca_file = qx::testing::HttpFake::ca_file();
    auto client = qx::EwsClient::with_basic_auth(context, fake.base_url(), "u", "p", qx::ExchangeVersion::Exchange2016).value();
    qx::TaskSet<int> tasks(ex);
    auto caller = [](std::shared_ptr<qx::EwsClient> client, int count) -> awaitable<int> {
      int good = 0;
      for (int i = 0; i < count; ++i) {
        auto r = co_await qx::ews_call(*client, "GetFolder", "<m:GetFolder/>");
        good += r ? 1 : 0;
      }
      co_return good;
    };
    for (int t = 0; t < 6; ++t) tasks.spawn(caller(client, calls / 6));
    int good = 0;
    while (auto outcome = co_await tasks.join_next()) good += outcome->value_or(0);
    co_return good;
  });
  double seconds = seconds_since(start);
  return ok == calls / 6 * 6 ? ok / seconds : -1;
}

int bench_ews(int calls, int runs) {
  auto fake = qx::testing::HttpFake::start({{"default", {{"delay_ms", 20}, {"body", kEwsReply}}}});
  auto scratch = qx::testing::fresh_test_dir("ews_bench");
  // The same SOAP POST as ews_call sends: envelope, action, Basic
  // credentials.
  {
    // This context is never run. Creating the client takes an executor, and building the envelope
    // does no I/O.
    qx::asio::io_context io;
    qx::ClientContext context{.executor = io.get_executor()};
    context.settings.extra_ca_file = qx::testing::HttpFake::ca_file();
    auto client = qx::EwsClient::with_basic_auth(context, fake.base_url(), "u", "p", qx::ExchangeVersion::Exchange2016).value();
    std::ofstream(scratch / "envelope.xml", std::ios::binary) << qx::ews_envelope(*client, "<m:GetFolder/>");
  }
  // The options are pasted into a shell command, so each brings its own quotes. --data-binary
  // makes the request a POST and sends the envelope file byte for byte.
  std::vector<std::string> options = {
      "-u 'u:p'", "-H 'Content-Type: text/xml; charset=utf-8'",
      "-H 'SOAPAction: " + std::string(qx::kEwsMessagesNamespace) + "/GetFolder'",
      "--data-binary '@" + (scratch / "envelope.xml").string() + "'"};
  int rc = compare_runs(
      "ews", runs, [&] { return ews_once(fake, calls); },
      [&] { return curl_parallel(fake.base_url() + "/EWS/Exchange.asmx", calls / 6 * 6, 6, options, scratch); });
  fake.stop();
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  fs::remove_all(fake.dir(), ignored);
  return rc;
}

// Megabytes are decimal here. The default 100 makes 100,000,000 bytes, which are 30 chunks of
// 3,276,800 and a last one of 1,696,000.
int bench_upload(std::size_t megabytes) {
  const std::size_t size = megabytes * 1000 * 1000;
  auto fake = qx::testing::HttpFake::start(
      {{"routes",
        {{{"method", "POST"}, {"path", "/v1.0/me/messages/m/attachments/createUploadSession"},
          {"responses", {{{"json", {{"uploadUrl", "{base}/up"}}}}}}},
         {{"method", "PUT"}, {"path", "/up"}, {"responses", {{{"status", 200}}}}}}}});
  qx::Binary bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  auto attachment = qx::MailAttachment::create("big.bin", std::move(bytes));
  auto scratch = qx::testing::fresh_test_dir("upload_bench");
  // curl: the same chunks, one PUT each over one connection.
  {
    // This points into the attachment's own memory, so the curl half has to come first: our upload
    // moves the attachment away.
    const auto* held = attachment.content.in_memory();
    std::string config;
    std::size_t index = 0;
    for (std::size_t offset = 0; offset < size; offset += qx::kGraphUploadChunk, ++index) {
      std::size_t length = std::min(qx::kGraphUploadChunk, size - offset);
      auto chunk = scratch / ("chunk" + std::to_string(index));
      std::ofstream(chunk, std::ios::binary).write(reinterpret_cast<const char*>(held->data() + offset),
                                                   static_cast<std::streamsize>(length));
      // "next" starts a new transfer and resets curl's per-transfer options, which is why the CA
      // file and headers are repeated in every block.
      config += "next\ncacert = \"" + qx::testing::HttpFake::ca_file().string() + "\"\nurl = \"" + fake.base_url() +
                "/up\"\nupload-file = \"" + chunk.string() +
                "\"\nheader = \"Content-Range: " + qx::graph_content_range(offset, length, size) +
                "\"\nheader = \"Content-Type: application/octet-stream\"\noutput = \"/dev/null\"\n";
    }
    // Drops the leading "next" and its newline, five characters, because the first transfer has
    // nothing before it to be separated from.
    std::ofstream(scratch / "curl.cfg") << config.substr(5);
    auto start = Clock::now();
    int rc = std::system(("curl -s -K '" + (scratch / "curl.cfg").string() + "'").c_str());
    double seconds = seconds_since(start);
    std::printf("upload_curl_rc=%d upload_curl_MB_per_s=%.1f\n", rc, static_cast<double>(size) / 1e6 / seconds);
  }
  auto start = Clock::now();
  // The timed part includes creating the client and the POST that opens the upload session, while
  // curl starts straight with the PUTs.
  auto outcome = run_on_pool<qx::GraphOutcome>([&](qx::asio::any_io_executor ex) -> awaitable<qx::GraphOutcome> {
    qx::ClientContext context{.executor = ex};
    context.settings.extra_ca_file = qx::testing::HttpFake::ca_file();
    auto client = qx::GraphClient::create(context, std::make_shared<FixedToken>(), fake.base_url() + "/v1.0").value();
    co_return co_await qx::graph_upload_attachment(client, "m", std::move(attachment));
  });
  double seconds = seconds_since(start);
  std::printf("upload_ours_ok=%d upload_ours_MB_per_s=%.1f upload_peak_rss_mib=%.1f\n", outcome ? 1 : 0,
              static_cast<double>(size) / 1e6 / seconds, peak_rss_mib());
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  fake.stop();
  fs::remove_all(fake.dir(), ignored);
  return outcome ? 0 : 1;
}

// Megabytes are binary here, unlike in the upload run. Without dovecot it prints nothing and
// returns 0.
int bench_literal(std::size_t megabytes) {
  if (!qx::testing::DovecotFixture::available()) return 0;
  auto server = qx::testing::DovecotFixture::start();
  // Taken before the message exists, so the rise up to the final peak includes building and
  // holding the message itself, at least 50 MiB for the default size. Only what goes beyond that
  // is the cost of sending.
  double before = peak_rss_mib();
  auto messages = make_messages(1, megabytes * 1024 * 1024, "big");
  double seconds = ours(server, messages, 1, "literal");
  std::printf("literal_MB=%zu literal_ok=%d literal_seconds=%.2f rss_before_mib=%.1f peak_rss_mib=%.1f\n", megabytes,
              seconds > 0 ? 1 : 0, seconds, before, peak_rss_mib());
  server.stop();
  std::error_code ignored;
  fs::remove_all(server.dir(), ignored);
  return seconds > 0 ? 0 : 1;
}

}  // namespace

// The exit code is 0 for a finished or skipped run, 1 for a failed comparison, upload or literal,
// and 2 for a missing or unknown mode.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "imap") return bench_imap(argc > 2 ? std::stoul(argv[2]) : 600, argc > 3 ? std::stoul(argv[3]) : 60);
  if (mode == "graph") return bench_graph(argc > 2 ? std::stoi(argv[2]) : 400, argc > 3 ? std::stoi(argv[3]) : 5);
  if (mode == "ews") return bench_ews(argc > 2 ? std::stoi(argv[2]) : 600, argc > 3 ? std::stoi(argv[3]) : 5);
  if (mode == "upload") return bench_upload(argc > 2 ? std::stoul(argv[2]) : 100);
  if (mode == "literal") return bench_literal(argc > 2 ? std::stoul(argv[2]) : 50);
  std::fprintf(stderr, "usage: clients_bench imap [N10K] [N1M] | graph [CALLS] | ews [CALLS] | upload [MB] | literal [MB]\n");
  return 2;
}
