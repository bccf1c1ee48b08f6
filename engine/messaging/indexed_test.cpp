/*
 * Checks the indexed store's open path, its stray placement and its folder walk. Trees are
 * compared as one-line outlines, so a difference in name, node id, message count or nesting shows
 * up as a string mismatch. Input comes from three places: sample archives on disk, skipped when
 * absent; copies of their bytes with chosen fields overwritten; and archives or folder trees built
 * in code. The stray tests call the attach step directly on hand-made folders, so they need no
 * sample.
 */
#include "engine/messaging/indexed.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/fake_archive.h"
#include "tests/samples.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using testing::Bytes8;
using testing::FakeArchive;
using testing::HeapBuilder;

const fs::path kSamples = QX_SAMPLES_DIR;
const fs::path kAnsiSample = kSamples / "mooijtech-go-pst/data/32-bit.pst";
const fs::path kUnicodeSample = kSamples / "mooijtech-go-pst/data/support.pst";

Bytes8 file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes8((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Takes the bytes by value and moves them into shared storage, so a caller can go on using the
// copy it patched.
Result<IndexedStore> open_bytes(Bytes8 bytes) {
  return open_indexed_store(PstInput::in_memory(std::make_shared<std::vector<std::uint8_t>>(std::move(bytes))), false,
                            std::nullopt);
}

// name [nid] (messages) {subfolders}, depth first.
std::string outline(const IndexedFolder& folder) {
  // Node ids print in decimal: 0x8022 appears as 32802 and 0x8082 as 32898. That is the form the
  // expected strings below use.
  std::string out = folder.display_name + "[" + std::to_string(folder.nid) + "](" +
                    std::to_string(folder.message_nids.size()) + "){";
  // Subfolders are joined in stored order, so two trees with the same folders in another order
  // give different outlines.
  for (const auto& sub : folder.subfolders) out += outline(sub);
  return out + "}";
}

IndexedFolder folder(Nid nid, std::string name, std::vector<IndexedFolder> subfolders = {}, std::vector<Nid> messages = {}) {
  IndexedFolder f;
  f.nid = nid;
  f.display_name = std::move(name);
  f.subfolders = std::move(subfolders);
  f.message_nids = std::move(messages);
  return f;
}

// The second argument is the size up to which a file is held in memory. 0 forces reads from the
// file and 1 << 30 is far above the sample's size, which the two is_memory checks confirm.
TEST(IndexedStore, OpensTheSameTreeFromFileAndMemory) {
  QX_SKIP_WITHOUT_SAMPLE(kUnicodeSample);
  auto from_file = open_indexed_store_blocking(kUnicodeSample, 0);
  auto from_memory = open_indexed_store_blocking(kUnicodeSample, 1 << 30);
  ASSERT_TRUE(from_file && from_memory);
  EXPECT_FALSE(from_file->input.is_memory());
  EXPECT_TRUE(from_memory->input.is_memory());
  EXPECT_EQ(outline(from_file->root), outline(from_memory->root));
  EXPECT_EQ(from_file->root.entry_id, from_memory->root.entry_id);  // the store's record key, not a random one
  EXPECT_EQ(from_file->path, kUnicodeSample);
}

TEST(IndexedStore, LayoutFollowsTheStoredVersionWhenItReadsAsAnother) {
  QX_SKIP_WITHOUT_SAMPLE(kAnsiSample);
  // A stored wVer of 0 is reported as 23 but the file is still ANSI.
  auto original = open_indexed_store_blocking(kAnsiSample, 0);
  ASSERT_TRUE(original);
  Bytes8 bytes = file_bytes(kAnsiSample);
  // Overwrites the 16-bit version at byte 10. Nothing else changes, so the patched copy must give
  // the same outline as the untouched file.
  testing::put16(bytes, 10, 0);
  auto patched = open_bytes(bytes);
  ASSERT_TRUE(patched) << patched.error().render();
  EXPECT_FALSE(patched->unicode);
  EXPECT_EQ(outline(patched->root), outline(original->root));
}

TEST(IndexedStore, DamagedFilesGiveErrorsNotCrashes) {
  QX_SKIP_WITHOUT_SAMPLE(kUnicodeSample);
  const Bytes8 good = file_bytes(kUnicodeSample);
  struct Case {
    const char* name;
    // Builds the damaged bytes only when the loop reaches the case, so the table itself holds no
    // copies of the sample.
    std::function<Bytes8()> make;
    ErrorKind kind;
  };
  auto with = [&](std::function<void(Bytes8&)> damage) {
    // The damage function is captured by value because it is a parameter of the outer lambda and
    // would be gone when the case runs. The good bytes outlive the table, so a reference is
    // enough, and each call damages a fresh copy.
    return [&good, damage] {
      Bytes8 b = good;
      damage(b);
      return b;
    };
  };
  const Case cases[] = {
      {"empty", [] { return Bytes8{}; }, ErrorKind::InvalidData},
      {"zeroed header", with([](Bytes8& b) { std::fill(b.begin(), b.begin() + 512, 0); }), ErrorKind::InvalidData},
      {"zero root offsets", with([](Bytes8& b) { testing::put64(b, 224, 0); }), ErrorKind::InvalidData},
      {"truncated to 64 KiB", with([](Bytes8& b) { b.resize(65536); }), ErrorKind::InvalidData},
      {"root page zeroed", with([](Bytes8& b) {
         // The page offset is read from the header first, since the damage must hit the page the
         // header really points to while the header stays intact.
         const auto root = load_le<std::uint64_t>(b.data() + 224);
         std::fill(b.begin() + root, b.begin() + root + 512, 0);
       }), ErrorKind::InvalidData},
      {"root page past the end", with([](Bytes8& b) { testing::put64(b, 240, b.size() + 4096); }), ErrorKind::InvalidData},
  };
  for (const Case& c : cases) {
    auto store = open_bytes(c.make());
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(store.error().kind(), c.kind) << c.name << ": " << store.error().render();
  }
  // A path that does not exist must be told apart from a damaged file: NotFound, not InvalidData.
  auto missing = open_indexed_store_blocking(kSamples / "no such file.pst", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

TEST(IndexedStore, StraysAttachInAFixedOrderAndSurvivePromotion) {
  // Root 0x122 holding the top folder; strays attach to the former root
  // (their parents are gone) and must end up under the promoted folder.
  IndexedFolder root = folder(0x122, "", {folder(0x8062, "Search Root"), folder(0x8022, "Top of Personal Folders",
                                                                               {folder(0x8082, "Inbox")})});
  StrayNodes strays;
  strays.folders.push_back({0x9999, folder(0x80A2, "Lost folder")});
  // 0x8082 is the Inbox in the tree, so this one nests there, while 0x9999 above matches nothing
  // and falls back to the root.
  strays.folders.push_back({0x8082, folder(0x80C2, "Under inbox")});
  strays.messages[0x7777] = {0x200044, 0x200064};
  strays.messages[0x5555] = {0x200024};
  strays.messages[0x122] = {0x200084};
  // This parent is itself a stray folder, so the message finds it only if folders are attached
  // before messages. The (1) after "Lost folder" in the outline proves that order.
  strays.messages[0x80A2] = {0x2000A4};
  attach_strays_and_promote(root, std::move(strays));
  EXPECT_EQ(outline(root),
            "Top of Personal Folders[32802](0){Inbox[32898](4){Under inbox[32962](0){}}Lost folder[32930](1){}}");
  // Groups come in ascending parent order: 0x122's, then 0x5555's, then 0x7777's.
  EXPECT_EQ(root.subfolders[0].message_nids, (std::vector<Nid>{0x200084, 0x200024, 0x200044, 0x200064}));
}

TEST(IndexedStore, StrayMessageGroupsLandInAscendingParentOrder) {
  IndexedFolder root = folder(0x8022, "Top of Personal Folders", {folder(0x8082, "INBOX")});
  StrayNodes strays;
  // Inserted neither ascending nor descending, so that a container of
  // another order (a hash map's, insertion or its reverse) shows here.
  strays.messages[0x5555] = {0x24};
  strays.messages[0x7777] = {0x44, 0x64};
  strays.messages[0x3333] = {0x14};
  attach_strays_and_promote(root, std::move(strays));
  EXPECT_EQ(root.subfolders[0].message_nids, (std::vector<Nid>{0x14, 0x24, 0x44, 0x64}));
  // Without an Inbox they go to the root; a root with another name is not
  // replaced by a top folder below it.
  IndexedFolder kept = folder(0x8022, "My archive", {folder(0x80A2, "Top of Information Store")});
  StrayNodes more;
  more.messages[0x1] = {0x84};
  attach_strays_and_promote(kept, std::move(more));
  // An unchanged node id shows that "My archive" is still the root; a promotion would have put
  // 0x80A2 here.
  EXPECT_EQ(kept.nid, 0x8022u);
  EXPECT_EQ(kept.message_nids, (std::vector<Nid>{0x84}));
}

// A chain of folders, each the NBT child of the one before.
FakeArchive folder_chain(int depth) {
  FakeArchive archive;
  Bid bid = 0x100;
  for (int i = 0; i < depth; ++i) {
    HeapBuilder heap(0xBC);
    const std::uint32_t name = heap.add(testing::utf16("F" + std::to_string(i)));
    // The id is advanced here, before add_node uses it, so folder 0 gets block 0x104 and folder 1
    // gets 0x108. Property 0x3001 with type 0x001F is the display name as UTF-16 text.
    archive.add_block(bid += 4, testing::pc_heap(heap, {{0x3001, 0x001F, name}}));
    // Steps of 32 leave the low five bits, the node type, unchanged: 0x8022, 0x8042 and 0x8062 are
    // all normal folders. Subtracting 32 therefore gives the previous folder as the parent.
    const Nid nid = 0x8022 + 32 * static_cast<Nid>(i);
    archive.add_node(nid, bid, 0, i == 0 ? 0x122 : nid - 32);
  }
  return archive;
}

TEST(IndexedStore, DeepFolderChainsAreRefused) {
  // One depth on each side of the limit of 512 levels.
  for (int depth : {100, 600}) {
    FakeArchive archive = folder_chain(depth);
    auto opened = archive.open();
    auto root = build_indexed_folder(opened->reader, 0x8022, "x", "IPF.Note");
    ASSERT_TRUE(root);
    FolderClassIndex classes;
    auto walked = build_folder_tree(opened->reader, *root, classes);
    if (depth < static_cast<int>(kMaxFolderDepth)) {
      ASSERT_TRUE(walked) << walked.error().render();
      const IndexedFolder* f = &*root;
      // Counting starts at 1 for the root itself, so a chain of 100 ends at level 100 with the
      // folder named "F99".
      int levels = 1;
      while (!f->subfolders.empty()) f = &f->subfolders[0], ++levels;
      EXPECT_EQ(levels, depth);
      EXPECT_EQ(f->display_name, "F" + std::to_string(depth - 1));
    } else {
      // The indexed walk ends with an error here, whereas the loaded store keeps such folders and
      // attaches them at its depth limit.
      ASSERT_FALSE(walked);
      EXPECT_EQ(walked.error().kind(), ErrorKind::InvalidData);
      EXPECT_NE(walked.error().detail().find("deeper than 512 levels"), std::string::npos);
    }
  }
}

// A well-known name, in any letter case, decides the class only when the given class is empty or
// plain "IPF.Note". A more specific class such as "IPF.Note.Custom" stays.
TEST(IndexedStore, FolderClassesFromNames) {
  EXPECT_EQ(folder_class_for("calendar", "IPF.Note"), "IPF.Appointment");
  EXPECT_EQ(folder_class_for("Suggested Contacts", ""), "IPF.Contact");
  EXPECT_EQ(folder_class_for("Calendar", "IPF.Note.Custom"), "IPF.Note.Custom");
  EXPECT_EQ(folder_class_for("Inbox", "IPF.Note"), "IPF.Note");
}

}  // namespace
}  // namespace qx
