#include "engine/messaging/message_search.h"

#include "engine/common/parallel_items.h"
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "engine/common/base64.h"
#include "engine/common/binary_reader.h"
#include "engine/common/charset.h"
#include "engine/common/entry_id.h"
#include "engine/common/html_text.h"
#include "engine/common/try.h"
#include "engine/messaging/message_reader.h"
#include "engine/mail_api/mail_tags.h"
#include "engine/mail_api/outlook_message.h"
#include "engine/mail_api/rtf_compressor.h"
#include "engine/mail_api/rtf_text.h"

namespace qx {

namespace {

constexpr std::int64_t kFirstUsableSecond = -2177452800;  // 1901-01-01T00:00:00Z

std::string row_text(const TableRow* row, PropTag tag) { return row ? props_get_string_or(*row, tag, "") : std::string(); }

const PropValue* row_value(const TableRow& row, PropTag tag) {
  auto it = row.find(tag);
  return it == row.end() ? nullptr : &it->second;
}

bool blank(std::string_view text) { return is_unicode_blank(text); }

bool contains_query(std::string_view text, std::string_view query) {
  return unicode_lowercase(text).find(query) != std::string::npos;
}

// The plain text of the bag's RTF body; empty without one.
std::string rtf_plain_text(const PropertyBag& bag) {
  auto it = bag.find(tags::kRtfCompressed);
  if (it == bag.end()) return {};
  auto bytes = it->second.value.to_bytes();
  if (!bytes || bytes->empty()) return {};
  return rtf_to_text(decompress_rtf(*bytes));
}

std::string row_sender_name(const TableRow* row) {
  std::string name = row_text(row, tags::kSenderName);
  return name.empty() ? row_text(row, tags::kSentRepresentingName) : name;
}

std::string row_sender_email(const TableRow* row) {
  std::string email = row_text(row, tags::kSenderEmail);
  return email.empty() ? row_text(row, tags::kSentRepresentingEmail) : email;
}

// A search hit decided from the contents-table row alone, when the row
// carries an entry id and a sender; none sends the candidate to a full read.
std::optional<ListedMessage> header_from_row(const TableRow& row, Nid nid, std::string_view default_class) {
  if (row.empty()) return std::nullopt;
  const PropValue* entry = row_value(row, tags::kEntryId);
  const Binary* entry_id = entry ? entry->get_if<Binary>() : nullptr;
  if (entry_id == nullptr || entry_id->size() < kEntryIdSize) return std::nullopt;
  const std::string name = row_sender_name(&row);
  const std::string email = row_sender_email(&row);
  if (blank(name) && blank(email)) return std::nullopt;

  ListedMessage out;
  MessageHeader& h = out.header;
  h.nid = nid;
  h.subject = strip_subject_prefix_marker(row_text(&row, tags::kSubject));
  h.sender = blank(name) ? email : name;
  h.sender_email = email;
  h.entry_id = base64_encode(*entry_id);
  if (load_le<std::uint32_t>(entry_id->data() + 20) != nid) out.key = ItemKeyPair{h.entry_id, nid};
  std::uint32_t flags = 0;
  if (const PropValue* v = row_value(row, tags::kMessageFlags)) {
    if (auto i = v->get_if<std::int32_t>()) flags = static_cast<std::uint32_t>(*i) & 0xFF;
    else if (auto u = v->get_if<std::uint32_t>()) flags = *u & 0xFF;
  }
  h.is_read = (flags & 0x01) != 0;
  const PropValue* has_attach = row_value(row, tags::kHasAttach);
  h.has_attachments = (has_attach && has_attach->get_if<bool>() && *has_attach->get_if<bool>()) || (flags & 0x10) != 0;
  if (const PropValue* v = row_value(row, tags::kMessageSize)) {
    if (auto u = v->get_if<std::uint32_t>()) h.size = *u;
    else if (auto i = v->get_if<std::int32_t>(); i && *i > 0) h.size = static_cast<std::uint64_t>(*i);
  }
  h.importance = "normal";
  if (const PropValue* v = row_value(row, tags::kImportance); v && v->get_if<std::int32_t>()) {
    const std::int32_t i = *v->get_if<std::int32_t>();
    h.importance = i == 0 ? "low" : i == 2 ? "high" : "normal";
  }
  std::optional<DateTime> when;
  for (PropTag tag : {tags::kDeliveryTime, tags::kClientSubmitTime}) {
    if (const PropValue* v = row_value(row, tag); v && v->get_if<DateTime>()) {
      when = *v->get_if<DateTime>();
      break;
    }
  }
  if (when && when->unix_seconds >= kFirstUsableSecond) h.date = datetime_to_rfc3339(*when);
  h.message_class = row_text(&row, tags::kMessageClass);
  if (h.message_class.empty() || h.message_class == "IPM.Note") h.message_class = std::string(default_class);
  h.to = row_text(&row, tags::kDisplayTo);
  h.cc = row_text(&row, tags::kDisplayCc);
  return out;
}

void append_piece(std::string& buffer, std::string_view piece) {
  piece = trim_unicode_space(piece);
  if (piece.empty()) return;
  if (!buffer.empty()) buffer += '\n';
  buffer += piece;
}

}  // namespace

namespace {

bool all_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

void append_ascii_lowercase(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  out.append(text);
  for (std::size_t i = at; i < out.size(); ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + 32);
}

void append_icu_lowercase(std::string& out, std::string_view text) {
  std::string lowered;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lowered);
  out += lowered;
}

}  // namespace

