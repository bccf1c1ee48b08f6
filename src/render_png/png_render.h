// A message drawn as one PNG image, 920 pixels wide: a header card with the
// subject, sender, recipients, date and attachment count, a separator, then
// the plain-text body, at most 5,000 pixels high (the rest is cut off).
// Text through pango with the system's sans-serif font and its fallbacks;
// a block whose first letter is right-to-left is right-aligned.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/common/export_filters.h"
#include "engine/mail_api/outlook_message.h"

namespace qx {

inline constexpr int kPngWidth = 920;
inline constexpr int kPngMaxHeight = 5000;

// Whether the first letter of the text (ASCII letters, or alphabetic
// characters from U+00AA on) is Hebrew or Arabic.
bool starts_right_to_left(std::string_view text);

// Renders the message and writes the image; the error text on failure.
// `height` receives the canvas height when given.
std::expected<void, std::string> render_message_png(const OutlookMessage& message, const std::filesystem::path& path,
                                                    const ExportFilters& filters, int* height = nullptr);

}  // namespace qx
