// Every message of the sample archives, read by the loaded store, against
// two independent readers (pffexport and readpst, compared by
// testdata/message_oracle.py), and the indexed store's message loading
// against the loaded store.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "engine/common/base64.h"
#include "engine/common/charset.h"
#include "engine/messaging/indexed.h"
#include "engine/messaging/indexed_ops.h"
#include "engine/messaging/loaded_store.h"
#include "engine/mail_api/mail_tags.h"
#include "engine/mail_api/rtf_text.h"
#include "tests/samples.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

// Bytes from 0x80 up pass through unchanged, so UTF-8 text stays UTF-8. The loop variable has to
// be unsigned: as a signed char, 0xC3 would be -61, fall below 0x20 and be escaped as a control
// character.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string message_json(const OutlookMessage& m, std::string_view folder) {
  std::ostringstream out;
  const std::string body = m.body_text();
  const Binary rtf = m.rtf_body();
  // The message does not record where its body came from, so the origin is inferred by converting
  // the RTF again and comparing. A stored body that happens to equal the RTF's text is flagged
  // too.
  const bool body_from_rtf = !body.empty() && !rtf.empty() && body == rtf_to_text(rtf);
  const std::string html = m.html_body();
  bool html_from_rtf = false;
  // The reader rewrites the charset named in HTML taken from RTF before storing it, so the same
  // rewrite is applied here; without it, equal bodies naming another charset would compare as
  // different.
  if (!html.empty() && !rtf.empty())
    if (auto inner = rtf_to_html(rtf)) html_from_rtf = html == rewrite_meta_charset(*inner);
  out << "{\"folder\":" << json_string(folder) << ",\"subject\":" << json_string(m.subject())
      << ",\"sender_name\":" << json_string(m.sender_name()) << ",\"sender_email\":" << json_string(m.sender_email())
      << ",\"sent_representing_name\":" << json_string(m.string_prop(tags::kSentRepresentingName).value_or(""))
      << ",\"class\":" << json_string(m.message_class()) << ",\"body\":" << json_string(body)
      << ",\"html\":" << json_string(html) << ",\"body_from_rtf\":" << (body_from_rtf ? "true" : "false")
      << ",\"html_from_rtf\":" << (html_from_rtf ? "true" : "false")
      << ",\"recipients\":[";
  for (std::size_t i = 0; i < m.recipients.size(); ++i) {
    const MailRecipient& r = m.recipients[i];
    out << (i ? "," : "") << "{\"name\":" << json_string(r.display_name) << ",\"email\":" << json_string(r.email_address)
        << ",\"type\":" << r.recipient_type << "}";
  }
  out << "],\"attachments\":[";
  for (std::size_t i = 0; i < m.attachments.size(); ++i) {
    const MailAttachment& a = m.attachments[i];
    // Attachment data is arbitrary bytes, which a JSON string cannot carry, hence base64.
    out << (i ? "," : "") << "{\"name\":" << json_string(a.display_name) << ",\"file_name\":" << json_string(a.file_name)
        << ",\"content\":" << json_string(base64_encode(a.content.read_all().value()));
    // The key appears only for attached messages. The inner message is written by the same
    // function, under the folder of the outermost one.
    if (a.embedded_message) out << ",\"embedded\":" << message_json(*a.embedded_message, folder);
    out << "}";
  }
  out << "]}";
  return out.str();
}

// Depth first, with a folder's own messages ahead of those in its subfolders. The root's name
// never enters the path: Inbox below Top below the root gives "Top/Inbox", and messages directly
// on the root get an empty path.
void collect(const MailFolder& folder, const std::string& path, std::vector<std::string>& out) {
  for (const OutlookMessage& m : folder.messages) out.push_back(message_json(m, path));
  for (const MailFolder& sub : folder.subfolders) collect(sub, path.empty() ? sub.name : path + "/" + sub.name, out);
}

std::vector<fs::path> sample_archives() {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(QX_SAMPLES_DIR)) {
    const auto ext = e.path().extension();
    if (e.is_regular_file() && (ext == ".pst" || ext == ".ost")) out.push_back(e.path());
  }
  // Directory iteration has no specified order; sorting makes runs and their failure output
  // repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Collects only what the command writes to standard output. The status is -1 when the pipe cannot
// be opened, else the wait status from pclose, not the plain exit code, so callers should compare
// it with 0 only.
std::string run(const std::string& command, int& status) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    status = -1;
    return output;
  }
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  status = pclose(pipe);
  return output;
}

