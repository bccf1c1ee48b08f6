// Container writers against peer tools, in one run.
//
//   container_bench zip FILES AVG_KB     ZIP64 writer vs `zip -0 -r` and python zipfile
//                                        (ZIP_STORED) over the same files, warm
//
// zip, tgz and road run ours and the peers back to back, three rounds, and
// print the medians; tgz and road also print the CPU seconds each side used,
// which the machine's load does not change (wall-time ratios of our threads
// to a one-thread peer fall when other work takes the cores).
//   container_bench olm MESSAGES         OLM export of synthetic mail: MB/s, entries/s
//   container_bench tgz MESSAGES         TGZ writer vs `tar -cf - | gzip -1` over the
//                                        .eml tree of the same messages: at 1 thread,
//                                        compressing on 8, and compressing on 8 with
//                                        the texts built ahead on 8 more in a bounded
//                                        window (as the export road builds them)
//   container_bench msg MESSAGES THREADS [CORPUS.pst]
//                                        MSG files/s at 1 and THREADS threads; with a
//                                        corpus, `readpst -m` files/s on it as the peer
//   container_bench road CORPUS.pst [THREADS]
//                                        the TGZ export of a corpus at THREADS (default
//                                        8) vs `tar -cf - | gzip -1` over the EML export
//                                        of the same corpus; the OLM export's MB/s
//   container_bench rss SIZE_MB          peak RSS writing one message with a SIZE_MB
//                                        attachment to MSG, OLM, TGZ, NSF and TNEF
//
// Scratch files live in a folder under the temporary folder, removed after.
// Figures are printed as key=value lines.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/mail_docs/buffered_file.h"
#include "engine/messaging/indexed.h"
#include "engine/mail_docs/mime_builder.h"
#include "engine/msg/writer.h"
#include "engine/nsf/writer.h"
#include "engine/olm/writer.h"
#include "engine/tnef/serializer.h"
#include "engine/zimbra/writer.h"
#include "src/export_commands/archive_source.h"
#include "src/export_commands/export_run.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qx::OutlookMessage;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU seconds (user and system) of this process's threads, or of its
// waited-for children: what a run costs whatever the machine's load.
double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double timed_shell(const std::string& command) {
  ::sync();  // no writer pays for the dirty pages of the one before
  const auto start = Clock::now();
  const int rc = std::system(command.c_str());
  const double s = since(start);
  if (rc != 0) std::fprintf(stderr, "command failed (%d): %s\n", rc, command.c_str());
  return s;
}

