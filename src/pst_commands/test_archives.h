// Archives written for the tests of this folder.
#pragma once

#include <filesystem>

namespace qx::testing_archives {

// Folder "Big" with 450 messages ("Message 0" ... "Message 449") and 249
// empty folders "Empty 0" ... "Empty 248" beside it: listings of it cross
// their batch sizes. Written once per test process, in the temp folder.
const std::filesystem::path& big_archive();

}  // namespace qx::testing_archives
