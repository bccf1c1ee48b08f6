#include "engine/common/output_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace qx {
namespace {

namespace fs = std::filesystem;

// O_TRUNC empties a file that holds bytes and leaves an empty one as it is;
// without it the bytes stay; a missing file is made.
TEST(OpenOutputFile, EmptiesWhatHoldsBytes) {
  const fs::path path = fs::temp_directory_path() / ("qx_output_open_" + std::to_string(::getpid()));
  struct Case {
    const char* before;  // null: no file
    int flags;
    std::string after;
  };
  for (const Case& c : {Case{"old bytes", O_TRUNC, "new"}, Case{"", O_TRUNC, "new"}, Case{nullptr, O_TRUNC, "new"},
                        Case{"old bytes", 0, "new bytes"}, Case{"old", O_APPEND, "oldnew"}}) {
    SCOPED_TRACE(c.after);
    fs::remove(path);
    if (c.before) std::ofstream(path, std::ios::binary) << c.before;
    const int fd = open_output_file(path, O_WRONLY | O_CREAT | O_CLOEXEC | c.flags, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "new", 3), 3);
    ::close(fd);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.after);
  }
  fs::remove(path);
  // A failed open answers -1 with errno set.
  errno = 0;
  EXPECT_EQ(open_output_file(path / "missing" / "x", O_WRONLY | O_CREAT | O_TRUNC, 0644), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace qx