// Nothing is special to the shell inside single quotes except the quote itself, which is written
// by closing, escaping and reopening: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(MessageOracle, EveryMessageOfTheSamplesMatchesAnIndependentReader) {
  QX_SKIP_WITHOUT_SAMPLES();
  // The process id keeps test processes running at the same time out of each other's files.
  const fs::path work = fs::temp_directory_path() / ("qx_message_oracle_" + std::to_string(::getpid()));
  fs::create_directories(work);
  const std::string script = std::string(QX_SOURCE_DIR) + "/engine/messaging/testdata/message_oracle.py";
  std::size_t compared = 0;
  for (const fs::path& archive : sample_archives()) {
    // A file we cannot open must be one from which the oracles take no
    // message either.
    auto store = open_pst_as_mail_store(archive);
    // Stays empty when the open fails, so the script still runs for that archive and gets an empty
    // list.
    std::vector<std::string> items;
    if (store) collect(store->root, "", items);
    const fs::path ours = work / "ours.json";
    {
      // The inner scope closes the stream, and so flushes it, before the script reads the file.
      std::ofstream out(ours, std::ios::binary);
      out << "[";
      for (std::size_t i = 0; i < items.size(); ++i) out << (i ? ",\n" : "") << items[i];
      out << "]";
    }
    int status = 0;
    const std::string report = run("python3 " + shell_quote(script) + " " + shell_quote(archive.string()) + " " +
                                       shell_quote(ours.string()) + " 2>&1",
                                   status);
    EXPECT_EQ(status, 0) << archive.filename() << "\n" << report;
    // The copy goes beside the work directory, not into it, so it survives the cleanup below.
    if (std::getenv("QX_ORACLE_KEEP")) fs::copy_file(ours, work.parent_path() / (archive.filename().string() + ".ours.json"), fs::copy_options::overwrite_existing);
    ++compared;
  }
  fs::remove_all(work);
  // Keeps the test from passing on a nearly empty sample directory. Archives that failed to open
  // count here as well.
  EXPECT_GT(compared, 30u);
}

// Both opens of one file give the same tree, and the indexed store loads
// each message exactly as the loaded store read it.
void expect_same_tree(const IndexedStore& indexed, const IndexedFolder& folder, const MailFolder& loaded,
                      const std::string& where, std::size_t& messages) {
  EXPECT_EQ(folder.display_name, loaded.name) << where;
  EXPECT_EQ(folder.container_class, loaded.container_class) << where;
  // The size checks are fatal because the loops below index both trees with the same i. A failure
  // leaves only this call; the caller goes on with the next sibling folder.
  ASSERT_EQ(folder.message_nids.size(), loaded.messages.size()) << where;
  ASSERT_EQ(folder.subfolders.size(), loaded.subfolders.size()) << where;
  for (std::size_t i = 0; i < folder.message_nids.size(); ++i) {
    auto m = indexed.load_message(folder.message_nids[i], folder.container_class, true);
    ASSERT_TRUE(m) << where << ": " << m.error().render();
    EXPECT_TRUE(*m == loaded.messages[i]) << where << ": message " << i << " " << m->subject();
    ++messages;
  }
  for (std::size_t i = 0; i < folder.subfolders.size(); ++i)
    expect_same_tree(indexed, folder.subfolders[i], loaded.subfolders[i], where + "/" + loaded.subfolders[i].name,
                     messages);
}

TEST(MessageOracle, IndexedAndLoadedStoresAgreeOnEverySample) {
  QX_SKIP_WITHOUT_SAMPLES();
  std::size_t archives = 0;
  std::size_t messages = 0;
  for (const fs::path& archive : sample_archives()) {
    auto indexed = open_indexed_store_blocking(archive, 0);
    auto loaded = open_pst_as_mail_store(archive);
    ASSERT_EQ(indexed.has_value(), loaded.has_value()) << archive;
    if (!indexed) {
      // Both opens must fail with the same error; such an archive is not counted below.
      EXPECT_EQ(indexed.error(), loaded.error()) << archive;
      continue;
    }
    // A made-up root is named differently by the two opens.
    if (indexed->root.nid != kNidTopOfHierarchy || indexed->index.nbt.contains(kNidTopOfHierarchy)) {
      // The names go unchecked only when the root has the top-of-hierarchy id and the node index
      // holds no such node.
      EXPECT_EQ(indexed->root.display_name, loaded->root.name) << archive;
    }
    // The root's name is settled above, so a copy takes the indexed name to get past the name
    // check that the recursive comparison applies to every folder.
    MailFolder root = loaded->root;
    root.name = indexed->root.display_name;
    expect_same_tree(*indexed, indexed->root, root, archive.filename().string(), messages);
    ++archives;
  }
  EXPECT_GT(archives, 30u);
  EXPECT_GT(messages, 500u);
}

}  // namespace
}  // namespace qx
