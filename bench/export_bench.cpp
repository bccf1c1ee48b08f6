// Export throughput and memory, measured against a peer in the same run.
//
//   export_bench mbox CORPUS.pst [THREADS [--no-peer]]
//                                              MBOX export vs readpst writing mbox
//   export_bench pst CORPUS.pst [SPLIT_GB]     PST export split into volumes
//   export_bench rss SIZE_MB [FORMATS]         peak RSS exporting one message with
//                                              an attachment of SIZE_MB, per format
//                                              (default: every road)
//   export_bench large DIR COUNT SIZE_MB [THREADS] [FORMATS]
//                                              peak RSS and seconds exporting COUNT
//                                              messages with a SIZE_MB attachment
//                                              each, per format at THREADS threads
//                                              (default 8; FORMATS default: the
//                                              per-item ones); source and outputs
//                                              in DIR, removed afterwards
//   export_bench formats CORPUS [THREADS] [FORMATS]
//                                              items/s and peak RSS per format at 1
//                                              and THREADS threads, with readpst's
//                                              EML, MSG, ICS and VCF modes beside
//                                              (FORMATS: comma-separated ids)
//   export_bench render CORPUS [THREADS] [FORMATS] [RUNS]
//                                              thread scaling of the rendered
//                                              formats (default PDF,PNG) at each
//                                              thread count of THREADS (default
//                                              1,2,4,8), RUNS rounds (default 3)
//                                              interleaved: per run and as medians,
//                                              items/s over the export alone
//                                              (index open and process start left
//                                              out), CPU seconds per item and the
//                                              ratio to the first thread count
//
// CORPUS is what bench/make_corpus writes. Outputs go to a scratch folder
// beside the corpus (or in the temporary folder) and are removed afterwards.
// Each figure is printed as key=value on its own line.
#include <sys/resource.h>
#include <sys/wait.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/messaging/indexed.h"
#include "engine/pst_writer/pst_stream_writer.h"
#include "engine/mail_api/outlook_message.h"
#include "src/export_commands/archive_source.h"
#include "src/export_commands/export_run.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is adjusted, so a long run still gives a
// true interval.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sums regular files at every depth. The error_code overloads keep a missing folder from throwing:
// the iterator then starts at its end and the total is 0.
std::uint64_t tree_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  return total;
}