// Lines are lower-cased one by one: the only mapping of the root locale
// that looks at neighbouring characters (a final sigma) never looks past a
// line feed, which is neither cased nor case-ignorable, and a line feed
// byte never lies inside a UTF-8 sequence. So ASCII lines take the short
// way and runs of other lines go to ICU together.
std::string unicode_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pending = 0;  // start of the run of lines not yet lowered by ICU
  std::size_t at = 0;
  bool pending_wide = false;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(at, end - at);
    if (all_ascii(line)) {
      if (pending_wide) append_icu_lowercase(out, text.substr(pending, at - pending));
      pending_wide = false;
      append_ascii_lowercase(out, line);
    } else if (!pending_wide) {
      pending_wide = true;
      pending = at;
    }
    at = end;
  }
  if (pending_wide) append_icu_lowercase(out, text.substr(pending));
  return out;
}

std::string message_body_text(const PropertyBag& bag) {
  std::string text = props_get_text(bag, tags::kBody, "");
  if (!text.empty()) return text;
  auto it = bag.find(tags::kBody8);
  if (it == bag.end()) return {};
  if (auto bytes = it->second.value.to_bytes()) return decode_8bit_text(*bytes, message_code_page(bag));
  return it->second.value.to_text(it->second.tag).value_or(std::string());
}

std::string message_html_text(const PropertyBag& bag) {
  auto it = bag.find(tags::kHtml);
  if (it == bag.end()) return {};
  const PropValue& v = it->second.value;
  if (const Binary* bytes = v.get_if<Binary>()) {
    if (bytes->empty()) return {};
    return decode_html_body(*bytes, message_code_page(bag));
  }
  return v.to_text(it->second.tag).value_or(std::string());
}

