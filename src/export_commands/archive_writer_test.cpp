/*
 * Writes real OLM, TGZ and NSF files into wiped temporary folders and checks them by name, by
 * error text and by reading them back with outside tools. Tests hand numbered messages either
 * straight to one writer or to the splitter, which passes them on and swaps writers when a volume
 * is full. A recording event sink catches the splitter's status lines, so each roll can be
 * counted. Failure tests break the disk between two writes, by removing a folder, blocking a name
 * or capping file size, then check what the splitter still holds. A writer has to be taken out of
 * the splitter and finished before its file is read.
 */
#include "src/export_commands/archive_writer.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include "engine/mail_docs/mail_oracle_support.h"
#include "engine/zimbra/writer.h"
#include "src/engine_dispatch/test_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

// Wiping comes first because the splitter steps around names that exist: a part left by an earlier
// run would turn "Archive_part_001.olm" into "Archive_part_001 (1).olm" and break the listings.
// The folder is the same on each run, so two tests must not share a name.
fs::path fresh_dir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Only the subject changes with `n`, so items written side by side can be told apart while the
// 300-byte body keeps their sizes nearly equal, which the split sizes below count on.
OutlookMessage item(int n) {
  return OutlookMessage::new_simple("a@x.org", "b@x.org", "Item " + std::to_string(n), std::string(300, 'b'));
}

// Sorted because a directory iterator gives no fixed order. Subfolders are listed by name but not
// entered.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// How many items an independent reader finds in a finished volume: python's
// zipfile (message records of an OLM package), tar (files of a TGZ) or the
// struct reader of NSF files; -1 when the reader rejects the file.
int items_in_volume(const std::string& code, const fs::path& path) {
  const std::string quoted = testing::shell_quote(path.string());
  if (code == "TGZ") {
    // The first tar run is there for its exit status, since a pipe reports only that of grep. With
    // `&&`, a rejected archive prints nothing and gives -1, while a readable one without messages
    // prints 0.
    const std::string out = testing::run_capture("tar -tzf " + quoted + " >/dev/null 2>&1 && tar -tzf " + quoted +
                                                 " | grep -c '\\.eml$'");
    return out.empty() ? -1 : std::stoi(out);
  }
  const std::string script = std::string(QX_SOURCE_DIR) + (code == "OLM" ? "/engine/olm/testdata/zip_oracle.py" : "/engine/nsf/testdata/nsf_oracle.py");
  // Parsing runs without exceptions: output that is not JSON, such as nothing at all from a failed
  // script, becomes a discarded value and so -1.
  auto view = nlohmann::json::parse(testing::run_capture("python3 " + testing::shell_quote(script) + " " + quoted), nullptr, false);
  if (view.is_discarded()) return -1;
  if (code == "NSF") return static_cast<int>(view["notes"].size()) - 2;  // after the title and view notes
  // Python's testzip gives the name of the first entry with a bad checksum, or None, which arrives
  // here as null.
  if (!view["testzip"].is_null()) return -1;
  int messages = 0;
  // An OLM package also holds entries that are not messages, so only names with "/message_" in
  // them count.
  for (const auto& name : view["names"])
    if (name.get<std::string>().find("/message_") != std::string::npos) ++messages;
  return messages;
}

// Lowers the size any file of this process may grow to, for one test; a
// write past it fails with EFBIG ("File too large") instead of a signal.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit drops, because SIGXFSZ ends the process by default.
  // Only the soft limit is lowered: the hard one stays, so the destructor may raise the soft one
  // again without privileges.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Undoes the constructor in reverse: the old limit returns first, so there is no moment in which
  // a low limit meets the default, fatal signal action.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  // Both limits as they were, soft and hard. The scope of the object should stay short, since the
  // limit holds for all threads and files of the process.
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST(ArchiveWriter, FormatCodesAreExact) {
  const fs::path dir = fresh_dir("codes");
  // Lower case, mixed case, a valid code with a letter too many, an unknown code and no code at
  // all.
  for (const char* code : {"olm", "Olm", "OLMX", "ZIP", ""}) {
    auto w = ArchiveWriter::create(code, dir / "x.bin", "t");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), "Unsupported archive format: " + std::string(code));
  }
  for (const char* code : {"OLM", "TGZ", "NSF"}) {
    // "deep/er" does not exist on the first pass, so this also proves that missing parent folders
    // are made.
    auto w = ArchiveWriter::create(code, dir / "deep" / "er" / (std::string("a.") + code), "t");
    ASSERT_TRUE(w.has_value()) << w.error();
    EXPECT_EQ(w->format_code(), code);
    ASSERT_TRUE(ArchiveWriter::finish(std::move(*w)).has_value());
  }
  // Linux lets nobody, root included, make folders in /proc, so this fails whichever user runs the
  // test.
  auto blocked = ArchiveWriter::create("OLM", "/proc/forbidden/x.olm", "t");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with("I/O error: ")) << blocked.error();
}

