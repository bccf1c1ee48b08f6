// Opening an output file that is to start out empty.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace qx {

// open(2) with O_TRUNC taken out of `flags` and done by hand: a file that
// already holds bytes is cut to nothing, an empty one is left alone. On
// ext4, truncating a file to nothing (O_TRUNC on an existing file, even an
// empty one) marks it as rewritten in place, and its close then writes
// every dirty page of it back before returning; an export that reserved its
// file name first (an empty file) would pay for that on every close.
// Returns the descriptor, or -1 with errno set.
int open_output_file(const std::filesystem::path& path, int flags, mode_t mode);

// Cuts the regular file at `path` back to `size` bytes, never through a
// symbolic link (truncate(2) would follow one). 0, or -1 with errno set.
int truncate_no_follow(const std::filesystem::path& path, off_t size);

}  // namespace qx
