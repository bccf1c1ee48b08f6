#include "src/app/desktop_mode.h"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace qx {

int run_desktop_mode(bool inspector) {
  // The module lies beside the executable, in the install folder.
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "qx-vantrel: cannot find the application's folder: %s\n", ec.message().c_str());
    return 1;
  }
  const std::filesystem::path module = self.parent_path() / kDesktopModuleName;
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "qx-vantrel: loading the desktop windows failed: %s\n", why ? why : module.c_str());
    return 1;
  }
  using Main = int (*)(int);
  auto entry = reinterpret_cast<Main>(::dlsym(handle, "qx_desktop_main"));
  if (!entry) {
    std::fprintf(stderr, "qx-vantrel: %s holds no desktop entry point\n", module.c_str());
    return 1;
  }
  // The module stays loaded until the process ends: its threads and
  // handlers may outlive the main loop.
  return entry(inspector ? 1 : 0);
}

}  // namespace qx
