/*
 * Checks the archive writer from outside: each test writes a .tgz into the temporary directory,
 * reads it back and compares tar bytes, names or sizes. gunzip() gives the raw tar stream for
 * checks at fixed offsets, while tar_view() has a Python script list and extract the archive.
 * Tests that depend on header times or compare two archives hold the clock still, because each
 * header carries the current time. The system tar and gzip add further checks where they are
 * installed.
 */
#include "engine/zimbra/writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "engine/common/clock.h"
#include "tests/file_writer_support.h"
#include "engine/zimbra/tar_header.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using testing::file_text;

// Inflates one gzip member and expects it to be complete. Zlib checks the CRC and length of the
// trailer before it returns Z_STREAM_END, so a truncated or damaged stream ends the loop with
// another code and fails the expectation. Output gathered up to then is still returned.
std::string gunzip(const std::string& data) {
  z_stream zs{};
  inflateInit2(&zs, 31);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// Extracts into `dest`, which is created first, and returns the script's JSON report. The tests
// read its "members", "extracted" and "error" entries.
nlohmann::json tar_view(const fs::path& tgz, const fs::path& dest) {
  fs::create_directories(dest);
  return testing::python_oracle("engine/zimbra/testdata/tar_oracle.py", {tgz.string(), dest.string()});
}

// Even without entries an archive holds the two closing zero blocks. The test also pins what
// happens after finish(): a second call and a late add_folder both give errors, not more output.
TEST(ZimbraWriter, EmptyArchiveIsAGzipOf1024ZeroBytes) {
  const fs::path path = fs::temp_directory_path() / "empty.tgz";
  auto writer = ZimbraWriter::create(path);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->finish().has_value());
  auto again = writer->finish();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().render(), "invalid data or format: ZimbraWriter already finalized");
  EXPECT_FALSE(writer->add_folder("Inbox").has_value());
  const std::string bytes = file_text(path);
  // The explicit length 10 is needed because the header contains NUL bytes, at which a plain
  // literal would end.
  EXPECT_EQ(bytes.substr(0, 10), std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x04\xFF", 10));
  EXPECT_EQ(gunzip(bytes), std::string(1024, '\0'));
  // The count covers the gzip header and trailer too, so it has to equal the file size.
  EXPECT_EQ(writer->compressed_bytes(), bytes.size());
  EXPECT_EQ(ZimbraWriter::create("").error().render(), "argument cannot be null or empty: TGZ file path cannot be empty");
}

