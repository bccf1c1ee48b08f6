// Writes a realistic large PST through PstStreamSession, for benchmarks of
// the whole product and its peers.
//
//   make_corpus OUTPUT.pst SIZE MESSAGES [--seed N] [--fixed BYTES] [--message-ids] [--rare-tokens]
//               [--one-folder]
//
// --one-folder puts every message in Inbox (the other folders stay empty),
// for the memory of opening one very large folder.
// --fixed gives every message that many payload bytes (a body up to 64 KiB,
// beyond that a small body and one attachment of the rest), for throughput
// figures per message size. --message-ids gives message i the Internet
// message id "<corpus-i@example.com>".
//
// --rare-tokens plants search targets: one body in 1,000 (messages 500,
// 1500, ...) is long enough to sit in a subnode and carries the ASCII token
// "zqxrareword" and the non-ASCII "ŋærøtøken".
// SIZE takes K, M or G suffixes (powers of 1024). The archive has a folder
// tree of mail, calendar, contact and task folders; messages have mixed
// plain and HTML bodies, 1 to 12 recipients, and about one in five carries
// attachments. Payload sizes are drawn so that the file lands near SIZE
// after MESSAGES messages. Prints the bytes, messages, seconds, MB/s,
// messages/s and peak RSS.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/common/clock.h"
#include "engine/pst_writer/pst_stream_writer.h"
#include "engine/mail_api/outlook_message.h"

namespace {

using qx::OutlookMessage;

// Reads a number with an optional K, M or G suffix. strtod does the parsing, so fractions work:
// "1.5K" gives 1536. Only the first character after the number counts, so "500MB" equals "500M";
// another suffix leaves the number as it is, and text that starts with no number gives 0.
std::uint64_t parse_size(const char* text) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  switch (end && *end ? *end : ' ') {
    case 'k': case 'K': v *= 1024.0; break;
    case 'm': case 'M': v *= 1024.0 * 1024.0; break;
    case 'g': case 'G': v *= 1024.0 * 1024.0 * 1024.0; break;
    default: break;
  }
  return static_cast<std::uint64_t>(v);
}

// The entries with accents or Chinese characters put 2-byte and 3-byte UTF-8 sequences into the
// pool, which is why slice() has to mind character boundaries.
const char* kWords[] = {
    "meeting", "budget", "project", "review", "please", "attached", "schedule", "quarter", "report", "thanks",
    "team", "update", "deadline", "client", "proposal", "contract", "invoice", "shipment", "the", "and", "for",
    "with", "this", "that", "will", "we", "you", "our", "next", "week", "monday", "friday", "call", "agenda",
    "notes", "draft", "final", "numbers", "sales", "forecast", "travel", "office", "question", "answer", "soon",
    "regards", "discuss", "approve", "signed", "delivery", "Zürich", "München", "naïve", "façade", "北京", "東京",
};

// Random text built once and then cut into subjects and bodies, so that a message costs one random
// position and a copy instead of a draw per word.
struct TextPool {
  std::string text;
  explicit TextPool(std::mt19937_64& rng, std::size_t size) {
    // The loop stops at the first word that reaches size, so the overrun is one word and its
    // separator; the 64 spare bytes hold that without a reallocation.
    text.reserve(size + 64);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
    std::size_t line = 0;
    while (text.size() < size) {
      const char* w = kWords[pick(rng)];
      text += w;
      line += std::strlen(w) + 1;
      // The count is in bytes and includes the separators, so a line breaks after the word that
      // takes it past 72.
      if (line > 72) {
        text += "\r\n";
        line = 0;
      } else {
        text += ' ';
      }
    }
  }
  // Returns about length bytes from a random place, whole characters only. The end is set from the
  // adjusted start, so with characters of at most 3 bytes the result is at most 2 bytes longer
  // than asked.
  std::string slice(std::mt19937_64& rng, std::size_t length) const {
    // Caps a request at 8 bytes less than the pool, which keeps the upper bound of the draw below
    // from wrapping under zero. A body therefore cannot outgrow the pool, whatever the payload.
    // The pool itself must be longer than 8 bytes.
    length = std::min(length, text.size() - 8);
    std::uniform_int_distribution<std::size_t> at(0, text.size() - length - 1);
    std::size_t start = at(rng);
    // Start and end on character boundaries.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t end = start + length;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    return text.substr(start, end - start);
  }
};

