// sniff_attachment_kind against `file --mime-type` on the attachments of the
// sample archives, as pffexport extracts them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "engine/common/attachment_sniff.h"
#include "tests/samples.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using namespace attachment_kind;

// Wraps the text in single quotes so the shell takes it literally. A quote inside closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Sample paths with
// spaces depend on this.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Returns true only when the command could be started and ended with status 0. Output is read to
// the end even when the caller does not want it, so the child can finish writing before pclose
// waits for it.
bool run(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    if (output != nullptr) output->append(buffer, n);
  }
  return ::pclose(pipe) == 0;
}

// The kind `file` names, in our codes.
std::uint32_t kind_of_mime_type(const std::string& mime) {
  // Several MIME types share one kind because the sniffer sees only the container: Word, Excel and
  // PowerPoint binary files all start with the same OLE signature.
  static const std::map<std::string, std::uint32_t> kExact = {
      {"message/rfc822", kInternetMessage},
      {"application/vnd.ms-outlook", kOleCompoundFile},
      {"application/CDFV2", kOleCompoundFile},
      {"application/x-ole-storage", kOleCompoundFile},
      {"application/msword", kOleCompoundFile},
      {"application/vnd.ms-excel", kOleCompoundFile},
      {"application/vnd.ms-powerpoint", kOleCompoundFile},
      {"application/zip", kZip},
      {"application/gzip", kGzip},
      {"application/x-gzip", kGzip},
      {"text/calendar", kCalendar},
      {"text/vcard", kVCard},
      {"text/x-vcard", kVCard},
      {"application/mbox", kMbox},
      {"application/vnd.ms-tnef", kTnef},
  };
  if (auto it = kExact.find(mime); it != kExact.end()) return it->second;
  // Office Open XML and OpenDocument files are ZIP archives, so a prefix match covers their many
  // subtypes.
  if (mime.starts_with("application/vnd.openxmlformats-")) return kZip;
  if (mime.starts_with("application/vnd.oasis.opendocument.")) return kZip;
  // Types without an entry, text/plain among them, mean that the sniffer must answer kUnknown too.
  return kUnknown;
}

TEST(SniffAttachmentKindOracle, AgreesWithFileOnSampleAttachments) {
  // Both tools are needed for the comparison, so the test is skipped when either is absent.
  if (!run("command -v pffexport >/dev/null && command -v file >/dev/null")) GTEST_SKIP() << "pffexport or file missing";
  const fs::path samples = QX_SAMPLES_DIR;
  const char* archives[] = {
      "mooijtech-go-pst/data/support.pst",
      "aquasync-ruby-msg/test/pst/msgInMsg.pst",
      "hughbe-PstReader/Tests/PstReaderTests/Resources/aranetic/process-pst/four_nesting_levels.pst",
      "hughbe-PstReader/Tests/PstReaderTests/Resources/aspose-email/Aspose_Email-for-Java/aspose_Outlook.pst",
      "hughbe-PstReader/Tests/PstReaderTests/Resources/aspose-email/Aspose_Email-for-Java/passwordprotectedPST.pst",
      "hughbe-PstReader/Tests/PstReaderTests/Resources/tghanem/PST/user1@test.lab.pst",
      "hughbe-PstReader/Tests/PstReaderTests/Resources/farnulfo/pst-exp/submessage.pst",
      "hughbe-PstReader/Tests/PstReaderTests/Resources/rjohnsondev/java-libpst/dist-list.pst",
      "hughbe-PstReader/Tests/PstReaderTests/Resources/DFRWS 2009 Rodeo/DFRWS2009-Outlook-Email.pst",
      "hughbe-PstReader/Tests/PstReaderTests/Resources/simiden/pst2john/2003_compressable-encryption_quickquick.pst",
  };
  for (const char* archive : archives) QX_SKIP_WITHOUT_SAMPLE(samples / archive);
  // The process id keeps test processes that run at the same time out of each other's directory.
  const fs::path work = fs::temp_directory_path() / ("qx_sniff_oracle_" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work);

  std::vector<fs::path> files;
  int index = 0;
  for (const char* archive : archives) {
    const fs::path source = samples / archive;
    ASSERT_TRUE(fs::exists(source)) << source;
    // Numbered targets keep the exports apart whatever the archive names are.
    const fs::path target = work / std::to_string(index++);
    ASSERT_TRUE(run("pffexport -q -t " + shell_quote(target.string()) + " " + shell_quote(source.string()) +
                    " >/dev/null 2>&1"))
        << archive;
    // pffexport appends .export to the target name it is given.
    for (const auto& entry : fs::recursive_directory_iterator(work / (target.filename().string() + ".export"))) {
      if (entry.is_regular_file() && entry.path().string().find("/Attachments/") != std::string::npos) {
        files.push_back(entry.path());
      }
    }
  }
  // Guards against a comparison that passes because almost nothing was extracted.
  ASSERT_GT(files.size(), 100u);

  const fs::path list = work / "list.txt";
  {
    // The inner scope closes the stream, which flushes the list to disk before the file command
    // reads it.
    std::ofstream out(list);
    for (const auto& f : files) out << f.string() << "\n";
  }
  std::string mime_lines;
  // With -b the output holds no path, just one MIME type per line in list order, so the n-th line
  // belongs to files[n].
  ASSERT_TRUE(run("file -b --mime-type -f " + shell_quote(list.string()), &mime_lines));

  std::map<std::string, int> seen;
  std::size_t line_start = 0;
  for (const auto& path : files) {
    const std::size_t line_end = mime_lines.find('\n', line_start);
    // Fewer lines than files would break that pairing, so the test stops here.
    ASSERT_NE(line_end, std::string::npos);
    const std::string mime = mime_lines.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::uint32_t kind = sniff_attachment_kind(content);
    // file's magic knows a message only by its first header name; the saved
    // headers of an unsent message open with X-Unsent, which it misses.
    const std::string_view head(reinterpret_cast<const char*>(content.data()), std::min<std::size_t>(content.size(), 10));
    // The compared head is 10 bytes, exactly the length of "X-Unsent: ". These files are counted
    // under a key of their own and do not help to reach the message/rfc822 minimum below.
    if (kind == kInternetMessage && mime == "text/plain" && head == "X-Unsent: ") {
      ++seen["message/rfc822 (X-Unsent)"];
      continue;
    }
    EXPECT_EQ(kind, kind_of_mime_type(mime)) << path << " is " << mime;
    ++seen[mime];
  }
  // The samples must keep exercising the kinds that matter.
  EXPECT_GT(seen["message/rfc822"], 5);
  // Indexing a type that was never seen yields 0, so a missing type fails here.
  EXPECT_GT(seen["application/msword"], 0);
  EXPECT_GT(seen["text/plain"], 10);
  fs::remove_all(work);
}

}  // namespace
}  // namespace qx
