// The pages' small file-system service ("plugin:fs|..."), shared by the
// shells. There is no standing scope: a page may touch only the exact paths
// that a native open or save dialog returned to it during this run (the file
// the user just chose for the export log, say). Every other path is refused.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell/shell.h"

namespace qx::shell {

class FsPlugin {
 public:
  // Admits what a dialog answered: a path, a list of paths, or null.
  void admit_dialog_answer(const nlohmann::json& answer);

  // Handles plugin:fs|exists, read_text_file, read_file, write_text_file,
  // read_dir and mkdir; nothing (std::nullopt) for other commands.
  std::optional<CallResult> handle(std::string_view command, const nlohmann::json& args);

 private:
  bool admitted(const std::string& path);

  std::mutex mutex_;
  std::set<std::string> paths_;  // guarded by mutex_
};

}  // namespace qx::shell