// CPU seconds of the calling thread (the export's writer thread).
double thread_cpu_seconds() {
  // RUSAGE_THREAD counts the calling thread alone, so the work of the pool's other threads is left
  // out. A difference of two readings means something only if both are taken on the same thread,
  // as export_once does.
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// On Linux ru_maxrss is in KiB, hence the division by 1024. It is a high-water mark for the
// process's whole life and does not fall again, so a mode that compares several formats has to
// give each export its own child.
double peak_rss_mib_self() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Figures of one export. seconds runs from before the index is opened to the end of the export, so
// it contains open_seconds; writer_cpu_seconds covers the export part only.
struct Run {
  double seconds = 0;
  double open_seconds = 0;
  double writer_cpu_seconds = 0;
  std::uint64_t output_bytes = 0;
  std::string reply;
};

// Runs one full export into out, which is emptied first and left in place afterwards: the caller
// measures it if needed and removes it. When the corpus cannot be opened the process exits with 1,
// which inside a forked run ends only that child.
Run export_once(const fs::path& corpus, const fs::path& out, const std::string& format, const std::string& query) {
  fs::remove_all(out);
  fs::create_directories(out);
  // Started after the scratch folder has been cleared and made, so that deleting an old output is
  // not billed to the export.
  const auto start = Clock::now();
  auto store = qx::open_indexed_store_blocking(corpus, 0);
  if (!store) {
    std::fprintf(stderr, "cannot open %s: %s\n", corpus.c_str(), store.error().render().c_str());
    std::exit(1);
  }
  auto archive = qx::IndexedExportArchive::open(std::make_shared<qx::IndexedStore>(std::move(*store)));
  if (!archive) std::exit(1);
  const double open_seconds = seconds_since(start);
  qx::ExportTarget target{out.string(), out, "Corpus", false};
  qx::ProgressReporter reporter(nullptr);
  qx::CancellationToken cancel;
  // Read after the index is open, so the later difference holds only what this thread spends
  // inside export_folders.
  const double cpu_before = thread_cpu_seconds();
  const nlohmann::json reply =
      qx::export_folders({*archive}, target, format, format, qx::ExportFilters::from_query(query), reporter, cancel);
  Run run;
  // The clocks are read before tree_bytes walks the output and the reply is turned into text,
  // keeping both out of the timings.
  run.seconds = seconds_since(start);
  run.open_seconds = open_seconds;
  run.writer_cpu_seconds = thread_cpu_seconds() - cpu_before;
  run.output_bytes = tree_bytes(out);
  run.reply = reply.dump();
  return run;
}

// Runs a command in a child process; returns its wall time and peak RSS.
std::pair<double, double> run_child(const std::function<int()>& body) {
  const auto start = Clock::now();
  // The child works on a copy of the parent's memory, so what body writes to captured variables is
  // lost to the parent; results have to travel by pipe, file or printed text. _exit skips the
  // stdio flush, so text inherited in the parent's buffers is not printed twice, but body must
  // flush its own output.
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, where RUSAGE_CHILDREN would give the largest peak
  // among the children waited for so far.
  wait4(pid, &status, 0, &usage);
  return {seconds_since(start), static_cast<double>(usage.ru_maxrss) / 1024.0};
}

// The process id keeps simultaneous benches apart, while the same name within one process gives
// the same path again, so callers clear it between uses. For "data/a.pst", name "mbox" and process
// 42 the result is "data/.qx_export_bench_mbox_42". A bare file name has no parent path and goes
// to the temporary folder.
fs::path scratch_beside(const fs::path& file, const std::string& name) {
  fs::path base = file.has_parent_path() ? file.parent_path() : fs::temp_directory_path();
  return base / (".qx_export_bench_" + name + "_" + std::to_string(getpid()));
}

// Exports in this process rather than a child, then times the peer on the same corpus for
// comparison.
int bench_mbox(const fs::path& corpus, int threads, bool peer) {
  // The limit holds as long as this object lives, so it must be declared before the export and
  // stay in scope until it is done.
  tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
  const double mib = static_cast<double>(fs::file_size(corpus)) / (1 << 20);
  const fs::path out = scratch_beside(corpus, "mbox");
  const Run ours = export_once(corpus, out, "MBOX", "{}");
  std::printf("reply=%s\nopen_seconds=%.3f\nwriter_cpu_seconds=%.3f\n", ours.reply.c_str(), ours.open_seconds,
              ours.writer_cpu_seconds);
  // Throughput is corpus size, not output size, over the time including the index open: 2048 MiB
  // in 16 s prints 128.0.
  std::printf("threads=%d\ncorpus_mib=%.1f\nmbox_seconds=%.3f\nmbox_mib_per_s=%.1f\nmbox_output_mib=%.1f\n", threads,
              mib, ours.seconds, mib / ours.seconds, static_cast<double>(ours.output_bytes) / (1 << 20));
  fs::remove_all(out);
  if (!peer) return 0;

  for (int jobs : {1, threads}) {
    const fs::path peer = scratch_beside(corpus, "readpst");
    fs::remove_all(peer);
    fs::create_directories(peer);
    const std::string command = "readpst -q -j " + std::to_string(jobs) + " -o '" + peer.string() + "' '" +
                                corpus.string() + "' > /dev/null 2>&1";
    const auto start = Clock::now();
    // std::system returns the raw wait status, not the exit code. On Linux an exit code of 1 is
    // printed as 256, and a shell that does not find the command (127) as 32512. The shell's own
    // start is part of the measured time.
    const int rc = std::system(command.c_str());
    const double seconds = seconds_since(start);
    // The ratio is the peer's seconds over ours, so above 1 the export here was the faster: 30 s
    // against 12 s prints 2.50.
    std::printf("readpst_j%d_rc=%d\nreadpst_j%d_seconds=%.3f\nreadpst_j%d_output_mib=%.1f\nratio_vs_readpst_j%d=%.2f\n",
                jobs, rc, jobs, seconds, jobs, static_cast<double>(tree_bytes(peer)) / (1 << 20), jobs,
                seconds / ours.seconds);
    fs::remove_all(peer);
  }
  return 0;
}

// Sets no thread limit, so the export runs with the pool's default parallelism.
int bench_pst(const fs::path& corpus, const std::string& split_gb) {
  const double mib = static_cast<double>(fs::file_size(corpus)) / (1 << 20);
  const fs::path out = scratch_beside(corpus, "pst");
  // The size travels as a JSON string, not a number: "2" gives "splitSize": "2" with the unit GB.
  const std::string query = R"({"splitPstMbox": true, "splitSize": ")" + split_gb + R"(", "splitUnit": "GB"})";
  const Run ours = export_once(corpus, out, "PST", query);
  // Counts .pst files directly in the output folder; unlike tree_bytes it does not go into
  // subfolders.
  std::size_t volumes = 0;
  for (const auto& e : fs::directory_iterator(out)) volumes += e.path().extension() == ".pst" ? 1 : 0;
  // The process-wide peak can be used here because this mode runs a single export and nothing else
  // of weight in the process.
  std::printf("reply=%s\ncorpus_mib=%.1f\npst_seconds=%.3f\npst_mib_per_s=%.1f\nwriter_cpu_seconds=%.3f\n"
              "pst_output_mib=%.1f\nvolumes=%zu\npeak_rss_mib=%.1f\n",
              ours.reply.c_str(), mib, ours.seconds, mib / ours.seconds, ours.writer_cpu_seconds,
              static_cast<double>(ours.output_bytes) / (1 << 20), volumes, peak_rss_mib_self());
  fs::remove_all(out);
  return 0;
}

// Splits at commas and drops empty pieces, so "EML,,MSG," gives EML and MSG; spaces are kept as
// part of an item. The loop condition is <= because a trailing comma leaves start equal to the
// size, where substr is still valid and returns an empty piece.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// The order here is the order in which the formats are run and printed.
const char* kAllFormats = "EML,MSG,TXT,HTML,EMLX,PDF,PNG,ICS,VCF,MBOX,PST,OLM,TGZ,NSF,CSV";

// Adds up the message ids of the root and all nested folders. A store that cannot be opened gives
// 0, the same as an empty one.
std::uint64_t count_items(const fs::path& corpus) {
  auto store = qx::open_indexed_store_blocking(corpus, 0);
  if (!store) return 0;
  std::uint64_t n = 0;
  // Held in a std::function so that the lambda can capture itself by reference and recurse.
  std::function<void(const qx::IndexedFolder&)> walk = [&](const qx::IndexedFolder& f) {
    n += f.message_nids.size();
    for (const auto& c : f.subfolders) walk(c);
  };
  walk(store->root);
  return n;
}

// The corpus's items, counted in a child: the parent forks the runs and
// must not start the worker pool itself. 0 when they cannot be counted.
std::uint64_t count_items_in_child(const fs::path& corpus) {
  // The pipe brings the number back, since the child's variables are not shared with the parent.
  int fds[2];
  if (pipe(fds) != 0) return 0;
  run_child([&] {
    // Eight bytes fit in the pipe's buffer, so the child can write and exit although the parent
    // reads only after run_child has waited for it.
    const std::uint64_t n = count_items(corpus);
    return write(fds[1], &n, sizeof n) == sizeof n ? 0 : 1;
  });
  std::uint64_t items = 0;
  if (read(fds[0], &items, sizeof items) != sizeof items) items = 0;
  close(fds[0]);
  close(fds[1]);
  return items;
}

// Runs each format first at 1 thread and then at the given count, each time in a fresh child so
// that the peak memory belongs to that run alone. The peer follows once, at the given count.
int bench_formats(const fs::path& corpus, int threads, const std::string& formats) {
  const std::uint64_t items = count_items_in_child(corpus);
  std::printf("corpus_items=%llu\n", static_cast<unsigned long long>(items));
  for (const std::string& format : split_list(formats)) {
    for (int t : {1, threads}) {
      const fs::path out = scratch_beside(corpus, format);
      double seconds = 0;
      auto [wall, rss] = run_child([&] {
        // Created inside the child, so the limit and the worker pool end with it and the next run
        // starts from a clean state.
        tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(t));
        const Run r = export_once(corpus, out, format, "{}");
        std::printf("%s_t%d_reply=%s\n", format.c_str(), t, r.reply.c_str());
        // The child leaves through _exit, which does not flush stdio, so the reply line has to be
        // pushed out here.
        std::fflush(stdout);
        // dump() without an indent writes no spaces, so the flag can be found as this exact text.
        return r.reply.find("\"success\":true") == std::string::npos ? 1 : 0;
      });
      // The child's whole life: fork, index open, export, measuring the output and exit. Items per
      // second here are therefore lower than the export-only rate of the render mode.
      seconds = wall;
      // The output is measured again from the parent because the child's Run, with its
      // output_bytes, is gone with the child.
      std::printf("%s_t%d_seconds=%.3f\n%s_t%d_items_per_s=%.1f\n%s_t%d_peak_rss_mib=%.1f\n%s_t%d_output_mib=%.1f\n",
                  format.c_str(), t, seconds, format.c_str(), t, static_cast<double>(items) / seconds, format.c_str(),
                  t, rss, format.c_str(), t, static_cast<double>(tree_bytes(out)) / (1 << 20));
      fs::remove_all(out);
    }
    // The peer's modes for the same kinds of output, at the same threads.
    std::string mode;
    if (format == "EML") mode = "-e";
    else if (format == "MSG") mode = "-m";
    else if (format == "ICS") mode = "-t a";
    else if (format == "VCF") mode = "-cv -t c";
    // Formats without a matching peer mode end here, with only their own figures printed.
    if (mode.empty()) continue;
    const fs::path peer = scratch_beside(corpus, "readpst");
    fs::remove_all(peer);
    fs::create_directories(peer);
    const std::string command = "readpst -q " + mode + " -j " + std::to_string(threads) + " -o '" + peer.string() +
                                "' '" + corpus.string() + "' > /dev/null 2>&1";
    const auto start = Clock::now();
    const int rc = std::system(command.c_str());
    const double seconds = seconds_since(start);
    std::printf("%s_readpst_j%d_rc=%d\n%s_readpst_j%d_seconds=%.3f\n", format.c_str(), threads, rc, format.c_str(),
                threads, seconds);
    fs::remove_all(peer);
  }
  return 0;
}