fs::path scratch() {
  fs::path dir = fs::temp_directory_path() / ("container_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

std::string filler(std::size_t size, unsigned seed) {
  std::string s(size, ' ');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>('a' + (x >> 16) % 26);
    if (i % 73 == 72) s[i] = '\n';
  }
  return s;
}

OutlookMessage message(unsigned i, std::size_t body, std::size_t attachment) {
  OutlookMessage m = OutlookMessage::new_simple("sender" + std::to_string(i % 50) + "@example.com",
                                                "rcpt" + std::to_string(i % 30) + "@example.com",
                                                "Message number " + std::to_string(i), filler(body, i));
  m.set_delivery_time(qx::DateTime{1700000000 + i, 0});
  if (attachment > 0) {
    const std::string bytes = filler(attachment, i + 7);
    m.attachments.push_back(qx::MailAttachment::create("file" + std::to_string(i) + ".txt",
                                                       qx::Binary(bytes.begin(), bytes.end()), "text/plain"));
  }
  return m;
}

std::vector<OutlookMessage> messages(unsigned count) {
  std::vector<OutlookMessage> out;
  out.reserve(count);
  for (unsigned i = 0; i < count; ++i) out.push_back(message(i, 2000 + (i * 37) % 6000, i % 4 == 0 ? 20000 + (i * 101) % 40000 : 0));
  return out;
}

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int bench_zip(unsigned files, unsigned avg_kb) {
  const fs::path dir = scratch();
  const fs::path tree = dir / "tree";
  std::uint64_t bytes = 0;
  for (unsigned i = 0; i < files; ++i) {
    const fs::path file = tree / ("d" + std::to_string(i % 40)) / ("f" + std::to_string(i) + ".bin");
    fs::create_directories(file.parent_path());
    const std::size_t size = (avg_kb * 1024u / 2) + (i * 7919u) % (avg_kb * 1024u);
    std::ofstream(file, std::ios::binary) << filler(size, i);
    bytes += size;
  }
  std::system(("find " + quote(tree) + " -type f -exec cat {} + > /dev/null").c_str());  // warm the cache
  ::sync();

  auto ours_run = [&]() -> double {
    fs::remove(dir / "ours.zip");  // each writer makes a new file
    ::sync();
    const auto start = Clock::now();
    auto file = qx::BufferedFile::open(dir / "ours.zip", qx::OpenMode::Truncate, qx::kOlmFileBuffer);
    qx::Zip64Writer zip(std::move(*file));
    std::string data;
    const std::size_t root = tree.string().size() + 1;
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
      if (!e.is_regular_file()) continue;
      const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (fd < 0 || ::fstat(fd, &st) != 0) return -1;
      data.resize(static_cast<std::size_t>(st.st_size));
      const ssize_t got = ::read(fd, data.data(), data.size());
      ::close(fd);
      if (got != static_cast<ssize_t>(data.size())) return -1;
      if (!zip.add_entry(std::string_view(e.path().native()).substr(root), std::string_view(data))) return -1;
    }
    if (!zip.close()) return -1;
    return since(start);
  };
  // Ours and the peers back to back, three rounds; the medians are printed.
  std::vector<double> ourses, zips, pythons;
  for (int round = 0; round < 3; ++round) {
    ourses.push_back(ours_run());
    fs::remove(dir / "peer.zip");
    zips.push_back(timed_shell("cd " + quote(tree) + " && zip -0 -r -q " + quote(dir / "peer.zip") + " ."));
    fs::remove(dir / "py.zip");
    pythons.push_back(timed_shell(
        "python3 -c 'import os,sys,zipfile\n"
        "z=zipfile.ZipFile(sys.argv[2],\"w\",zipfile.ZIP_STORED)\n"
        "for b,ds,fs in os.walk(sys.argv[1]):\n"
        " for f in fs:\n"
        "  p=os.path.join(b,f); z.write(p, os.path.relpath(p, sys.argv[1]))\n"
        "z.close()' " + quote(tree) + " " + quote(dir / "py.zip")));
  }
  const double ours = median(ourses), zip = median(zips), python = median(pythons);
  std::printf("zip_files=%u\nzip_bytes=%llu\nzip_ours_s=%.3f\nzip_zip0_s=%.3f\nzip_python_s=%.3f\n", files,
              static_cast<unsigned long long>(bytes), ours, zip, python);
  std::printf("zip_ratio_vs_zip0=%.2f\nzip_ratio_vs_python=%.2f\nzip_ours_mb_s=%.1f\n", zip / ours, python / ours,
              bytes / 1e6 / ours);
  fs::remove_all(dir);
  return 0;
}

int bench_olm(unsigned count) {
  const fs::path dir = scratch();
  const auto items = messages(count);
  const auto start = Clock::now();
  std::uint64_t entries = 0;
  {
    auto writer = qx::OlmWriter::create(dir / "out.olm");
    for (unsigned i = 0; i < count; ++i)
      if (!writer->add_item("Inbox/F" + std::to_string(i % 20), items[i])) return 1;
    entries = writer->package().entry_count();
    if (!writer->close()) return 1;
  }
  const double s = since(start);
  const auto size = fs::file_size(dir / "out.olm");
  std::printf("olm_items=%u\nolm_entries=%llu\nolm_bytes=%llu\nolm_s=%.3f\nolm_mb_s=%.1f\nolm_entries_s=%.0f\n", count,
              static_cast<unsigned long long>(entries), static_cast<unsigned long long>(size), s, size / 1e6 / s,
              entries / s);
  fs::remove_all(dir);
  return 0;
}

