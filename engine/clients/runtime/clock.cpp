#include "engine/clients/runtime/clock.h"

namespace qx {
namespace {

class SteadyClock final : public MonotonicClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }

  asio::awaitable<bool> sleep_for(duration length, std::optional<AbortSignal> abort) override {
    if (abort && abort->aborted()) co_return false;
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, length);
    AbortSignal::Registration registration;
    if (abort) {
      std::weak_ptr<asio::steady_timer> weak = timer;
      registration = abort->on_abort([weak, executor] {
        asio::post(executor, [weak] {
          if (auto t = weak.lock()) t->cancel();
        });
      });
    }
    boost::system::error_code error;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, error));
    registration.reset();
    co_return !(abort && abort->aborted()) && !error;
  }
};

}  // namespace

std::shared_ptr<MonotonicClock> steady_clock_source() {
  static const std::shared_ptr<MonotonicClock> clock = std::make_shared<SteadyClock>();
  return clock;
}

MonotonicClock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

asio::awaitable<bool> ManualClock::sleep_for(duration length, std::optional<AbortSignal> abort) {
  {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(length);
    if (advance_on_sleep_) now_ += length;
  }
  co_return !(abort && abort->aborted());
}

void ManualClock::advance(duration length) {
  std::lock_guard lock(mutex_);
  now_ += length;
}

std::vector<MonotonicClock::duration> ManualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace qx
