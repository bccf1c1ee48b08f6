/*
 * Writes a ZIP64 package front to back, with entries stored uncompressed. Each added file has its
 * name normalised and its ancestor folders noted, then write_entry appends header and data and
 * keeps a Record of them. finalize() writes the noted folders as entries, then the central
 * directory built from the Records, then the end records. offset_ must grow with every appended
 * byte, because the header positions stored in the directory are taken from it; the only write out
 * of sequence is the CRC patch of a streamed entry.
 */
#include "engine/olm/zip64_writer.h"

#include <libdeflate.h>

#include <algorithm>
#include <map>

#include "engine/common/civil_date.h"
#include "engine/common/clock.h"
#include "engine/common/try.h"

namespace qx {

namespace {

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// Lowest byte first, as ZIP requires: 0x04034B50 comes out as 50 4B 03 04.
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string le32(std::uint32_t v) {
  std::string out;
  put32(out, v);
  return out;
}

constexpr std::uint64_t kReadWholeLimit = 4u << 20;
constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;

// Keeps the trailing slash so that the result matches the names of directory records: "A/B/" gives
// "A/", and "A/" gives the empty string that stands for the root.
std::string parent_of_dir(std::string_view dir) {
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  const auto slash = dir.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(dir.substr(0, slash + 1));
}

std::string parent_of_file(std::string_view file) {
  const auto slash = file.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(file.substr(0, slash + 1));
}

// Compares without regard to ASCII case and accepts the name only as a whole segment:
// "A/com.microsoft.__Attachments/" matches, "Xcom.microsoft.__Attachments/" does not.
bool is_attachments_dir(std::string_view dir) {
  std::string lower(dir);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  constexpr std::string_view kName = "com.microsoft.__attachments/";
  return lower == kName || (lower.size() > kName.size() && lower.ends_with(kName) &&
                            lower[lower.size() - kName.size() - 1] == '/');
}

}  // namespace

std::uint16_t zip_dos_time(const DateTime& when) {
  // The second modulo lifts negative remainders, so -1 becomes 86399 (23:59:59) instead of a
  // negative time of day.
  const std::int64_t day_seconds = ((when.unix_seconds % 86400) + 86400) % 86400;
  const auto hour = static_cast<std::uint16_t>(day_seconds / 3600);
  const auto minute = static_cast<std::uint16_t>(day_seconds / 60 % 60);
  const auto second = static_cast<std::uint16_t>(day_seconds % 60);
  // Seconds are stored halved to fit five bits, so odd ones round down: 23:59:59 packs as 29 |
  // 59<<5 | 23<<11 = 0xBF7D.
  return static_cast<std::uint16_t>((second / 2) | (minute << 5) | (hour << 11));
}

std::uint16_t zip_dos_date(const DateTime& when) {
  std::int64_t days = when.unix_seconds / 86400;
  // Division truncates toward zero, so an instant before 1970 that is not at midnight needs one
  // day less.
  if (when.unix_seconds % 86400 < 0) --days;
  const CivilDate date = civil_from_days(days);
  // The year has seven bits counted from 1980, so 2107 (127) is the last that fits. Only the year
  // is clamped; month and day stay as they are.
  const std::int64_t year = std::clamp<std::int64_t>(date.year, 1980, 2107);
  return static_cast<std::uint16_t>(date.day | (date.month << 5) | ((year - 1980) << 9));
}

// Segments are filtered, not resolved: "A/../B" becomes "A/B", and "../..\Inbox" becomes "Inbox".
// No result starts with a slash or holds a ".." segment.
Result<std::string> zip64_entry_name(std::string_view name, bool is_directory) {
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F)
      return fail(EngineError::invalid_argument("ZIP entry name holds a control character"));
  std::string out;
  std::size_t start = 0;
  // "<=" gives the text after the last separator its turn, even when it is empty; start then moves
  // past the size and ends the loop.
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && name[end] != '/' && name[end] != '\\') ++end;
    const std::string_view segment = name.substr(start, end - start);
    if (!segment.empty() && segment != "." && segment != "..") {
      if (!out.empty()) out += '/';
      out += segment;
    }
    start = end + 1;
  }
  // A name with nothing left stays empty instead of turning into "/"; callers test for that.
  if (!out.empty() && is_directory) out += '/';
  // The headers store the name length in 16 bits.
  if (out.size() > 0xFFFF) return fail(EngineError::invalid_argument("ZIP entry name is longer than 65,535 bytes"));
  return out;
}

