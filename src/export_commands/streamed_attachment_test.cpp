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
#include "engine/common/try.h"
#include "engine/mail_api/mail_tags.h"
#include "engine/ndb/ndb_crypt.h"
#include "engine/messaging/indexed.h"
#include "engine/pst_writer/pst_stream_writer.h"
#include "engine/mail_docs/mime_builder.h"
#include "src/export_commands/archive_source.h"
#include "src/export_commands/export_test_support.h"
#include "tests/file_writer_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using testing::ExportTest;

// `size` bytes of a counter (from `seed`) hashed by splitmix64, produced
// 64 KiB at a time.
AttachmentData generated(std::uint64_t size, std::uint64_t seed = 0) {
  return AttachmentData::lazy(size, [size, seed](const AttachmentData::SliceSink& sink) -> Result<void> {
    std::vector<std::uint8_t> slice(65536);
    for (std::uint64_t at = 0; at < size; at += slice.size()) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(slice.size(), size - at));
      for (std::size_t i = 0; i < n; i += 8) {
        std::uint64_t z = (at + i) / 8 + seed + 0x9E3779B97F4A7C15ull;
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

// A PST of three messages, "first" (a small attachment), "last" (1.5 MiB
// that streams) and "broken" (2 MiB, stored after the others), and an
// archive over it that loses the file's tail in the middle of "broken"'s
// attachment right after that message was read: its bytes then fail half-way
// through, as on a disk that gives out during the export. "broken" also
// shows its attachment as an inline image of its HTML body.
constexpr std::uint64_t kBrokenSize = 2u << 20;
constexpr std::uint64_t kLastSize = (3u << 20) / 2;

class FailingTailArchive final : public ExportArchive {
 public:
  static Result<std::shared_ptr<FailingTailArchive>> create(const fs::path& pst) {
    auto session = PstStreamSession::create(pst);
    if (!session) return fail(session.error());
    TRY(session->add_folder("Inbox", "IPF.Note"));
    OutlookMessage first = testing::mail("first", 1700000000);
    first.attachments.push_back(MailAttachment::create("small.txt", Binary{'o', 'k'}, "text/plain"));
    TRY(session->add_message(first));
    OutlookMessage last = testing::mail("last", 1700000200);
    last.attachments.push_back(
        MailAttachment::create("last.bin", generated(kLastSize, 2ull << 40), "application/octet-stream"));
    TRY(session->add_message(last));
    OutlookMessage broken = testing::mail("broken", 1700000100);
    const std::string page = "<html><body><img src=\"cid:pic\"></body></html>";
    broken.set_html_body(Binary(page.begin(), page.end()));
    MailAttachment picture = MailAttachment::create("broken.bin", generated(kBrokenSize, 1ull << 40), "image/png");
    picture.properties[tags::kAttachContentId] = PropEntry{PropValue(std::string("pic")), tags::kAttachContentId};
    broken.attachments.push_back(std::move(picture));
    TRY(session->add_message(broken));
    TRY(PstStreamSession::finish(std::move(*session)));

    // Where byte 1 MiB of the broken attachment lies (data blocks are stored
    // permute-encoded).
    const std::string file = testing::slurp(pst);
    const Binary probe = TRY(generated(kBrokenSize, 1ull << 40).read_all());
    std::string encoded(64, '\0');
    for (std::size_t i = 0; i < encoded.size(); ++i)
      encoded[i] = static_cast<char>(ndb_encode_tables().inverse_i[probe[(1u << 20) + i]]);
    const std::size_t cut = file.find(encoded);
    if (cut == std::string::npos || file.find(encoded, cut + 1) != std::string::npos)
      return fail(EngineError::not_found("the attachment's block in the file"));

    auto store = open_indexed_store_blocking(pst, 0);
    if (!store) return fail(store.error());
    auto inner = IndexedExportArchive::open(std::make_shared<IndexedStore>(std::move(*store)));
    if (!inner) return fail(inner.error());
    return std::make_shared<FailingTailArchive>(pst, cut, std::move(*inner));
  }

  FailingTailArchive(fs::path pst, std::uint64_t cut, std::shared_ptr<IndexedExportArchive> inner)
      : pst_(std::move(pst)), cut_(cut), inner_(std::move(inner)) {}

  const IndexedFolder& root() const override { return inner_->root(); }
  std::uint8_t read_flag(Nid nid) const override { return inner_->read_flag(nid); }
  Result<OutlookMessage> read_message(Nid nid, std::string_view folder_class, bool with_attachments) const override {
    auto read = inner_->read_message(nid, folder_class, with_attachments);
    if (read && read->subject() == "broken") fs::resize_file(pst_, cut_);
    return read;
  }
  std::uint64_t estimated_size(Nid nid, bool with_attachments) const override {
    return inner_->estimated_size(nid, with_attachments);
  }
  const NameIdMap* names() const override { return inner_->names(); }

 private:
  fs::path pst_;
  std::uint64_t cut_;
  std::shared_ptr<IndexedExportArchive> inner_;
};

// Every road meets the failing attachment and goes on: the message is
// skipped with a warning (the HTML page is written without its image) and
// the output, read back by another reader, holds the other two whole.
TEST_F(ExportTest, AttachmentFailingMidStreamSkipsItsMessageOnEveryRoad) {
  const std::string py = testing::python3();
  struct Case {
    const char* format;
    // A shell command that prints what another reader finds in the output
    // folder (given as its argument).
    std::string oracle;
    std::string expected;
  };
  // Subjects and attachment sizes of the mail files of a folder tree.
  const std::string mail_files =
      py + " -c 'import sys,email,email.policy,pathlib\nfor f in sorted(pathlib.Path(sys.argv[1]).rglob(\"*.*\")):\n"
           " b=f.read_bytes()\n"
           " if f.suffix==\".emlx\": b=b.split(b\"\\n\",1)[1][:int(b.split(b\"\\n\",1)[0])]\n"
           " m=email.message_from_bytes(b,policy=email.policy.default)\n"
           " print(f.name,m[\"Subject\"],[len(p.get_content()) for p in m.iter_attachments()])' ";
  const std::vector<Case> cases = {
      {"EML", mail_files, "first.eml first [2]\nlast.eml last [" + std::to_string(kLastSize) + "]\n"},
      {"EMLX", mail_files, "first.emlx first [2]\nlast.emlx last [" + std::to_string(kLastSize) + "]\n"},
      {"MSG",
       py + " -c 'import sys,pathlib,olefile\nfor f in sorted(pathlib.Path(sys.argv[1]).glob(\"*\")):\n"
            " o=olefile.OleFileIO(str(f))\n"
            " print(f.name,o.openstream(\"__substg1.0_0037001F\").read().decode(\"utf-16-le\").rstrip(\"\\0\"),"
            "[len(o.openstream(e).read()) for e in o.listdir() if e[-1]==\"__substg1.0_37010102\"])' ",
       "first.msg first [2]\nlast.msg last [" + std::to_string(kLastSize) + "]\n"},
      {"HTML",
       py + " -c 'import sys,pathlib\nfor f in sorted(pathlib.Path(sys.argv[1]).glob(\"*\")):\n"
            " print(f.name,\"cid:pic\" in f.read_text())' ",
       "broken.html True\nfirst.html False\nlast.html False\n"},
      {"MBOX",
       py + " -c 'import sys,mailbox\nfor m in mailbox.mbox(sys.argv[1]+\"/Mail.mbox\"):\n"
            " print(m[\"Subject\"],[len(p.get_payload(decode=True)) for p in m.walk() if p.get_filename()])' ",
       "first [2]\nlast [" + std::to_string(kLastSize) + "]\n"},
      {"TGZ",
       py + " -c 'import sys,tarfile,email\nt=tarfile.open(sys.argv[1]+\"/Mail.tgz\")\n"
            "for i in t.getmembers():\n if i.isfile():\n"
            "  m=email.message_from_bytes(t.extractfile(i).read())\n"
            "  print(m[\"Subject\"],[len(p.get_payload(decode=True)) for p in m.walk() if p.get_filename()])' ",
       "first [2]\nlast [" + std::to_string(kLastSize) + "]\n"},
      {"OLM",
       py + " -c 'import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1]+\"/Mail.olm\")\nprint(z.testzip())\n"
            "print(sum(1 for i in z.infolist() if i.filename.endswith(\".xml\") and \"/message_\" in i.filename))' ",
       "None\n2\n"},
      {"PST",
       "mkdir \"$0/read\" && readpst -q -e -o \"$0/read\" \"$0/Mail.pst\" && " + mail_files.substr(0, mail_files.size() - 1) +
           " \"$0/read\" | cut -d\" \" -f2- #",
       "first [2]\nlast [" + std::to_string(kLastSize) + "]\n"},
      // The note count of the header, and whether the file holds only the
      // two whole notes (the cut-off one was taken back).
      {"NSF",
       py + " -c 'import sys,struct,os\nf=sys.argv[1]+\"/Mail.nsf\"\nb=open(f,\"rb\").read()\n"
            "print(struct.unpack_from(\"<I\",b,200)[0],len(b)<" + std::to_string(kLastSize + (256u << 10)) +
            ",b.count(b\"last.bin\"),b.count(b\"broken.bin\"))' ",
       "4 True 1 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    fs::remove_all(out_);
    fs::create_directories(out_);
    auto archive = FailingTailArchive::create(dir_ / "damaged.pst");
    ASSERT_TRUE(archive) << archive.error().render();
    const std::size_t events_before = lines().size();
    const auto reply = run_export({*archive}, c.format);
    ASSERT_EQ(reply["success"], true) << reply.dump();
    std::size_t skipped = 0;
    std::size_t without_image = 0;
    const std::vector<std::string> all = lines();
    for (std::size_t i = events_before; i < all.size(); ++i) {
      if (all[i].find("Skipped unreadable message") != std::string::npos) ++skipped;
      if (all[i].find("without an attachment that could not be read") != std::string::npos) ++without_image;
    }
    const bool html = std::string_view(c.format) == "HTML";
    EXPECT_EQ(skipped, html ? 0u : 1u);
    EXPECT_EQ(without_image, html ? 1u : 0u);
    if (!c.oracle.empty())
      EXPECT_EQ(testing::run_capture("sh -c " + testing::shell_quote(c.oracle + " \"$0\"") + " " +
                                     testing::shell_quote(out_.string())),
                c.expected);
  }
}

}  // namespace
}  // namespace qx