// Returns an empty string where /proc/loadavg cannot be read, as the buffer starts zeroed.
std::string load_average() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  char text[64] = {};
  if (f) {
    if (std::fgets(text, sizeof text, f) == nullptr) text[0] = 0;
    std::fclose(f);
  }
  std::string s(text);
  // The 1, 5 and 15 minute figures only.
  std::size_t cut = 0;
  // The loop's increment still runs after the third space is counted, so cut ends one past it and
  // cut - 1 drops the space. In "0.52 0.58 0.59 1/389 12345" the third space is at index 14, cut
  // ends at 15, and 14 characters remain: "0.52 0.58 0.59".
  for (int fields = 0; cut < s.size() && fields < 3; ++cut)
    if (s[cut] == ' ') ++fields;
  return std::string(s.substr(0, cut > 0 ? cut - 1 : 0));
}

// Takes a copy, so sorting leaves the caller's run order alone. {3,1,2} gives 2 and {4,1,3,2}
// gives 2.5; an empty list gives 0, which bench_render meets when every run of a thread count
// failed.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One export in a child at `threads`: the export's own seconds (after the
// index is open), the whole child's wall and CPU seconds, and the seconds
// its threads were ready to run but waited for a CPU (other processes'
// load; from the kernel's schedstat).
struct RenderRun {
  // Negative when the export failed or its figures did not arrive.
  double export_seconds = 0;
  double wall_seconds = 0;
  double cpu_seconds = 0;
  double runqueue_seconds = 0;
  bool ok = false;
};