// Only TGZ entries are built ahead, and only what can be held whole; a
// build that fails is left to the writer, which reports it for its item.
TEST(ArchiveWriter, PreparedItemsAreTgzTextsTheWriterLaysIn) {
  const OutlookMessage small = item(1);
  // The lower-case "tgz" belongs with the others: codes are matched exactly here too, but a
  // mismatch gives nothing instead of an error.
  for (const char* code : {"OLM", "NSF", "tgz"}) EXPECT_FALSE(ArchiveWriter::prepare_item(code, small).has_value()) << code;
  const auto text = ArchiveWriter::prepare_item("TGZ", small);
  ASSERT_TRUE(text.has_value());
  // Byte equality matters because the writer lays a prepared text in as it is; a difference would
  // make the archive depend on whether items were built ahead.
  EXPECT_EQ(*text, ZimbraWriter::message_text(small).value());

  OutlookMessage big = item(2);
  // The size is only declared, 17 << 20 = 17825792 bytes, and no memory is taken for it; the
  // content would have to come from the callback, which refuses.
  big.attachments.push_back(MailAttachment::create(
      "big.bin", AttachmentData::lazy(std::uint64_t{17} << 20, [](const AttachmentData::SliceSink&) -> Result<void> {
        return fail(EngineError::invalid_data("not to be read"));
      })));
  EXPECT_FALSE(ArchiveWriter::prepare_item("TGZ", big).has_value());

  OutlookMessage broken = item(3);
  broken.attachments.push_back(MailAttachment::create(
      "broken.bin", AttachmentData::lazy(70000, [](const AttachmentData::SliceSink& sink) -> Result<void> {
        // Hands over 5000 of the 70000 declared bytes before failing, so the error strikes in the
        // middle of the content and not at its start.
        if (auto done = sink(Binary(5000, 0x41)); !done) return done;
        return fail(EngineError::invalid_data("block 0x40 failed its CRC check"));
      })));
  EXPECT_FALSE(ArchiveWriter::prepare_item("TGZ", broken).has_value());

  const fs::path dir = fresh_dir("prepared");
  auto w = ArchiveWriter::create("TGZ", dir / "a.tgz", "t");
  ASSERT_TRUE(w.has_value());
  // The pointer leads into `text`, which has to outlive the call.
  ASSERT_TRUE(w->write_item("Inbox", small, &*text).has_value());
  // Without a prepared text the writer builds the message itself, and the reader's error that
  // `prepare_item` swallowed comes out here.
  auto failed = w->write_item("Inbox", broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("block 0x40 failed its CRC check"), std::string::npos) << failed.error();
  EXPECT_EQ(w->items_written(), 1u);
  ASSERT_TRUE(ArchiveWriter::finish(std::move(*w)).has_value());
  // This local string hides the `listing` helper. The exact match shows that the failed item left
  // no entry behind and that the archive was still usable after the error.
  const std::string listing = testing::run_capture("tar -tzf " + testing::shell_quote((dir / "a.tgz").string()));
  EXPECT_EQ(listing, "Inbox/0000000001-1_Item 1.eml\n");
}

TEST(SplitArchiveWriter, WithoutSplittingTheFileKeepsItsName) {
  const fs::path dir = fresh_dir("nosplit");
  auto first = ArchiveWriter::create("OLM", dir / "Archive.olm", "t");
  ASSERT_TRUE(first.has_value());
  // A split size of 0 turns splitting off, however many items follow.
  SplitArchiveWriter split(std::move(*first), dir / "Archive.olm", "t", 0);
  auto events = std::make_shared<testing::RecordingEvents>();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(split.write_item("Inbox", item(i), events).has_value());
  // Taking the writer out leaves the splitter empty, which is why the late write at the end of the
  // test gets an error instead of reaching a closed file.
  ASSERT_TRUE(ArchiveWriter::finish(std::move(*split.take_backend())).has_value());
  EXPECT_EQ(listing(dir), std::vector<std::string>{"Archive.olm"});
  EXPECT_TRUE(events->lines().empty());
  EXPECT_EQ(split.write_item("Inbox", item(0), events).error(), "Archive backend missing");
}

