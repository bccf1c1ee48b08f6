// EngineState: the one object the shell manages for the back end. Every
// command receives a reference to it. It is built once at start-up and its
// members never change afterwards (the slots and the session state change
// inside their own locks; the command registry is filled before the first
// command runs and only read from then on).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "src/engine_dispatch/blocking_pool.h"
#include "src/engine_dispatch/command_registry.h"
#include "src/engine_dispatch/job_slots.h"
#include "src/engine_dispatch/routes.h"

namespace qx {

// Defined by the archive-session layer, together with the one mutex that
// guards it. The dispatcher only carries it to the handlers.
struct ArchiveSessionState;

struct EngineState {
  explicit EngineState(std::shared_ptr<ArchiveSessionState> sessions = {},
                       std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>())
      : session_state(std::move(sessions)), blocking_pool(std::move(pool)) {}
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  std::shared_ptr<ArchiveSessionState> session_state;
  // Session-cache limits.
  std::size_t max_live_entries = 8;
  std::uint64_t estimated_bytes_budget = 1'073'741'824;  // 1 GiB
  std::uint64_t source_bytes_budget = 268'435'456;       // 256 MiB
  std::uint64_t per_archive_load_limit = 67'108'864;     // 64 MiB

  EngineJobSlot export_slot;
  EngineJobSlot search_slot;
  EngineJobSlot listing_slot;
  // Recoveries started by commands without a slot (a message, attachment or
  // read-status command on an archive not yet recovered).
  EngineJobSet side_recoveries;

  // Handlers of the engine commands, filled by each subsystem's
  // register_*_commands at start-up.
  EngineCommandRegistry commands;
  std::shared_ptr<BlockingPool> blocking_pool;
  ImapServiceHosts imap_hosts;

  EngineJobSlot* slot(JobSlotKind kind) {
    switch (kind) {
      case JobSlotKind::Export: return &export_slot;
      case JobSlotKind::Search: return &search_slot;
      case JobSlotKind::Listing: return &listing_slot;
      case JobSlotKind::None: break;
    }
    return nullptr;
  }
};

}  // namespace qx