// Seconds this process's threads waited on a run queue so far.
double runqueue_seconds_self() {
  // Covers the threads alive at the time of the call, since one that has ended is gone from
  // /proc/self/task. The waits of all threads are added up, so the total can exceed the elapsed
  // time.
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::FILE* f = std::fopen((task.path() / "schedstat").c_str(), "r");
    if (!f) continue;
    unsigned long long run = 0, wait = 0;
    // The first two fields are nanoseconds on a CPU and nanoseconds waiting for one; only the
    // second is used.
    if (std::fscanf(f, "%llu %llu", &run, &wait) == 2) total += static_cast<double>(wait) / 1e9;
    std::fclose(f);
  }
  return total;
}

// Forks by itself instead of using run_child because it also needs the child's CPU time, exit
// status and figures from inside the child.
RenderRun render_once(const fs::path& corpus, const std::string& format, int threads) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const fs::path out = scratch_beside(corpus, format);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    const Run r = export_once(corpus, out, format, "{}");
    // Subtracting the index open leaves the export alone; -1 marks a failed export. The run-queue
    // time is read while the child's threads still exist.
    const double figures[2] = {
        r.reply.find("\"success\":true") == std::string::npos ? -1 : r.seconds - r.open_seconds,
        runqueue_seconds_self()};
    _exit(write(fds[1], figures, sizeof figures) == sizeof figures ? 0 : 1);
  }
  // The parent must give up its own write end: then a child that dies before writing makes the
  // read below return end of file instead of blocking.
  close(fds[1]);
  RenderRun run;
  double figures[2] = {-1, 0};
  // Blocks until the child has written or ended. Reading before wait4 is fine as the child writes
  // once and exits.
  if (read(fds[0], figures, sizeof figures) != sizeof figures) figures[0] = -1;
  const double seconds = figures[0];
  run.runqueue_seconds = figures[1];
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run.wall_seconds = seconds_since(start);
  // User and system time of all the child's threads over its whole life, so opening the index is
  // included, unlike in export_seconds.
  run.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.export_seconds = seconds;
  // All three must hold: a positive time came through the pipe, the child was not killed by a
  // signal, and it exited with 0.
  run.ok = seconds > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  fs::remove_all(out);
  return run;
}