TEST(ZimbraWriter, HeadersNamesAndPadding) {
  // 1709647629 seconds is 14571623415 in octal, the mtime field expected below.
  FixedClockForTesting clock(DateTime{1709647629, 0});
  const fs::path path = fs::temp_directory_path() / "names.tgz";
  auto writer = ZimbraWriter::create(path);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->add_folder("\\Inbox\\Sub\\").has_value());
  // A blank path must leave no entry; otherwise the first message's header would not start at
  // offset 512.
  ASSERT_TRUE(writer->add_folder("   ").has_value());
  // An empty folder falls back to "Inbox", and the empty subject on the next message to "Mail".
  ASSERT_TRUE(writer->add_message("", OutlookMessage::new_simple("a@x.org", "b@x.org", "Hello", "hi")).has_value());
  ASSERT_TRUE(writer->add_message("Inbox", OutlookMessage::new_simple("a@x.org", "b@x.org", "", "hi")).has_value());
  ASSERT_TRUE(writer->add_message("Inbox", OutlookMessage::new_simple("a@x.org", "b@x.org", "Re: a/b", "x")).has_value());
  EXPECT_EQ(writer->messages_added(), 3u);
  ASSERT_TRUE(writer->finish().has_value());
  const std::string tar = gunzip(file_text(path));
  // Headers, padded contents and the closing 1024 zeros are all whole blocks.
  EXPECT_EQ(tar.size() % 512, 0u);
  EXPECT_EQ(tar.substr(0, 10), std::string("Inbox/Sub/"));
  EXPECT_EQ(tar.substr(100, 8), std::string("0000755\0", 8));
  EXPECT_EQ(tar.substr(108, 8), std::string("0001750\0", 8));
  EXPECT_EQ(tar.substr(136, 12), std::string("14571623415\0", 12));
  EXPECT_EQ(tar[156], '5');
  // The literal is split so that the escape stays a single NUL; written together, "\000" would be
  // read as one octal escape.
  EXPECT_EQ(tar.substr(257, 8), std::string("ustar\0" "00", 8));
  EXPECT_EQ(tar.substr(512, 28), "Inbox/0000000001-1_Hello.eml");
  EXPECT_EQ(tar.substr(512 + 100, 8), std::string("0000644\0", 8));
  EXPECT_NE(tar.find("Inbox/0000000002-2_Mail.eml"), std::string::npos);
  EXPECT_NE(tar.find("Inbox/0000000003-3_Re ab.eml"), std::string::npos);
  // Runs only where a system tar exists, so the test still passes on machines without one.
  if (std::system("command -v tar >/dev/null 2>&1") == 0) {
    const std::string listing = testing::run_capture("tar -tvzf " + testing::shell_quote(path.string()) + " 2>&1");
    EXPECT_NE(listing.find("drwxr-xr-x 1000/1000"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Inbox/0000000003-3_Re ab.eml"), std::string::npos) << listing;
    // gzip -t prints nothing for a good file, which leaves only the echoed exit status.
    EXPECT_EQ(testing::run_capture("gzip -t " + testing::shell_quote(path.string()) + " 2>&1; echo $?"), "0\n");
  }
}

TEST(ZimbraWriter, SlugsAndTarFields) {
  EXPECT_EQ(ZimbraWriter::subject_slug("Re: a/b"), "Re ab");
  EXPECT_EQ(ZimbraWriter::subject_slug("\"*/:<>?\\|"), "");
  EXPECT_EQ(ZimbraWriter::subject_slug(std::string(40, 'x')), std::string(30, 'x'));
  // The two-byte character counts as one of the 30, leaving room for 29 more.
  EXPECT_EQ(ZimbraWriter::subject_slug("\xC3\xA9" + std::string(40, 'y')), "\xC3\xA9" + std::string(29, 'y'));
  // Length 6 carries the embedded NUL into the string. The literal breaks before "c" because c is
  // a hexadecimal digit and would join the escape.
  EXPECT_EQ(ZimbraWriter::subject_slug(std::string("a\0b\x01" "c\x7F", 6)), "abc");
  EXPECT_EQ(ZimbraWriter::clean_folder_path("/../a/./b\\..\\c/"), "a/b/c");
  EXPECT_EQ(ZimbraWriter::clean_folder_path(std::string("x\0y", 3)), "xy");
  // C1 controls and bidirectional overrides show as what they are.
  EXPECT_EQ(ZimbraWriter::subject_slug("rtl\u202Egnp.exe\u0085"), "rtl_gnp.exe_");
  // Each masked character turns into a single "_", however many bytes it had in UTF-8.
  EXPECT_EQ(ZimbraWriter::clean_folder_path("a\u2066b/\u009F"), "a_b/_");
  std::uint8_t field[12];
  EXPECT_TRUE(tar_octal_field(field, 12, 1000));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 12), std::string("00000001750\0", 12));
  // 8 GiB is 8 to the power 11, the smallest value that needs a twelfth octal digit.
  EXPECT_FALSE(tar_octal_field(field, 12, 8ull << 30));
  const std::string rec = pax_record("path", std::string(95, 'p'));
  // The record without its length takes 102 bytes (1 + 4 + 1 + 95 + 1), and the three digits bring
  // it to 105.
  EXPECT_EQ(rec.substr(0, 4), "105 ");
  EXPECT_EQ(rec.size(), 105u);
}

