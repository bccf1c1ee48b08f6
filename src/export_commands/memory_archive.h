// Test support: a source archive held in memory, built folder by folder.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "engine/mail_api/mail_tags.h"
#include "src/export_commands/export_archive.h"

namespace qx::testing {

class MemoryArchive final : public ExportArchive {
 public:
  MemoryArchive() {
    root_.display_name = "Top of Personal Folders";
    root_.container_class = "IPF.Note";
    root_.entry_id = "root";
  }

  // Adds the folder at a "/"-separated path (its parent must exist); an
  // empty path is the root. Names are matched exactly.
  void add_folder(const std::string& path, std::string cls = "IPF.Note") {
    const std::size_t slash = path.rfind('/');
    IndexedFolder& parent = folder(slash == std::string::npos ? "" : path.substr(0, slash));
    IndexedFolder f;
    f.display_name = slash == std::string::npos ? path : path.substr(slash + 1);
    f.container_class = std::move(cls);
    f.entry_id = "F" + std::to_string(++folder_counter_);
    f.nid = static_cast<Nid>(folder_counter_ << 5 | 2);
    parent.subfolders.push_back(std::move(f));
  }

  IndexedFolder& folder(const std::string& path) {
    IndexedFolder* at = &root_;
    std::size_t pos = 0;
    while (pos < path.size()) {
      std::size_t slash = path.find('/', pos);
      if (slash == std::string::npos) slash = path.size();
      const std::string name = path.substr(pos, slash - pos);
      IndexedFolder* next = nullptr;
      for (IndexedFolder& child : at->subfolders)
        if (next == nullptr && child.display_name == name) next = &child;
      if (next == nullptr) throw std::runtime_error("no folder " + path);
      at = next;
      pos = slash + 1;
    }
    return *at;
  }

  Nid add_message(const std::string& path, OutlookMessage message) {
    const Nid nid = static_cast<Nid>((0x10000 + ++message_counter_) << 5 | 4);
    folder(path).message_nids.push_back(nid);
    messages_[nid] = std::move(message);
    return nid;
  }

  IndexedFolder& root_folder() { return root_; }
  void set_read_flag(Nid nid, std::uint8_t flag) { flags_[nid] = flag; }
  void make_unreadable(Nid nid) { unreadable_.insert(nid); }
  // Called before each read (from worker threads).
  std::function<void(Nid)> on_read;

  const IndexedFolder& root() const override { return root_; }
  std::uint8_t read_flag(Nid nid) const override {
    auto it = flags_.find(nid);
    return it == flags_.end() ? 2 : it->second;
  }
  Result<OutlookMessage> read_message(Nid nid, std::string_view, bool with_attachments) const override {
    if (on_read) on_read(nid);
    reads_.fetch_add(1);
    if (unreadable_.contains(nid)) return fail(EngineError::invalid_data("block 0x1234 failed its CRC check"));
    auto it = messages_.find(nid);
    if (it == messages_.end()) return fail(EngineError::not_found("message node"));
    OutlookMessage copy = it->second;
    if (!with_attachments) copy.attachments.clear();
    return copy;
  }
  // With `tell_classes`, the stored class of a message (as the reader of a
  // file tells it before reading the message whole).
  bool tell_classes = false;
  std::optional<std::string> message_class(Nid nid, std::string_view) const override {
    auto it = messages_.find(nid);
    if (!tell_classes || it == messages_.end()) return std::nullopt;
    return it->second.string_prop(tags::kMessageClass).value_or("IPM.Note");
  }
  // The size a message is said to take once read, instead of its own.
  void set_estimate(Nid nid, std::uint64_t bytes) { estimates_[nid] = bytes; }
  std::uint64_t estimated_size(Nid nid, bool with_attachments) const override {
    if (auto it = estimates_.find(nid); it != estimates_.end()) return it->second;
    std::uint64_t size = 4096;
    if (auto it = messages_.find(nid); it != messages_.end() && with_attachments)
      for (const MailAttachment& a : it->second.attachments) size += a.content.size();
    return size;
  }

  std::uint64_t reads() const { return reads_.load(); }

 private:
  IndexedFolder root_;
  std::map<Nid, OutlookMessage> messages_;
  std::map<Nid, std::uint8_t> flags_;
  std::map<Nid, std::uint64_t> estimates_;
  std::set<Nid> unreadable_;
  std::uint32_t folder_counter_ = 0;
  std::uint32_t message_counter_ = 0;
  mutable std::atomic<std::uint64_t> reads_{0};
};

}  // namespace qx::testing
