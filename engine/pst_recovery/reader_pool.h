// The readers of the worker pool, one for each thread, over the file's
// shared handles.
#pragma once

#include <tbb/enumerable_thread_specific.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cstddef>
#include <optional>
#include <utility>

#include "engine/ndb/pst_reader.h"
#include "engine/ndb/source.h"

namespace qx {

// A reader of its own for each thread that reads messages: the index
// (read only) and the file's handles are shared, the positions are not.
// Each block is read once, straight from the file: through the shared
// chunk cache, the readers of neighbouring messages queued on one
// shard's lock and copied every block twice.
class ReaderPool {
 public:
  // The workers' readers take their settings from `reader` (its index
  // among them) when they first read; `arena` is the pool's.
  ReaderPool(PstReader& reader, tbb::task_arena& arena) : reader_(reader), arena_(arena) {}

  // Until the file is shared, every read is made through `reader`.
  void share(SharedPstSource source) { shared_source_.emplace(std::move(source)); }
  bool shared() const { return shared_source_.has_value(); }

  // This thread's reader; none when the file is not shared.
  PstReader* worker_reader() {
    ReadWorker& w = workers_.local();
    if (!w.tried) {
      w.tried = true;
      if (shared_source_) {
        w.source.emplace(*shared_source_, false);
        w.reader.store_key = reader_.store_key;
        w.reader.file_length = reader_.file_length;
        w.reader.index = reader_.index;
        w.reader.crypt_method = reader_.crypt_method;
        w.reader.unicode = reader_.unicode;
        w.reader.four_k_pages = reader_.four_k_pages;
        w.reader.names = reader_.names;
        w.reader.default_code_page = reader_.default_code_page;
        w.reader.source = &*w.source;
      }
    }
    return w.source ? &w.reader : nullptr;
  }

  // Calls read(reader, i) for every i below count: on the pool, each
  // thread through a reader of its own, or here through the owner's
  // reader when the pool is limited to one thread or the file has no
  // source that threads can share.
  template <typename Read>
  void read_each(std::size_t count, Read&& read) {
    const bool alongside = shared_source_ && arena_.max_concurrency() > 1 &&
                           tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) > 1;
    if (!alongside) {
      for (std::size_t i = 0; i < count; ++i) read(reader_, i);
      return;
    }
    arena_.execute([&] {
      tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) {
        if (PstReader* reader = worker_reader()) read(*reader, i);
      });
    });
  }

 private:
  struct ReadWorker {
    bool tried = false;
    std::optional<SharedPstCursor> source;
    PstReader reader;
  };

  PstReader& reader_;
  tbb::task_arena& arena_;
  std::optional<SharedPstSource> shared_source_;
  tbb::enumerable_thread_specific<ReadWorker> workers_;
};

}  // namespace qx