// Hostile folder names: every member lands inside the target, one file per
// message written, the long names whole.
TEST(ZimbraWriter, HostileFolderNamesExtractInside) {
  const fs::path path = fs::temp_directory_path() / "hostile.tgz";
  // 60 + 1 + 89 = 150 bytes. With the file name added the entry has 170 and still splits at the
  // last slash, since 150 bytes fit the prefix and 19 the name.
  const std::string long150 = std::string(60, 'a') + "/" + std::string(89, 'b');
  std::string long300;
  // Thirty groups of nine bytes and 60 more make 330 bytes. No slash within the first 155 leaves a
  // rest of 100 or less, so this folder needs a PAX path.
  for (int i = 0; i < 30; ++i) long300 += "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9/";
  long300 += std::string(60, 'z');
  // The bare ".." cleans to nothing, so its message lands in Inbox and add_folder writes no entry.
  // The last folder, 130 bytes without an inner slash, needs PAX for its directory entry but not
  // for its file.
  const std::vector<std::string> folders = {"..", "../../etc", "/abs/path", "\\win\\dir", std::string("nul\0x", 5),
                                            long150, long300, std::string(130, 'q')};
  auto writer = ZimbraWriter::create(path);
  ASSERT_TRUE(writer.has_value());
  for (std::size_t i = 0; i < folders.size(); ++i) {
    ASSERT_TRUE(writer->add_folder(folders[i]).has_value());
    const std::string subject = "S" + std::to_string(i + 1);
    ASSERT_TRUE(writer->add_message(folders[i], OutlookMessage::new_simple("a@x", "b@x", subject, "b")).has_value());
  }
  ASSERT_TRUE(writer->finish().has_value());
  const fs::path dest = fs::temp_directory_path() / "hostile_out";
  auto view = tar_view(path, dest);
  ASSERT_TRUE(view.contains("members"));
  EXPECT_TRUE(view["error"].is_null()) << view["error"];
  // Only files are counted here: one per message, although most folders also have a directory
  // entry.
  EXPECT_EQ(view["extracted"].size(), folders.size());
  std::set<std::string> names;
  for (const auto& m : view["members"]) {
    names.insert(m["name"].get<std::string>());
    EXPECT_EQ(m["mode"], m["dir"].get<bool>() ? 0755 : 0644);
  }
  for (const auto& e : view["extracted"]) EXPECT_TRUE(e["inside"].get<bool>()) << e["path"];
  EXPECT_TRUE(names.contains("Inbox/0000000001-1_S1.eml"));
  EXPECT_TRUE(names.contains("etc/0000000002-2_S2.eml")) << view["members"].dump();
  EXPECT_TRUE(names.contains("nulx/0000000005-5_S5.eml"));
  bool long_found = false;
  for (const auto& n : names)
    if (n.starts_with(long300) && n.ends_with(".eml")) long_found = true;
  EXPECT_TRUE(long_found);
  EXPECT_TRUE(names.contains(long150 + "/0000000006-6_S6.eml"));
  EXPECT_TRUE(names.contains(std::string(130, 'q') + "/0000000008-8_S8.eml"));
  // Each file is the message's mail text, as the standard-library reader sees it.
  auto mail = testing::mail_oracle("eml", dest / "etc" / "0000000002-2_S2.eml");
  ASSERT_TRUE(mail.contains("headers")) << mail.dump();
  std::map<std::string, std::string> headers;
  for (const auto& h : mail["headers"]) headers[h[0]] = h[1];
  EXPECT_EQ(headers["Subject"], "S2");
  EXPECT_EQ(headers["To"], "b@x");
  EXPECT_TRUE(mail["defects"].empty()) << mail["defects"].dump();
}

