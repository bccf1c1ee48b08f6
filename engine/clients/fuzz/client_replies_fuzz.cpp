// Fuzz target: arbitrary bytes as the replies of hostile servers: the XML
// reply tree and the EWS readers over it, JSON answers and the Graph and token
// readers, IMAP response lines, modified UTF-7 names and Retry-After values.
// Only faults matter; results are dropped except for cheap invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/clients/exchange/service.h"
#include "engine/clients/graph/records.h"
#include "engine/clients/imap/client.h"
#include "engine/clients/mod/json_reply.h"
#include "engine/clients/mod/throttle.h"
#include "engine/clients/xml/xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto roots = qx::parse_xml_tree(text);
  (void)qx::ews_reply_status(roots);
  for (const auto* folder : qx::xml_find_all_in(roots, "Folder")) (void)qx::parse_ews_folders(*folder, "p");
  (void)qx::xml_escape(text);

  if (auto json = qx::parse_json_reply(text)) {
    (void)qx::parse_graph_message(*json);
    (void)qx::parse_graph_mail_folder(*json);
  }

  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  qx::MailboxStatus status;
  qx::parse_select_counters(lines, status);
  const auto uid = qx::parse_append_uid(text);
  // Where both numbers are read, the UID is the one read alone.
  if (auto code = qx::parse_append_uid_code(text); code && (!uid || code->uid != *uid)) std::abort();
  (void)qx::parse_select_response(text);

  if (auto decoded = qx::imap_utf7_decode(text)) {
    // A decoded name encodes back to the text it came from.
    if (qx::imap_utf7_encode(*decoded) != text) std::abort();
  }
  qx::HttpHeaders headers;
  headers.add("Retry-After", std::string(text.substr(0, 64)));
  auto delay = qx::retry_after_delay(headers, static_cast<std::uint32_t>(size));
  if (delay < std::chrono::seconds(1) || delay > std::chrono::seconds(120)) std::abort();
  return 0;
}