// The volume rolls when the estimate reaches the split size, not before:
// the same volume with a split size one byte larger keeps the next item.
TEST(SplitArchiveWriter, RollsAtTheEstimateAndNamesTheParts) {
  for (const char* code : {"OLM", "TGZ", "NSF"}) {
    const std::string ext = code == std::string("OLM") ? "olm" : code == std::string("TGZ") ? "tgz" : "nsf";
    std::uint64_t estimate = 0;
    {
      // A trial volume with the same first item supplies the split size, so the test needs no
      // fixed byte counts per format. The writer is dropped at the end of the block, after its
      // estimate was read.
      const fs::path probe = fresh_dir(std::string("probe_") + code);
      auto w = ArchiveWriter::create(code, probe / ("p." + ext), "t");
      ASSERT_TRUE(w.has_value());
      ASSERT_TRUE(w->write_item("Inbox", item(0)).has_value());
      estimate = w->size_estimate();
    }
    // The second write compares the estimate with the split size before it adds its item. At
    // `estimate` the limit is reached and it rolls; at `estimate + 1` the volume is one byte short
    // and takes the item as well.
    for (std::uint64_t split_size : {estimate, estimate + 1}) {
      // The split size is part of the folder name, so the two passes do not see each other's
      // files.
      const fs::path dir = fresh_dir(std::string("split_") + code + std::to_string(split_size));
      fs::create_directories(dir);
      const fs::path first_path = dir / ("Archive." + ext);
      auto first = ArchiveWriter::create(code, first_path, "Title");
      ASSERT_TRUE(first.has_value());
      SplitArchiveWriter split(std::move(*first), first_path, "Title", split_size);
      auto events = std::make_shared<testing::RecordingEvents>();
      ASSERT_TRUE(split.write_item("Inbox", item(0), events).has_value());
      ASSERT_TRUE(split.write_item("Inbox/Sub", item(1), events).has_value());
      ASSERT_TRUE(ArchiveWriter::finish(std::move(*split.take_backend())).has_value());
      if (split_size == estimate) {
        EXPECT_EQ(listing(dir), (std::vector<std::string>{"Archive_part_001." + ext, "Archive_part_002." + ext})) << code;
        EXPECT_EQ(events->lines(), std::vector<std::string>{"STATUS: Splitting " + std::string(code) + " archive (part 2)..."});
        EXPECT_EQ(split.first_part_path(), dir / ("Archive_part_001." + ext));
        EXPECT_EQ(split.current_path(), dir / ("Archive_part_002." + ext));
      } else {
        EXPECT_EQ(listing(dir), std::vector<std::string>{"Archive." + ext}) << code;
        EXPECT_TRUE(events->lines().empty());
      }
    }
  }
}

TEST(SplitArchiveWriter, EveryVolumeIsValidAndNumbersAgainFromOne) {
  const fs::path dir = fresh_dir("volumes");
  fs::create_directories(dir);
  // Occupies the name the first volume would take at the first roll, which forces the numbered
  // alternative. The temporary stream closes the file at the end of the statement.
  std::ofstream(dir / "Archive_part_001.olm") << "taken";
  auto first = ArchiveWriter::create("OLM", dir / "Archive.olm", "t");
  ASSERT_TRUE(first.has_value());
  // Small enough that eight items need at least three volumes, as checked below; the exact number
  // is left open because it depends on the estimate.
  SplitArchiveWriter split(std::move(*first), dir / "Archive.olm", "t", 4500);
  auto events = std::make_shared<testing::RecordingEvents>();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(split.write_item("Inbox", item(i), events).has_value());
  const std::uint64_t parts = split.part_number();
  ASSERT_TRUE(ArchiveWriter::finish(std::move(*split.take_backend())).has_value());
  EXPECT_GE(parts, 3u);
  EXPECT_EQ(split.first_part_path(), dir / "Archive_part_001 (1).olm");
  // One status line per roll, and the first volume needs none: three volumes make two lines.
  EXPECT_EQ(events->lines().size(), parts - 1);
  const std::string script = std::string(QX_SOURCE_DIR) + "/engine/olm/testdata/zip_oracle.py";
  for (std::uint64_t p = 1; p <= parts; ++p) {
    char name[64];
    // The name for part 1 has no placeholder, and snprintf ignores the surplus argument. For the
    // others, 2 becomes "002".
    std::snprintf(name, sizeof name, p == 1 ? "Archive_part_001 (1).olm" : "Archive_part_%03llu.olm",
                  static_cast<unsigned long long>(p));
    auto view = nlohmann::json::parse(
        testing::run_capture("python3 " + testing::shell_quote(script) + " " + testing::shell_quote((dir / name).string()) + " --xml"),
        nullptr, false);
    ASSERT_FALSE(view.is_discarded()) << name;
    EXPECT_EQ(view["testzip"], nullptr) << name;
    EXPECT_TRUE(view["xml_errors"].empty());
    // Numbering starts over in each volume, so all of them hold a message 1 in the same place.
    EXPECT_TRUE(view["entries"].contains("Local/com.microsoft.__Messages/Inbox/message_00001.xml")) << name;
  }
}

