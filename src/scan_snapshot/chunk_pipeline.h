// The ordered chunk pipeline of snapshot saving and loading: one thread
// produces items in file order, worker threads transform them (compress and
// encrypt, or decrypt and inflate), and the calling thread consumes them in
// the same order (write, tag, progress). At most `window` items are alive at
// once, so memory stays bounded whatever the file size.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "src/scan_snapshot/snapshot_format.h"

namespace qx {

// `produce(item)` fills the next item and answers false when there is none
// (then `item` is not consumed); it runs on its own thread. `transform(item)`
// runs on one of `workers` threads. `consume(item)` runs on the calling
// thread in production order and answers whether to go on; false, or its
// first error, stops the producer and the workers, and the error is
// returned once every thread has ended. Items produced ahead and not
// consumed then are dropped unseen. Items are reused:
// `produce` receives one that was consumed before (or a new one).
template <typename Item, typename Produce, typename Transform, typename Consume>
ScanResult<void> run_chunk_pipeline(std::size_t window, std::size_t workers, Produce produce, Transform transform,
                                    Consume consume) {
  if (window == 0) window = 1;
  if (workers == 0) workers = 1;
  enum class State { Free, Filled, Done };
  struct Slot {
    Item item;
    State state = State::Free;
  };
  std::vector<Slot> slots(window);
  std::mutex mutex;
  // One signal per kind of waiter, so that a change wakes only threads
  // that can act on it.
  std::condition_variable slot_freed, item_produced, item_done;
  std::uint64_t produced = 0, next_transform = 0, consumed = 0;
  bool production_ended = false, stop = false;

  auto producer = [&] {
    for (std::uint64_t k = 0;; ++k) {
      Slot& slot = slots[k % window];
      {
        std::unique_lock lock(mutex);
        slot_freed.wait(lock, [&] { return stop || k - consumed < window; });
        if (stop) return;
      }
      const bool more = produce(slot.item);
      std::lock_guard lock(mutex);
      if (!more) {
        production_ended = true;
        item_produced.notify_all();
        item_done.notify_all();
        return;
      }
      slot.state = State::Filled;
      produced = k + 1;
      item_produced.notify_one();
    }
  };
  auto worker = [&] {
    while (true) {
      std::uint64_t k;
      {
        std::unique_lock lock(mutex);
        item_produced.wait(lock, [&] { return stop || next_transform < produced || production_ended; });
        if (stop || next_transform >= produced) return;  // stopped, or nothing more will come
        k = next_transform++;
      }
      Slot& slot = slots[k % window];
      transform(slot.item);
      std::lock_guard lock(mutex);
      slot.state = State::Done;
      item_done.notify_all();
    }
  };

  std::vector<std::thread> threads;
  auto stop_and_join = [&] {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    slot_freed.notify_all();
    item_produced.notify_all();
    item_done.notify_all();
    for (auto& t : threads) t.join();
  };
  try {
    threads.reserve(workers + 1);
    threads.emplace_back(producer);
    for (std::size_t w = 0; w < workers; ++w) threads.emplace_back(worker);
  } catch (const std::system_error& e) {
    stop_and_join();
    return std::unexpected("Failed to start snapshot threads: " + std::string(e.what()));
  }

  ScanResult<void> result;
  bool go_on = true;
  for (std::uint64_t k = 0; go_on; ++k) {
    Slot& slot = slots[k % window];
    {
      std::unique_lock lock(mutex);
      item_done.wait(lock, [&] { return (k < produced && slot.state == State::Done) || (production_ended && k >= produced); });
      if (k >= produced) break;
    }
    ScanResult<bool> step = consume(slot.item);
    if (!step) result = std::unexpected(std::move(step).error());
    go_on = step && *step;
    {
      std::lock_guard lock(mutex);
      slot.state = State::Free;
      consumed = k + 1;
    }
    slot_freed.notify_all();
  }
  stop_and_join();
  return result;
}

}  // namespace qx
