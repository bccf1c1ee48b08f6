/*
 * Finds, for the people a mail item names, an address that a mail program can use. The list parser
 * walks a header value once, collects each item in a MailboxParts and lets that separate name from
 * address. The sender and recipient lookups try their sources from the most direct to the least,
 * and take a candidate only when it passes the shared address test. Names from the headers and
 * from the item are compared through one normalised key. When no source answers, the stored text
 * comes back, and the placeholder builder can make a well-formed address from it.
 */
#include "engine/mail_api/internet_address.h"

#include <algorithm>
#include <map>

#include "engine/common/base64.h"
#include "engine/common/charset.h"
#include "engine/common/text_util.h"
#include "engine/mail_api/mail_tags.h"
#include "engine/mail_api/mime_message.h"
#include "engine/mail_api/outlook_message.h"

namespace qx {

namespace {

bool is_wsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The bytes of the text of one encoded word ("B" base64, "Q" quoted
// printable with "_" for a space); none when they do not decode.
std::optional<std::string> encoded_word_bytes(char encoding, std::string_view text) {
  if (encoding == 'B' || encoding == 'b') {
    // Base64 text may arrive without its trailing "=", so it is filled up to a multiple of four
    // first: 6 characters gain two, 7 gain one.
    std::string padded(text);
    while (padded.size() % 4 != 0) padded.push_back('=');
    auto bytes = base64_decode(padded);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      out.push_back(' ');
    } else if (text[i] == '=' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
      // "=F6" gives 15 * 16 + 6 = 246, one byte in the word's own charset. An "=" without two hex
      // digits behind it falls to the last branch and stays as written.
      out.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// One encoded word starting at text[pos] ("=?charset?e?text?="): its
// decoded text and its length, or none.
std::optional<std::pair<std::string, std::size_t>> encoded_word_at(std::string_view text, std::size_t pos) {
  if (text.substr(pos, 2) != "=?") return std::nullopt;
  const std::size_t q1 = text.find('?', pos + 2);
  // The encoding is a single character, so a "?" must stand two places after q1. The bounds check
  // here also covers the read of text[q1 + 1] below.
  if (q1 == std::string_view::npos || q1 + 2 >= text.size() || text[q1 + 2] != '?') return std::nullopt;
  // The search starts behind the third "?", so a Q payload may open with "=". In "=?utf-8?q?=41?="
  // an earlier start would take the "?=" before "41" for the end.
  const std::size_t end = text.find("?=", q1 + 3);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view charset = text.substr(pos + 2, q1 - pos - 2);
  // A language tag after "*" is cut off, so "utf-8*en" is looked up as "utf-8".
  if (const std::size_t star = charset.find('*'); star != std::string_view::npos) charset = charset.substr(0, star);
  const char encoding = text[q1 + 1];
  if (std::string_view("BbQq").find(encoding) == std::string_view::npos) return std::nullopt;
  const std::string_view payload = text.substr(q1 + 3, end - q1 - 3);
  if (std::ranges::any_of(payload, [](char c) { return is_wsp(c); })) return std::nullopt;
  auto decoding = decoding_for_label(charset);
  auto bytes = encoded_word_bytes(encoding, payload);
  // An unknown charset ends like a broken payload: no word is reported, and decode_encoded_words
  // copies the raw characters instead.
  if (!decoding || !bytes) return std::nullopt;
  // The length runs from pos through the closing "?=", so adding it to the position lands on the
  // first character after the word.
  return std::pair{decode_with_encoding(*decoding, as_bytes(*bytes)), end + 2 - pos};
}

// White space runs as one space, both ends trimmed.
std::string collapse_space(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : trim_text(text)) {
    if (is_wsp(c)) {
      space = true;
      continue;
    }
    // The pending space is written only once another character follows, so "Ann \t Lee" becomes
    // "Ann Lee".
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Outer quotes ("..." or '...') removed, once.
std::string_view unquoted(std::string_view text) {
  text = trim_text(text);
  const bool quoted = text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front();
  if (quoted) text = trim_text(text.substr(1, text.size() - 2));
  return text;
}

// The form in which two names count as the same person's.
std::string name_key(std::string_view name) { return ascii_lowercase(collapse_space(unquoted(name))); }

// One list item while it is read.
struct MailboxParts {
  std::string phrase;   // outside angle brackets, quotes removed
  std::string angle;    // inside <...>
  std::string comment;  // text of (...) comments
  bool has_angle = false;

  HeaderMailbox finish() const {
    HeaderMailbox m;
    if (has_angle) {
      std::string_view address = trim_text(angle);
      // An obsolete source route ("@a,@b:") goes.
      if (const std::size_t colon = address.rfind(':'); colon != std::string_view::npos)
        address = address.substr(colon + 1);
      m.address = std::string(trim_text(address));
      // Words are decoded only now, after the list has been split, so a comma or bracket that
      // decoding brings out cannot end an item.
      m.name = collapse_space(decode_encoded_words(phrase));
    } else {
      m.address = collapse_space(phrase);
      m.name = collapse_space(decode_encoded_words(comment));
    }
    return m;
  }
};

}  // namespace

bool is_internet_address(std::string_view address) {
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return false;
  for (char c : address) {
    // As unsigned values, bytes from 0x80 up lie above the control range, so UTF-8 addresses pass.
    // Where char is signed they would be negative and be refused as controls.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
    if (std::string_view("<>(),;:\"\\[]").find(c) != std::string_view::npos) return false;
  }
  return true;
}

bool is_x500_address(std::string_view address) {
  address = trim_text(address);
  return address.size() > 3 && address.front() == '/' && address.find('=') != std::string_view::npos;
}

std::optional<std::string> address_in_name(std::string_view name) {
  std::string_view text = unquoted(name);
  // Quotes come off outside the brackets and again inside them, so "'<a@b>'" and "<'a@b'>" both
  // give "a@b".
  if (text.size() >= 2 && text.front() == '<' && text.back() == '>') text = unquoted(text.substr(1, text.size() - 2));
  if (!is_internet_address(text)) return std::nullopt;
  return std::string(text);
}

std::string decode_encoded_words(std::string_view text) {
  if (text.find("=?") == std::string_view::npos) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  bool after_word = false;  // the last thing written was an encoded word
  while (pos < text.size()) {
    if (auto word = encoded_word_at(text, pos)) {
      out.append(word->first);
      pos += word->second;
      after_word = true;
      continue;
    }
    if (after_word && is_wsp(text[pos])) {
      // White space between two encoded words is not part of the text.
      std::size_t next = pos;
      while (next < text.size() && is_wsp(text[next])) ++next;
      // White space is dropped only when a word really follows. If the run reaches the end, next
      // equals text.size(), where substr is still valid and finds no word, so the space is kept.
      if (encoded_word_at(text, next)) {
        pos = next;
        continue;
      }
    }
    out.push_back(text[pos++]);
    after_word = false;
  }
  return out;
}

std::vector<HeaderMailbox> parse_mailbox_list(std::string_view value) {
  std::vector<HeaderMailbox> out;
  MailboxParts parts;
  auto end_item = [&] {
    HeaderMailbox m = parts.finish();
    // Items with neither name nor address vanish here, such as the empty one between ";" and ","
    // after a group or the one after a trailing comma.
    if (!m.address.empty() || !m.name.empty()) out.push_back(std::move(m));
    parts = MailboxParts{};
  };
  int comment_depth = 0;
  bool quoted = false;
  bool in_angle = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // The target is chosen from the state before c is read. A quote opens only outside comments,
    // so quoted text goes to the phrase or the angle part.
    std::string& target = comment_depth > 0 ? parts.comment : in_angle ? parts.angle : parts.phrase;
    if (quoted) {
      // A backslash takes the next character literally, so an escaped quote does not close the
      // string. The extra ++i consumes that character.
      if (c == '\\' && i + 1 < value.size()) target.push_back(value[++i]);
      else if (c == '"') quoted = false;
      else target.push_back(c);
      continue;
    }
    if (comment_depth > 0) {
      if (c == '\\' && i + 1 < value.size()) target.push_back(value[++i]);
      else if (c == '(') ++comment_depth;
      else if (c == ')') --comment_depth;
      else target.push_back(c);
      // The space keeps neighbouring comments apart: "(a)(b)" collects "a b ", which finish()
      // trims.
      if (comment_depth == 0) parts.comment.push_back(' ');
      continue;
    }
    switch (c) {
      case '"': quoted = true; break;
      case '(': comment_depth = 1; break;
      case '<':
        if (!in_angle) {
          in_angle = true;
          parts.has_angle = true;
          // A second "<...>" in one item replaces the first, while the phrase goes on collecting.
          parts.angle.clear();
        }
        break;
      case '>': in_angle = false; break;
      case ',':
        if (in_angle) target.push_back(c);
        else end_item();
        break;
      case ':':
        if (in_angle) target.push_back(c);
        else parts = MailboxParts{};  // a group's name
        break;
      case ';':
        if (in_angle) target.push_back(c);
        else end_item();
        break;
      default: target.push_back(c);
    }
  }
  // The last item has no separator behind it, so it is closed here.
  end_item();
  return out;
}

TransportAddresses TransportAddresses::of(const PropertyBag& bag) {
  TransportAddresses out;
  auto text = string_prop_of(bag, tags::kTransportHeaders);
  if (!text) return out;
  std::map<std::string, std::string> headers;
  parse_transport_headers(*text, headers);
  for (const auto& [name, value] : headers) {
    std::vector<HeaderMailbox>* field = ascii_iequals(name, "From")     ? &out.from
                                        : ascii_iequals(name, "Sender") ? &out.sender
                                        : ascii_iequals(name, "To")     ? &out.to
                                        : ascii_iequals(name, "Cc")     ? &out.cc
                                        : ascii_iequals(name, "Bcc")    ? &out.bcc
                                                                        : nullptr;
    if (field) *field = parse_mailbox_list(value);
  }
  return out;
}

std::optional<std::string> TransportAddresses::address_named(
    std::string_view name, std::initializer_list<const std::vector<HeaderMailbox>*> fields) const {
  const std::string key = name_key(name);
  // Mailboxes without a name have an empty key too; without this return a nameless person would
  // match the first of them.
  if (key.empty()) return std::nullopt;
  for (const std::vector<HeaderMailbox>* field : fields) {
    for (const HeaderMailbox& m : *field)
      if (is_internet_address(m.address) && name_key(m.name) == key) return m.address;
  }
  return std::nullopt;
}

std::string sender_internet_address(const PropertyBag& bag, std::string stored) {
  if (is_internet_address(trim_text(stored))) return stored;
  auto internet = [](std::optional<std::string> text) -> std::optional<std::string> {
    if (text && is_internet_address(trim_text(*text))) return std::string(trim_text(*text));
    return std::nullopt;
  };
  if (auto smtp = internet(string_prop_of(bag, tags::kSenderSmtpAddress))) return *smtp;

  const auto sender_address = string_prop_of(bag, tags::kSenderEmail);
  const auto represented_address = string_prop_of(bag, tags::kSentRepresentingEmail);
  const auto sender_name = string_prop_of(bag, tags::kSenderName);
  const auto represented_name = string_prop_of(bag, tags::kSentRepresentingName);
  // The represented person's SMTP address serves only when that person is
  // the sender.
  const bool same_person = !sender_address || !represented_address ||
                           ascii_iequals(*sender_address, *represented_address) ||
                           (sender_name && represented_name && name_key(*sender_name) == name_key(*represented_name));
  // A missing address on either side counts as the same person. Two different distinguished names
  // still do when both display names are present and share a key.
  if (same_person) {
    if (auto smtp = internet(string_prop_of(bag, tags::kSentRepresentingSmtpAddress))) return *smtp;
  }

  // With neither name present this is empty, and the two name lookups below then find nothing.
  const std::string name = sender_name ? *sender_name : represented_name.value_or(std::string());
  if (auto address = address_in_name(name)) return *address;

  const TransportAddresses headers = TransportAddresses::of(bag);
  // With a sender of its own the item's sender is the Sender field's
  // mailbox when there is one; the represented person is From's.
  const bool own_sender = sender_address.has_value();
  if (auto address = own_sender ? headers.address_named(name, {&headers.sender, &headers.from})
                                : headers.address_named(name, {&headers.from})) {
    return *address;
  }
  // A lone mailbox needs no matching name. With two or more, nothing tells which is meant, so none
  // is taken.
  auto only = [](const std::vector<HeaderMailbox>& field) -> std::optional<std::string> {
    if (field.size() == 1 && is_internet_address(field.front().address)) return field.front().address;
    return std::nullopt;
  };
  if (own_sender) {
    if (auto address = only(headers.sender)) return *address;
  }
  if (auto address = only(headers.from)) return *address;
  return stored;
}

std::string recipient_internet_address(const MailRecipient& r, const TransportAddresses& headers) {
  // An "EX" recipient's SMTP property outranks its stored address, even when that looks like an
  // Internet address. The stored one gets its turn only after the property fails.
  const bool exchange = ascii_iequals(trim_text(r.address_type), "EX");
  if (!exchange && is_internet_address(trim_text(r.email_address))) return r.email_address;
  if (is_internet_address(trim_text(r.smtp_address))) return std::string(trim_text(r.smtp_address));
  if (is_internet_address(trim_text(r.email_address))) return r.email_address;
  if (auto address = address_in_name(r.display_name)) return *address;
  const auto* to = &headers.to;
  const auto* cc = &headers.cc;
  const auto* bcc = &headers.bcc;
  // Type 2 starts with Cc, type 3 with Bcc and any other with To. The remaining fields follow, so
  // a name listed elsewhere is still found.
  std::optional<std::string> found = r.recipient_type == 2   ? headers.address_named(r.display_name, {cc, to, bcc})
                                     : r.recipient_type == 3 ? headers.address_named(r.display_name, {bcc, to, cc})
                                                             : headers.address_named(r.display_name, {to, cc, bcc});
  return found ? *found : r.email_address;
}

std::string placeholder_address(std::string_view stored) {
  stored = trim_text(stored);
  if (!is_x500_address(stored)) return "unknown@invalid";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "IMCEAEX-";
  for (char c : stored) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                       std::string_view("-=!#$%&'*?^`{|}~").find(c) != std::string_view::npos;
    // "/" becomes "_", and a real "_" is not among the plain characters and becomes "+5F", so the
    // two stay distinct. "+" itself turns into "+2B" for the same reason.
    if (c == '/') {
      out.push_back('_');
    } else if (plain) {
      out.push_back(c);
    } else {
      out.push_back('+');
      // The high four bits give the first digit and the low four the second: a space, 0x20,
      // becomes "+20". A UTF-8 letter of two bytes gives two such groups.
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out + "@invalid";
}

}  // namespace qx
