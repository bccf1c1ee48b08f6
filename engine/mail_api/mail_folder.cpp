#include "engine/mail_api/mail_folder.h"

#include <charconv>
#include <utility>

#include "engine/common/charset.h"
#include "engine/common/clock.h"
#include "engine/common/entry_id.h"
#include "engine/common/text_util.h"
#include "engine/mail_api/mail_tags.h"

namespace qx {

std::atomic<std::uint32_t> message_id_counter{65536};

namespace {

Nid own_nid(const OutlookMessage& message) {
  auto parsed = parse_entry_id_nid(message.entry_id_text());
  return parsed ? parsed->nid : 0;
}

// "0x"/"0X" and hexadecimal digits, or decimal digits; one "+" may follow
// the prefix or lead a decimal key. Must fit 32 bits.
std::optional<std::uint32_t> parse_numeric_key(std::string_view key) {
  int base = 10;
  if (key.size() >= 2 && key[0] == '0' && (key[1] == 'x' || key[1] == 'X')) {
    base = 16;
    key.remove_prefix(2);
  }
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value, base);
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return value;
}

// Depth-first, a folder before its subfolders. Iterative: a tree read from a
// damaged archive may be deeper than the stack allows.
template <typename Folder, typename Visit>
void walk_preorder(Folder& top, Visit&& visit) {
  std::vector<std::pair<Folder*, std::size_t>> stack{{&top, 0}};
  if (!visit(top)) return;
  while (!stack.empty()) {
    auto& [folder, next] = stack.back();
    if (next == folder->subfolders.size()) {
      stack.pop_back();
      continue;
    }
    Folder& child = folder->subfolders[next++];
    if (!visit(child)) return;
    stack.emplace_back(&child, 0);
  }
}

template <typename Folder>
Folder* find_folder_by_nid(Folder& top, Nid nid) {
  Folder* found = nullptr;
  walk_preorder(top, [&](Folder& f) {
    if (f.nid != nid) return true;
    found = &f;
    return false;
  });
  return found;
}

void collect_descendants(const MailFolder& top, bool recursive, std::vector<const MailFolder*>& out) {
  if (!recursive) {
    for (const MailFolder& sub : top.subfolders) out.push_back(&sub);
    return;
  }
  walk_preorder(top, [&](const MailFolder& f) {
    if (&f != &top) out.push_back(&f);
    return true;
  });
}

// Steps 1-3 of the key search; nullopt means "go on to the numeric form".
std::optional<const OutlookMessage*> find_by_text_or_entry_id(const std::vector<OutlookMessage>& messages,
                                                              std::string_view key) {
  for (const OutlookMessage& m : messages)
    if (ascii_iequals(m.entry_id_text(), key)) return &m;
  if (auto parsed = parse_entry_id_nid(key)) {
    for (const OutlookMessage& m : messages)
      if (own_nid(m) == parsed->nid) return &m;
    return nullptr;
  }
  return std::nullopt;
}

}  // namespace

void MailFolder::add_message(OutlookMessage message) {
  if (trim_unicode_space(message.entry_id_text()).empty()) {
    const std::uint32_t index = message_id_counter.fetch_add(1, std::memory_order_relaxed);
    const Nid nid = index * 32 + 36;
    const auto bytes = build_entry_id(nid, Guid{});
    message.set_entry_id(bytes);
  }
  messages.push_back(std::move(message));
  last_change_time = utc_now();
}

void MailFolder::add_messages(std::vector<OutlookMessage> list) {
  for (OutlookMessage& m : list) add_message(std::move(m));
}

void MailFolder::add_subfolder(MailFolder folder) {
  subfolders.push_back(std::move(folder));
  last_change_time = utc_now();
}

const OutlookMessage* MailFolder::find_message(std::string_view key) const {
  key = trim_unicode_space(key);
  if (key.empty()) return nullptr;
  if (auto found = find_by_text_or_entry_id(messages, key)) return *found;
  auto number = parse_numeric_key(key);
  if (!number) return nullptr;
  for (const OutlookMessage& m : messages)
    if (own_nid(m) == *number) return &m;
  return nullptr;
}

OutlookMessage* MailFolder::find_message(std::string_view key) {
  return const_cast<OutlookMessage*>(std::as_const(*this).find_message(key));
}

const OutlookMessage* MailFolder::find_message_by_entry_id(std::string_view key) const {
  key = trim_unicode_space(key);
  if (key.empty()) return nullptr;
  return find_by_text_or_entry_id(messages, key).value_or(nullptr);
}

std::size_t MailFolder::unread_count() const {
  std::size_t unread = 0;
  for (const OutlookMessage& m : messages) {
    auto it = m.properties.find(tags::kMessageFlags);
    const std::int32_t flags = it == m.properties.end() ? 0 : it->second.value.as_i32_or(0);
    if ((flags & 0x01) == 0) ++unread;
  }
  return unread;
}

const MailFolder* MailFolder::find_subfolder(std::string_view wanted, bool ignore_case) const {
  for (const MailFolder& sub : subfolders)
    if (ignore_case ? ascii_iequals(sub.name, wanted) : sub.name == wanted) return &sub;
  return nullptr;
}

std::vector<const MailFolder*> MailFolder::descendants(bool recursive) const {
  std::vector<const MailFolder*> out;
  collect_descendants(*this, recursive, out);
  return out;
}

MailFolder* MailFolder::find_nid(Nid nid) { return find_folder_by_nid(*this, nid); }
const MailFolder* MailFolder::find_nid(Nid nid) const { return find_folder_by_nid(*this, nid); }

bool MailFolder::adopt_subfolder(Nid parent_nid, MailFolder record) {
  MailFolder* parent = find_folder_by_nid(*this, parent_nid);
  if (parent == nullptr) return false;
  parent->subfolders.push_back(std::move(record));
  parent->last_change_time = utc_now();
  return true;
}

bool MailFolder::append_messages(Nid parent_nid, const std::vector<OutlookMessage>& list) {
  MailFolder* parent = find_folder_by_nid(*this, parent_nid);
  if (parent == nullptr) return false;
  for (const OutlookMessage& m : list) parent->add_message(m);
  return true;
}

std::optional<std::size_t> find_top_folder_index(const std::vector<MailFolder>& folders) {
  for (std::size_t i = 0; i < folders.size(); ++i)
    if (ascii_iequals(folders[i].name, "Top of Personal Folders") ||
        ascii_iequals(folders[i].name, "Top of Information Store"))
      return i;
  return std::nullopt;
}

}  // namespace qx
