// The hand-over to the update script: a detached /bin/sh that waits for the
// application to end, stops what still runs from the install folder, unpacks
// the package into a sibling folder, swaps the two folders and starts the
// new copy.
//
// The script text is fixed; its only inputs are the environment variables
// QX_UPD_PID, QX_UPD_SETUP and QX_UPD_EXE, taken as raw bytes and always
// quoted. The process gets a session of its own, no descriptor of ours and
// /dev/null for its standard streams, so it outlives the application and
// holds none of its sockets.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "src/updater/update_version.h"

namespace qx::updater {

const std::string& update_script_text();

struct HandOverInputs {
  pid_t application_pid = 0;
  std::string package_path;     // the checked package
  std::string executable_path;  // the application executable inside the install folder
};

// Starts the script; answers its process id, or the cause.
Outcome<pid_t> launch_update_script(const HandOverInputs& inputs);

}  // namespace qx::updater
