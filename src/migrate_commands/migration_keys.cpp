#include "src/migrate_commands/migration_keys.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "engine/common/text_util.h"
#include "engine/mail_api/mail_tags.h"
#include "src/export_commands/export_walk.h"

namespace qx {

namespace {

std::string guid_text(const Guid& guid) {
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < guid.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[guid.bytes[i] >> 4]);
    out.push_back(kHex[guid.bytes[i] & 15]);
  }
  return out;
}

}  // namespace

std::string source_identity(const IndexedStore& store) {
  if (!store.path) return "guid:" + guid_text(store.store_key);
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(*store.path, ec);
  if (ec) canonical = *store.path;
  std::uint64_t size = std::filesystem::file_size(*store.path, ec);
  if (ec) size = 0;
  std::uint64_t items = 0;
  for (const IndexedFolder* folder : store.all_folders()) items += folder->message_nids.size();
  return "pst:" + ascii_lowercase(utf8_sanitize(canonical.string())) + ":" + std::to_string(size) + ":" +
         std::to_string(items);
}

std::uint64_t checkpoint_key(std::string_view identity, Nid nid) {
  return sha1_key64("nid:" + std::string(identity) + ":" + std::to_string(nid));
}

std::optional<std::string> internet_message_id(const OutlookMessage& message) {
  for (PropTag tag : {tags::kInternetMessageId, tags::kInternetMessageId8}) {
    auto it = message.properties.find(tag);
    if (it == message.properties.end()) continue;
    auto id = it->second.value.to_text(it->second.tag);
    if (id && !is_blank_text(*id)) return *id;
    return std::nullopt;
  }
  return std::nullopt;
}

std::uint64_t duplicate_key(const OutlookMessage& message) {
  if (auto id = internet_message_id(message)) return sha1_key64("msg:" + *id);
  std::int64_t nanos = 0;
  if (auto submitted = message.submit_time()) {
    std::int64_t scaled = 0;
    std::int64_t sum = 0;
    if (!__builtin_mul_overflow(submitted->unix_seconds, std::int64_t{1'000'000'000}, &scaled) &&
        !__builtin_add_overflow(scaled, std::int64_t{submitted->nanoseconds}, &sum)) {
      nanos = sum;
    }
  }
  return sha1_key64("msg:" + message.subject() + "_" + std::to_string(nanos));
}

ExportFilters item_filter_options(const ExportFilters& options) {
  ExportFilters copy = options;
  copy.exclude_duplicates = false;
  return copy;
}

bool attachments_wanted(const ExportFilters& options) {
  return !(options.exclude_attachments && !options.export_only_attachments);
}

std::vector<std::string> source_archive_paths(std::string_view pst_path, const ExportFilters& options) {
  if (options.pst_paths && !options.pst_paths->empty()) return *options.pst_paths;
  if (!is_blank_text(pst_path)) return {std::string(pst_path)};
  return {};
}

std::optional<MessageKeys> prepare_message_keys(const OutlookMessage& message, const ExportFilters& item_options,
                                                bool exclude_duplicates, std::string_view identity, Nid nid,
                                                const CheckpointLog& log,
                                                std::unordered_set<std::uint64_t>& duplicates,
                                                bool attachments_read) {
  if (is_outside_export_filters(message, item_options, attachments_read)) return std::nullopt;
  MessageKeys keys;
  keys.checkpoint = checkpoint_key(identity, nid);
  if (log.incremental() && log.contains(keys.checkpoint)) return std::nullopt;
  if (exclude_duplicates) {
    const std::uint64_t dup = duplicate_key(message);
    if (log.incremental() && log.contains(dup)) return std::nullopt;
    if (!duplicates.insert(dup).second) return std::nullopt;
    keys.duplicate = dup;
  }
  return keys;
}

}  // namespace qx