Zip64Writer::Zip64Writer(BufferedFile output) : output_(std::make_unique<WriteBehindFile>(std::move(output))) {
  // Read once, so that local and central headers carry the same time for all entries.
  const DateTime now = utc_now();
  dos_time_ = zip_dos_time(now);
  dos_date_ = zip_dos_date(now);
}

Zip64Writer::~Zip64Writer() {
  // Nothing is left to do after a move, which empties output_, or after a successful close().
  if (!output_ || !output_->is_open()) return;
  if (!finalized_) (void)finalize();
  (void)output_->close();
}

Result<void> Zip64Writer::close() {
  if (!output_) return {};  // moved from
  if (!finalized_) TRY(finalize());
  return output_->close();
}

void Zip64Writer::add_directory(std::string_view path) {
  auto normalised = zip64_entry_name(path, true);
  if (!normalised || normalised->empty()) return;
  const std::string& n = *normalised;
  // Adds each proper ancestor: for "A/B/C/" that is "A/" and "A/B/". The loop stops at the final
  // slash, and the full name is inserted below. The set absorbs repeats, so calling this for every
  // item is harmless.
  for (std::size_t p = n.find('/'); p != std::string::npos && p + 1 < n.size(); p = n.find('/', p + 1))
    pending_dirs_.insert(n.substr(0, p + 1));
  pending_dirs_.insert(n);
}

Result<void> Zip64Writer::add_entry(std::string_view name, std::string_view data) {
  if (finalized_) return fail(EngineError::invalid_operation("Cannot add entries after ZIP64 package has been finalized."));
  std::string n = TRY(zip64_entry_name(name, false));
  if (n.empty()) return fail(EngineError::invalid_argument("ZIP entry name is empty"));
  // Gives every file's folders a directory entry, even if no one added them explicitly.
  if (const auto slash = n.rfind('/'); slash != std::string::npos) add_directory(std::string_view(n).substr(0, slash + 1));
  written_names_.insert(n);
  return write_entry(n, nullptr, data, false);
}

Result<void> Zip64Writer::add_entry(std::string_view name, const AttachmentData& data) {
  if (finalized_) return fail(EngineError::invalid_operation("Cannot add entries after ZIP64 package has been finalized."));
  std::string n = TRY(zip64_entry_name(name, false));
  if (n.empty()) return fail(EngineError::invalid_argument("ZIP entry name is empty"));
  if (const auto slash = n.rfind('/'); slash != std::string::npos) add_directory(std::string_view(n).substr(0, slash + 1));
  written_names_.insert(n);
  if (const Binary* bytes = data.in_memory())
    return write_entry(n, nullptr, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), false);
  // Small entries are read first, so that their CRC goes into the header at
  // once; large ones stream and have it patched in afterwards.
  if (data.size() <= kReadWholeLimit) {
    const Binary bytes = TRY(data.read_all());
    return write_entry(n, nullptr, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), false);
  }
  return write_entry(n, &data, {}, false);
}

