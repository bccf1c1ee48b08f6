// Whole-store save, and the archive reader of this project reading what the
// writer wrote (which shares our assumptions, so the oracle tests of
// pst_stream_writer_test.cpp carry the weight; these catch disagreements
// between our own reader and writer).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <fstream>

#include "engine/messaging/indexed.h"
#include "engine/messaging/loaded_store.h"
#include "engine/messaging/message_reader.h"
#include "engine/pst_writer/name_id_map_writer.h"
#include "engine/pst_writer/pst_oracle_corpus.h"
#include "engine/ndb/pst_reader.h"
#include "engine/pst_writer/pst_stream_writer.h"
#include "engine/ndb/source.h"
#include "engine/pst_writer/store_writer.h"
#include "engine/ltp/table_context.h"
#include "engine/ltp/tc_builder.h"
#include "engine/mail_api/mail_folder.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

struct Dir {
  fs::path path;
  Dir() {
    path = fs::temp_directory_path() /
           ("qx_store_writer_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Dir() { fs::remove_all(path); }
};

std::vector<std::string> names_of(const std::vector<IndexedFolder>& folders) {
  std::vector<std::string> out;
  for (const auto& f : folders) out.push_back(f.display_name);
  return out;
}

TEST(PstWriterOwnReader, ReadsTheFolderTreeMessagesAndNamedProperties) {
  Dir dir;
  const fs::path pst = dir.path / "oracle.pst";
  PstStreamOptions options;
  options.contents_rows_in_memory = 16;
  auto session = PstStreamSession::create(pst, options);
  ASSERT_TRUE(session);
  ASSERT_TRUE(oracle::write_oracle_corpus(*session, oracle::CorpusOptions{100}));
  ASSERT_TRUE(session->finalize());

  auto store = open_indexed_store_blocking(pst, 1 << 30);
  ASSERT_TRUE(store) << store.error().render();
  const IndexedFolder& root = store->root;
  EXPECT_EQ(root.display_name, "Top of Personal Folders");
  EXPECT_EQ(names_of(root.subfolders),
            (std::vector<std::string>{"Inbox", "Bulk", "Contacts", "Calendar", "Tasks", "Deleted Items"}));
  const IndexedFolder& inbox = root.subfolders[0];
  EXPECT_EQ(inbox.message_nids.size(), 7u);
  ASSERT_EQ(names_of(inbox.subfolders), std::vector<std::string>{"Projects"});
  ASSERT_EQ(names_of(inbox.subfolders[0].subfolders), std::vector<std::string>{"Alpha"});
  EXPECT_EQ(root.subfolders[1].message_nids.size(), 100u);  // through the rows file
  EXPECT_EQ(root.subfolders[5].nid, 0x8062u);
  EXPECT_EQ(inbox.nid, 0x8082u);

  PstSource source = *open_pst_source(store->input);
  PstReader reader = store->make_reader(source);
  // The 500-property message has a BTH with an index level.
  auto many = reader.read_node_props(inbox.message_nids[5]);
  ASSERT_TRUE(many);
  EXPECT_GE(many->size(), 500u);
  // Its heap outgrew one block: the property context is a data tree of
  // several heap blocks, none dropped.
  auto heap_blocks = reader.read_node_data(store->index.nbt.find(inbox.message_nids[5])->data_bid);
  ASSERT_TRUE(heap_blocks);
  EXPECT_GT(heap_blocks->size(), 1u);
  // Multi-valued values keep their own types and stored bytes.
  for (PropTag tag : {0x5FF01003u, 0x5FF11014u, 0x5FF2101Fu, 0x5FF31102u}) {
    ASSERT_TRUE(many->count(tag)) << std::hex << tag;
    EXPECT_NE(many->at(tag).value.get_if<Binary>(), nullptr) << std::hex << tag;
  }
  EXPECT_EQ(many->at(0x5FF01003).value.get_if<Binary>()->size(), 12u);
  // The 9,000-character subject is too large for a cell in the contents
  // table's heap: the cell lives in a subnode of the table and reads whole.
  const std::optional<NbtEntry> contents = store->index.nbt.find((inbox.nid & ~Nid{0x1F}) | 0x0E);
  ASSERT_TRUE(contents);
  auto rows = read_table_context(reader, contents->subnode_bid, contents->data_bid);
  ASSERT_TRUE(rows) << rows.error().render();
  std::size_t longest = 0;
  for (const TableRow& row : *rows) {
    auto it = row.find(0x0037001F);
    if (it != row.end() && it->second.get_if<std::string>()) longest = std::max(longest, it->second.get_if<std::string>()->size());
  }
  EXPECT_GE(longest, 9000u);
  // Named properties come back at the tags the system reads.
  const IndexedFolder& calendar = root.subfolders[3];
  auto subnodes = reader.read_subnode_entries(store->index.nbt.find(calendar.message_nids[1])->subnode_bid);
  ASSERT_TRUE(subnodes);
  auto appointment = reader.read_node_props(calendar.message_nids[1], &*subnodes);
  ASSERT_TRUE(appointment);
  ASSERT_TRUE(appointment->count(0x8214000B));
  EXPECT_EQ(appointment->at(0x8214000B).value, PropValue(true));
  ASSERT_TRUE(appointment->count(0x8208001F));
  EXPECT_EQ(appointment->at(0x8208001F).value, PropValue(std::string("Room 1")));
}

// A contents table longer than one row-matrix block: every block but the
// last holds floor(8176 / row size) whole rows and no part of another, in
// memory and through the rows file alike, and the table lists every
// message in order. (pffexport and readpst find messages without the
// contents table, so they would not notice rows cut across blocks.)
TEST(PstWriterOwnReader, ContentsTableBlocksHoldWholeRows) {
  for (const std::size_t in_memory : {std::size_t{8192}, std::size_t{64}}) {
    Dir dir;
    const fs::path pst = dir.path / "rows.pst";
    PstStreamOptions options;
    options.contents_rows_in_memory = in_memory;
    auto session = PstStreamSession::create(pst, options);
    ASSERT_TRUE(session);
    // Written while only the top of the store is open: listed there.
    ASSERT_TRUE(session->add_message(oracle::mail("[top] in the top folder", "body", 0)));
    ASSERT_TRUE(session->add_folder("Bulk", "IPF.Note"));
    constexpr int kMessages = 300;
    for (int i = 0; i < kMessages; ++i)
      ASSERT_TRUE(session->add_message(oracle::mail("[m" + std::to_string(i) + "] row", "body", i)));
    ASSERT_TRUE(session->finalize());

    auto store = open_indexed_store_blocking(pst, 1 << 30);
    ASSERT_TRUE(store) << store.error().render();
    PstSource source = *open_pst_source(store->input);
    PstReader reader = store->make_reader(source);
    const std::optional<NbtEntry> top = store->index.nbt.find((store->root.nid & ~Nid{0x1F}) | 0x0E);
    ASSERT_TRUE(top);
    auto top_rows = read_table_context(reader, top->subnode_bid, top->data_bid);
    ASSERT_TRUE(top_rows);
    ASSERT_EQ(top_rows->size(), 1u) << in_memory;
    EXPECT_EQ((*top_rows)[0].at(0x0037001F), PropValue(std::string("[top] in the top folder")));

    const IndexedFolder& bulk = store->root.subfolders.at(0);
    const std::optional<NbtEntry> contents = store->index.nbt.find((bulk.nid & ~Nid{0x1F}) | 0x0E);
    ASSERT_TRUE(contents);

    auto subnodes = reader.read_subnode_entries(contents->subnode_bid);
    ASSERT_TRUE(subnodes);
    const auto matrix = std::find_if(subnodes->begin(), subnodes->end(), [&](const SubnodeEntry& e) {
      return e.nid == row_matrix_nid(contents->nid);
    });
    ASSERT_NE(matrix, subnodes->end()) << in_memory;
    auto blocks = reader.read_node_data(matrix->data_bid);
    ASSERT_TRUE(blocks);
    const std::size_t row_size = TableLayout::of(kContentsColumns).row_size;
    const std::size_t per_block = 8176 / row_size;
    ASSERT_EQ(blocks->size(), (kMessages + per_block - 1) / per_block) << in_memory;
    for (std::size_t b = 0; b + 1 < blocks->size(); ++b) EXPECT_EQ((*blocks)[b].size(), per_block * row_size) << b;
    EXPECT_EQ(blocks->back().size(), (kMessages % per_block) * row_size);

    auto rows = read_table_context(reader, contents->subnode_bid, contents->data_bid);
    ASSERT_TRUE(rows) << rows.error().render();
    ASSERT_EQ(rows->size(), std::size_t{kMessages});
    ASSERT_EQ(bulk.message_nids.size(), std::size_t{kMessages});
    for (int i = 0; i < kMessages; ++i) {
      const TableRow& row = (*rows)[static_cast<std::size_t>(i)];
      EXPECT_EQ(row.at(0x67F20003), PropValue(static_cast<std::int32_t>(bulk.message_nids[static_cast<std::size_t>(i)])))
          << i;
      EXPECT_EQ(row.at(0x0037001F), PropValue("[m" + std::to_string(i) + "] row")) << i;
    }
  }
}

// A named property copied from another archive keeps its name: the new
// file maps it by GUID and name, whatever id it had in the source.
TEST(PstWriterNamedProperties, CopiedNamesAreMappedByGuidAndName) {
  Dir dir;
  const NamedPropertyKey custom{ps_public_strings(), true, 0, "X-Custom-Header"};
  const fs::path source_path = dir.path / "source.pst";
  {
    auto session = PstStreamSession::create(source_path);
    ASSERT_TRUE(session);
    const auto id = session->named_property_id(custom);
    ASSERT_EQ(id, std::uint16_t{0x8000});
    ASSERT_TRUE(session->add_folder("Inbox", "IPF.Note"));
    OutlookMessage m = oracle::mail("[m1] named", "body", 1);
    m.set_prop(make_prop_tag(*id, 0x001F), PropValue(std::string("custom value")));
    m.set_prop(0x8208001F, PropValue(std::string("Room 7")));
    ASSERT_TRUE(session->add_message(m));
    ASSERT_TRUE(session->finalize());
  }
  auto source = open_indexed_store_blocking(source_path, 1 << 30);
  ASSERT_TRUE(source);
  PstSource bytes = *open_pst_source(source->input);
  PstReader reader;
  reader.source = &bytes;
  reader.index = &source->index;
  reader.file_length = source->file_length;
  reader.crypt_method = source->crypt_method;
  reader.names = source->names.get();
  auto message = read_message(reader, source->root.subfolders.at(0).message_nids.at(0), "IPF.Note", true);
  ASSERT_TRUE(message) << message.error().render();
  ASSERT_TRUE(message->properties.count(0x8000001F));

  const fs::path copy_path = dir.path / "copy.pst";
  {
    auto session = PstStreamSession::create(copy_path);
    ASSERT_TRUE(session);
    // Another name takes 0x8000 first, so the copied one must move.
    ASSERT_EQ(session->named_property_id(NamedPropertyKey{ps_public_strings(), true, 0, "Other"}), std::uint16_t{0x8000});
    session->adopt_named_properties(*message, *source->names);
    EXPECT_FALSE(message->properties.count(0x8000001F));
    ASSERT_TRUE(message->properties.count(0x8001001F));
    EXPECT_TRUE(message->properties.count(0x8208001F));  // a well-known name keeps its id
    ASSERT_TRUE(session->add_folder("Inbox", "IPF.Note"));
    ASSERT_TRUE(session->add_message(*message));
    ASSERT_TRUE(session->finalize());
  }
  auto copy = open_indexed_store_blocking(copy_path, 1 << 30);
  ASSERT_TRUE(copy);
  const NamedProperty* mapped = copy->names->find(0x8001);
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(*mapped, custom);
  const NamedProperty* location = copy->names->find(0x8208);
  ASSERT_NE(location, nullptr);
  EXPECT_EQ(location->guid, psetid_appointment());
  EXPECT_EQ(location->long_id, 0x8208u);
}

MailFolder folder(std::string name, std::string cls) {
  MailFolder f;
  f.name = std::move(name);
  f.container_class = std::move(cls);
  return f;
}

TEST(WholeStoreSave, WritesTheTreeKeepsTheRecordKeyAndGivesTrashTheWastebasket) {
  Dir dir;
  MailStore store;
  store.context.record_key = Guid{{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x47, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01}};
  store.root = folder("Top of Personal Folders", "IPF.Note");
  MailFolder inbox = folder("Inbox", "IPF.Note");
  inbox.messages.push_back(oracle::mail("[m1] first", "one", 1));
  inbox.messages.push_back(oracle::mail("[m2] second", "two", 2));
  MailFolder nested = folder("Nested", "IPF.Note");
  nested.messages.push_back(oracle::mail("[m3] third", "three", 3));
  inbox.subfolders.push_back(std::move(nested));
  MailFolder trash = folder("Trash", "IPF.Note");
  trash.messages.push_back(oracle::mail("[m4] gone", "four", 4));
  store.root.subfolders.push_back(std::move(inbox));
  store.root.subfolders.push_back(std::move(trash));

  auto unbound = save_mail_store(store);
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().render(), "invalid operation: No file path bound; call save_to_file or save_to_writer.");

  store.bound_path = dir.path / "sub" / "saved.pst";
  ASSERT_TRUE(save_mail_store(store));
  EXPECT_EQ(store.bound_path, fs::canonical(dir.path / "sub" / "saved.pst"));
  // Nothing but the file is left beside it.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path / "sub")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"saved.pst"});

  auto reopened = open_indexed_store_blocking(*store.bound_path, 1 << 30);
  ASSERT_TRUE(reopened) << reopened.error().render();
  EXPECT_EQ(reopened->store_key, store.context.record_key);
  ASSERT_EQ(names_of(reopened->root.subfolders), (std::vector<std::string>{"Inbox", "Trash"}));
  EXPECT_EQ(reopened->root.subfolders[1].nid, 0x8062u);
  EXPECT_EQ(reopened->root.subfolders[0].message_nids.size(), 2u);
  EXPECT_EQ(reopened->root.subfolders[0].subfolders.at(0).message_nids.size(), 1u);
}

TEST(WholeStoreSave, AFailedSaveLeavesTheTargetAsItWas) {
  Dir dir;
  MailStore store;
  store.root = folder("Top of Personal Folders", "IPF.Note");
  store.root.messages.push_back(oracle::mail("[m1] x", "x", 1));
  // The target is a non-empty folder: the rename at the end fails.
  const fs::path target = dir.path / "target.pst";
  fs::create_directories(target / "keep");
  auto saved = save_mail_store_to(store, target);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(fs::is_directory(target / "keep"));
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path)) entries += e.path() != target;
  EXPECT_EQ(entries, 0u);  // no temporary file left behind
}

