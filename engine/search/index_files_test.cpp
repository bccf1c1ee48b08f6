/*
 * Tests the index layer from the bottom up: the posting and key functions, the environment
 * settings, the file key, the manifest, and segments as they are written, loaded, searched and
 * damaged. Tests that touch the disk work in a folder of their own, and settings are changed
 * through guards that put the old values back. Segment tests share one small set of documents and
 * go through the same path: encode, load the head, then look up by that head and compare node ids.
 * The last test hands the same documents to a separate Python writer and compares the files byte
 * by byte.
 */
#include "engine/search/index_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/file_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

// A fresh folder for the running test, removed with all its contents when the object goes. It must
// be created inside a test body, because the name is taken from the test that GoogleTest is
// currently running.
struct Dir {
  fs::path path;
  Dir() {
    path = fs::temp_directory_path() / ("qx_index_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // An aborted run never reaches the destructor, so leftovers are cleared here; stale files
    // would upset checks that count entries or expect a file to be absent.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Dir() { fs::remove_all(path); }
};

using testing::file_text;
using testing::write_file;

// Sets an environment variable, or unsets it for a null value, until the end of the scope. Nested
// guards restore in reverse order, so each one puts back what it found.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because a later setenv or unsetenv may invalidate the pointer from
    // getenv. A variable that was not set leaves old_ empty, and the destructor then unsets it
    // again.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the string literals used here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SearchIndexHashing, PostingsAndSequences) {
  std::string bytes;
  const std::vector<std::uint32_t> list{5, 6, 300};
  encode_postings(list, bytes);
  // 5 is stored as is, 6 as 6 - 5 - 1 = 0, and 300 as 300 - 6 - 1 = 293, whose low seven bits 0x25
  // get the continuation bit (0xA5), followed by 293 >> 7 = 2. The length 4 is given because the
  // zero byte would otherwise end the literal.
  EXPECT_EQ(bytes, std::string("\x05\x00\xA5\x02", 4));
  EXPECT_EQ(decode_postings(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())), list);
  // A number cut short, or one whose fifth byte continues, ends the list.
  const std::uint8_t cut[] = {0x05, 0x80};
  EXPECT_EQ(decode_postings(cut), std::vector<std::uint32_t>{5});
  const std::uint8_t overlong[] = {0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  EXPECT_EQ(decode_postings(overlong), std::vector<std::uint32_t>{1});
  // Both numbers decode to 2^32 - 1. The second is a delta on top of the first, so the sum no
  // longer fits 32 bits and must stay at the maximum instead of wrapping to a small index.
  const std::uint8_t huge[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  EXPECT_EQ(decode_postings(huge), (std::vector<std::uint32_t>{UINT32_MAX, UINT32_MAX}));

  const std::u32string abcd = U"abcd";
  EXPECT_EQ(trigram_keys(abcd), (std::vector<std::uint64_t>{trigram_key('a', 'b', 'c'), trigram_key('b', 'c', 'd')}));
  EXPECT_TRUE(trigram_keys(U"ab").empty());
  EXPECT_EQ(index_characters("a\xce\xa3\xf0\x9f\x98\x80\xff"), (std::u32string{U'a', 0x3A3, 0x1F600, 0xFFFD}));
  // Zero is a fixed point of the mixer, since shifts, XORs and products of zero stay zero.
  EXPECT_EQ(mix64(0), 0u);
}

TEST(SearchIndexSettings, SwitchAndRoot) {
  struct Case {
    const char* value;
    bool enabled;
  };
  for (const Case& c : {Case{" 1 ", false}, Case{"1", false}, Case{"0", true}, Case{"true", true}, Case{"yes", true},
                        Case{"", true}, Case{nullptr, true}}) {
    ScopedEnv env("QX_PST_DISABLE_SEARCH_INDEX", c.value);
    EXPECT_EQ(search_index_enabled(), c.enabled) << (c.value ? c.value : "(unset)");
  }
  {
    ScopedEnv dir("QX_PST_SEARCH_INDEX_DIR", "/x/idx");
    EXPECT_EQ(search_index_dir(), fs::path("/x/idx"));
  }
  ScopedEnv dir("QX_PST_SEARCH_INDEX_DIR", "");
  {
    ScopedEnv local("LOCALAPPDATA", "/la");
    EXPECT_EQ(search_index_dir(), fs::path("/la/QX-Ferrowind/search_idx"));
  }
  // The first setting that is present wins, so each one already tested is unset for the rest of
  // the test. Otherwise a value from the machine running the test would hide the next choice.
  ScopedEnv local("LOCALAPPDATA", nullptr);
  {
    ScopedEnv cache("XDG_CACHE_HOME", "/c");
    EXPECT_EQ(search_index_dir(), fs::path("/c/QX-Ferrowind/search_idx"));
  }
  ScopedEnv cache("XDG_CACHE_HOME", nullptr);
  ScopedEnv home("HOME", "/h");
  EXPECT_EQ(search_index_dir(), fs::path("/h/.cache/QX-Ferrowind/search_idx"));
}

TEST(SearchIndexKey, FollowsPathSizeAndTime) {
  Dir dir;
  const fs::path file = dir.path / "Archive.pst";
  write_file(file, "0123");
  const std::string key = *index_key_for_file(file);
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Another spelling of the same file gives the same key; case is not folded.
  EXPECT_EQ(*index_key_for_file(dir.path / "." / "Archive.pst"), key);
  // The key is built from the canonical path, which resolves the link to its target.
  fs::create_symlink(file, dir.path / "link.pst");
  EXPECT_EQ(*index_key_for_file(dir.path / "link.pst"), key);
  write_file(dir.path / "archive.pst", "0123");
  // With equal size (4 bytes) and equal time, the path is the only input left that can tell the
  // two files apart. This needs a file system that distinguishes case.
  fs::last_write_time(dir.path / "archive.pst", fs::last_write_time(file));
  EXPECT_NE(*index_key_for_file(dir.path / "archive.pst"), key);
  // Same path and size, only a later time. Whole seconds are used so that the change survives file
  // systems with coarse time stamps.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  EXPECT_NE(*index_key_for_file(file), key);
  EXPECT_FALSE(index_key_for_file(dir.path / "missing.pst"));
}

TEST(SearchIndexManifest, LayoutAndValidity) {
  Dir dir;
  // The folder `sub` does not exist yet, so the writer has to create it.
  const fs::path path = dir.path / "sub" / "manifest.sidx";
  SearchIndexManifest m{7, 5, 1, false, std::string(64, 'a')};
  ASSERT_TRUE(write_search_manifest(m, path));
  const std::string bytes = file_text(path);
  // 27 fixed bytes plus the 64 characters of the key.
  EXPECT_EQ(bytes.size(), 91u);
  EXPECT_EQ(bytes.substr(0, 8), "QXSIDX01");
  EXPECT_FALSE(fs::exists(dir.path / "sub" / "manifest.sidx.tmp"));
  auto back = read_search_manifest(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->message_total, 7u);
  EXPECT_EQ(back->indexed_count, 5u);
  EXPECT_EQ(back->segment_count, 1u);
  EXPECT_FALSE(back->complete);
  EXPECT_EQ(back->key, m.key);

  // Accepted with trailing bytes; `complete` only for the byte 1.
  std::string variant = bytes + "extra";
  // Byte 24 is the `complete` flag, the last one before the key length.
  variant[24] = 1;
  write_file(path, variant);
  EXPECT_TRUE(read_search_manifest(path)->complete);
  variant[24] = 2;
  write_file(path, variant);
  EXPECT_FALSE(read_search_manifest(path)->complete);

  struct Damage {
    const char* name;
    std::string bytes;
  };
  std::string bad_magic = bytes, bad_version = bytes, bad_utf8 = bytes;
  bad_magic[0] = 'X';
  bad_version[8] = 2;
  // Byte 30 is the fourth character of the key, which starts at 27; 0xFF can occur nowhere in
  // valid UTF-8.
  bad_utf8[30] = '\xff';
  // The cuts sit right at the limits: 26 bytes is one less than the fixed part, and 90 is one less
  // than the whole, so the stated key length no longer fits.
  for (const Damage& d : {Damage{"short", bytes.substr(0, 26)}, Damage{"cut key", bytes.substr(0, 90)},
                          Damage{"magic", bad_magic}, Damage{"version", bad_version}, Damage{"utf8", bad_utf8}}) {
    write_file(path, d.bytes);
    EXPECT_FALSE(read_search_manifest(path)) << d.name;
  }
  EXPECT_FALSE(read_search_manifest(dir.path / "none.sidx"));
}

TEST(SearchSegment, NamesExistenceAndClearing) {
  Dir dir;
  EXPECT_EQ(segment_path(dir.path, 10).filename(), "seg_000010.sseg");
  // Six digits are a minimum width, so a larger number is written in full and stays unique.
  EXPECT_EQ(segment_path(dir.path, 1234567).filename(), "seg_1234567.sseg");
  for (std::uint32_t n : {0u, 1u, 2u, 3u}) write_file(segment_path(dir.path, n), "x");
  EXPECT_TRUE(segments_exist(dir.path, 4));
  // Numbers run from 0 to count - 1, so removing number 3 leaves a gap for a count of 4.
  fs::remove(segment_path(dir.path, 3));
  EXPECT_FALSE(segments_exist(dir.path, 4));
  fs::create_directories(dir.path / "keep");
  write_file(dir.path / "stray.sseg.tmp", "x");
  ASSERT_TRUE(clear_index_folder(dir.path));
  EXPECT_TRUE(fs::exists(dir.path / "keep"));
  // Only `keep` remains: the three segments and the stray temporary file are gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

// Node ids ascend in document order, so expected results can be listed in ascending order. The
// texts cover the edges: "ab" has a bigram but no trigram, the empty text has neither, and "abcd
// port" contains "port" but not "report". Others mix characters of two, three and four UTF-8
// bytes.
std::vector<IndexDocument> sample_documents() {
  return {{0x21, 0x8022, "quarterly report\nann"},
          {0x41, 0x8022, "ab"},
          {0x61, 0x8042, "σας report καλημέρα"},
          {0x81, 0x8042, "i̇stanbul 東京都 😀😀 report"},
          {0xA1, 0x8042, ""},
          {0xC1, 0x8022, "abcd port"}};
}

std::vector<std::uint32_t> nodes(const std::vector<SearchCandidate>& candidates) {
  std::vector<std::uint32_t> out;
  for (const auto& c : candidates) out.push_back(c.node_id);
  return out;
}

// Turns a query into the ascending, distinct keys that the trigram look-up requires. Hashing
// scrambles the text order, hence the sort, and repeated windows give equal keys: "aaaa" has two
// windows but one key.
std::vector<std::uint64_t> query_keys(std::string_view text) {
  auto keys = trigram_keys(index_characters(text));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

TEST(SearchSegment, LookupsFindExactlyTheContainingDocuments) {
  Dir dir;
  const fs::path path = dir.path / "seg_000000.sseg";
  const auto docs = sample_documents();
  ASSERT_TRUE(write_search_segment(path, docs));
  auto head = load_segment_head(path);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->document_count, docs.size());

  struct Case {
    std::string text;
    std::optional<std::uint32_t> folder;
    std::vector<std::uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {"report", std::nullopt, {0x21, 0x61, 0x81}},
      {"report", 0x8042, {0x61, 0x81}},
      {"port", std::nullopt, {0x21, 0x61, 0x81, 0xC1}},
      {"東京", std::nullopt, {0x81}},
      {"😀😀", std::nullopt, {0x81}},
      {"σας", std::nullopt, {0x61}},
      {"i̇st", std::nullopt, {0x81}},
      {"zzz", std::nullopt, {}},
      {"report\nann", std::nullopt, {0x21}},
  };
  for (const Case& c : cases) {
    auto chars = index_characters(c.text);
    // The choice depends on characters, not bytes: "東京" is six bytes but two characters and goes
    // by the bigram mask, while "i̇st" is four characters because the dot is a combining mark of
    // its own.
    auto found = chars.size() == 2 ? lookup_bigram_candidates(*head, bigram_bit(chars[0], chars[1]), c.folder)
                                   : lookup_trigram_candidates(*head, query_keys(c.text), c.folder);
    ASSERT_TRUE(found) << c.text;
    // Bigram masks may give false positives; trigram lists never miss.
    if (chars.size() == 2) {
      for (auto n : c.expected) EXPECT_NE(std::find(nodes(*found).begin(), nodes(*found).end(), n), nodes(*found).end());
    } else {
      // Equality holds for these samples, but postings carry no positions. A text such as "abc
      // bcd" would also be a candidate for "abcd", as it holds both of its windows.
      EXPECT_EQ(nodes(*found), c.expected) << c.text;
    }
  }
  auto ab = lookup_bigram_candidates(*head, bigram_bit('a', 'b'), std::nullopt);
  ASSERT_TRUE(ab);
  // Results follow document order, so this also shows that no bigram of document 0x21, which comes
  // earlier, falls on the same one of the 64 bits as "ab".
  EXPECT_EQ(nodes(*ab).front(), 0x41u);
}

TEST(SearchSegment, ShortTextsHaveNoKeys) {
  Dir dir;
  const fs::path path = dir.path / "seg_000000.sseg";
  std::vector<IndexDocument> docs{{1, 2, "ab"}, {3, 2, "c"}, {4, 2, ""}};
  ASSERT_TRUE(write_search_segment(path, docs));
  auto head = load_segment_head(path);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->key_count, 0u);
  // Without keys there are no postings and no directory, so the directory offset, the end of the
  // document table and the end of the file coincide at 33820 + 48 = 33868.
  EXPECT_EQ(head->directory_offset, kSegmentHeadSize + 16 * 3);
  EXPECT_EQ(fs::file_size(path), kSegmentHeadSize + 16 * 3);
  EXPECT_TRUE(lookup_trigram_candidates(*head, query_keys("abc"), std::nullopt)->empty());
  EXPECT_EQ(nodes(*lookup_bigram_candidates(*head, bigram_bit('a', 'b'), std::nullopt)), std::vector<std::uint32_t>{1});
}

// Every size of a segment is checked before it is used: a cut, flipped or
// foreign file gives no head or a failed look-up, never a crash.
TEST(SearchSegment, DamagedFilesAreRefusedOrFailCleanly) {
  Dir dir;
  const fs::path path = dir.path / "seg_000000.sseg";
  const std::string good = encode_search_segment(sample_documents());
  // Returns a copy of the good segment with `width` bytes at `at` replaced by `value`, lowest byte
  // first as in the layout, so each case carries a single damage.
  auto patch = [&](std::size_t at, std::uint64_t value, int width) {
    std::string bytes = good;
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each case breaks one bound. The directory offset near 2^64 would wrap to a small number if the
  // directory size were simply added to it. The offset 33820 would put the directory over the
  // table of six documents, which ends at 33916. The bucket patch makes entry 100 larger than the
  // number of keys.
  const std::vector<Case> refused = {
      {"head cut", good.substr(0, kSegmentHeadSize - 1)},
      {"magic", "QXSEG002" + good.substr(8)},
      {"D past end", patch(8, 0xFFFFFFFF, 4)},
      {"K past end", patch(12, 0xFFFFFFFF, 4)},
      {"directory past end", patch(16, 0xFFFFFFFFFFFFFFF0ULL, 8)},
      {"directory inside table", patch(16, kSegmentHeadSize, 8)},
      {"bucket bound", patch(24 + kBloomBytes + 4 * 100, 0xFFFFFFF, 4)},
      {"cut in directory", good.substr(0, good.size() - 3)},
  };
  for (const Case& c : refused) {
    write_file(path, c.bytes);
    EXPECT_FALSE(load_segment_head(path)) << c.name;
  }
  // Posting references outside the file fail the look-up instead.
  write_file(path, good);
  auto head = load_segment_head(path);
  ASSERT_TRUE(head);
  // Bytes 8 to 15 of each directory entry hold the postings offset. The head check does not follow
  // these, so the segment still loads and the error shows up in the look-up.
  std::string bad_postings = good;
  for (std::size_t e = head->directory_offset; e < good.size(); e += kDirectoryEntrySize)
    for (int i = 0; i < 8; ++i) bad_postings[e + 8 + i] = '\x7f';
  write_file(path, bad_postings);
  head = load_segment_head(path);
  ASSERT_TRUE(head);
  // The query must be a word the documents contain, since a key absent from the directory never
  // leads to a posting list.
  EXPECT_FALSE(lookup_trigram_candidates(*head, query_keys("report"), std::nullopt));
  // Random flips anywhere never crash a load or look-up.
  for (std::size_t at = 0; at < good.size(); at += 97) {
    std::string flipped = good;
    // XOR with a nonzero value is certain to change the byte. Results are ignored, because a flip
    // in a node id, for example, leaves a readable segment with a different answer.
    flipped[at] = static_cast<char>(flipped[at] ^ 0x5A);
    write_file(path, flipped);
    if (auto h = load_segment_head(path)) {
      (void)lookup_trigram_candidates(*h, query_keys("report"), std::nullopt);
      (void)lookup_bigram_candidates(*h, 1, std::nullopt);
    }
  }
}

// An independent writer of the layout (python3) re-derives our segments and
// manifests byte for byte, and ours match its.
TEST(SearchSegment, MatchesIndependentReference) {
  if (std::system("python3 -c 'pass' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 missing";
  Dir dir;
  const std::string script = std::string(QX_SOURCE_DIR) + "/engine/search/testdata/index_reference.py";
  // Besides the samples, the sets cover a segment without documents and one without any trigram
  // key.
  std::vector<std::vector<IndexDocument>> sets = {sample_documents(), {}, {{1, 2, "ab"}}};
  // 700 documents sharing "message " and " body" give long posting lists. A window found in every
  // document has indexes 0, 1, 2, ..., which encode as 700 zero bytes, while the varying numbers
  // give lists with gaps.
  std::vector<IndexDocument> many;
  for (std::uint32_t i = 0; i < 700; ++i)
    many.push_back({i * 32 + 4, 0x8022 + (i % 3) * 32, "message " + std::to_string(i * 7919 % 1000) + " body ῥῆμα"});
  sets.push_back(many);
  for (std::size_t s = 0; s < sets.size(); ++s) {
    nlohmann::json docs = nlohmann::json::array();
    for (const auto& d : sets[s]) docs.push_back({d.node_id, d.folder_id, d.text});
    const fs::path json_path = dir.path / ("docs" + std::to_string(s) + ".json");
    const fs::path ours = dir.path / ("ours" + std::to_string(s) + ".sseg");
    const fs::path theirs = dir.path / ("theirs" + std::to_string(s) + ".sseg");
    write_file(json_path, docs.dump());
    ASSERT_TRUE(write_search_segment(ours, sets[s]));
    const std::string cmd = "python3 " + script + " segment " + json_path.string() + " " + theirs.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Equal bytes also require the same key order, Bloom bits and bucket offsets, which look-up
    // tests alone would not pin down.
    EXPECT_EQ(file_text(ours), file_text(theirs)) << "set " << s;
  }
  const SearchIndexManifest m{10000, 4096, 2, false, std::string(64, 'e')};
  write_file(dir.path / "m.json", nlohmann::json{{"message_total", 10000}, {"indexed_count", 4096}, {"segment_count", 2},
                                                {"complete", false}, {"key", m.key}}.dump());
  ASSERT_EQ(std::system(("python3 " + script + " manifest " + (dir.path / "m.json").string() + " " +
                         (dir.path / "theirs.sidx").string()).c_str()), 0);
  EXPECT_EQ(encode_search_manifest(m), file_text(dir.path / "theirs.sidx"));
}

}  // namespace
}  // namespace qx