// The parallel encoder gives another compressed stream of the same tar
// bytes, valid for gzip, at the same level and with the same header.
TEST(ZimbraWriter, ParallelCompressionGivesTheSameArchive) {
  // Both archives are written at the same fixed time; a different mtime in a single header would
  // make the tar streams unequal.
  FixedClockForTesting clock(DateTime{1709647629, 0});
  std::string tars[2];
  std::string gzips[2];
  const unsigned threads[2] = {1, 4};
  for (int k = 0; k < 2; ++k) {
    const fs::path path = fs::temp_directory_path() / ("parallel" + std::to_string(k) + ".tgz");
    auto writer = ZimbraWriter::create(path, threads[k]);
    ASSERT_TRUE(writer.has_value());
    for (int i = 0; i < 300; ++i) {
      std::string body;
      // Each message has 200 lines of at least 20 bytes, which brings 300 messages past the 1 MiB
      // checked below, or more than eight blocks for four threads.
      for (int j = 0; j < 200; ++j) body += "line " + std::to_string(i * j) + " of message " + std::to_string(i) + "\n";
      ASSERT_TRUE(writer->add_message("F" + std::to_string(i % 5), OutlookMessage::new_simple("a@x", "b@x", "M" + std::to_string(i), body)).has_value());
    }
    ASSERT_TRUE(writer->finish().has_value());
    gzips[k] = file_text(path);
    tars[k] = gunzip(gzips[k]);
    EXPECT_EQ(writer->compressed_bytes(), gzips[k].size());
    if (std::system("command -v gzip >/dev/null 2>&1") == 0) {
      EXPECT_EQ(testing::run_capture("gzip -t " + testing::shell_quote(path.string()) + " 2>&1; echo $?"), "0\n");
    }
  }
  EXPECT_GT(tars[0].size(), 1u << 20);  // many 128 KiB blocks
  // Comparing inside EXPECT_TRUE keeps a failure from printing both large strings. The gzip files
  // themselves are not compared, as the two encoders may compress differently.
  EXPECT_TRUE(tars[0] == tars[1]);
  EXPECT_EQ(gzips[1].substr(0, 10), std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x04\xFF", 10));
  // A parallel writer with nothing in it still ends as 1,024 zero bytes.
  const fs::path empty = fs::temp_directory_path() / "parallel_empty.tgz";
  // Here the whole input is far shorter than one block, so everything is compressed at the end of
  // the stream.
  auto writer = ZimbraWriter::create(empty, 3);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->finish().has_value());
  EXPECT_EQ(gunzip(file_text(empty)), std::string(1024, '\0'));
}

// MIME boundaries are random: each run of 32 or more hexadecimal digits
// (a boundary's tail) becomes zeros, in place.
std::string mask_boundaries(std::string tar) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  for (std::size_t i = 0; i < tar.size();) {
    std::size_t j = i;
    while (j < tar.size() && hex(tar[j])) ++j;
    if (j - i >= 32) std::fill(tar.begin() + static_cast<std::ptrdiff_t>(i), tar.begin() + static_cast<std::ptrdiff_t>(j), '0');
    // With no digit at i the scan must step on by one itself, or it would never end; after a run
    // it continues behind it.
    i = j == i ? i + 1 : j;
  }
  return tar;
}