// Builds the TGZ texts of `items` on `threads` threads, at most `window`
// ahead of the writer, and hands each to `write` in order (the way the
// export road prepares entries on its readers' threads: a ready flag per
// item, the writer waiting only for the oldest one).
bool write_prepared_in_order(const std::vector<OutlookMessage>& items, unsigned threads, std::size_t window,
                             const std::function<bool(std::size_t, const std::string&)>& write) {
  struct Slot {
    std::string text;
    std::atomic<bool> ready{false};
  };
  std::vector<Slot> slots(items.size());
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> written{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (;;) {
        const std::size_t i = next.fetch_add(1);
        if (i >= items.size()) return;
        for (std::size_t w = written.load(); i >= w + window; w = written.load()) {
          if (stop.load()) return;
          written.wait(w);
        }
        slots[i].text = qx::ZimbraWriter::message_text(items[i]).value();
        slots[i].ready.store(true, std::memory_order_release);
        slots[i].ready.notify_one();
      }
    });
  }
  bool ok = true;
  for (std::size_t i = 0; i < items.size() && ok; ++i) {
    slots[i].ready.wait(false, std::memory_order_acquire);
    ok = write(i, slots[i].text);
    std::string().swap(slots[i].text);
    written.store(i + 1);
    // Builders wake a batch at a time, not once per item each.
    if ((i + 1) % 16 == 0) written.notify_all();
  }
  stop.store(true);
  written.store(items.size() + window);
  written.notify_all();
  for (auto& t : pool) t.join();
  return ok;
}

int bench_tgz(unsigned count) {
  const fs::path dir = scratch();
  const auto items = messages(count);
  // `threads` compress; with `prepared` as many more build the texts ahead.
  auto run = [&](unsigned threads, bool prepared) {
    fs::remove(dir / "ours.tgz");  // each writer makes a new file
    ::sync();
    const auto start = Clock::now();
    auto writer = qx::ZimbraWriter::create(dir / "ours.tgz", threads);
    if (!prepared) {
      for (unsigned i = 0; i < count; ++i)
        if (!writer->add_message("Inbox/F" + std::to_string(i % 20), items[i])) return -1.0;
    } else if (!write_prepared_in_order(items, threads, 64, [&](std::size_t i, const std::string& text) {
                 return writer->add_message_text("Inbox/F" + std::to_string(i % 20), items[i], text).has_value();
               })) {
      return -1.0;
    }
    if (!writer->finish()) return -1.0;
    return since(start);
  };
  // The peer compresses the same messages written out as a tree of files.
  const fs::path tree = dir / "tree";
  for (unsigned i = 0; i < count; ++i) {
    const fs::path file = tree / ("F" + std::to_string(i % 20)) / (std::to_string(i) + ".eml");
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << qx::build_mime_message(items[i].to_mime_message()).value();
  }
  std::system(("find " + quote(tree) + " -type f -exec cat {} + > /dev/null").c_str());
  // Ours and the peer back to back, three rounds; the medians are printed.
  std::vector<double> ours8s, prepared8s, ours1s, peers, ours8_cpus, peer_cpus;
  for (int round = 0; round < 3; ++round) {
    const double cpu = cpu_seconds(RUSAGE_SELF);
    ours8s.push_back(run(8, false));
    ours8_cpus.push_back(cpu_seconds(RUSAGE_SELF) - cpu);
    prepared8s.push_back(run(8, true));
    fs::remove(dir / "peer.tgz");
    const double children = cpu_seconds(RUSAGE_CHILDREN);
    peers.push_back(timed_shell("tar -C " + quote(tree) + " -cf - . | gzip -1 > " + quote(dir / "peer.tgz")));
    peer_cpus.push_back(cpu_seconds(RUSAGE_CHILDREN) - children);
    ours1s.push_back(run(1, false));
  }
  const double ours8 = median(ours8s), prepared8 = median(prepared8s), ours = median(ours1s), peer = median(peers);
  std::printf("tgz_ours_8_threads_s=%.3f\ntgz_ratio_8_threads=%.2f\n", ours8, peer / ours8);
  std::printf("tgz_ours_8_threads_prepared_s=%.3f\ntgz_ratio_8_threads_prepared=%.2f\n", prepared8, peer / prepared8);
  std::printf("tgz_ours_8_threads_cpu_s=%.3f\ntgz_tar_gzip1_cpu_s=%.3f\n", median(ours8_cpus), median(peer_cpus));
  std::printf("tgz_messages=%u\ntgz_ours_s=%.3f\ntgz_tar_gzip1_s=%.3f\ntgz_ratio=%.2f\ntgz_ours_bytes=%llu\ntgz_peer_bytes=%llu\n",
              count, ours, peer, peer / ours, static_cast<unsigned long long>(fs::file_size(dir / "ours.tgz")),
              static_cast<unsigned long long>(fs::file_size(dir / "peer.tgz")));
  fs::remove_all(dir);
  return 0;
}

std::uint64_t tree_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