Result<std::optional<ListedMessage>> match_search_candidate(const SearchContext& ctx, Nid nid) {
  if ((ctx.cancelled && ctx.cancelled()) || (ctx.limit && ctx.hits->load(std::memory_order_relaxed) >= *ctx.limit))
    return std::optional<ListedMessage>{};

  auto it = ctx.table->find(nid);
  const TableRow* row = it == ctx.table->end() ? nullptr : &it->second;
  std::optional<ListedMessage> hit;
  if (row != nullptr) {
    bool quick = ctx.query.empty();
    if (!quick) {
      quick = contains_query(strip_subject_prefix_marker(row_text(row, tags::kSubject)), ctx.query) ||
              contains_query(row_sender_name(row), ctx.query) || contains_query(row_sender_email(row), ctx.query);
    }
    if (quick) hit = header_from_row(*row, nid, ctx.default_class);
  }

  if (!hit) {
    SharedPstCursor cursor(*ctx.source);
    PstReader reader = ctx.store->make_reader(cursor);
    const PropertyBag bag = TRY(read_message_bag(reader, nid));
    std::vector<ItemKeyPair> keys;
    ListedMessage listed{summarize_message(bag, nid, row, ctx.default_class, ctx.store->store_key, keys), std::nullopt};
    if (!keys.empty()) listed.key = std::move(keys.front());
    const std::string represented = props_get_text(bag, tags::kSentRepresentingName, "");
    if (!blank(represented)) listed.header.sender = represented;

    if (!ctx.query.empty()) {
      // Cheap texts first; each body is made only when the ones before it
      // did not match.
      const MessageHeader& h = listed.header;
      const bool matched = contains_query(h.subject, ctx.query) || contains_query(h.sender, ctx.query) ||
                           contains_query(h.sender_email, ctx.query) || contains_query(represented, ctx.query) ||
                           contains_query(message_body_text(bag), ctx.query) ||
                           contains_query(rtf_plain_text(bag), ctx.query) ||
                           contains_query(html_to_text(message_html_text(bag)), ctx.query);
      if (!matched) return std::optional<ListedMessage>{};
    }
    hit = std::move(listed);
  }
  ctx.hits->fetch_add(1, std::memory_order_relaxed);
  return hit;
}

Result<std::optional<std::pair<Nid, std::string>>> build_index_text(const IndexContext& ctx, Nid nid) {
  using Out = std::optional<std::pair<Nid, std::string>>;
  if (ctx.cancelled && ctx.cancelled()) return Out{};
  auto it = ctx.table->find(nid);
  const TableRow* row = it == ctx.table->end() ? nullptr : &it->second;
  SharedPstCursor cursor(*ctx.source);
  PstReader reader = ctx.store->make_reader(cursor);
  const PropertyBag bag = TRY(read_message_bag(reader, nid));
  std::vector<ItemKeyPair> keys;
  const MessageHeader h = summarize_message(bag, nid, row, ctx.default_class, ctx.store->store_key, keys);
  const std::string represented = props_get_text(bag, tags::kSentRepresentingName, "");

  std::string buffer;
  buffer.reserve(512);
  if (row != nullptr) {
    append_piece(buffer, strip_subject_prefix_marker(row_text(row, tags::kSubject)));
    for (PropTag tag : {tags::kSenderName, tags::kSentRepresentingName, tags::kSenderEmail, tags::kSentRepresentingEmail})
      append_piece(buffer, row_text(row, tag));
  }
  append_piece(buffer, h.subject);
  append_piece(buffer, h.sender);
  append_piece(buffer, h.sender_email);
  append_piece(buffer, represented);
  append_piece(buffer, message_body_text(bag));
  append_piece(buffer, rtf_plain_text(bag));
  append_piece(buffer, html_to_text(message_html_text(bag)));
  return Out{std::in_place, nid, unicode_lowercase(buffer)};
}

Result<std::vector<std::pair<Nid, std::string>>> index_folder_tree(const IndexedStore& store,
                                                                   const SharedPstSource& source,
                                                                   std::string_view container_class,
                                                                   const ContentsTable& table,
                                                                   std::span<const Nid> nids,
                                                                   const CancelCheck& cancelled) {
  using Texts = std::vector<std::pair<Nid, std::string>>;
  if (nids.empty() || (cancelled && cancelled())) return Texts{};
  IndexContext ctx{cancelled, &source, &store, &table, default_message_class(container_class)};
  std::vector<std::optional<Result<std::optional<std::pair<Nid, std::string>>>>> results(nids.size());
  parallel_items(nids.size(), [&](std::size_t i) { results[i] = build_index_text(ctx, nids[i]); });
  Texts out;
  out.reserve(nids.size());
  for (auto& r : results) {
    if (!*r) return fail(std::move(*r).error());
    if (**r) out.push_back(std::move(***r));
  }
  return out;
}

}  // namespace qx