// A roll that cannot make its next volume (here the output folder vanished)
// reports the error and leaves no backend: later items get a clear error.
TEST(SplitArchiveWriter, FailedRollLeavesNoBackend) {
  const fs::path dir = fresh_dir("failed_roll");
  auto first = ArchiveWriter::create("TGZ", dir / "Mail.tgz", "t");
  ASSERT_TRUE(first.has_value());
  // With a split size of 1, a volume that holds an item is already full, so the second write has
  // to roll.
  SplitArchiveWriter split(std::move(*first), dir / "Mail.tgz", "t", 1);
  auto events = std::make_shared<testing::RecordingEvents>();
  ASSERT_TRUE(split.write_item("Inbox", item(0), events).has_value());
  // The open first volume loses its name but lives on behind its descriptor, as POSIX has it; what
  // can no longer be made are new names in the vanished folder.
  fs::remove_all(dir);
  auto rolled = split.write_item("Inbox", item(1), events);
  ASSERT_FALSE(rolled.has_value());
  EXPECT_TRUE(rolled.error().starts_with("I/O error: ")) << rolled.error();
  EXPECT_EQ(split.backend(), nullptr);
  EXPECT_EQ(split.write_item("Inbox", item(2), events).error(), "Archive backend missing");
  // The line is logged although the roll failed, and only once: the later item does not try to
  // roll again.
  EXPECT_EQ(events->lines(), std::vector<std::string>{"STATUS: Splitting TGZ archive (part 2)..."});
}

// The first volume cannot take its "_part_001" name (here something put a
// folder where it lay, after moving the file aside): the roll fails with the
// system's reason, the reserved name is given back, and the first volume is
// complete with its item; nothing is written after.
TEST(SplitArchiveWriter, FailedRenameKeepsTheFirstVolumeComplete) {
  for (const std::string code : {"OLM", "TGZ", "NSF"}) {
    SCOPED_TRACE(code);
    const std::string ext = code == "OLM" ? "olm" : code == "TGZ" ? "tgz" : "nsf";
    const fs::path dir = fresh_dir("failed_rename_" + ext);
    const fs::path first_path = dir / ("Archive." + ext);
    auto first = ArchiveWriter::create(code, first_path, "t");
    ASSERT_TRUE(first.has_value());
    SplitArchiveWriter split(std::move(*first), first_path, "t", 1);
    auto events = std::make_shared<testing::RecordingEvents>();
    ASSERT_TRUE(split.write_item("Inbox", item(0), events).has_value());
    // The open file follows its inode; its old name becomes a folder.
    fs::rename(first_path, dir / ("moved." + ext));
    // The subfolder shows afterwards, when it is still in place, that the roll neither moved nor
    // emptied the folder.
    fs::create_directories(first_path / "inside");

    auto rolled = split.write_item("Inbox", item(1), events);
    ASSERT_FALSE(rolled.has_value());
    // The reserved "_part_001" name is a plain file, and the system refuses to rename a folder
    // onto a file with exactly this reason.
    EXPECT_EQ(rolled.error(), "Failed to rename archive split part 1: Not a directory");
    EXPECT_EQ(split.backend(), nullptr);
    EXPECT_EQ(split.first_part_path(), first_path);
    EXPECT_EQ(split.write_item("Inbox", item(2), events).error(), "Archive backend missing");
    EXPECT_EQ(events->lines(), std::vector<std::string>{"STATUS: Splitting " + code + " archive (part 2)..."});
    // Neither "_part_001" nor "_part_002" is left, so the placeholder was removed and no second
    // volume was begun.
    EXPECT_EQ(listing(dir), (std::vector<std::string>{"Archive." + ext, "moved." + ext}));
    EXPECT_TRUE(fs::is_directory(first_path / "inside"));
    // The first volume was completed through its open descriptor, so the whole container is found
    // under the name it was moved to.
    EXPECT_EQ(items_in_volume(code, dir / ("moved." + ext)), 1);
  }
}

