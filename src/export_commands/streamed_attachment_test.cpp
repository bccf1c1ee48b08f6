// Large attachments on their way from one archive to another and to mail
// text: generated a slice at a time, written into a PST, read back lazily
// from its data tree and encoded as base64, never held whole.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <array>
#include <filesystem>
#include <memory>

#include "engine/common/base64.h"
#include "engine/messaging/indexed.h"
#include "engine/pst_writer/pst_stream_writer.h"
#include "engine/mail_docs/mime_builder.h"
#include "src/export_commands/archive_source.h"
#include "src/export_commands/export_test_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using testing::ExportTest;

// `size` bytes of a counter hashed by splitmix64, produced 64 KiB at a time.
AttachmentData generated(std::uint64_t size) {
  return AttachmentData::lazy(size, [size](const AttachmentData::SliceSink& sink) -> Result<void> {
    std::vector<std::uint8_t> slice(65536);
    for (std::uint64_t at = 0; at < size; at += slice.size()) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(slice.size(), size - at));
      for (std::size_t i = 0; i < n; i += 8) {
        std::uint64_t z = (at + i) / 8 + 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        for (std::size_t k = 0; k < 8 && i + k < n; ++k) slice[i + k] = static_cast<std::uint8_t>(z >> (8 * k));
      }
      if (auto done = sink(std::span<const std::uint8_t>(slice.data(), n)); !done) return done;
    }
    return {};
  });
}

