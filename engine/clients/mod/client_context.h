// What every service client is built with: the executor its network work
// runs on, the endpoint settings (and the extra CA file), and the monotonic
// clock of its time-outs, token lifetimes and back-offs (tests pass a
// ManualClock).
#pragma once

#include <memory>

#include "engine/clients/http/service_settings.h"
#include "engine/clients/runtime/asio.h"
#include "engine/clients/runtime/clock.h"

namespace qx {

struct ClientContext {
  asio::any_io_executor executor;
  ServiceSettings settings;
  std::shared_ptr<MonotonicClock> clock = steady_clock_source();
};

}  // namespace qx