// Returns 2 when there is no thread count or no item to measure, and 1 when at least one run
// failed, after the remaining runs have been done.
int bench_render(const fs::path& corpus, const std::string& thread_list, const std::string& formats, int runs) {
  const std::uint64_t items = count_items_in_child(corpus);
  std::vector<int> threads;
  // atoi gives 0 for text that is not a number, which the max turns into 1 thread.
  for (const std::string& t : split_list(thread_list)) threads.push_back(std::max(1, std::atoi(t.c_str())));
  if (threads.empty() || items == 0) return 2;
  std::printf("corpus_items=%llu\nnproc=%ld\n", static_cast<unsigned long long>(items), sysconf(_SC_NPROCESSORS_ONLN));
  const double n = static_cast<double>(items);
  int failed = 0;
  for (const std::string& format : split_list(formats)) {
    // One list per thread count, in the order of threads. Failed runs add nothing, so a list can
    // be shorter than runs.
    std::vector<std::vector<double>> rate(threads.size()), cpu(threads.size());
    // The rounds are outermost, so a change in machine load part way through touches the different
    // thread counts alike instead of falling on just one.
    for (int round = 1; round <= runs; ++round) {
      for (std::size_t i = 0; i < threads.size(); ++i) {
        // Read before the child starts, so the run's own threads are not in the figure printed
        // with it.
        const std::string before = load_average();
        const RenderRun r = render_once(corpus, format, threads[i]);
        if (!r.ok) {
          std::printf("%s_t%d_run%d=failed\n", format.c_str(), threads[i], round);
          ++failed;
          continue;
        }
        rate[i].push_back(n / r.export_seconds);
        cpu[i].push_back(r.cpu_seconds / n * 1e3);
        // Busy: threads on a CPU on average; queued: threads ready but
        // waiting for one (a loaded machine); the rest of `threads` slept.
        std::printf("%s_t%d_run%d items_per_s=%.1f wall_items_per_s=%.1f cpu_ms_per_item=%.3f busy=%.2f queued=%.2f"
                    " load=%s\n",
                    format.c_str(), threads[i], round, n / r.export_seconds, n / r.wall_seconds,
                    r.cpu_seconds / n * 1e3, r.cpu_seconds / r.export_seconds, r.runqueue_seconds / r.export_seconds,
                    before.c_str());
      }
    }
    // The reference is the first thread count listed, whatever it is. With medians of 100 items/s
    // at 1 thread and 340 at 4, the lines for 4 show 85.0 per thread and a ratio of 3.40.
    const double base = median(rate[0]);
    for (std::size_t i = 0; i < threads.size(); ++i) {
      const double m = median(rate[i]);
      std::printf("%s_t%d_items_per_s=%.1f\n%s_t%d_items_per_s_per_thread=%.1f\n%s_t%d_cpu_ms_per_item=%.3f\n",
                  format.c_str(), threads[i], m, format.c_str(), threads[i], m / threads[i], format.c_str(),
                  threads[i], median(cpu[i]));
      // base is 0 when every run at the first thread count failed; no ratio is printed then, which
      // avoids dividing by zero.
      if (i > 0 && base > 0)
        std::printf("%s_t%d_vs_t%d=%.2f\n", format.c_str(), threads[i], threads[0], m / base);
    }
  }
  std::printf("load_after=%s\n", load_average().c_str());
  return failed ? 1 : 0;
}

