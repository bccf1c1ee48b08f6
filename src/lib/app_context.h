// The shell context: what the shell is built from (identity, windows,
// security policy, the embedded front end). Produced once at start-up on a
// dedicated thread with an 8 MiB stack.
#pragma once

#include <string>

#include "engine/common/error.h"

namespace qx {

struct AppIdentity {
  std::string product_name = "QX Vantrel PST-OST Recovery Tool";
  std::string identifier = "com.korvane.pst-ost-recovery";
  std::string authors = "Korvane Software";
  std::string description = "Best Outlook PST & OST Recovery, Repair & Migration Tool";
  std::string package_name = "QX-Vantrel-PST-OST-Recovery";
  std::string version;  // three dot-separated numbers
};

struct AppContext {
  AppIdentity identity;
  bool full_ui = false;  // the embedded front end is the built one
};

// The application's version (a build setting).
std::string_view app_version();

// True for "1.2.3" (three dot-separated decimal numbers), false otherwise.
bool is_semantic_version(std::string_view text);

// Checks the build's constants and the embedded pages.
Result<AppContext> generate_app_context();

// Runs generate_app_context on a thread with an 8 MiB stack and waits for it.
// When that thread cannot be created the process stops with "unable to
// create thread with 8MiB stack".
Result<AppContext> generate_app_context_on_startup_thread();

}  // namespace qx