// Takes the content either from `data`, which is streamed, or from `bytes`, whose CRC can be
// computed before the header goes out. The Record is added last, so an entry whose write failed
// does not appear in the central directory.
Result<void> Zip64Writer::write_entry(const std::string& name, const AttachmentData* data, std::string_view bytes,
                                      bool is_directory) {
  const std::uint64_t size = data ? data->size() : bytes.size();
  std::uint32_t crc = 0;
  if (!is_directory && !data) crc = static_cast<std::uint32_t>(libdeflate_crc32(0, bytes.data(), bytes.size()));

  std::string header;
  header.reserve(50 + name.size());
  put32(header, kLocalSignature);
  put16(header, 45);
  put16(header, 0x0800);
  put16(header, 0);
  put16(header, dos_time_);
  put16(header, dos_date_);
  put32(header, crc);
  // All ones in the 32-bit size fields send readers to the ZIP64 block after the name. That block
  // is always written, even for small entries, which keeps the layout fixed.
  put32(header, 0xFFFFFFFF);
  put32(header, 0xFFFFFFFF);
  put16(header, static_cast<std::uint16_t>(name.size()));
  // 2 bytes of id, 2 of length and two 8-byte sizes.
  put16(header, 20);
  header += name;
  put16(header, 0x0001);
  put16(header, 16);
  // Written twice because stored data has equal uncompressed and compressed sizes.
  put64(header, size);
  put64(header, size);

  // Taken before the header is written: it is the base for the CRC patch and the position the
  // central directory points to.
  const std::uint64_t start = offset_;
  TRY(output_->write(header));
  offset_ += header.size();
  if (data) {
    std::uint64_t streamed = 0;
    TRY(data->for_each_slice([&](std::span<const std::uint8_t> slice) -> Result<void> {
      // Feeding the previous value back in makes the slices add up to the CRC of the whole entry.
      crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, slice.data(), slice.size()));
      TRY(output_->write(std::string_view(reinterpret_cast<const char*>(slice.data()), slice.size())));
      offset_ += slice.size();
      streamed += slice.size();
      return {};
    }));
    // The CRC sits 14 bytes into the header, after the 4-byte signature and five 2-byte fields.
    // The header already holds 0 there, so a CRC of 0 needs no patch.
    if (crc != 0) TRY(output_->write_at(start + 14, le32(crc)));
  } else if (!bytes.empty()) {
    TRY(output_->write(bytes));
    offset_ += bytes.size();
  }
  entries_.push_back(Record{name, size, start, entries_.size(), crc, is_directory});
  return {};
}

// Returns indices into entries_ in folder-tree order; the entries themselves stay where they were
// written. Each folder is followed by its attachment folders, then its own files, then its other
// subfolders, and the root's files close the list. So "A/" comes before
// "A/com.microsoft.__Attachments/" and its files, then "A/message_00001.xml", then "A/B/".
std::vector<std::size_t> Zip64Writer::central_directory_order() const {
  std::map<std::string, std::size_t> dir_index;
  std::map<std::string, std::set<std::string>> children;
  std::map<std::string, std::vector<std::size_t>> files_by_parent;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Record& r = entries_[i];
    if (r.is_directory) {
      dir_index.emplace(r.name, i);
      children[parent_of_dir(r.name)].insert(r.name);
    } else {
      files_by_parent[parent_of_file(r.name)].push_back(i);  // already in sequence order
    }
  }
  std::vector<std::size_t> order;
  order.reserve(entries_.size());
  // Lets the final sweep over all entries add just those the walk has missed.
  std::vector<bool> listed(entries_.size(), false);
  auto append = [&](std::size_t i) {
    if (!listed[i]) {
      listed[i] = true;
      order.push_back(i);
    }
  };
  auto append_files = [&](const std::string& parent) {
    if (auto it = files_by_parent.find(parent); it != files_by_parent.end())
      for (std::size_t i : it->second) append(i);
  };
  // Iterative walk, so that a deep folder tree cannot exhaust the stack.
  struct Frame {
    std::string path;
    int stage = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({"", 0});
  while (!stack.empty()) {
    // Moved out before the pop, because the pushes below may reallocate the stack while `p` is
    // still in use.
    Frame frame = std::move(stack.back());
    stack.pop_back();
    const std::string& p = frame.path;
    const auto kids = children.find(p);
    if (frame.stage == 0) {
      if (!p.empty())
        if (auto it = dir_index.find(p); it != dir_index.end()) append(it->second);
      // Stage 1 runs after the attachment folders have been walked.
      stack.push_back({p, 1});
      if (kids != children.end()) {
        std::vector<std::string> attachment_dirs;
        for (const auto& c : kids->second)
          if (is_attachments_dir(c)) attachment_dirs.push_back(c);
        // Pushed in reverse, so that the stack hands them back in sorted order. They lie above
        // this folder's stage 1 frame and are therefore finished first.
        for (auto it = attachment_dirs.rbegin(); it != attachment_dirs.rend(); ++it) stack.push_back({*it, 0});
      }
    } else {
      // The root's files are held back until the whole tree has been walked.
      if (!p.empty()) append_files(p);
      if (kids != children.end()) {
        std::vector<std::string> others;
        for (const auto& c : kids->second)
          if (!is_attachments_dir(c)) others.push_back(c);
        for (auto it = others.rbegin(); it != others.rend(); ++it) stack.push_back({*it, 0});
      }
    }
  }
  append_files("");
  // Anything the walk did not reach still belongs in the directory.
  for (std::size_t i = 0; i < entries_.size(); ++i) append(i);
  return order;
}