// Writes a one-message source file, then exports it once per format, each in its own child and
// without a thread limit, so that each peak stands for one format.
int bench_rss(std::uint64_t size_mib, const std::string& formats) {
  const fs::path dir = fs::temp_directory_path() / (".qx_export_bench_rss_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path source = dir / "big.pst";
  // The source is written in a child of its own, so that its memory does
  // not count towards the figures below.
  auto [write_seconds, write_rss] = run_child([&] {
    auto session = qx::PstStreamSession::create(source);
    if (!session) return 1;
    (void)session->add_folder("Inbox", "IPF.Note");
    qx::OutlookMessage m = qx::OutlookMessage::new_simple("a@example.com", "b@example.com", "Big", "see attached");
    // Generated a slice at a time, so that writing the source is flat too.
    const std::uint64_t size = size_mib << 20;
    // The bytes depend only on their position, so the generator yields the same content each time
    // it is run.
    m.attachments.push_back(qx::MailAttachment::create(
        "big.bin", qx::AttachmentData::lazy(size, [size](const qx::AttachmentData::SliceSink& sink) -> qx::Result<void> {
          std::vector<std::uint8_t> slice(1 << 16);
          for (std::uint64_t at = 0; at < size; at += slice.size()) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(slice.size(), size - at));
            // Takes bits 24 to 31 of the 64-bit product: position 1 gives 0x9E3779B1 and so the
            // byte 0x9E, position 2 gives 0x13C6EF362 and so 0x3C.
            for (std::size_t i = 0; i < n; ++i) slice[i] = static_cast<std::uint8_t>(((at + i) * 2654435761u) >> 24);
            // A failing sink stops the generation at once and its error is handed on.
            if (auto done = sink(std::span<const std::uint8_t>(slice.data(), n)); !done) return done;
          }
          return {};
        })));
    if (!session->add_message(m)) return 1;
    // Finishing takes the session over by move, so it has to be the last step, after the message
    // was added.
    return qx::PstStreamSession::finish(std::move(*session)) ? 0 : 1;
  });
  std::printf("write_seconds=%.2f\nwrite_peak_rss_mib=%.1f\n", write_seconds, write_rss);
  std::printf("attachment_mib=%llu\nsource_mib=%.1f\n", static_cast<unsigned long long>(size_mib),
              static_cast<double>(fs::file_size(source)) / (1 << 20));
  for (const std::string& format : split_list(formats)) {
    const fs::path out = dir / format;
    auto [seconds, rss] = run_child([&] {
      const Run r = export_once(source, out, format, "{}");
      return r.reply.find("\"success\":true") == std::string::npos ? 1 : 0;
    });
    std::printf("%s_seconds=%.2f\n%s_peak_rss_mib=%.1f\n%s_output_mib=%.1f\n", format.c_str(), seconds,
                format.c_str(), rss, format.c_str(), static_cast<double>(tree_bytes(out)) / (1 << 20));
  }
  // The outputs of all formats stay until this point, so the temporary folder needs room for the
  // source and every export together.
  fs::remove_all(dir);
  return 0;
}

// `size` bytes generated a slice at a time (from `seed`), so that neither
// writing the source nor reading it back holds an attachment whole.
qx::AttachmentData generated_attachment(std::uint64_t size, std::uint64_t seed) {
  // size and seed are captured by value because the generator can run after this function has
  // returned.
  return qx::AttachmentData::lazy(size, [size, seed](const qx::AttachmentData::SliceSink& sink) -> qx::Result<void> {
    std::vector<std::uint8_t> slice(1 << 16);
    for (std::uint64_t at = 0; at < size; at += slice.size()) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(slice.size(), size - at));
      // The seed shifts the sequence, so attachments with different seeds differ: with seed 1 the
      // first byte is what seed 0 has at position 1, 0x9E.
      for (std::size_t i = 0; i < n; ++i) slice[i] = static_cast<std::uint8_t>(((at + i + seed) * 2654435761u) >> 24);
      if (auto done = sink(std::span<const std::uint8_t>(slice.data(), n)); !done) return done;
    }
    return {};
  });
}