// One export of the whole corpus into `out`, timed from opening the corpus
// (`open_seconds`, when given, receives the opening's share).
double export_corpus(const fs::path& corpus, const fs::path& out, const std::string& format,
                     double* open_seconds = nullptr) {
  fs::remove_all(out);
  fs::create_directories(out);
  ::sync();
  const auto start = Clock::now();
  auto store = qx::open_indexed_store_blocking(corpus, 0);
  if (!store) return -1;
  auto archive = qx::IndexedExportArchive::open(std::make_shared<qx::IndexedStore>(std::move(*store)));
  if (!archive) return -1;
  if (open_seconds != nullptr) *open_seconds = since(start);
  const qx::ExportTarget target{out.string(), out, "Corpus", false};
  qx::ProgressReporter reporter(nullptr);
  qx::CancellationToken cancel;
  const nlohmann::json reply =
      qx::export_folders({*archive}, target, format, format, qx::ExportFilters::from_query("{}"), reporter, cancel);
  if (!reply.contains("success")) {
    std::fprintf(stderr, "%s export failed: %s\n", format.c_str(), reply.dump().c_str());
    return -1;
  }
  return since(start);
}

int bench_road(const fs::path& corpus, unsigned threads) {
  tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism, threads);
  const fs::path dir = scratch();
  // The peer's input: the same messages as .eml files, from our EML export.
  const fs::path tree = dir / "eml";
  if (export_corpus(corpus, tree, "EML") < 0) return 1;
  std::system(("find " + quote(tree) + " -type f -exec cat {} + > /dev/null").c_str());
  std::vector<double> tgzs, peers, olms, tgz_cpus, peer_cpus, opens;
  std::uint64_t tgz_bytes = 0, olm_bytes = 0;
  for (int round = 0; round < 3; ++round) {
    const double cpu = cpu_seconds(RUSAGE_SELF);
    double open = 0;
    tgzs.push_back(export_corpus(corpus, dir / "tgz", "TGZ", &open));
    opens.push_back(open);
    tgz_cpus.push_back(cpu_seconds(RUSAGE_SELF) - cpu);
    tgz_bytes = tree_bytes(dir / "tgz");
    fs::remove(dir / "peer.tgz");
    const double children = cpu_seconds(RUSAGE_CHILDREN);
    peers.push_back(timed_shell("tar -C " + quote(tree) + " -cf - . | gzip -1 > " + quote(dir / "peer.tgz")));
    peer_cpus.push_back(cpu_seconds(RUSAGE_CHILDREN) - children);
    olms.push_back(export_corpus(corpus, dir / "olm", "OLM"));
    olm_bytes = tree_bytes(dir / "olm");
  }
  const double tgz = median(tgzs), peer = median(peers), olm = median(olms);
  std::printf("road_threads=%u\nroad_eml_tree_bytes=%llu\n", threads, static_cast<unsigned long long>(tree_bytes(tree)));
  std::printf("road_tgz_s=%.3f\nroad_tar_gzip1_s=%.3f\nroad_tgz_ratio=%.2f\nroad_tgz_bytes=%llu\n", tgz, peer, peer / tgz,
              static_cast<unsigned long long>(tgz_bytes));
  std::printf("road_tgz_cpu_s=%.3f\nroad_tar_gzip1_cpu_s=%.3f\nroad_open_s=%.3f\n", median(tgz_cpus), median(peer_cpus),
              median(opens));
  std::printf("road_olm_s=%.3f\nroad_olm_bytes=%llu\nroad_olm_mb_s=%.1f\n", olm, static_cast<unsigned long long>(olm_bytes),
              olm_bytes / 1e6 / olm);
  fs::remove_all(dir);
  return 0;
}

double write_msgs(const std::vector<OutlookMessage>& items, unsigned threads, const fs::path& out) {
  fs::create_directories(out);
  std::atomic<unsigned> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (unsigned i = next++; i < items.size(); i = next++) {
        auto file = qx::BufferedFile::open(out / (std::to_string(i) + ".msg"), qx::OpenMode::Truncate);
        if (!file || !qx::write_msg_file(items[i], *file) || !file->close()) std::fprintf(stderr, "msg %u failed\n", i);
      }
    });
  }
  for (auto& t : pool) t.join();
  return since(start);
}

