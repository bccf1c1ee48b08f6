/*
 * Supplies the current time and random GUIDs. A process-wide flag and a stored instant let a live
 * FixedClockForTesting replace the system clock in utc_now(). GUID bytes come from the kernel,
 * with a library device as fallback, and are then stamped with version and variant.
 */
#include "engine/common/clock.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>

namespace qx {

namespace {
std::atomic<bool> g_clock_pinned{false};
std::atomic<std::int64_t> g_pinned_seconds{0};
std::atomic<std::uint32_t> g_pinned_nanos{0};
}  // namespace

FixedClockForTesting::FixedClockForTesting(DateTime instant) {
  g_pinned_seconds.store(instant.unix_seconds);
  g_pinned_nanos.store(instant.nanoseconds);
  // The flag goes up last, so a thread that sees it set also sees the instant stored above.
  g_clock_pinned.store(true);
}

FixedClockForTesting::~FixedClockForTesting() { g_clock_pinned.store(false); }

DateTime utc_now() {
  if (g_clock_pinned.load(std::memory_order_acquire))
    return DateTime{g_pinned_seconds.load(), g_pinned_nanos.load()};
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  // Rounding down rather than towards zero keeps the nanoseconds non-negative before 1970.
  const auto secs = floor<seconds>(since_epoch);
  const auto nanos = duration_cast<nanoseconds>(since_epoch - secs);
  return DateTime{secs.count(), static_cast<std::uint32_t>(nanos.count())};
}

Guid random_guid_v4() {
  Guid guid;
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what is filled.
  while (filled < guid.bytes.size()) {
    const ssize_t got = getrandom(guid.bytes.data() + filled, guid.bytes.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // No kernel source (very old kernels, seccomp): fall back to the
      // library's device, which reads the same pool another way.
      std::random_device device;
      for (; filled < guid.bytes.size(); ++filled) guid.bytes[filled] = static_cast<std::uint8_t>(device());
    }
  }
  guid.bytes[6] = static_cast<std::uint8_t>((guid.bytes[6] & 0x0F) | 0x40);
  guid.bytes[8] = static_cast<std::uint8_t>((guid.bytes[8] & 0x3F) | 0x80);
  return guid;
}

std::string guid_hex32(const Guid& guid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : guid.bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace qx