// Like bench_rss but with many messages and a thread limit, to show how the peak grows when
// several large attachments are in work at once.
int bench_large(const fs::path& dir, std::uint64_t count, std::uint64_t size_mib, int threads,
                const std::string& formats) {
  const fs::path work = dir / (".qx_export_bench_large_" + std::to_string(getpid()));
  fs::create_directories(work);
  const fs::path source = work / "large.pst";
  auto [write_seconds, write_rss] = run_child([&] {
    auto session = qx::PstStreamSession::create(source);
    if (!session) return 1;
    (void)session->add_folder("Inbox", "IPF.Note");
    for (std::uint64_t i = 0; i < count; ++i) {
      qx::OutlookMessage m = qx::OutlookMessage::new_simple("a@example.com", "b@example.com",
                                                            "Large " + std::to_string(i), "see attached");
      // The message's index is the seed, so no two attachments start at the same point of the
      // sequence.
      m.attachments.push_back(qx::MailAttachment::create("large.bin", generated_attachment(size_mib << 20, i)));
      if (!session->add_message(m)) return 1;
    }
    return qx::PstStreamSession::finish(std::move(*session)) ? 0 : 1;
  });
  std::printf("messages=%llu\nattachment_mib=%llu\nthreads=%d\nwrite_seconds=%.2f\nwrite_peak_rss_mib=%.1f\n"
              "source_mib=%.1f\n",
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(size_mib), threads,
              write_seconds, write_rss, static_cast<double>(fs::file_size(source)) / (1 << 20));
  for (const std::string& format : split_list(formats)) {
    const fs::path out = work / format;
    auto [seconds, rss] = run_child([&] {
      // Set in the child, before the export uses the pool; the parent itself stays without one.
      tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
      const Run r = export_once(source, out, format, "{}");
      return r.reply.find("\"success\":true") == std::string::npos ? 1 : 0;
    });
    std::printf("%s_seconds=%.2f\n%s_peak_rss_mib=%.1f\n%s_output_mib=%.1f\n", format.c_str(), seconds,
                format.c_str(), rss, format.c_str(), static_cast<double>(tree_bytes(out)) / (1 << 20));
    // Removed as soon as it is measured, so only one format's output lies beside the source at a
    // time.
    fs::remove_all(out);
  }
  fs::remove_all(work);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering sends each line out at its newline even when stdout is a pipe or file. Progress
  // shows at once, and a forked child inherits no finished lines still waiting in the buffer. It
  // must come before any other use of stdout.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A mode is taken only with its required arguments present; an unknown mode or too few arguments
  // fall through to the usage text and exit code 2.
  if (argc >= 3 && std::string(argv[1]) == "mbox")
    return bench_mbox(argv[2], argc >= 4 ? std::atoi(argv[3]) : 8, !(argc >= 5 && std::string(argv[4]) == "--no-peer"));
  if (argc >= 3 && std::string(argv[1]) == "pst") return bench_pst(argv[2], argc >= 4 ? argv[3] : "1");
  if (argc >= 3 && std::string(argv[1]) == "rss")
    return bench_rss(std::strtoull(argv[2], nullptr, 10), argc >= 4 ? argv[3] : kAllFormats);
  if (argc >= 5 && std::string(argv[1]) == "large")
    return bench_large(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10),
                       argc >= 6 ? std::atoi(argv[5]) : 8, argc >= 7 ? argv[6] : "EML,MSG,EMLX,HTML,TXT,PDF,PNG");
  if (argc >= 3 && std::string(argv[1]) == "formats")
    return bench_formats(argv[2], argc >= 4 ? std::atoi(argv[3]) : 8, argc >= 5 ? argv[4] : kAllFormats);
  if (argc >= 3 && std::string(argv[1]) == "render")
    return bench_render(argv[2], argc >= 4 ? argv[3] : "1,2,4,8", argc >= 5 ? argv[4] : "PDF,PNG",
                        argc >= 6 ? std::max(1, std::atoi(argv[5])) : 3);
  std::fprintf(stderr,
               "usage: export_bench mbox CORPUS [THREADS] | pst CORPUS [SPLIT_GB] | rss SIZE_MB [FORMATS] |"
               " large DIR COUNT SIZE_MB [THREADS] [FORMATS] | formats CORPUS [THREADS] [FORMATS] |"
               " render CORPUS [THREADS,...] [FORMATS] [RUNS]\n");
  return 2;
}
