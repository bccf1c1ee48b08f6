// Internet (SMTP) addresses of senders and recipients.
//
// Mail from an Exchange mailbox stores its people by X.500 distinguished
// name ("/O=ORG/OU=.../CN=RECIPIENTS/CN=NAME", address type "EX"). What a
// mail program can reply to is the SMTP address the item keeps beside it:
// PR_SENDER_SMTP_ADDRESS and PR_SENT_REPRESENTING_SMTP_ADDRESS for the
// sender, PR_SMTP_ADDRESS for a recipient, else the address its transport
// headers give the same name. Every output that shows or writes an address
// takes it from here; the MSG and PST writers keep the stored properties.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/props.h"

namespace qx {

struct MailRecipient;

// local-part "@" domain, with nothing that would end or split an address in
// a header (white space, controls, <>()[],;:"\).
bool is_internet_address(std::string_view address);

// An X.500 distinguished name, such as Exchange stores for its own people.
bool is_x500_address(std::string_view address);

// The address a display name holds when the name is itself one ("a@b",
// "<a@b>", "'a@b'", "\"a@b\""), else none.
std::optional<std::string> address_in_name(std::string_view name);

// RFC 2047 encoded words decoded (B and Q, in any charset the system
// knows); white space between two encoded words goes. Text that is no
// encoded word is kept as it is.
std::string decode_encoded_words(std::string_view text);

// One mailbox of an address header: the name with encoded words decoded and
// quotes removed (a comment serves as name when there is none), and the
// address as written.
struct HeaderMailbox {
  std::string name;
  std::string address;
  friend bool operator==(const HeaderMailbox&, const HeaderMailbox&) = default;
};

// The mailboxes of an address-list value, groups opened up. Never fails:
// what does not read as a mailbox is left out.
std::vector<HeaderMailbox> parse_mailbox_list(std::string_view value);

// The mailboxes that an item's transport headers name, by field.
struct TransportAddresses {
  std::vector<HeaderMailbox> from;
  std::vector<HeaderMailbox> sender;
  std::vector<HeaderMailbox> to;
  std::vector<HeaderMailbox> cc;
  std::vector<HeaderMailbox> bcc;

  // Read from PR_TRANSPORT_MESSAGE_HEADERS of the bag; empty without them.
  static TransportAddresses of(const PropertyBag& bag);

  // The Internet address of the first mailbox (of the fields in `fields`
  // order) whose name equals `name` (case and white space runs ignored),
  // else none.
  std::optional<std::string> address_named(std::string_view name,
                                           std::initializer_list<const std::vector<HeaderMailbox>*> fields) const;
};

// The sender's Internet address. `stored` is the address the item stores
// for its sender (PR_SENDER_EMAIL_ADDRESS, else
// PR_SENT_REPRESENTING_EMAIL_ADDRESS). When that is no Internet address (a
// distinguished name, empty, a bare name), the first Internet address of:
// PR_SENDER_SMTP_ADDRESS; PR_SENT_REPRESENTING_SMTP_ADDRESS when the
// represented person is the sender; the sender name when it is an address;
// the transport headers' Sender or From mailbox of the sender's name, else
// their only Sender, else only From mailbox. Without any, `stored` as it is.
std::string sender_internet_address(const PropertyBag& bag, std::string stored);

// The recipient's Internet address: its stored address when that is one
// (and not of type "EX"); else the first Internet address of its SMTP
// property, its display name, the mailbox of its name in the transport
// headers (its own field first). Without any, the stored address as it is.
std::string recipient_internet_address(const MailRecipient& recipient, const TransportAddresses& headers);

// The address of a mailbox that must have one, for a person the item knows
// no Internet address of: an X.500 name carried in an address (the
// "IMCEAEX-" form of Exchange, "/" as "_" and other characters outside
// letters, digits and "-=!#$%&'*?^`{|}~" as "+" and two hex digits of each
// UTF-8 byte) at the reserved domain "invalid"; any other text gives
// "unknown@invalid". Mail programs read both as addresses that reach no one.
std::string placeholder_address(std::string_view stored);

}  // namespace qx
