#include "src/recovery/index_build.h"

#include <mutex>

#include "src/recovery/session_cache.h"

namespace qx {
namespace {

std::mutex& starter_mutex() {
  static std::mutex mutex;
  return mutex;
}
IndexBuildStarter& starter() {
  static IndexBuildStarter value;
  return value;
}

}  // namespace

void set_index_build_starter(IndexBuildStarter value) {
  std::lock_guard lock(starter_mutex());
  starter() = std::move(value);
}

void start_index_build(ArchiveSessionState& state, const std::string& key, std::shared_ptr<IndexedStore> store,
                       const std::string& opened_path) {
  CancellationToken token;
  {
    SessionLock lock(state);
    if (lock.poisoned()) return;
    cancel_index_build(state, key);
    state.index_builds[key] = IndexBuildRegistration{token, ++state.use_counter};
  }
  IndexBuildStarter run;
  {
    std::lock_guard lock(starter_mutex());
    run = starter();
  }
  if (run) run(std::move(store), opened_path, std::move(token));
}

}  // namespace qx
