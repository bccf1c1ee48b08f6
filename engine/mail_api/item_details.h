// A readable block of an item's fields, written into its bodies before a
// task, contact, journal entry, sticky note or appointment is exported or
// migrated as a message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/mail_api/outlook_message.h"

namespace qx {

// For the classes "IPM.Task", "IPM.Contact", "IPM.Activity",
// "IPM.StickyNote" and "IPM.Appointment" (exactly, case included): adds the
// details block to the item's own bodies, never in their place. The plain
// body becomes a heading, the item's field lines, an empty line,
// "--- DESCRIPTION ---" and the item's text (readable_body_text: the plain
// body, else the text of its HTML or RTF body). The HTML body keeps the
// item's own HTML with the block first inside its body element; an item
// without HTML gets the plain text escaped in a small page. Every other
// message is left as it is.
void render_item_details_text(OutlookMessage& message);

// The plain text render_item_details_text would store, or none for a class
// that gets no block.
std::optional<std::string> item_details_text(const OutlookMessage& message);

// The small page that carries a details text as an HTML body.
std::string item_details_html(std::string_view text);

// Shortest decimal text that reads back as the same double, never with an
// exponent: 0, 0.5, 100.
std::string shortest_decimal(double value);

}  // namespace qx
