// The local Thunderbird profiles (list-thunderbird-profiles) and the test
// whether one is in use by a running client.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

namespace qx {

// {"profiles": [{"name", "path"}...]} in the order of profiles.ini, found in
// $APPDATA/Thunderbird, else in ($HOME, else $USERPROFILE)/.thunderbird.
// Never an error: whatever goes wrong gives an empty list.
nlohmann::json find_thunderbird_profiles();

// A profile is in use when its ".parentlock" is locked (fcntl) by another
// process, or its "lock" link names a process that is alive.
bool thunderbird_profile_in_use(const std::filesystem::path& profile);

}  // namespace qx
