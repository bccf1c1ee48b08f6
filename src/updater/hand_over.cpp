#include "src/updater/hand_over.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace qx::updater {

// Steps: wait up to 15 s for the application (a zombie counts as gone), then
// 500 ms; TERM every process of ours running the executable's path, KILL what
// is left after 5 s, then 400 ms; unpack into "<folder>.update-stage"; swap
// by renames, keeping "<folder>.update-old" until the new folder is in
// place; on success delete the package and start the new executable, else
// put the old folder back and keep the package.
const std::string& update_script_text() {
  static const std::string kScript = R"SH(
pid=$QX_UPD_PID
setup=$QX_UPD_SETUP
exe=$QX_UPD_EXE
alive() { kill -0 "$1" 2>/dev/null && [ -e "/proc/$1/exe" ]; }
case "$pid" in ''|*[!0-9]*) exit 1 ;; esac
case "$exe" in /*/*) ;; *) exit 1 ;; esac
n=0
while alive "$pid" && [ "$n" -lt 150 ]; do sleep 0.1; n=$((n + 1)); done
sleep 0.5
dir=${exe%/*}
set --
for entry in /proc/[0-9]*; do
  p=${entry#/proc/}
  [ "$p" = "$$" ] && continue
  [ -O "$entry" ] || continue
  target=$(readlink -- "$entry/exe" 2>/dev/null) || continue
  [ "$target" = "$exe" ] || continue
  kill -TERM "$p" 2>/dev/null && set -- "$@" "$p"
done
n=0
while [ "$n" -lt 50 ]; do
  running=0
  for p in "$@"; do alive "$p" && running=1; done
  [ "$running" = 0 ] && break
  sleep 0.1
  n=$((n + 1))
done
for p in "$@"; do alive "$p" && kill -KILL "$p" 2>/dev/null; done
sleep 0.4
stage="$dir.update-stage"
old="$dir.update-old"
rm -rf -- "$stage" "$old"
mkdir -- "$stage" || exit 1
chmod --reference="$dir" -- "$stage" 2>/dev/null
if tar -xzf "$setup" -C "$stage" --no-same-owner && [ -f "$stage/qx-vantrel.install" ] && mv -- "$dir" "$old"; then
  if mv -- "$stage" "$dir"; then
    rm -rf -- "$old"
    rm -f -- "$setup"
    if [ -f "$exe" ]; then "$exe" </dev/null >/dev/null 2>&1 & fi
    exit 0
  fi
  mv -- "$old" "$dir"
fi
rm -rf -- "$stage"
exit 1
)SH";
  return kScript;
}

Outcome<pid_t> launch_update_script(const HandOverInputs& inputs) {
  std::vector<std::string> env_texts;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("QX_UPD_PID=") || entry.starts_with("QX_UPD_SETUP=") || entry.starts_with("QX_UPD_EXE="))
      continue;
    env_texts.emplace_back(entry);
  }
  env_texts.push_back("QX_UPD_PID=" + std::to_string(inputs.application_pid));
  env_texts.push_back("QX_UPD_SETUP=" + inputs.package_path);
  env_texts.push_back("QX_UPD_EXE=" + inputs.executable_path);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::string shell = "/bin/sh", dash_c = "-c", script = update_script_text(), name = "qx-vantrel-update";
  char* argv[] = {shell.data(), dash_c.data(), script.data(), name.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // Nothing of ours stays open in the script: not the serve socket, not a
  // session's archive.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, shell.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  return pid;
}

}  // namespace qx::updater
