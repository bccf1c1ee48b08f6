// libFuzzer entry point over the whole recovery engine: the input is an
// archive (damaged in every way the fuzzer finds), recovered into a sink
// that only counts. The last byte's low bit asks for a deep scan. Every
// failure must come back as an error text; nothing may crash, hang or grow
// without bound.
#include <sys/mman.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/pst_recovery/recovery_engine.h"

namespace {

class CountingSink final : public qx::RecoverySink {
 public:
  std::expected<void, std::string> begin_folder(std::string_view, std::uint8_t kind, std::uint8_t, bool) override {
    if (kind > 5) std::abort();  // kinds are bounded
    ++depth_;
    ++folders_;
    return {};
  }
  std::expected<void, std::string> write_item(qx::RecoveredItem&& item) override {
    bytes_ += item.subject.size() + item.plain_body.size() + item.html_body.size();
    return {};
  }
  std::expected<void, std::string> end_folder() override {
    if (depth_ == 0) std::abort();  // balanced walk
    --depth_;
    return {};
  }
  std::uint64_t folder_count() override { return folders_; }
  std::uint64_t depth_ = 0;

 private:
  std::uint64_t folders_ = 0;
  std::uint64_t bytes_ = 0;
};

std::string work_folder() {
  static const std::string folder = [] {
    std::filesystem::path p = std::filesystem::temp_directory_path() / ("qx_recovery_fuzz_" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p.string();
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One thread: the fuzzer's inputs, not the pool, are what is explored,
  // and the machine is shared.
  static tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  // The engine reads a path: the input lives in an anonymous memory file.
  const int fd = ::memfd_create("recovery_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool deep = size > 0 && (data[size - 1] & 1) != 0;
  CountingSink sink;
  std::uint32_t last = 0;
  auto progress = [&](const qx::RecoveryProgressEvent& e) {
    if (e.percentage < last || e.percentage > 100) std::abort();  // never falls
    last = e.percentage;
  };
  auto result = qx::run_recovery("/proc/self/fd/" + std::to_string(fd), deep, work_folder(), sink, progress,
                                 [] { return false; });
  if (result && sink.depth_ != 0) std::abort();
  if (result && result->folders == 0) std::abort();  // counted as at least one
  ::close(fd);
  return 0;
}