Result<void> Zip64Writer::finalize() {
  if (finalized_) return {};
  // Set first, so that a failure halfway cannot lead to a second central directory behind a
  // partial one. write_entry does not test the flag, which lets the directories below still be
  // written.
  finalized_ = true;
  for (const std::string& dir : pending_dirs_) {
    if (written_names_.contains(dir)) continue;
    written_names_.insert(dir);
    TRY(write_entry(dir, nullptr, {}, true));
  }
  written_names_.clear();
  // These folders now count as entries, so keeping them pending would count them twice in a size
  // estimate.
  pending_dirs_.clear();

  // Taken after the directory entries, as the central directory begins right behind the last of
  // them.
  const std::uint64_t cd_start = offset_;
  std::string block;
  for (std::size_t i : central_directory_order()) {
    const Record& r = entries_[i];
    block.clear();
    put32(block, kCentralSignature);
    put16(block, 0x032D);
    put16(block, 45);
    put16(block, 0x0800);
    put16(block, 0);
    put16(block, dos_time_);
    put16(block, dos_date_);
    put32(block, r.crc32);
    put32(block, 0xFFFFFFFF);
    put32(block, 0xFFFFFFFF);
    put16(block, static_cast<std::uint16_t>(r.name.size()));
    // 4 bytes of id and length plus 24 of content: both sizes and the header offset, 8 bytes each.
    put16(block, 28);
    put16(block, 0);
    put16(block, 0);
    put16(block, 0);
    // The upper 16 bits are a Unix mode, 040755 for directories and 0100644 for files; the 0x10
    // below is the DOS directory flag.
    put32(block, r.is_directory ? 0x41ED0010u : 0x81A40000u);
    put32(block, 0xFFFFFFFF);
    block += r.name;
    put16(block, 0x0001);
    put16(block, 24);
    put64(block, r.size);
    put64(block, r.size);
    put64(block, r.local_header_offset);
    TRY(output_->write(block));
    offset_ += block.size();
  }
  const std::uint64_t count = entries_.size();
  const std::uint64_t cd_size = offset_ - cd_start;
  // Position of the ZIP64 end record, which the locator further down has to name.
  const std::uint64_t z = offset_;
  block.clear();
  put32(block, 0x06064B50);
  // Length of the rest of this record, without the signature and this field: 2+2+4+4 and four
  // 8-byte values make 44.
  put64(block, 44);
  put16(block, 45);
  put16(block, 45);
  put32(block, 0);
  put32(block, 0);
  put64(block, count);
  put64(block, count);
  put64(block, cd_size);
  put64(block, cd_start);
  put32(block, 0x07064B50);
  put32(block, 0);
  put64(block, z);
  put32(block, 1);
  put32(block, 0x06054B50);
  put16(block, 0);
  put16(block, 0);
  // The classic end record has only 16 and 32 bits, so larger values are capped: 70,000 entries
  // are stored as 0xFFFF, which tells readers to use the ZIP64 record.
  const auto count16 = static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF));
  put16(block, count16);
  put16(block, count16);
  put32(block, static_cast<std::uint32_t>(std::min<std::uint64_t>(cd_size, 0xFFFFFFFF)));
  put32(block, static_cast<std::uint32_t>(std::min<std::uint64_t>(cd_start, 0xFFFFFFFF)));
  put16(block, 0);
  TRY(output_->write(block));
  offset_ += block.size();
  return output_->flush();
}

}  // namespace qx
