// Runs a libFuzzer entry point over every file of the folders (or files)
// named on the command line, so that a fuzz target's corpus replays as an
// ordinary test under any compiler. A crash or sanitizer report fails it.
// A folder that does not exist (the sample archives on a fresh clone) is
// skipped; when nothing at all was there to replay, the exit code is 77,
// which CTest reports as a skip.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int run_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int failures = 0;
  std::size_t count = 0;
  std::size_t missing = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path root(argv[i]);
    std::error_code ec;
    if (!std::filesystem::exists(root, ec)) {
      std::printf("skipped %s: not found\n", root.c_str());
      ++missing;
    } else if (std::filesystem::is_directory(root)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file()) files.push_back(entry.path());
      std::sort(files.begin(), files.end());
      for (const auto& file : files) {
        failures += run_file(file);
        ++count;
      }
    } else {
      failures += run_file(root);
      ++count;
    }
  }
  std::printf("replayed %zu inputs\n", count);
  if (count == 0 && missing > 0) return 77;
  return failures == 0 && count > 0 ? 0 : 1;
}