// The new volume cannot hold the announcement of the item's folder (an 8 MiB
// folder name on a disk that takes no file past 256 KiB): the error names the
// new volume, that writer is dropped, and the first volume, already under its
// "_part_001" name, is complete.
TEST(SplitArchiveWriter, FailedFolderAnnouncementDropsTheNewVolume) {
  const fs::path dir = fresh_dir("failed_announcement");
  auto first = ArchiveWriter::create("TGZ", dir / "Mail.tgz", "t");
  ASSERT_TRUE(first.has_value());
  SplitArchiveWriter split(std::move(*first), dir / "Mail.tgz", "t", 1);
  auto events = std::make_shared<testing::RecordingEvents>();
  ASSERT_TRUE(split.write_item("Inbox", item(0), events).has_value());
  // One repeated letter would compress to almost nothing and fit under the limit. Random letters
  // carry about 4.7 bits each, so gzip cannot bring 8388608 of them much below 4.9 MB, far more
  // than 256 KiB.
  std::string huge(8u << 20, 'a');
  std::uint32_t x = 7;
  // A fixed seed gives the same name on each run. The first step turns 7 into 3429651764; shifted
  // by 16 that is 52332, and 52332 % 26 = 20 gives 'u'. The shift skips the low bits, which repeat
  // quickly in such a generator.
  for (char& c : huge) c = static_cast<char>('a' + ((x = x * 1103515245u + 12345u) >> 16) % 26);
  std::expected<void, std::string> rolled;
  {
    // The limit ends with the block, before the readers below start, since child processes would
    // inherit it.
    FileSizeLimit limit(256 * 1024);
    rolled = split.write_item(huge, item(1), events);
  }
  ASSERT_FALSE(rolled.has_value());
  EXPECT_EQ(rolled.error(), "I/O error: " + (dir / "Mail_part_002.tgz").string() + ": File too large");
  EXPECT_EQ(split.backend(), nullptr);
  // The number has moved on to 2 even though that volume was lost, so it does not count complete
  // volumes.
  EXPECT_EQ(split.part_number(), 2u);
  EXPECT_EQ(split.write_item("Inbox", item(2), events).error(), "Archive backend missing");
  EXPECT_EQ(events->lines(), std::vector<std::string>{"STATUS: Splitting TGZ archive (part 2)..."});
  EXPECT_EQ(split.first_part_path(), dir / "Mail_part_001.tgz");
  // The broken second file stays on disk; only its writer is gone.
  EXPECT_EQ(listing(dir), (std::vector<std::string>{"Mail_part_001.tgz", "Mail_part_002.tgz"}));
  EXPECT_EQ(items_in_volume("TGZ", dir / "Mail_part_001.tgz"), 1);
}

TEST(SplitArchiveWriter, NsfVolumesAfterTheFirstCarryThePartInTheTitle) {
  const fs::path dir = fresh_dir("nsf_titles");
  auto first = ArchiveWriter::create("NSF", dir / "Mail.nsf", "Mail");
  ASSERT_TRUE(first.has_value());
  // A split size of 1 gives each of the three items a volume of its own.
  SplitArchiveWriter split(std::move(*first), dir / "Mail.nsf", "Mail", 1);
  auto events = std::make_shared<testing::RecordingEvents>();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(split.write_item("Inbox", item(i), events).has_value());
  ASSERT_TRUE(ArchiveWriter::finish(std::move(*split.take_backend())).has_value());
  EXPECT_EQ(listing(dir), (std::vector<std::string>{"Mail_part_001.nsf", "Mail_part_002.nsf", "Mail_part_003.nsf"}));
  std::ifstream in(dir / "Mail_part_003.nsf", std::ios::binary);
  std::string header(512, '\0');
  in.read(header.data(), 512);
  // "Mail Part 3" has 11 characters, and the two zero bytes after it prove that the title ends
  // there. The explicit length 13 keeps them in the expected string, which would otherwise stop at
  // the first zero.
  EXPECT_EQ(header.substr(16, 13), std::string("Mail Part 3\0\0", 13));
}

}  // namespace
}  // namespace qx