// Texts built ahead on other threads, in any order, and laid in with their
// messages give the tar stream that writing the messages one by one gives
// (the same bytes but for the random MIME boundaries).
TEST(ZimbraWriter, TextsBuiltAheadGiveTheSameArchive) {
  FixedClockForTesting clock(DateTime{1709647629, 0});
  std::vector<OutlookMessage> messages;
  for (int i = 0; i < 40; ++i) {
    // Every seventh subject is empty and the rest contain a slash, so both the "Mail" fallback and
    // the dropping of characters are covered. The body letters run from k to z, none of them
    // hexadecimal, so mask_boundaries leaves these long runs alone.
    OutlookMessage m = OutlookMessage::new_simple("a@x.org", "b@x.org", i % 7 == 0 ? "" : "Subject/" + std::to_string(i),
                                                  std::string(100 + i * 97, static_cast<char>('k' + i % 16)));
    // Every third message gets an attachment, which makes it multipart and gives it the random
    // boundary that needs masking.
    if (i % 3 == 0) m.attachments.push_back(MailAttachment::create("f.bin", Binary(1000 + i * 311, 0xA5), "application/octet-stream"));
    messages.push_back(std::move(m));
  }
  std::string archives[2];
  for (int way = 0; way < 2; ++way) {
    const fs::path path = fs::temp_directory_path() / ("ahead" + std::to_string(way) + ".tgz");
    auto writer = ZimbraWriter::create(path);
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer->add_folder("Inbox/Sub").has_value());
    if (way == 0) {
      for (std::size_t i = 0; i < messages.size(); ++i)
        ASSERT_TRUE(writer->add_message("Inbox/Sub", messages[i]).has_value());
    } else {
      // Sized before the threads start, so the vector never reallocates. Each builder writes only
      // its own elements.
      std::vector<std::string> texts(messages.size());
      std::vector<std::thread> builders;
      for (std::size_t t = 0; t < 4; ++t)
        builders.emplace_back([&, t] {
          // Builder t takes k = t, t + 4, t + 8 and so on. With 40 messages, builder 0 starts at
          // index 39 and goes on to 35, so no index is built twice.
          for (std::size_t k = t; k < messages.size(); k += 4) {
            const std::size_t i = messages.size() - 1 - k;  // last first
            EXPECT_TRUE(ZimbraWriter::builds_ahead(messages[i]));
            texts[i] = ZimbraWriter::message_text(messages[i]).value();
          }
        });
      // Every text must be complete before the loop below reads it; the writer itself is used by
      // this thread alone.
      for (auto& b : builders) b.join();
      for (std::size_t i = 0; i < messages.size(); ++i)
        ASSERT_TRUE(writer->add_message_text("Inbox/Sub", messages[i], texts[i]).has_value());
    }
    EXPECT_EQ(writer->messages_added(), messages.size());
    ASSERT_TRUE(writer->finish().has_value());
    archives[way] = mask_boundaries(gunzip(file_text(path)));
    EXPECT_FALSE(writer->add_message_text("Inbox", messages[0], "x").has_value());
  }
  // Rules out two archives that match only because both are nearly empty.
  EXPECT_GT(archives[0].size(), 100000u);
  EXPECT_NE(archives[0].find("Content-Type: multipart/mixed"), std::string::npos);
  EXPECT_TRUE(archives[0] == archives[1]);
  // A message whose attachments are past what is held in memory is left to
  // add_message (which spills its text); one at the limit is built ahead.
  for (const auto& [size, ahead] : {std::pair{std::uint64_t{16} << 20, true}, std::pair{(std::uint64_t{16} << 20) + 1, false}}) {
    OutlookMessage big = OutlookMessage::new_simple("a@x", "b@x", "big", "b");
    big.attachments.push_back(MailAttachment::create(
        "big.bin", AttachmentData::lazy(size, [](const AttachmentData::SliceSink&) -> Result<void> { return {}; })));
    EXPECT_EQ(ZimbraWriter::builds_ahead(big), ahead) << size;
  }
}

// Follows size_estimate() through both of its branches: half the tar bytes while no more than the
// gzip header is out, then the compressed count.
TEST(ZimbraWriter, EstimateUsesCompressedBytesOnceThereAreAny) {
  const fs::path path = fs::temp_directory_path() / "estimate.tgz";
  auto writer = ZimbraWriter::create(path);
  ASSERT_TRUE(writer.has_value());
  // No entry has been added, so the tar count is 0 and just the fixed 1024 remains.
  EXPECT_EQ(writer->size_estimate(), 1024u);
  ASSERT_TRUE(writer->add_message("Inbox", OutlookMessage::new_simple("a@x", "b@x", "s", "b")).has_value());
  // Only the gzip header has reached the file so far.
  EXPECT_LE(writer->compressed_bytes(), 10u);
  EXPECT_EQ(writer->size_estimate(), writer->tar_bytes() / 2 + 1024);
  // Zlib holds compressed data back until it has a block to emit, and bodies of one repeated
  // letter shrink to very little, so many messages may be needed. The bound of 2000 ends the loop
  // regardless, and the next expectation then fails.
  for (int i = 0; i < 2000 && writer->compressed_bytes() <= 10; ++i)
    ASSERT_TRUE(writer->add_message("Inbox", OutlookMessage::new_simple("a@x", "b@x", std::to_string(i), std::string(5000, char('a' + i % 26)))).has_value());
  EXPECT_GT(writer->compressed_bytes(), 10u);
  EXPECT_EQ(writer->size_estimate(), writer->compressed_bytes() + 1024);
}

}  // namespace
}  // namespace qx