class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr); }
  void add(std::span<const std::uint8_t> bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
  std::array<std::uint8_t, 32> digest() {
    std::array<std::uint8_t, 32> out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(context_.get(), out.data(), &n);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

std::array<std::uint8_t, 32> digest_of(const AttachmentData& data) {
  Sha256 sha;
  EXPECT_TRUE(data.for_each_slice([&](std::span<const std::uint8_t> s) -> Result<void> {
    sha.add(s);
    return {};
  }));
  return sha.digest();
}

// Decodes the base64 body of the part named `file_name` line by line as the
// text arrives, hashing the bytes; keeps nothing but the current line.
class Base64PartSink final : public MimeSink {
 public:
  explicit Base64PartSink(std::string file_name) : marker_("filename=\"" + std::move(file_name) + "\"") {}

  void write(std::string_view text) override {
    largest_write = std::max(largest_write, text.size());
    for (char c : text) {
      line_.push_back(c);
      if (c != '\n') continue;
      take_line(std::string_view(line_).substr(0, line_.size() >= 2 ? line_.size() - 2 : 0));
      line_.clear();
    }
  }

  std::size_t largest_write = 0;
  std::uint64_t decoded = 0;
  bool bad_line = false;
  Sha256 sha;

 private:
  void take_line(std::string_view line) {
    if (state_ == State::Before) {
      if (line.find(marker_) != std::string_view::npos) state_ = State::Headers;
    } else if (state_ == State::Headers) {
      if (line.empty()) state_ = State::Body;
    } else if (state_ == State::Body) {
      if (line.empty() || line.starts_with("--")) {
        state_ = State::After;
        return;
      }
      if (line.size() > 76) bad_line = true;
      auto bytes = base64_decode(line);
      if (!bytes) {
        bad_line = true;
        return;
      }
      decoded += bytes->size();
      sha.add(*bytes);
    }
  }

  enum class State { Before, Headers, Body, After };
  std::string marker_;
  std::string line_;
  State state_ = State::Before;
};

long peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

TEST_F(ExportTest, LargeAttachmentStreamsThroughPstAndMimeInBoundedMemory) {
  constexpr std::uint64_t kSize = (64ull << 20) + 12345;  // not a multiple of any block or line
  const long before = peak_rss_mib();
  const auto expected = digest_of(generated(kSize));

  OutlookMessage m = OutlookMessage::new_simple("alice@example.com", "bob@example.com", "Big file", "see attached");
  m.attachments.push_back(MailAttachment::create("big.bin", generated(kSize), "application/octet-stream"));
  const fs::path pst = dir_ / "big.pst";
  {
    auto session = PstStreamSession::create(pst);
    ASSERT_TRUE(session) << session.error().render();
    ASSERT_TRUE(session->add_folder("Inbox", "IPF.Note"));
    auto added = session->add_message(m);
    ASSERT_TRUE(added) << added.error().render();
    ASSERT_TRUE(PstStreamSession::finish(std::move(*session)));
  }
  EXPECT_GT(fs::file_size(pst), kSize);

  auto store = open_indexed_store_blocking(pst, 0);
  ASSERT_TRUE(store) << store.error().render();
  auto archive = IndexedExportArchive::open(std::make_shared<IndexedStore>(std::move(*store)));
  ASSERT_TRUE(archive);
  const IndexedFolder* inbox = nullptr;
  for (const IndexedFolder* f : (*archive)->root().descendants(true))
    if (f->display_name == "Inbox" && !f->message_nids.empty()) inbox = f;
  ASSERT_NE(inbox, nullptr);
  auto read = (*archive)->read_message(inbox->message_nids.front(), "IPF.Note", true);
  ASSERT_TRUE(read) << read.error().render();
  ASSERT_EQ(read->attachments.size(), 1u);
  const AttachmentData& content = read->attachments[0].content;
  EXPECT_EQ(content.in_memory(), nullptr) << "a large attachment is read lazily";
  EXPECT_EQ(content.size(), kSize);
  EXPECT_EQ(digest_of(content), expected);

  Base64PartSink sink("big.bin");
  const MimeMessage mime = read->to_mime_message();
  ASSERT_TRUE(write_mime_message(mime, sink));
  EXPECT_FALSE(sink.bad_line);
  EXPECT_EQ(sink.decoded, kSize);
  EXPECT_EQ(sink.sha.digest(), expected);
  EXPECT_LT(sink.largest_write, 1u << 20) << "the text reaches the sink in slices";

  // Every pass above held at most a few blocks: far less than one copy.
  EXPECT_LT(peak_rss_mib() - before, 24) << "peak grew from " << before << " MiB to " << peak_rss_mib() << " MiB";
}

// An attachment that fails half-way through a read: the message it belongs
// to is skipped with a warning and leaves nothing in the MBOX file, whether
// it was small enough to be prepared on a worker thread or large enough to
// be streamed by the writer.
TEST_F(ExportTest, MboxSkipsAMessageWhoseAttachmentFailsMidStream) {
  std::size_t warnings_so_far = 0;  // the events of both runs are kept
  for (const std::uint64_t size : {std::uint64_t{200000}, std::uint64_t{20} << 20}) {
    SCOPED_TRACE(size);
    auto archive = std::make_shared<testing::MemoryArchive>();
    archive->add_folder("Inbox");
    archive->add_message("Inbox", testing::mail("first", 1700000000));
    OutlookMessage broken = testing::mail("broken", 1700000100);
    broken.attachments.push_back(MailAttachment::create(
        "broken.bin", AttachmentData::lazy(size, [](const AttachmentData::SliceSink& sink) -> Result<void> {
          const Binary part(70000, 0x41);
          if (auto done = sink(part); !done) return done;
          return fail(EngineError::invalid_data("block 0x40 failed its CRC check"));
        })));
    archive->add_message("Inbox", std::move(broken));
    archive->add_message("Inbox", testing::mail("last", 1700000200));
    std::filesystem::remove_all(out_);
    std::filesystem::create_directories(out_);

    const auto reply = run_export({archive}, "MBOX");
    EXPECT_EQ(reply["success"], true) << reply.dump();
    const std::string listing = testing::run_capture(
        "python3 -c 'import mailbox,sys; print(\",\".join(m[\"Subject\"] for m in mailbox.mbox(sys.argv[1])))' " +
        testing::shell_quote((out_ / "Mail.mbox").string()));
    EXPECT_EQ(listing, "first,last\n");
    std::size_t warned = 0;
    for (const std::string& line : lines())
      if (line.find("Skipped unreadable message") != std::string::npos &&
          line.find("failed its CRC check") != std::string::npos)
        ++warned;
    EXPECT_EQ(warned, ++warnings_so_far);
  }
}

}  // namespace
}  // namespace qx
