// The data-parallel loop of listings, size estimates, searches and index
// texts: fn(i) for every i in [0, count), on the worker pool, each index
// once. Callers write result i into slot i, so results keep input order
// whatever order the work finishes in.
//
// ThreadSanitizer cannot see the synchronisation inside the prebuilt
// oneTBB library and reports its task hand-offs as races; sanitizer builds
// therefore run the loop on plain threads, which it does see, so that the
// store's own locking is what gets checked.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define QX_PARALLEL_PLAIN_THREADS 1
#else
#include <tbb/parallel_for.h>
#endif

namespace qx {

template <typename Fn>
void parallel_items(std::size_t count, Fn&& fn) {
#if defined(QX_PARALLEL_PLAIN_THREADS)
  const std::size_t workers = std::min<std::size_t>(count, 4);
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers; ++w)
    threads.emplace_back([&, w] {
      for (std::size_t i = w; i < count; i += workers) fn(i);
    });
  for (auto& t : threads) t.join();
#else
  tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) { fn(i); });
#endif
}

// parallel_items with one index per task: for background work (an index
// build) whose workers must soon be free for work of a higher priority, as
// a worker leaves a task arena only between tasks.
template <typename Fn>
void parallel_items_one_by_one(std::size_t count, Fn&& fn) {
#if defined(QX_PARALLEL_PLAIN_THREADS)
  parallel_items(count, std::forward<Fn>(fn));
#else
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, count, 1),
      [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) fn(i);
      },
      tbb::simple_partitioner());
#endif
}

}  // namespace qx
