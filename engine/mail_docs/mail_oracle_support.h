// Test support: runs the standard-library mail reader of
// testdata/mail_oracle.py over a file and hands back what it saw.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace qx::testing {

inline std::string run_capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// kind: "eml" or "mbox". A null value when the oracle failed.
inline nlohmann::json mail_oracle(const std::string& kind, const std::filesystem::path& file) {
  const std::string script = std::string(QX_SOURCE_DIR) + "/engine/mail_docs/testdata/mail_oracle.py";
  const std::string out = run_capture("python3 " + shell_quote(script) + " " + kind + " " + shell_quote(file.string()));
  return nlohmann::json::parse(out, nullptr, false);
}

inline nlohmann::json mail_oracle_text(const std::string& text, const std::filesystem::path& scratch) {
  std::ofstream(scratch, std::ios::binary) << text;
  return mail_oracle("eml", scratch);
}

}  // namespace qx::testing
