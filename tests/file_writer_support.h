// Test support for the file writers (compound file, MSG, NSF, OLM, Zimbra):
// writing a file through BufferedFile, reading it back, hashing its pieces,
// and running the python3 reader of a module's testdata over it.
#pragma once

#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/common/error.h"
#include "engine/mail_docs/buffered_file.h"
#include "engine/mail_docs/mail_oracle_support.h"
#include "tests/file_support.h"

namespace qx::testing {

// Writes `name` below the temporary folder through `write` and closes it;
// answers its path. A failure fails the running test.
inline std::filesystem::path write_temp_file(const std::string& name,
                                             const std::function<Result<void>(BufferedFile&)>& write) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() / name;
  auto file = BufferedFile::open(path, OpenMode::Truncate);
  EXPECT_TRUE(file.has_value()) << file.error().render();
  if (!file) return path;
  auto written = write(*file);
  EXPECT_TRUE(written.has_value()) << written.error().render();
  EXPECT_TRUE(file->close().has_value());
  return path;
}

// Writes through `write` into /dev/full and flushes: the full disk must come
// back as an I/O error, never as success. The caller skips first where
// /dev/full is absent.
inline void expect_full_disk_io_error(const std::function<Result<void>(BufferedFile&)>& write) {
  auto file = BufferedFile::open("/dev/full", OpenMode::Truncate);
  ASSERT_TRUE(file.has_value());
  auto written = write(*file);
  if (written) written = file->flush();
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), ErrorKind::Io);
}

// Lower-case hex, as Python's hashlib.sha256().hexdigest() gives it.
inline std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  std::string hex;
  for (auto b : digest) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  return hex;
}

// Debian's interpreter where it is installed: python3-olefile and the other
// reader packages install for it, not for one found first on PATH.
inline std::string python3() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// Runs `script` (a path below the source tree) with `args`, each quoted, and
// parses the JSON it prints. A failed run fails the test with the output and
// hands back a discarded value.
inline nlohmann::json python_oracle(const std::string& script, std::initializer_list<std::string> args) {
  std::string command = python3() + " " + shell_quote(std::string(QX_SOURCE_DIR) + "/" + script);
  for (const auto& arg : args) command += " " + shell_quote(arg);
  const std::string out = run_capture(command + " 2>&1");
  auto json = nlohmann::json::parse(out, nullptr, false);
  EXPECT_FALSE(json.is_discarded()) << out;
  return json;
}

}  // namespace qx::testing
