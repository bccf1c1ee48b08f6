/*
 * Checks the .qxscan format layer by layer: file names, single chunks, the manifest, whole round
 * trips, damaged files and cancelled runs. A file is a 64-byte header, then length-prefixed frames
 * that each hold a compressed and encrypted chunk, the manifest first and the volume data after
 * it, and last a 32-byte tag over all that comes before. SealedFile builds files with a valid tag
 * around chosen content, which is the way to reach the checks that come after the tag. A separate
 * Python reader and writer guards against both sides of the C++ code sharing a mistake.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include <openssl/evp.h>
#include <zlib.h>

#include "src/engine_dispatch/test_support.h"
#include "src/scan_snapshot/snapshot_format.h"
#include "src/scan_snapshot/snapshot_load.h"
#include "src/scan_snapshot/snapshot_save.h"
#include "tests/file_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using testing::file_text;
using testing::write_file;

// Only a view: the string must live as long as the span is in use.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The C++ standard fixes the output of mt19937, so a seed gives the same bytes on every run, and
// volumes with different seeds differ in their noise half.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  // Half compressible, half noise, like a PST.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 4096 < 2048 ? (i % 7) : (gen() & 0xFF));
  return out;
}

class Snapshots : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qx_snap_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "ws");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path volume(const std::string& name, std::size_t size, unsigned seed = 1) {
    const fs::path p = dir_ / name;
    write_file(p, random_bytes(size, seed));
    return p;
  }
  // The percentages of one operation in the order they were sent, repeats included, so a test can
  // compare the whole sequence.
  std::vector<int> progress(std::string_view operation) const {
    std::vector<int> out;
    for (const auto& line : events_->lines()) {
      if (!line.starts_with("PROGRESS_JSON:")) continue;
      json j = json::parse(line.substr(14));
      if (j["type"] == "scan_snapshot_progress" && j["operation"] == operation) out.push_back(j["percentage"]);
    }
    return out;
  }
  ScanResult<fs::path> save(const std::vector<ScanSessionRecord>& sessions, const fs::path& dest,
                            std::function<bool()> cancelled = {}) {
    return save_scan_snapshot(app_, sessions, dest, cancelled);
  }
  ScanResult<std::vector<LoadedScanEntry>> load(const fs::path& file, std::function<bool()> cancelled = {}) {
    return load_scan_snapshot(app_, file, dir_ / "ws", cancelled);
  }
  // Counts every entry and not just .pst files, so a leftover of any name would show.
  std::size_t workspace_files() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_ / "ws"), fs::directory_iterator()));
  }

  fs::path dir_;
  std::shared_ptr<testing::RecordingEvents> events_ = std::make_shared<testing::RecordingEvents>();
  // Initialised from events_, which therefore has to be declared first.
  AppHandle app_ = events_;
};

TEST(SnapshotNames, QxscanExtension) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Only the end of the name counts, whatever its case, and white space around it is cut:
  // "scan.qxscan.bak" gets a second suffix. For ".qxscan" std::filesystem reports no extension at
  // all, yet the name must stay as it is.
  for (const Case& c : {Case{"/snaps/scan", "/snaps/scan.qxscan"}, Case{"/snaps/Scan.QXSCAN", "/snaps/Scan.QXSCAN"},
                        Case{"  /snaps/Scan.QXSCAN \t", "/snaps/Scan.QXSCAN"}, Case{".qxscan", ".qxscan"},
                        Case{"scan.qxscan.bak", "scan.qxscan.bak.qxscan"}})
    EXPECT_EQ(ensure_qxscan_extension(c.in), fs::path(c.out)) << c.in;
}

TEST(SnapshotChunks, RoundTripPaddingAndLimits) {
  ScanBlock salt{}, nonce{};
  salt[0] = 1;
  nonce[5] = 9;
  const ScanKeys keys = derive_scan_keys(salt);
  EXPECT_NE(keys.encryption, keys.authentication);
  // From a single byte up to a full chunk. In CBC a different IV alters only the first 16
  // decrypted bytes: that hits the padding when the frame is one block long, and the start of the
  // zlib stream when it is longer.
  for (std::size_t size : {std::size_t{1}, std::size_t{15}, std::size_t{1000}, kScanChunkSize}) {
    const std::string plain = random_bytes(size, 3);
    auto frame = encode_scan_chunk(as_bytes(plain), keys.encryption, nonce, 7);
    ASSERT_TRUE(frame);
    // The length is little-endian. Three of its four bytes are enough here, because a frame is at
    // most 4 MiB, well below 2^24.
    const std::uint32_t n = static_cast<std::uint8_t>((*frame)[0]) | (static_cast<std::uint8_t>((*frame)[1]) << 8) |
                            (static_cast<std::uint8_t>((*frame)[2]) << 16);
    EXPECT_EQ(n + 4, frame->size());
    // Padding fills the compressed data up to whole 16-byte blocks, so the encrypted length is
    // always a multiple of 16.
    EXPECT_EQ(n % 16, 0u);
    auto back = decrypt_scan_chunk(as_bytes(*frame).subspan(4), keys.encryption, scan_chunk_iv(nonce, 7), kScanChunkSize);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, plain);
    // Another index means another IV: the padding check fails.
    EXPECT_FALSE(decrypt_scan_chunk(as_bytes(*frame).subspan(4), keys.encryption, scan_chunk_iv(nonce, 8), kScanChunkSize));
    // Output past the limit is refused.
    if (size > 1) {
      // The frame itself is good; only the limit, one byte below the real size, makes it fail,
      // with the text passed by the caller. Size 1 is left out because its limit would be 0.
      auto cut = decrypt_scan_chunk(as_bytes(*frame).subspan(4), keys.encryption, scan_chunk_iv(nonce, 7), size - 1, "too long");
      ASSERT_FALSE(cut);
      EXPECT_EQ(cut.error(), "too long");
    }
  }
  // Ten bytes are not a whole number of 16-byte blocks.
  EXPECT_EQ(decrypt_scan_chunk(as_bytes("0123456789"), keys.encryption, scan_chunk_iv(nonce, 0), 100).error(),
            "Corrupted encrypted chunk in .qxscan file.");
}

TEST(SnapshotManifest, WriterOrderAndReaderRules) {
  ScanManifest m;
  m.created_at = "2026-01-02T03:04:05.120+00:00";
  // 18446744073709551615 is 2^64 - 1, the largest part size. Reading it through a double would
  // round it, so it has to come back exactly.
  m.entries.push_back({"/a/b.pst", "b.pst", "deep", {1, 0, 18446744073709551615ull}, {{"id1", true}}});
  // Compared as text, which pins the order of the members and the absence of white space.
  const std::string text = encode_scan_manifest(m);
  EXPECT_EQ(text, std::string(R"({"format":"qxscan","version":1,"productId":")") + std::string(scan_product_id()) +
                      R"(","createdAt":"2026-01-02T03:04:05.120+00:00","entries":[{"originalPath":"/a/b.pst",)"
                      R"("fileName":"b.pst","scanMode":"deep","partSizes":[1,0,18446744073709551615],)"
                      R"("readOverrides":{"id1":true}}]})");
  auto back = parse_scan_manifest(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries[0].part_sizes.back(), 18446744073709551615ull);

  const std::string entry = R"("originalPath":"p","fileName":"f","scanMode":"fast","partSizes":[1])";
  // Puts `e` inside the only entry and `extra` among the top-level members, so `extra` has to end
  // with a comma.
  auto doc = [&](std::string e, std::string extra = "") {
    return R"({"format":"qxscan","version":1,"productId":"1","createdAt":"t",)" + extra + R"("entries":[{)" + e + "}]}";
  };
  EXPECT_TRUE(parse_scan_manifest(doc(entry)));                                // no readOverrides
  EXPECT_TRUE(parse_scan_manifest(doc(entry, R"("unknown":[1,2],)")));         // unknown member
  EXPECT_TRUE(parse_scan_manifest(" \n" + doc(entry) + " \n"));                // white space around
  // The part sizes -1, 1.5 and 18446744073709551616, which is 2^64, are no unsigned 64-bit
  // integers. A letter after the closing brace is refused, while the white space accepted above is
  // not.
  const std::vector<std::string> refused = {
      doc(entry, R"("format":"qxscan",)"),                                       // member twice
      doc(entry + R"(,"partSizes":[2])"),                                         // member twice in an entry
      doc(R"("originalPath":"p","fileName":"f","scanMode":"fast")"),              // missing member
      doc(R"("originalPath":"p","fileName":"f","scanMode":"fast","partSizes":[-1])"),
      doc(R"("originalPath":"p","fileName":"f","scanMode":"fast","partSizes":[18446744073709551616])"),
      doc(R"("originalPath":"p","fileName":"f","scanMode":"fast","partSizes":[1.5])"),
      doc(R"("originalPath":"p","fileName":"f","scanMode":1,"partSizes":[1])"),
      doc(entry + R"(,"readOverrides":{"x":1})"),
      doc(entry) + "x",
      "[]",
      "{",
  };
  for (const auto& bad : refused) EXPECT_FALSE(parse_scan_manifest(bad)) << bad;
}

TEST_F(Snapshots, SaveAndLoadRestoreEveryVolumeByteForByte) {
  // The sizes sit on the chunk borders: exactly one chunk, one byte more, which takes two chunks,
  // and an empty volume, which takes none but must still come back as a file.
  const std::vector<fs::path> a = {volume("a0.pst", kScanChunkSize), volume("a1.pst", kScanChunkSize + 1, 2),
                                   volume("a2.pst", 0)};
  const std::vector<fs::path> b = {volume("b0.pst", 3 * kScanChunkSize, 4)};
  // The second session has no archive path, so loading has to make up a key for it.
  std::vector<ScanSessionRecord> sessions = {{"/archives/A.pst", a, {{"k1", true}, {"k2", false}}, true},
                                             {"", b, {}, false}};
  // Neither of the two folders exists yet; the save creates them.
  auto saved = save(sessions, dir_ / "new" / "folder" / "s.qxscan");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_FALSE(fs::exists(dir_ / "new" / "folder" / "s.qxscan.part"));
  EXPECT_EQ(fs::status(*saved).permissions() & fs::perms::others_read, fs::perms::none);
  // 1 + 2 + 0 + 3 volume chunks.
  EXPECT_EQ(progress("save"), (std::vector<int>{5, 23, 41, 41, 60, 78, 97, 100}));

  auto loaded = load(*saved);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 2u);
  const LoadedScanEntry& first = (*loaded)[0];
  EXPECT_EQ(first.archive_key, "/archives/A.pst");
  EXPECT_EQ(first.scan_mode, "deep");
  EXPECT_TRUE(first.deep);
  EXPECT_EQ(first.read_overrides, (std::map<std::string, bool>{{"k1", true}, {"k2", false}}));
  ASSERT_EQ(first.volumes.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(file_text(first.volumes[i]) == file_text(a[i])) << i;
    EXPECT_EQ(first.volumes[i].parent_path(), dir_ / "ws");
    // The name holds the process id and ends with the entry's index and the part's index, so the
    // parts of one load cannot collide.
    EXPECT_TRUE(first.volumes[i].filename().string().starts_with(".qxscan_" + std::to_string(::getpid()) + "_"));
    EXPECT_TRUE(first.volumes[i].filename().string().ends_with("_0_" + std::to_string(i) + ".pst"));
    // Restored volumes are open to their owner only, with no rights for the group or others.
    EXPECT_EQ(fs::status(first.volumes[i]).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  }
  // The key made up for an entry without a path is the snapshot's own path, "::" and the entry's
  // index.
  EXPECT_EQ((*loaded)[1].archive_key, saved->string() + "::1");
  EXPECT_EQ((*loaded)[1].scan_mode, "fast");
  EXPECT_TRUE(file_text((*loaded)[1].volumes[0]) == file_text(b[0]));
  const auto load_progress = progress("load");
  EXPECT_EQ(load_progress.front(), 5);
  EXPECT_EQ(load_progress.back(), 100);

  // A second load writes a second set beside the first.
  auto again = load(*saved);
  ASSERT_TRUE(again);
  EXPECT_NE((*again)[0].volumes[0], first.volumes[0]);
  EXPECT_TRUE(file_text(first.volumes[1]) == file_text(a[1]));

  // Two saves of the same volumes differ everywhere but load the same.
  auto other = save(sessions, dir_ / "t.qxscan");
  ASSERT_TRUE(other);
  // Bytes 16 to 47 of the header are the salt and the nonce, 16 bytes each. They are drawn anew
  // for every save, so the files differ although the volumes are the same.
  EXPECT_TRUE(file_text(*other).substr(16, 32) != file_text(*saved).substr(16, 32));
}

// The python reader and writer (python3-cryptography) load each other's files.
TEST_F(Snapshots, IndependentReaderAndWriterAgree) {
  if (std::system("python3 -c 'import cryptography' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3-cryptography missing";
  // The tool takes the build's two labels and its pass phrase as its first arguments; the quotes
  // keep each of them one shell word.
  const std::string tool = std::string("python3 ") + QX_SOURCE_DIR + "/src/scan_snapshot/testdata/qxscan.py '" +
                           QX_SCAN_ENCRYPTION_LABEL + "' '" + QX_SCAN_AUTH_LABEL + "' '" + QX_SCAN_PASS_PHRASE + "' ";
  // A volume of three chunks with a short last one, an empty volume and one below a chunk, so both
  // implementations have to agree on how parts are cut and joined.
  const std::vector<fs::path> vols = {volume("v0.pst", 2 * kScanChunkSize + 77, 5), volume("v1.pst", 0), volume("v2.pst", 513, 6)};
  auto saved = save({{"/x/Mail.pst", vols, {{"e", true}}, false}}, dir_ / "ours.qxscan");
  ASSERT_TRUE(saved);
  fs::create_directories(dir_ / "py");
  ASSERT_EQ(std::system((tool + "read " + saved->string() + " " + (dir_ / "py").string()).c_str()), 0);
  for (std::size_t g = 0; g < vols.size(); ++g)
    EXPECT_TRUE(file_text(dir_ / "py" / ("0_" + std::to_string(g) + ".bin")) == file_text(vols[g])) << g;
  EXPECT_EQ(json::parse(file_text(dir_ / "py" / "manifest.json"))["entries"][0]["readOverrides"], (json{{"e", true}}));

  ScanManifest m;
  // The mode is written with a capital and blanks around it and must still load as deep. The sizes
  // have to match the volumes passed to the tool below, in the same order.
  m.entries.push_back({"/y/Other.pst", "Other.pst", " Extensive ", {2 * kScanChunkSize + 77, 0, 513}, {}});
  write_file(dir_ / "m.json", encode_scan_manifest(m));
  ASSERT_EQ(std::system((tool + "write " + (dir_ / "theirs.qxscan").string() + " " + (dir_ / "m.json").string() + " " +
                         vols[0].string() + " " + vols[1].string() + " " + vols[2].string()).c_str()), 0);
  auto loaded = load(dir_ / "theirs.qxscan");
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_TRUE((*loaded)[0].deep);
  for (std::size_t g = 0; g < vols.size(); ++g) EXPECT_TRUE(file_text((*loaded)[0].volumes[g]) == file_text(vols[g])) << g;

  // Texts of another installation: the python side refuses ours, we refuse theirs.
  const std::string other = "python3 " + std::string(QX_SOURCE_DIR) +
                            "/src/scan_snapshot/testdata/qxscan.py other-enc-1 other-mac-1 "
                            "'another installation pass phrase of 52 characters!!' ";
  ASSERT_EQ(std::system((other + "write " + (dir_ / "foreign.qxscan").string() + " " + (dir_ / "m.json").string() + " " +
                         vols[0].string() + " " + vols[1].string() + " " + vols[2].string()).c_str()), 0);
  // The earlier load left its volumes in the workspace, so the count is compared with itself and
  // not with zero.
  const std::size_t before = workspace_files();
  // Other texts derive other keys, so the tag does not match and the file is refused before any
  // volume is written.
  EXPECT_EQ(load(dir_ / "foreign.qxscan").error(), "Invalid or tampered .qxscan file (decryption key mismatch).");
  EXPECT_EQ(workspace_files(), before);
}

// Frames with a valid tag but hostile content, built here with the build's keys.
class SealedFile {
 public:
  // Salt and nonce are fixed, so the same calls build the same bytes on every run. Frames are
  // appended behind the header, and sealed() closes the file.
  SealedFile() {
    salt_[3] = 0x42;
    nonce_[7] = 0x17;
    keys_ = derive_scan_keys(salt_);
    auto header = encode_scan_header(salt_, nonce_);
    bytes_.assign(reinterpret_cast<const char*>(header.data()), header.size());
  }
  // A normal chunk of the next index.
  SealedFile& chunk(std::string_view plain) {
    // A chunk's IV depends on its index, so the calls must come in the order of the chunks in the
    // file.
    bytes_ += *encode_scan_chunk(as_bytes(plain), keys_.encryption, nonce_, index_++);
    return *this;
  }
  // Encrypts `padded` as it stands (no padding added, no compression).
  SealedFile& raw(std::string_view padded) {
    // Uses up an index like a normal chunk, so that chunks added after it still decrypt.
    const ScanBlock iv = scan_chunk_iv(nonce_, index_++);
    std::string ct(padded.size(), '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, keys_.encryption.data(), iv.data());
    // With padding off the input must already be a multiple of 16 bytes; EncryptUpdate then puts
    // out every block and no final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(ct.data()), &n, as_bytes(padded).data(), static_cast<int>(padded.size()));
    EVP_CIPHER_CTX_free(ctx);
    return frame(ct);
  }
  // Appends the bytes under the given length, which may differ from their real number. It does not
  // advance the index, unlike chunk() and raw().
  SealedFile& frame(std::string_view ciphertext, std::optional<std::uint32_t> length = std::nullopt) {
    const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(ciphertext.size()));
    // Lowest byte first: a length of 100 is written as the bytes 100, 0, 0, 0.
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    bytes_ += ciphertext;
    return *this;
  }
  // Computes the tag over the header and all frames added so far and leaves the object unchanged.
  std::string sealed() const {
    ScanTag tag(keys_.authentication);
    tag.update(as_bytes(bytes_));
    const ScanKey t = tag.finish();
    return bytes_ + std::string(reinterpret_cast<const char*>(t.data()), t.size());
  }

 private:
  ScanBlock salt_{}, nonce_{};
  ScanKeys keys_;
  std::uint64_t index_ = 0;
  std::string bytes_;
};

std::string pkcs7(std::string data) {
  // Each added byte holds the number of bytes added: 14 bytes of data get two bytes of value 2,
  // and 16 bytes get a whole block of 16 more. At least one is always added.
  const std::size_t pad = 16 - data.size() % 16;
  return data + std::string(pad, static_cast<char>(pad));
}
std::string zlib_of(std::string_view plain) {
  // compressBound gives the worst case as buffer size; compress2 then overwrites `size` with the
  // real length, to which the string is cut.
  uLongf size = compressBound(plain.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(plain.data()), plain.size(), 9);
  out.resize(size);
  return out;
}
// The sizes are only what the manifest declares. The chunks added after it need not match them,
// which is what several cases rely on.
std::string manifest_of(std::vector<std::uint64_t> sizes, std::string path = "/p.pst") {
  ScanManifest m;
  m.entries.push_back({path, "p.pst", "fast", std::move(sizes), {}});
  return encode_scan_manifest(m);
}

TEST_F(Snapshots, DamagedFilesAreRefusedWithTheirTextAndLeaveNothing) {
  const fs::path vol = volume("v.pst", kScanChunkSize + 5000, 8);
  auto saved = save({{"/a.pst", {vol}, {}, false}}, dir_ / "good.qxscan");
  ASSERT_TRUE(saved);
  const std::string good = file_text(*saved);
  const std::string tampered = "Invalid or tampered .qxscan file (decryption key mismatch).";
  const std::string corrupted = "Invalid or corrupted .qxscan file.";
  auto flip = [&](std::size_t at) {
    std::string b = good;
    // Changes the lowest bit in a copy. The version byte 1 thus becomes 0, which is why that case
    // expects "version (0)".
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  // 64 MiB of one letter compress to well under 4 MiB, so the frame length passes and only the
  // limit on the decompressed size can stop it.
  const std::string bomb_plain(64 << 20, 'z');
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // The first cases damage a good file, the later ones carry a valid tag around bad content. A
  // header of 64 bytes and a tag of 32 make 96, the smallest size that gets as far as the tag
  // check. Magic and version are answered before the tag, the other header bytes through it. The
  // last case declares UINT64_MAX - 5 bytes in all, which does not overflow but fits on no drive.
  const std::vector<Case> cases = {
      {"empty", "", corrupted},
      {"95 bytes", good.substr(0, 95), corrupted},
      {"96 bytes", good.substr(0, 96), tampered},
      {"mid-frame", good.substr(0, 64 + 200), tampered},
      {"last byte cut", good.substr(0, good.size() - 1), tampered},
      {"magic", flip(0), "Unsupported file format. Please choose a valid .qxscan file."},
      {"version", flip(8), "Unsupported .qxscan version (0)."},
      {"reserved", flip(12), tampered},
      {"salt", flip(20), tampered},
      {"nonce", flip(40), tampered},
      {"reserved tail", flip(50), tampered},
      {"frame length", flip(64), tampered},
      {"ciphertext", flip(200), tampered},
      {"tag", flip(good.size() - 1), tampered},
      {"frame length 0", SealedFile().frame("", 0).sealed(), "Invalid chunk framing in .qxscan file."},
      {"frame 4 MiB + 1", SealedFile().frame(std::string(16, 'x'), kScanMaxFrame + 1).sealed(),
       "Invalid chunk framing in .qxscan file."},
      {"frame past end", SealedFile().frame(std::string(16, 'x'), 100).sealed(), "Unexpected end of .qxscan payload."},
      // The reader stops only at the end of the file: the tag is taken as a frame.
      {"no frame", SealedFile().sealed(), "Invalid chunk framing in .qxscan file."},
      {"not blocks", SealedFile().frame(std::string(20, 'x')).sealed(), "Corrupted encrypted chunk in .qxscan file."},
      {"bad padding", SealedFile().raw(std::string(32, '\0')).sealed(),
       "Decryption failed: invalid or corrupted .qxscan file."},
      {"not zlib", SealedFile().raw(pkcs7("this is not a zlib stream")).sealed(),
       "Decompression failed: invalid or corrupted .qxscan file."},
      {"manifest bomb", SealedFile().raw(pkcs7(zlib_of(bomb_plain + " "))).sealed(),
       "Decompression failed: invalid or corrupted .qxscan file."},
      {"manifest not json", SealedFile().chunk("{\"format\":").sealed(), "Corrupted manifest inside .qxscan file."},
      {"duplicate member", SealedFile().chunk(R"({"format":"qxscan","format":"qxscan","version":1,"productId":"1",)"
                                              R"("createdAt":"t","entries":[]})").sealed(),
       "Corrupted manifest inside .qxscan file."},
      {"capital format", SealedFile().chunk(R"({"format":"QXSCAN","version":1,"productId":"1","createdAt":"t",)"
                                            R"("entries":[{"originalPath":"p","fileName":"f","scanMode":"fast","partSizes":[]}]})").sealed(),
       "Invalid or empty .qxscan manifest."},
      {"no entries", SealedFile().chunk(R"({"format":"qxscan","version":1,"productId":"1","createdAt":"t","entries":[]})").sealed(),
       "Invalid or empty .qxscan manifest."},
      {"chunks short", SealedFile().chunk(manifest_of({100})).chunk(std::string(60, 'a')).sealed(),
       "Invalid chunk framing in .qxscan file."},
      {"chunk too long", SealedFile().chunk(manifest_of({100})).chunk(std::string(101, 'a')).sealed(),
       "Corrupted volume length inside .qxscan file."},
      {"volume bomb", SealedFile().chunk(manifest_of({kScanChunkSize * 4})).raw(pkcs7(zlib_of(bomb_plain))).sealed(),
       "Corrupted volume length inside .qxscan file."},
      {"sizes near 2^64", SealedFile().chunk(manifest_of({UINT64_MAX - 10, 5})).sealed(), ""},
  };
  for (const Case& c : cases) {
    write_file(dir_ / "bad.qxscan", c.bytes);
    auto loaded = load(dir_ / "bad.qxscan");
    ASSERT_FALSE(loaded) << c.name;
    // An empty expected text marks the case whose message varies; there only a part of the message
    // is looked for.
    if (!c.error.empty()) EXPECT_EQ(loaded.error(), c.error) << c.name;
    else EXPECT_NE(loaded.error().find("drive is full"), std::string::npos) << c.name << ": " << loaded.error();
    // Holds for refusals in the middle of a volume too, when a restored file had already been
    // begun.
    EXPECT_EQ(workspace_files(), 0u) << c.name;
  }
  // rfind with position 0 tests whether the text starts that way; the system's reason that follows
  // is not compared.
  EXPECT_EQ(load(dir_ / "missing.qxscan").error().rfind("Failed to open .qxscan file: ", 0), 0u);
  // A header with version 2.
  std::string v2 = good;
  // The tag no longer fits this file either, but the version is looked at first and decides the
  // message.
  v2[8] = 2;
  write_file(dir_ / "bad.qxscan", v2);
  EXPECT_EQ(load(dir_ / "bad.qxscan").error(), "Unsupported .qxscan version (2).");
  // Reserved bytes are not checked once the tag covers them.
  SealedFile ok;
  // The smallest complete file: a manifest that declares 3 bytes and one chunk that holds them. It
  // shows that files from SealedFile do load, so the refusals above come from their content.
  write_file(dir_ / "ok.qxscan", ok.chunk(manifest_of({3})).chunk("abc").sealed());
  auto fine = load(dir_ / "ok.qxscan");
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(file_text((*fine)[0].volumes[0]), "abc");
}

TEST_F(Snapshots, CancellationAndFailuresLeaveNoFile) {
  const fs::path vol = volume("v.pst", 3 * kScanChunkSize, 9);
  const fs::path dest = dir_ / "s.qxscan";
  // Stands for an earlier snapshot at the destination, which a cancelled or failed save must leave
  // untouched.
  write_file(dest, "old snapshot");
  int checks = 0;
  // Says yes from the third check on, so the save has got past its entry check when it is stopped.
  auto cancel_later = [&] { return ++checks > 2; };
  EXPECT_EQ(save({{"/a.pst", {vol}, {}, false}}, dest, cancel_later).error(), "Save scan cancelled by user.");
  EXPECT_TRUE(file_text(dest) == "old snapshot");
  EXPECT_FALSE(fs::exists(dir_ / "s.qxscan.part"));
  EXPECT_EQ(save({{"/a.pst", {vol}, {}, false}}, dest, [] { return true; }).error(), "Save scan cancelled by user.");

  // A volume that changes while it is read fails the save.
  // The first check is on entry, before the sizes are taken; the second
  // comes before the first chunk.
  int calls = 0;
  auto touch_once = [&] {
    // Moves only the file's time, between taking the sizes and reading the first chunk. Size and
    // bytes stay the same, so the time alone has to give the change away.
    if (++calls == 2) fs::last_write_time(vol, fs::last_write_time(vol) + std::chrono::seconds(2));
    return false;
  };
  EXPECT_EQ(save({{"/a.pst", {vol}, {}, false}}, dest, touch_once).error(),
            "Failed reading scanned volume: the file changed while it was being saved.");
  EXPECT_TRUE(file_text(dest) == "old snapshot");
  // The volume does not exist, so the save already fails when it looks up the size.
  EXPECT_EQ(save({{"/a.pst", {dir_ / "gone.pst"}, {}, false}}, dest).error().rfind("Failed to read scanned volume metadata: ", 0), 0u);

  // A link planted at the temporary name is not followed.
  write_file(dir_ / "victim", "keep");
  fs::create_symlink(dir_ / "victim", dir_ / "s.qxscan.part");
  // The save has to fail and not replace the link; the check below shows that the file it points
  // to was not written through.
  EXPECT_EQ(save({{"/a.pst", {vol}, {}, false}}, dest).error().rfind("Failed to create '" + dest.string() + "': ", 0), 0u);
  EXPECT_EQ(file_text(dir_ / "victim"), "keep");
  fs::remove(dir_ / "s.qxscan.part");
  // A folder at the destination stays.
  fs::create_directories(dir_ / "folder.qxscan");
  // All the data is written before the move to the final name fails on the folder, so the
  // temporary file has to be removed as well.
  EXPECT_EQ(save({{"/a.pst", {vol}, {}, false}}, dir_ / "folder.qxscan").error().rfind("Failed to save '", 0), 0u);
  EXPECT_TRUE(fs::is_directory(dir_ / "folder.qxscan"));
  EXPECT_FALSE(fs::exists(dir_ / "folder.qxscan.part"));

  // Loading: a cancellation during the second volume removes the first too.
  const fs::path second = volume("w.pst", 2 * kScanChunkSize, 10);
  auto saved = save({{"/a.pst", {vol, second}, {}, false}}, dest);
  ASSERT_TRUE(saved);
  int restored_checks = 0;
  // Says yes from the fifth check on. The first volume has three chunks and the second two, so the
  // first is already complete by then.
  auto cancel_in_second = [&] { return ++restored_checks > 4; };
  EXPECT_EQ(load(dest, cancel_in_second).error(), "Load scan cancelled by user.");
  EXPECT_EQ(workspace_files(), 0u);
  // A cancellation seen at the very first check gives the same text as a late one.
  EXPECT_EQ(load(dest, [] { return true; }).error(), "Load scan cancelled by user.");
}

}  // namespace
}  // namespace qx
