#include "src/export_commands/checkpoint_log.h"

#include <openssl/evp.h>

#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "engine/common/text_util.h"

namespace qx {

namespace {

constexpr std::uint64_t kSyncEvery = 32;

std::optional<std::uint64_t> parse_hex_key(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty() || piece.size() > 16) {
    // More than 16 digits only fits when the extra ones are leading zeros.
    while (piece.size() > 16 && piece.front() == '0') piece.remove_prefix(1);
    if (piece.empty() || piece.size() > 16) return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : piece) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    value = (value << 4) | digit;
  }
  return value;
}

void load_line(std::string_view line, std::unordered_set<std::uint64_t>& keys) {
  line = trim_text(line);
  if (line.empty()) return;
  if (line.starts_with("h:")) {
    std::string_view rest = line.substr(2);
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = trim_text(rest.substr(0, comma));
      if (!piece.empty()) {
        if (auto key = parse_hex_key(piece)) keys.insert(*key);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return;
  }
  keys.insert(sha1_key64(line));
}

void append_hex(std::string& out, std::uint64_t key) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(key >> shift) & 15]);
}

}  // namespace

std::uint64_t sha1_key64(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
  std::uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = (key << 8) | digest[i];
  return key;
}

CheckpointLog CheckpointLog::open(const std::filesystem::path& path, bool incremental) {
  CheckpointLog log;
  log.path_ = path;
  log.incremental_ = incremental;
  if (!incremental) return log;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(8192);
    in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::string line;
    while (std::getline(in, line)) load_line(line, log.loaded_);
  }
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (auto writer = BufferedFile::open(path, OpenMode::Append, 8192)) log.writer_ = std::move(*writer);
  return log;
}

void CheckpointLog::append_keys(std::span<const std::uint64_t> keys) {
  if (keys.empty() || !incremental_) return;
  std::string line;
  std::uint64_t added = 0;
  for (std::uint64_t key : keys) {
    if (contains(key)) continue;
    appended_.insert(key);
    line.append(added == 0 ? "h:" : ",");
    append_hex(line, key);
    ++added;
  }
  if (added == 0 || !writer_) return;
  line.push_back('\n');
  (void)writer_->write(line);
  unflushed_ += added;
  if (unflushed_ >= kSyncEvery) {
    (void)writer_->sync();
    unflushed_ = 0;
  }
}

void CheckpointLog::finish(bool completed) {
  if (writer_) {
    (void)writer_->sync();
    (void)writer_->close();
    writer_.reset();
  }
  unflushed_ = 0;
  if (completed && incremental_) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
}

}  // namespace qx
