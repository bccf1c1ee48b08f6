// Browsing speed of an archive: the first page of a 100,000-message folder
// from a warm session cache and from a cold one (open included), and the
// detail of a message that carries a 20 MiB attachment.
//
//   session_bench [--benchmark_filter=...]
//
// The archive is written once into the temporary folder (QX_BENCH_ARCHIVE
// names an existing one instead) and removed at exit.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <boost/asio/use_future.hpp>

#include "engine/pst_writer/pst_stream_writer.h"
#include "engine/mail_api/outlook_message.h"
#include "src/pst_commands/commands.h"
#include "src/recovery/session_state.h"

namespace {

namespace fs = std::filesystem;
using qx::OutlookMessage;

// Large enough that the 500-message pages requested below are a small part of the folder.
constexpr int kBigFolderMessages = 100'000;
// 20u << 20 is 20 × 1,048,576 = 20,971,520 bytes.
constexpr std::size_t kAttachmentBytes = 20u << 20;

// The archive under test. The Fixture constructor fills it in and the benchmarks read it.
struct Corpus {
  fs::path path;
  // True only when write_archive made the file. It decides whether ~Fixture may delete it.
  bool owned = false;
  std::string attachment_message;  // entry id of the message with the big attachment
};

// Builds the archive through one streaming session: a folder is added, its messages follow, and it
// is closed before the next one starts. A failure to create the session, to add one of the bulk
// messages or to finish prints the error and ends the process, since there would be nothing to
// measure.
fs::path write_archive() {
  // The process id in the name keeps concurrent runs from writing to the same file.
  fs::path out = fs::temp_directory_path() / ("qx_session_bench_" + std::to_string(::getpid()) + ".pst");
  auto session = qx::PstStreamSession::create(out);
  if (!session) {
    std::fprintf(stderr, "session_bench: %s\n", session.error().render().c_str());
    std::exit(1);
  }
  (void)session->add_folder("Big", "IPF.Note");
  for (int i = 0; i < kBigFolderMessages; ++i) {
    // The senders repeat after 97 messages, so message 97 comes from sender0 again, while the
    // subjects stay distinct through i.
    OutlookMessage m = OutlookMessage::new_simple("sender" + std::to_string(i % 97) + "@example.com",
                                                  "team@example.com", "Status report " + std::to_string(i),
                                                  "The numbers for this week are in the attached sheet.");
    m.set_sender_name("Sender " + std::to_string(i % 97));
    if (auto r = session->add_message(m); !r) {
      std::fprintf(stderr, "session_bench: %s\n", r.error().render().c_str());
      std::exit(1);
    }
  }
  (void)session->close_folder();
  (void)session->add_folder("Attachments", "IPF.Note");
  // The fixed seed gives the same payload bytes in each run, so results stay comparable.
  std::mt19937_64 rng(7);
  qx::Binary payload(kAttachmentBytes);
  // The cast keeps the low 8 bits of each 64-bit draw.
  for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
  OutlookMessage big = OutlookMessage::new_simple("a@example.com", "b@example.com", "Scan of the contract", "See attached.");
  big.attachments.push_back(qx::MailAttachment::create("contract-scan.pdf", std::move(payload)));
  (void)session->add_message(big);
  (void)session->close_folder();
  // finish takes the session by move, so nothing may be added after it. The path is returned only
  // once it has succeeded.
  if (auto r = qx::PstStreamSession::finish(std::move(*session)); !r) {
    std::fprintf(stderr, "session_bench: %s\n", r.error().render().c_str());
    std::exit(1);
  }
  return out;
}

// Starts the coroutine on the pool and blocks the calling thread until it ends. get() hands back
// the result or rethrows what the coroutine threw. Call it from outside the pool, or it ties up
// one of the threads that should do the work.
template <typename T>
T run(boost::asio::thread_pool& pool, boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(pool, std::move(work), boost::asio::use_future).get();
}

struct Fixture {
  boost::asio::thread_pool pool{4};
  qx::ProgressReporter reporter{nullptr};
  Corpus corpus;