// What pffexport extracts, as multisets that ignore item numbering: (folder,
// subject) per item and (name, bytes) per attachment file.
struct Extracted {
  std::multiset<std::string> items;
  std::multiset<std::string> attachments;
};

Extracted pff_extract(const fs::path& pst, const fs::path& work) {
  Extracted out;
  const fs::path target = work / "x";
  fs::remove_all(target.string() + ".export");
  if (std::system(("pffexport -q -t '" + target.string() + "' '" + pst.string() + "' >/dev/null 2>&1").c_str()) != 0) return out;
  const fs::path root = target.string() + ".export";
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename() == "OutlookHeaders.txt") {
      std::ifstream in(e.path());
      std::string line, subject;
      while (std::getline(in, line))
        if (line.rfind("Subject:", 0) == 0) subject = line;
      out.items.insert(fs::relative(e.path().parent_path().parent_path(), root).string() + " | " + subject);
    } else if (e.is_regular_file() && e.path().parent_path().filename() == "Attachments") {
      std::ifstream in(e.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      out.attachments.insert(e.path().filename().string() + " | " + std::to_string(std::hash<std::string>{}(bytes)));
    }
  }
  return out;
}

// An archive written by another program, loaded whole and saved again,
// extracts to the same items and attachment bytes.
TEST(WholeStoreSave, RoundTripsArchivesFromOtherWriters) {
  if (std::system("command -v pffexport >/dev/null 2>&1") != 0) GTEST_SKIP();
  const fs::path base = fs::path(QX_SAMPLES_DIR) / "hughbe-PstReader/Tests/PstReaderTests/Resources";
  const char* samples[] = {
      "aspose-email/Aspose_Email-for-Java/aspose_Outlook.pst",  // Unicode, 50 attachments
      "DFRWS 2009 Rodeo/DFRWS2009-Outlook-Email.pst",           // Unicode
      "simiden/pst2john/97_outlook_pass12345.pst",               // ANSI, saved as Unicode
  };
  Dir dir;
  for (const char* sample : samples) {
    const fs::path source = base / sample;
    if (!fs::exists(source)) continue;
    auto store = open_pst_as_mail_store(source);
    ASSERT_TRUE(store) << sample << ": " << store.error().render();
    const fs::path saved = dir.path / "saved.pst";
    ASSERT_TRUE(save_mail_store_to(*store, saved)) << sample;
    const Extracted before = pff_extract(source, dir.path);
    const Extracted after = pff_extract(saved, dir.path);
    EXPECT_FALSE(before.items.empty()) << sample;
    // Folder paths differ only in the top folder's name.
    auto strip_top = [](const std::multiset<std::string>& in) {
      std::multiset<std::string> out;
      for (const auto& s : in) out.insert(s.substr(s.find('/') == std::string::npos ? 0 : s.find('/')));
      return out;
    };
    EXPECT_EQ(strip_top(after.items), strip_top(before.items)) << sample;
    EXPECT_EQ(after.attachments, before.attachments) << sample;
  }
}

}  // namespace
}  // namespace qx
