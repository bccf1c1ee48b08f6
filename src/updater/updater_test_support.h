// What the updater's tests share: scratch folders, shell commands, and an
// Ed25519 release key held by the openssl command-line tool (the signer is
// not our code).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "src/updater/manifest.h"

namespace qx::updater::testing {

namespace fs = std::filesystem;

inline fs::path scratch_dir(const std::string& name) {
  std::string pattern = (fs::temp_directory_path() / (name + "_XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command; its standard output, or nothing when it fails.
inline std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class OpenSslSigner {
 public:
  // Makes a fresh key in `folder`.
  explicit OpenSslSigner(fs::path folder) : folder_(std::move(folder)) {
    key_ = folder_ / "release.pem";
    bool made = run("openssl genpkey -algorithm ed25519 -out " + shell_quote(key_.string()) + " 2>/dev/null").has_value();
    auto der = run("openssl pkey -in " + shell_quote(key_.string()) + " -pubout -outform DER 2>/dev/null");
    if (made && der && der->size() >= 32) public_hex_ = to_hex(der->substr(der->size() - 32));
  }
  bool ok() const { return public_hex_.size() == 64; }
  const std::string& public_key_hex() const { return public_hex_; }

  // Hexadecimal signature of the text.
  std::string sign(const std::string& message) const {
    fs::path in = folder_ / "message.txt";
    write_file(in, message);
    auto sig = run("openssl pkeyutl -sign -inkey " + shell_quote(key_.string()) + " -rawin -in " +
                   shell_quote(in.string()) + " 2>/dev/null");
    return sig ? to_hex(*sig) : std::string();
  }

 private:
  fs::path folder_, key_;
  std::string public_hex_;
};

}  // namespace qx::updater::testing