  // The body already runs commands on the pool, which works because members are initialised before
  // it.
  Fixture() {
    if (const char* given = std::getenv("QX_BENCH_ARCHIVE")) {
      corpus.path = given;
    } else {
      corpus.path = write_archive();
      corpus.owned = true;
    }
    // The entry id of the attachment message, through the listing itself.
    struct Capture : qx::AppEvents {
      std::string entry_id;
      void emit_to(std::string_view, std::string_view, const nlohmann::json& payload) override {
        std::string line = payload.get<std::string>();
        // Other events are passed over. The prefix is 14 characters long, which is where the JSON
        // starts in the substr below.
        if (!line.starts_with("PROGRESS_JSON:")) return;
        auto json = nlohmann::json::parse(line.substr(14));
        if (json["type"] == "messages_batch") entry_id = json["messages"][0]["entry_id"];
      }
    };
    // Held here as well as by the reporter, so that entry_id can still be read after run has
    // returned.
    auto capture = std::make_shared<Capture>();
    qx::EngineState engine;
    engine.session_state = std::make_shared<qx::ArchiveSessionState>();
    (void)run(pool, qx::list_messages_command(corpus.path.string(), "Attachments", 0, 1, false, engine,
                                              qx::ProgressReporter(capture)));
    corpus.attachment_message = capture->entry_id;
  }
  ~Fixture() {
    // An archive named by the environment variable belongs to the user and stays in place.
    if (corpus.owned) fs::remove(corpus.path);
  }
};

// Built on the first call, which the benchmarks make ahead of their timed loops, then shared by
// them and destroyed at exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

std::unique_ptr<qx::EngineState> fresh_engine() {
  auto engine = std::make_unique<qx::EngineState>();
  engine->session_state = std::make_shared<qx::ArchiveSessionState>();
  return engine;
}

void BM_ListMessagesFirstPageWarm(benchmark::State& state) {
  Fixture& f = fixture();
  // One engine serves the untimed call that follows and the whole loop, so the iterations find the
  // session that call opened.
  auto engine = fresh_engine();
  (void)run(f.pool, qx::list_messages_command(f.corpus.path.string(), "Big", 0, 500, false, *engine, f.reporter));
  for (auto _ : state) {
    auto reply = run(f.pool, qx::list_messages_command(f.corpus.path.string(), "Big", 0, 500, false, *engine, f.reporter));
    // value() yields 0 when the reply has no count, so an error reply fails this check too.
    if (reply.value("count", 0) != 500) state.SkipWithError(reply.dump().c_str());
  }
}
BENCHMARK(BM_ListMessagesFirstPageWarm)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ListMessagesFirstPageCold(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto engine = fresh_engine();  // empty session cache: the open is timed too
    auto reply = run(f.pool, qx::list_messages_command(f.corpus.path.string(), "Big", 0, 500, false, *engine, f.reporter));
    if (reply.value("count", 0) != 500) state.SkipWithError(reply.dump().c_str());
    // Tearing down the engine and its session is kept out of the measured time.
    state.PauseTiming();
    engine.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ListMessagesFirstPageCold)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_GetMessageWith20MiBAttachment(benchmark::State& state) {
  Fixture& f = fixture();
  auto engine = fresh_engine();
  const std::string path = f.corpus.path.string();
  (void)run(f.pool, qx::get_message_command(path, f.corpus.attachment_message, false, *engine, f.reporter));
  for (auto _ : state) {
    auto reply = run(f.pool, qx::get_message_command(path, f.corpus.attachment_message, false, *engine, f.reporter));
    // Indexing a missing key of a mutable JSON object inserts null, and null counts as empty, so a
    // reply without attachments is reported as well.
    if (reply.contains("error") || reply["attachments"].empty()) state.SkipWithError(reply.dump().c_str());
  }
}
BENCHMARK(BM_GetMessageWith20MiBAttachment)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
