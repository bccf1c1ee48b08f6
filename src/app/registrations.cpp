#include "src/app/registrations.h"

#include "src/app/fixture_commands.h"
#include "src/lib/app.h"
#include "src/export_commands/export_command.h"
#include "src/migrate_commands/migrate_commands.h"
#include "src/oauth_commands/oauth_commands.h"
#include "src/pst_commands/session_layer.h"
#include "src/recovery/recovery_commands.h"
#include "src/scan_snapshot/snapshot_commands.h"
#include "src/updater/updater_commands.h"

namespace qx {

void register_subsystems(App& app) {
  // Subsystems add their registration here, in dependency order, e.g.
  //   register_pst_commands(app.engine().commands);
  //   register_export_commands(app.engine().commands);
  register_session_layer(app);
  register_scan_snapshot_commands(app.engine().commands);
  register_export_commands(app.engine().commands);
  register_recovery_commands(app.engine().commands);
  register_migrate_commands(app.engine().commands);
  register_oauth_commands(app);
  register_updater_commands(app);
  register_fixture_commands_if_asked(app);  // last: stand-ins for the shell's own tests
}

}  // namespace qx
