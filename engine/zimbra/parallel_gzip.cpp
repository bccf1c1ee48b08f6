/*
 * Compresses a stream to a single gzip member on several threads. write cuts the input into blocks
 * and submit queues each as a job; workers compress jobs in whatever order they get them, while
 * emit passes results to the sink in input order. The mutex guards both queues, the stop flag and
 * each job's `done`; the sink and the running CRC and length are used on the caller's thread
 * alone. finish must be called to get the last block and the trailer.
 */
#include "engine/zimbra/parallel_gzip.h"

#include <zlib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/try.h"

namespace qx {

namespace {

constexpr std::size_t kBlock = 128 * 1024;
// Deflate can refer back at most 32 KiB, so a longer piece of the previous block would bring
// nothing.
constexpr std::size_t kDictionary = 32 * 1024;

struct Job {
  std::string input;
  std::string dictionary;
  bool last = false;
  std::string output;
  uLong crc = 0;
  bool ok = true;
  bool done = false;
};

void compress(Job& job) {
  z_stream zs{};
  // The negative window size selects raw deflate without header or trailer, so the blocks can be
  // joined inside one gzip wrapper.
  if (deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    job.ok = false;
    return;
  }
  if (!job.dictionary.empty())
    deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(job.dictionary.data()),
                         static_cast<uInt>(job.dictionary.size()));
  job.output.resize(deflateBound(&zs, static_cast<uLong>(job.input.size())) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(job.input.data());
  zs.avail_in = static_cast<uInt>(job.input.size());
  std::size_t produced = 0;
  // A sync flush ends the output on a byte boundary without marking the end of the stream, so the
  // next block's output can follow directly. The last job alone writes the final marker.
  const int flush = job.last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(job.output.data() + produced);
    zs.avail_out = static_cast<uInt>(job.output.size() - produced);
    const int rc = deflate(&zs, flush);
    produced = job.output.size() - zs.avail_out;
    if (rc == Z_STREAM_ERROR) {
      job.ok = false;
      break;
    }
    // For a flush, spare output space shows that nothing is still held back. A full buffer may
    // hide more, so it is doubled and deflate is called again.
    if (job.last ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) break;
    job.output.resize(job.output.size() * 2);
  }
  job.output.resize(produced);
  deflateEnd(&zs);
  job.crc = crc32(0L, reinterpret_cast<const Bytef*>(job.input.data()), static_cast<uInt>(job.input.size()));
}

}  // namespace

struct ParallelGzip::Impl {
  Sink sink;
  unsigned threads;
  std::vector<std::thread> workers;
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable job_done;
  std::deque<std::shared_ptr<Job>> queue;    // waiting for a worker
  std::deque<std::shared_ptr<Job>> pending;  // in output order
  bool stopping = false;
  std::string block;
  std::string previous_tail;
  bool header_written = false;
  bool finished = false;
  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint64_t length = 0;

  void run() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex);
        work_ready.wait(lock, [&] { return stopping || !queue.empty(); });
        // Reached with an empty queue only when stopping is set, so this ends the worker.
        if (queue.empty()) return;
        job = queue.front();
        queue.pop_front();
      }
      compress(*job);
      {
        std::lock_guard lock(mutex);
        job->done = true;
      }
      job_done.notify_all();
    }
  }

  void submit(bool last) {
    auto job = std::make_shared<Job>();
    job->input = std::move(block);
    block.clear();
    block.reserve(kBlock);
    // Priming each block with the tail of the input before it keeps matches across the boundary
    // without waiting for that block's result.
    job->dictionary = previous_tail;
    job->last = last;
    const std::size_t keep = std::min(job->input.size(), kDictionary);
    previous_tail.assign(job->input, job->input.size() - keep, keep);
    {
      std::lock_guard lock(mutex);
      queue.push_back(job);
      pending.push_back(job);
    }
    work_ready.notify_one();
  }

  // Hands on finished blocks in order; waits while more than `keep` are in
  // flight.
  Result<void> emit(std::size_t keep) {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex);
        if (pending.size() <= keep) return {};
        // Workers never touch `pending`, so the front job stays the same during the wait. Later
        // jobs may finish earlier but are held back until their turn.
        job_done.wait(lock, [&] { return pending.front()->done; });
        job = pending.front();
        pending.pop_front();
      }
      if (!job->ok) return fail(EngineError::io(IoErrorKind::Other, "gzip encoder failed"));
      if (!header_written) {
        header_written = true;
        // The explicit length is needed because the header contains zero bytes, which would end a
        // C string.
        TRY(sink(std::string_view("\x1F\x8B\x08\x00\x00\x00\x00\x00\x04\xFF", 10)));
      }
      TRY(sink(job->output));
      // Joins two CRCs without rereading data; it needs the length of the second part, and the
      // blocks must be joined in order.
      crc = crc32_combine(crc, job->crc, static_cast<z_off_t>(job->input.size()));
      length += job->input.size();
    }
  }
};

ParallelGzip::ParallelGzip(unsigned threads, Sink sink) : impl_(std::make_unique<Impl>()) {
  impl_->sink = std::move(sink);
  impl_->threads = threads == 0 ? 1 : threads;
  impl_->block.reserve(kBlock);
  for (unsigned i = 0; i < impl_->threads; ++i) impl_->workers.emplace_back([this] { impl_->run(); });
}

ParallelGzip::~ParallelGzip() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    // Jobs not yet started are dropped, so destruction waits only for those being compressed.
    impl_->queue.clear();
  }
  impl_->work_ready.notify_all();
  for (auto& w : impl_->workers) w.join();
}

Result<void> ParallelGzip::write(std::string_view bytes) {
  Impl& s = *impl_;
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kBlock - s.block.size());
    s.block.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (s.block.size() == kBlock) {
      s.submit(false);
      // Bounds memory: with 4 threads, a ninth outstanding block makes the caller wait for the
      // oldest.
      TRY(s.emit(2 * std::size_t{s.threads}));
    }
  }
  return {};
}

Result<void> ParallelGzip::finish() {
  Impl& s = *impl_;
  if (s.finished) return {};
  s.finished = true;
  // Submitted even when empty, since this job ends the deflate stream. emit(0) then drains
  // everything, so the CRC and length are complete for the trailer.
  s.submit(true);
  TRY(s.emit(0));
  std::string trailer;
  for (int i = 0; i < 4; ++i) trailer.push_back(static_cast<char>((s.crc >> (8 * i)) & 0xFF));
  // The format keeps the length modulo 2^32, hence the low four bytes.
  for (int i = 0; i < 4; ++i) trailer.push_back(static_cast<char>((s.length >> (8 * i)) & 0xFF));
  return s.sink(trailer);
}

}  // namespace qx