int bench_msg(unsigned count, unsigned threads, const char* corpus) {
  const fs::path dir = scratch();
  const auto items = messages(count);
  const double one = write_msgs(items, 1, dir / "t1");
  const double many = write_msgs(items, threads, dir / "tn");
  std::printf("msg_files=%u\nmsg_files_s_1=%.0f\nmsg_files_s_%u=%.0f\n", count, count / one, threads, count / many);
  if (corpus != nullptr) {
    fs::create_directories(dir / "readpst");
    const double peer = timed_shell("readpst -q -m -o " + quote(dir / "readpst") + " " + quote(corpus) + " >/dev/null 2>&1");
    std::uint64_t produced = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir / "readpst"))
      if (e.path().extension() == ".msg") ++produced;
    std::printf("readpst_m_files=%llu\nreadpst_m_files_s=%.0f\n", static_cast<unsigned long long>(produced),
                produced / peer);
  }
  fs::remove_all(dir);
  return 0;
}

double peak_rss_mib(const std::function<void()>& work) {
  const pid_t child = fork();
  if (child == 0) {
    work();
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  return usage.ru_maxrss / 1024.0;
}

int bench_rss(unsigned size_mb) {
  const fs::path dir = scratch();
  // The attachment is read lazily, a slice at a time, as from an archive:
  // nothing holds it whole unless a writer does.
  const std::uint64_t size = std::uint64_t{size_mb} << 20;
  auto build = [&] {
    OutlookMessage m = message(1, 1000, 0);
    auto lazy = qx::AttachmentData::lazy(size, [size](const qx::AttachmentData::SliceSink& sink) -> qx::Result<void> {
      std::vector<std::uint8_t> slice(1 << 20, 'x');
      for (std::uint64_t at = 0; at < size; at += slice.size()) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(slice.size(), size - at));
        if (auto r = sink(std::span<const std::uint8_t>(slice.data(), n)); !r) return r;
      }
      return {};
    });
    m.attachments.push_back(qx::MailAttachment::create("big.bin", std::move(lazy)));
    return m;
  };
  const double baseline = peak_rss_mib([&] { auto m = build(); });
  std::printf("rss_message_alone_mib=%.0f\n", baseline);
  const std::pair<const char*, std::function<void(const OutlookMessage&)>> formats[] = {
      {"msg", [&](const OutlookMessage& m) {
         auto f = qx::BufferedFile::open(dir / "a.msg", qx::OpenMode::Truncate);
         (void)qx::write_msg_file(m, *f);
       }},
      {"tnef", [&](const OutlookMessage& m) {
         auto f = qx::BufferedFile::open(dir / "a.tnef", qx::OpenMode::Truncate);
         (void)qx::write_tnef_message(m, *f);
       }},
      {"olm", [&](const OutlookMessage& m) {
         auto w = qx::OlmWriter::create(dir / "a.olm");
         (void)w->add_item("Inbox", m);
       }},
      {"tgz", [&](const OutlookMessage& m) {
         auto w = qx::ZimbraWriter::create(dir / "a.tgz");
         (void)w->add_message("Inbox", m);
       }},
      {"nsf", [&](const OutlookMessage& m) {
         auto w = qx::NsfWriter::create(dir / "a.nsf");
         (void)w->add_note(m);
       }},
  };
  for (const auto& [name, write] : formats) {
    const double peak = peak_rss_mib([&] {
      const auto m = build();
      write(m);
    });
    std::printf("rss_%s_peak_mib=%.0f\nrss_%s_above_message_mib=%.0f\n", name, peak, name, peak - baseline);
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "zip" && argc >= 4) return bench_zip(std::stoul(argv[2]), std::stoul(argv[3]));
  if (mode == "olm" && argc >= 3) return bench_olm(std::stoul(argv[2]));
  if (mode == "tgz" && argc >= 3) return bench_tgz(std::stoul(argv[2]));
  if (mode == "msg" && argc >= 4) return bench_msg(std::stoul(argv[2]), std::stoul(argv[3]), argc > 4 ? argv[4] : nullptr);
  if (mode == "road" && argc >= 3) return bench_road(argv[2], argc > 3 ? std::stoul(argv[3]) : 8);
  if (mode == "rss" && argc >= 3) return bench_rss(std::stoul(argv[2]));
  std::fprintf(stderr,
               "usage: container_bench zip FILES AVG_KB | olm MESSAGES | tgz MESSAGES | msg MESSAGES THREADS [CORPUS.pst]"
               " | road CORPUS.pst [THREADS] | rss SIZE_MB\n");
  return 2;
}