// Moves half a day per message and starts over after 4000 messages (2000 days), plus a random 0 to
// 30 days. Message 3 gets 129600 seconds, or 1.5 days, before the jitter. Dates thus do not rise
// strictly with i, and two calls with the same i differ.
qx::DateTime date_for(std::uint64_t i, std::mt19937_64& rng) {
  std::uniform_int_distribution<std::int64_t> jitter(0, 86400 * 30);
  return qx::DateTime{1262304000 + static_cast<std::int64_t>(i % 4000) * 86400 / 2 + jitter(rng), 0};
}

// Highest resident size over the life of the process, so the text and attachment pools count too.
// Linux reports ru_maxrss in KiB.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

// Returns 2 for bad arguments, 1 when the session reports an error and 0 on success. One generator
// feeds every random choice in turn, so adding, removing or moving a draw changes all the messages
// after it for the same seed.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: make_corpus OUTPUT.pst SIZE MESSAGES [--seed N] [--fixed BYTES] [--message-ids] "
                 "[--rare-tokens] [--one-folder]\n");
    return 2;
  }
  const std::string output = argv[1];
  const std::uint64_t target = parse_size(argv[2]);
  const std::uint64_t count = std::strtoull(argv[3], nullptr, 10);
  std::uint64_t seed = 42;
  std::uint64_t fixed = 0;
  bool message_ids = false;
  bool rare_tokens = false;
  bool one_folder = false;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--message-ids") == 0) message_ids = true;
    if (std::strcmp(argv[i], "--rare-tokens") == 0) rare_tokens = true;
    if (std::strcmp(argv[i], "--one-folder") == 0) one_folder = true;
    // Options below this line need a value after them; as the last argument they are skipped and
    // the default stays. Unknown arguments are ignored.
    if (i + 1 >= argc) continue;
    if (std::strcmp(argv[i], "--seed") == 0) seed = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--fixed") == 0) fixed = parse_size(argv[i + 1]);
  }
  // count is a divisor further down. strtoull also gives 0 for text that is not a number, so that
  // ends here as well.
  if (count == 0) {
    std::fprintf(stderr, "make_corpus: MESSAGES must be above 0\n");
    return 2;
  }

  std::mt19937_64 rng(seed);
  TextPool pool(rng, 4 << 20);
  std::vector<std::uint8_t> binary(8 << 20);
  for (auto& b : binary) b = static_cast<std::uint8_t>(rng());

  // Started after both pools are filled, so their cost stays out of the reported seconds.
  const auto started = std::chrono::steady_clock::now();
  auto session = qx::PstStreamSession::create(std::filesystem::path(output));
  if (!session) {
    std::fprintf(stderr, "make_corpus: %s\n", session.error().render().c_str());
    return 1;
  }

  // Folder plan: (path depth, name, class, share of messages).
  struct Folder {
    // Nesting level, 0 for the top. The plan is walked in order, so a parent must stand directly
    // before its subtree and a level may rise by only one from row to row.
    int depth;
    const char* name;
    const char* cls;
    // Fraction of MESSAGES, rounded down. It is not read for the last row, which takes the
    // remainder.
    double share;
  };
  const Folder plan[] = {
      {0, "Inbox", "IPF.Note", 0.40},         {1, "Projects", "IPF.Note", 0.10}, {2, "Alpha", "IPF.Note", 0.05},
      {2, "Beta", "IPF.Note", 0.05},          {1, "Vendors", "IPF.Note", 0.05}, {0, "Sent Items", "IPF.Note", 0.15},
      {0, "Archive", "IPF.Note", 0.10},       {1, "Year 2023", "IPF.Note", 0.03},     {0, "Deleted Items", "IPF.Note", 0.03},
      {0, "Calendar", "IPF.Appointment", 0.02}, {0, "Contacts", "IPF.Contact", 0.01}, {0, "Tasks", "IPF.Task", 0.01},
  };
  // The floor of 600 wins when SIZE is small for the count: 1M over 10,000 messages would
  // otherwise average 104 bytes.
  const std::uint64_t average = std::max<std::uint64_t>(600, target / count);
  // Payload bytes per byte of the file, corrected as the file grows so that
  // it lands near the target size.
  double scale = 0.45;
  double writer_seconds = 0;
  // Adds the time of one call to writer_seconds and passes its result on. Only add_message and
  // finalize go through it; creating the session and opening or closing folders are not counted.
  auto timed = [&](auto&& call) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = call();
    writer_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r;
  };
  // Mean 1, so sizes average out near average * scale, with many small messages and a few large
  // ones.
  std::exponential_distribution<double> spread(1.0);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uint64_t written = 0;
  int depth = -1;
  for (std::size_t f = 0; f < std::size(plan); ++f) {
    // Closes folders until the parent of the next one is open. From Beta (2) to Vendors (1) it
    // closes Beta and Projects and leaves Inbox open.
    while (depth >= plan[f].depth) {
      if (auto r = session->close_folder(); !r) {
        std::fprintf(stderr, "make_corpus: %s\n", r.error().render().c_str());
        return 1;
      }
      --depth;
    }
    if (auto r = session->add_folder(plan[f].name, plan[f].cls); !r) {
      std::fprintf(stderr, "make_corpus: %s\n", r.error().render().c_str());
      return 1;
    }
    depth = plan[f].depth;
    // The last folder takes what rounding left over, so the total is exact. With 250 messages the
    // first eleven folders get 244 and Tasks gets 6, not 2.
    const std::uint64_t n = one_folder                  ? (f == 0 ? count : 0)
                            : f + 1 == std::size(plan) ? count - written
                                                       : static_cast<std::uint64_t>(count * plan[f].share);
    for (std::uint64_t i = 0; i < n && written < count; ++i, ++written) {
      // Every 1000 messages, compares the file so far with its linear share of the target. A file
      // twice too large halves scale, say from 0.45 to 0.225; the clamp limits how far it can go.
      // With --fixed the scale has no effect.
      if (written > 0 && written % 1000 == 0) {
        const double expected = static_cast<double>(target) * static_cast<double>(written) / static_cast<double>(count);
        const double actual = static_cast<double>(session->high_offset());
        if (actual > 0) scale = std::clamp(scale * expected / actual, 0.05, 4.0);
      }
      const std::uint64_t payload =
          fixed > 0 ? fixed : static_cast<std::uint64_t>(average * scale * spread(rng)) + 200;
      // The size test keeps the share of messages with attachments below one in five, far below
      // when the average payload is small.
      const bool with_attachment = fixed > 0 ? fixed > 65536 : percent(rng) < 20 && payload > 8192;
      // With an attachment the body gets an eighth of the payload, at most 16384 bytes: 80,000
      // splits into 10,000 and 70,000, while 200,000 splits into 16,384 and 183,616.
      const std::size_t body_size = fixed > 0 ? (with_attachment ? 1024 : fixed)
                                    : with_attachment ? std::min<std::uint64_t>(payload / 8, 16384)
                                                      : payload;
      std::string subject = pool.slice(rng, 20 + written % 60);
      std::string body = pool.slice(rng, body_size);
      const bool planted = rare_tokens && written % 1000 == 500;
      if (planted) body = pool.slice(rng, 6000) + " zqxrareword ŋærøtøken " + body;
      OutlookMessage m = OutlookMessage::new_simple("sender" + std::to_string(written % 97) + "@example.com", "",
                                                    subject, planted || percent(rng) < 70 ? body : std::string());
      // An empty plain body marks the roughly 30 in 100 messages that get HTML instead; planted
      // ones always stay plain. The text needs no escaping because the pool words hold no markup
      // characters.
      if (m.body_text().empty()) {
        std::string html = "<html><body><p>" + body + "</p></body></html>";
        m.set_html_body(qx::Binary(html.begin(), html.end()));
      }
      m.set_sender_name("Sender " + std::to_string(written % 97));
      if (message_ids) m.set_prop(0x1035001F, qx::PropValue("<corpus-" + std::to_string(written) + "@example.com>"));
      m.set_delivery_time(date_for(written, rng));
      m.set_submit_time(date_for(written, rng));
      m.set_prop(0x0E070003, qx::PropValue(std::int32_t{percent(rng) < 80 ? 1 : 0}));
      m.set_message_class(std::strcmp(plan[f].cls, "IPF.Appointment") == 0 ? "IPM.Appointment"
                          : std::strcmp(plan[f].cls, "IPF.Contact") == 0   ? "IPM.Contact"
                          : std::strcmp(plan[f].cls, "IPF.Task") == 0      ? "IPM.Task"
                                                                           : "IPM.Note");
      if (std::strcmp(plan[f].cls, "IPF.Appointment") == 0) {
        const qx::DateTime start = date_for(written, rng);
        m.set_prop(0x820D0040, qx::PropValue(start));
        m.set_prop(0x820E0040, qx::PropValue(qx::DateTime{start.unix_seconds + 3600, 0}));
        m.set_prop(0x8208001F, qx::PropValue("Room " + std::to_string(written % 40)));
        m.set_prop(0x82050003, qx::PropValue(std::int32_t{2}));
      } else if (std::strcmp(plan[f].cls, "IPF.Contact") == 0) {
        m.set_prop(0x3001001F, qx::PropValue("Contact " + std::to_string(written)));
        m.set_prop(0x3A06001F, qx::PropValue("Given" + std::to_string(written)));
        m.set_prop(0x3A11001F, qx::PropValue("Surname" + std::to_string(written)));
        m.set_prop(0x8083001F, qx::PropValue("contact" + std::to_string(written) + "@example.com"));
      } else if (std::strcmp(plan[f].cls, "IPF.Task") == 0) {
        m.set_prop(0x81010003, qx::PropValue(std::int32_t{static_cast<std::int32_t>(written % 5)}));
        // Runs in step with the value above: message 7 gets 2 and 0.5, and a remainder of 4 gives
        // 1.0.
        m.set_prop(0x81020005, qx::PropValue((written % 5) * 0.25));
        m.set_prop(0x81050040, qx::PropValue(date_for(written, rng)));
      }
      const int recipients = 1 + percent(rng) % 12;
      std::string display_to;
      for (int r = 0; r < recipients; ++r) {
        // Neighbouring numbers modulo 500, so the at most 12 recipients of one message never
        // repeat an address.
        const std::string address = "user" + std::to_string((written + r) % 500) + "@example.org";
        m.recipients.push_back(qx::MailRecipient::create(address, "User " + std::to_string((written + r) % 500),
                                                         r == 0 ? 1 : 1 + r % 3));
        if (r == 0) display_to = m.recipients.back().display_name;
      }
      m.set_prop(0x0E04001F, qx::PropValue(display_to));
      if (with_attachment) {
        // An attachment implies payload > body_size, so the subtraction cannot wrap. The cap of
        // one byte under the 8 MiB pool keeps the range below valid, and also limits what a larger
        // --fixed can reach.
        const std::size_t size = std::min<std::uint64_t>(payload - body_size, binary.size() - 1);
        std::uniform_int_distribution<std::size_t> at(0, binary.size() - size - 1);
        const std::size_t start = at(rng);
        m.attachments.push_back(qx::MailAttachment::create(
            "document" + std::to_string(written) + ".pdf",
            qx::Binary(binary.begin() + static_cast<std::ptrdiff_t>(start),
                       binary.begin() + static_cast<std::ptrdiff_t>(start + size)),
            "application/pdf"));
      }
      if (auto r = timed([&] { return session->add_message(m); }); !r) {
        std::fprintf(stderr, "make_corpus: %s\n", r.error().render().c_str());
        return 1;
      }
    }
  }
  // Must follow the last add_message and come before the size is read below. The last folder of
  // the plan is still open at this point.
  if (auto r = timed([&] { return session->finalize(); }); !r) {
    std::fprintf(stderr, "make_corpus: %s\n", r.error().render().c_str());
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::FILE* f = std::fopen(output.c_str(), "rb");
  // Stays 0 if the finished file cannot be opened, which does not fail the run. The MB figures
  // printed below divide by 1,000,000, unlike the M suffix of SIZE.
  std::uint64_t bytes = 0;
  if (f) {
    std::fseek(f, 0, SEEK_END);
    bytes = static_cast<std::uint64_t>(std::ftell(f));
    std::fclose(f);
  }
  // End to end includes making the messages; the writer figures count only
  // the time spent in the session.
  std::printf(
      "bytes=%llu messages=%llu seconds=%.3f mb_per_s=%.1f messages_per_s=%.0f writer_seconds=%.3f "
      "writer_mb_per_s=%.1f writer_messages_per_s=%.0f peak_rss_mib=%.1f\n",
      static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(written), seconds, bytes / 1e6 / seconds,
      written / seconds, writer_seconds, bytes / 1e6 / writer_seconds, written / writer_seconds, peak_rss_kib() / 1024.0);
  return 0;
}
