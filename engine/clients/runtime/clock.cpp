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
    // The wait starts before the abort can reach the timer: on a runtime of
    // several threads, a cancel that ran first would find no wait to end,
    // and the sleep would run its whole length.
    auto initiation = [timer, &abort, &registration, executor](auto handler) {
      timer->async_wait(std::move(handler));
      if (!abort) return;
      std::weak_ptr<asio::steady_timer> weak = timer;
      registration = abort->on_abort([weak, executor] {
        asio::post(executor, [weak] {
          if (auto t = weak.lock()) t->cancel();
        });
      });
    };
    boost::system::error_code error;
    auto token = asio::redirect_error(asio::use_awaitable, error);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(initiation), token);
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
