// Every sample archive both independent readers open gives the same folder
// tree here as pffexport: the same folders (by node id) under the same
// parents with the same names, listing the same messages.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "engine/messaging/indexed.h"
#include "tests/samples.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

struct OracleFolder {
  std::string name;
  Nid parent = 0;
  std::set<Nid> items;
};

// Folders and items pffexport exports, keyed by node id, parsed from its log.
struct OracleTree {
  bool opened = false;
  // Items pffexport found but did not export (kinds it does not handle, such
  // as IPM.Post); its log names no identifier for them.
  int skipped = 0;
  std::map<Nid, OracleFolder> folders;
  std::map<std::string, Nid> folder_by_path;
  // Exported items: node id -> (kind, the directory pffexport wrote it to).
  std::map<Nid, std::pair<std::string, fs::path>> items;
};

std::vector<fs::path> sample_archives() {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(QX_SAMPLES_DIR)) {
    const auto ext = entry.path().extension().string();
    if (entry.is_regular_file() && (ext == ".pst" || ext == ".ost")) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

OracleTree run_pffexport(const fs::path& archive, const fs::path& work) {
  OracleTree tree;
  fs::remove_all(work);
  fs::create_directories(work);
  const fs::path log = work / "log.txt";
  const std::string command = "cd " + shell_quote(work.string()) + " && pffexport -q -l log.txt -t out " +
                              shell_quote(archive.string()) + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(log);
  if (status != 0 || !in) return tree;
  tree.opened = true;
  static const RE2 processing(R"(^Processing ([a-z ]+): \d+ \(identifier: (\d+)\) in path: (.*)$)");
  static const RE2 saving(R"(^Saving folder with name: (.*) as: (.*)$)");
  static const RE2 skipped(R"(^Skipped export of item: \d+ out of: \d+ of type: .*)");
  static const RE2 created(R"(^Created directory: (.*)\.$)");
  Nid pending_item = 0;
  std::string pending_kind, dir;
  std::string line, kind, path, name, as;
  std::uint64_t id = 0;
  Nid pending_folder = 0;
  std::string pending_path;
  while (std::getline(in, line)) {
    if (RE2::FullMatch(line, processing, &kind, &id, &path)) {
      const Nid nid = static_cast<Nid>(id);
      auto parent = tree.folder_by_path.find(path);
      const Nid parent_nid = parent == tree.folder_by_path.end() ? 0 : parent->second;
      if (kind == "folder") {
        tree.folders[nid].parent = parent_nid;
        pending_folder = nid;
        pending_path = path;
      } else if (parent_nid != 0) {
        tree.folders[parent_nid].items.insert(nid);
        pending_item = nid;
        pending_kind = kind;
      }
    } else if (pending_item != 0 && RE2::FullMatch(line, created, &dir)) {
      tree.items[pending_item] = {pending_kind, work / dir};
      pending_item = 0;
    } else if (RE2::FullMatch(line, skipped)) {
      ++tree.skipped;
    } else if (pending_folder != 0 && RE2::FullMatch(line, saving, &name, &as)) {
      tree.folders[pending_folder].name = name;
      tree.folder_by_path[pending_path + as + "/"] = pending_folder;
      pending_folder = 0;
    }
  }
  return tree;
}

// pffexport's view of each sample, run once per test program.
class OracleCache {
 public:
  ~OracleCache() { fs::remove_all(root_); }
  const OracleTree& get(const fs::path& archive) {
    auto it = trees_.find(archive);
    if (it != trees_.end()) return it->second;
    const fs::path work = root_ / std::to_string(trees_.size());
    return trees_.emplace(archive, run_pffexport(archive, work)).first->second;
  }

 private:
  fs::path root_ = fs::temp_directory_path() / ("qx_pff_oracle_" + std::to_string(::getpid()));
  std::map<fs::path, OracleTree> trees_;
};

OracleCache& oracle_cache() {
  static OracleCache cache;
  return cache;
}

// Compares our subtree at `ours` with the oracle's folder of the same nid.
void compare(const IndexedFolder& ours, const OracleTree& oracle, const std::string& where, int& folders_compared,
             int& extra_items) {
  ++folders_compared;
  std::set<Nid> our_items(ours.message_nids.begin(), ours.message_nids.end());
  EXPECT_EQ(our_items.size(), ours.message_nids.size()) << where << ": a message listed twice";
  auto it = oracle.folders.find(ours.nid);
  std::set<Nid> oracle_children;
  for (const auto& [nid, folder] : oracle.folders)
    if (folder.parent == ours.nid) oracle_children.insert(nid);
  if (it != oracle.folders.end()) {
    // Every item pffexport exports is listed here; items beyond those must
    // be ones it skipped.
    for (Nid nid : it->second.items) EXPECT_TRUE(our_items.contains(nid)) << where << ": message " << nid << " missing";
    for (Nid nid : our_items)
      if (!it->second.items.contains(nid)) ++extra_items;
  } else {
    extra_items += static_cast<int>(our_items.size());
  }
  std::set<Nid> our_children;
  for (const IndexedFolder& sub : ours.subfolders) {
    our_children.insert(sub.nid);
    auto o = oracle.folders.find(sub.nid);
    if (o == oracle.folders.end()) {
      ADD_FAILURE() << where << ": folder " << sub.display_name << " (nid " << sub.nid << ") not exported by pffexport";
      continue;
    }
    EXPECT_EQ(sub.display_name, o->second.name) << where;
    compare(sub, oracle, where + "/" + sub.display_name, folders_compared, extra_items);
  }
  EXPECT_EQ(our_children, oracle_children) << where << ": subfolders differ";
}

TEST(IndexedStoreOracle, FolderTreesMatchPffexportOnEverySample) {
  QX_SKIP_WITHOUT_SAMPLES();
  const auto archives = sample_archives();
  ASSERT_FALSE(archives.empty());
  int opened_by_both = 0, refused_by_both = 0;
  for (const fs::path& archive : archives) {
    SCOPED_TRACE(archive.string());
    const OracleTree& oracle = oracle_cache().get(archive);
    auto store = open_indexed_store_blocking(archive, 0);
    if (!oracle.opened) {
      EXPECT_FALSE(store.has_value()) << "pffexport refuses this file, we opened it";
      if (!store) {
        EXPECT_EQ(store.error().kind(), ErrorKind::InvalidData) << store.error().render();
        ++refused_by_both;
      }
      continue;
    }
    ASSERT_TRUE(store.has_value()) << store.error().render();
    ++opened_by_both;
    int compared = 0, extra = 0;
    const IndexedFolder& root = store->root;
    if (oracle.folders.contains(root.nid)) {
      EXPECT_EQ(root.display_name, oracle.folders.at(root.nid).name);
      compare(root, oracle, root.display_name, compared, extra);
    } else {
      // Our root is the oracle's export root: compare its top level.
      for (const IndexedFolder& sub : root.subfolders) {
        if (!oracle.folders.contains(sub.nid)) {
          ADD_FAILURE() << "folder " << sub.display_name << " not exported by pffexport";
          continue;
        }
        compare(sub, oracle, sub.display_name, compared, extra);
      }
    }
    // (Skipped items of folders outside our tree, such as free/busy data, count
    // there too.)
    EXPECT_LE(extra, oracle.skipped) << "messages listed here that pffexport neither exports nor skips";
    EXPECT_GT(compared, 0);
    // Every message nid of the tree has a class.
    std::vector<const IndexedFolder*> stack{&root};
    while (!stack.empty()) {
      const IndexedFolder* f = stack.back();
      stack.pop_back();
      for (Nid nid : f->message_nids) EXPECT_TRUE(store->folder_classes.contains(nid));
      for (const auto& sub : f->subfolders) stack.push_back(&sub);
    }
  }
  std::printf("opened by both: %d, refused by both: %d of %zu samples\n", opened_by_both, refused_by_both,
              archives.size());
  EXPECT_GT(opened_by_both, 40);
}

// The fields pffexport prints for an item, from its text file.
std::map<std::string, std::string> item_fields(const fs::path& file) {
  std::map<std::string, std::string> fields;
  std::ifstream in(file);
  std::string line;
  static const RE2 field(R"(^([A-Za-z0-9 ]+):\t+(.*)$)");
  std::string key, value;
  while (std::getline(in, line))
    if (RE2::FullMatch(line, field, &key, &value)) fields.emplace(key, value);
  return fields;
}

// pffexport's date form: "Aug 19, 2004 18:30:00.000000000 UTC".
std::string pff_date(const PropValue& value) {
  auto instant = value.as_datetime();
  if (!instant) return "(none)";
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string rfc = datetime_to_rfc3339(DateTime{instant->unix_seconds, 0});  // YYYY-MM-DDTHH:MM:SS+00:00
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s %s, %s %s.%09u UTC", kMonths[std::stoi(rfc.substr(5, 2)) - 1],
                rfc.substr(8, 2).c_str(), rfc.substr(0, 4).c_str(), rfc.substr(11, 8).c_str(), instant->nanoseconds);
  return buffer;
}

std::string text_of(const PropertyBag& bag, PropTag tag) { return props_get_text(bag, tag, ""); }

// Named properties read through the file's name-to-id map sit at their fixed
// tags: appointment start, end and location, task status, percent complete
// and completion, contact e-mail address, as pffexport reads them.
// lspst (the other independent reader) lists the folders below the root by
// name; every one of them is a folder of ours. (Its item lines are not
// compared: it also lists nodes that no contents table holds, and leaves out
// kinds it does not read, such as notes; pffexport's message lists above are
// the count to match.)
TEST(IndexedStoreOracle, FoldersMatchLspstOnEverySample) {
  QX_SKIP_WITHOUT_SAMPLES();
  if (std::system("command -v lspst >/dev/null 2>&1") != 0) GTEST_SKIP() << "lspst missing";
  const fs::path work = fs::temp_directory_path() / ("qx_lspst_" + std::to_string(::getpid()));
  fs::create_directories(work);
  int compared = 0, archives = 0;
  for (const fs::path& archive : sample_archives()) {
    SCOPED_TRACE(archive.string());
    const fs::path listing = work / "list.txt";
    if (std::system(("lspst " + shell_quote(archive.string()) + " >" + shell_quote(listing.string()) + " 2>/dev/null").c_str()) != 0)
      continue;
    auto store = open_indexed_store_blocking(archive, 0);
    if (!store) continue;  // the pffexport comparison covers refusals
    std::multiset<std::string> theirs, ours;
    std::ifstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Folder \"", 0) == 0 && line.size() > 9 && line.back() == '"')
        theirs.insert(line.substr(8, line.size() - 9));
    }
    std::vector<const IndexedFolder*> stack;
    for (const auto& sub : store->root.subfolders) stack.push_back(&sub);
    while (!stack.empty()) {
      const IndexedFolder* f = stack.back();
      stack.pop_back();
      ours.insert(f->display_name);
      for (const auto& sub : f->subfolders) stack.push_back(&sub);
    }
    std::vector<std::string> missing;
    std::set_difference(theirs.begin(), theirs.end(), ours.begin(), ours.end(), std::back_inserter(missing));
    EXPECT_TRUE(missing.empty()) << "lspst lists a folder we lack: " << missing.front();
    compared += static_cast<int>(theirs.size());
    ++archives;
  }
  fs::remove_all(work);
  std::printf("folders listed by lspst: %d in %d samples\n", compared, archives);
  EXPECT_GT(archives, 40);
  EXPECT_GT(compared, 80);
}

TEST(IndexedStoreOracle, NamedPropertiesMatchPffexport) {
  QX_SKIP_WITHOUT_SAMPLES();
  int appointments = 0, tasks = 0, contacts = 0;
  for (const fs::path& archive : sample_archives()) {
    const OracleTree& oracle = oracle_cache().get(archive);
    if (!oracle.opened || oracle.items.empty()) continue;
    SCOPED_TRACE(archive.string());
    auto store = open_indexed_store_blocking(archive, 0);
    ASSERT_TRUE(store.has_value());
    auto source = open_pst_source(store->input);
    ASSERT_TRUE(source);
    PstReader reader = store->make_reader(*source);
    for (const auto& [nid, item] : oracle.items) {
      const auto& [kind, dir] = item;
      if (kind != "appointment" && kind != "task" && kind != "contact") continue;
      SCOPED_TRACE(dir.string());
      auto bag = reader.read_node_props(nid);
      ASSERT_TRUE(bag);
      if (kind == "appointment") {
        auto fields = item_fields(dir / "Appointment.txt");
        ASSERT_TRUE(fields.contains("Start time"));
        EXPECT_EQ(pff_date(bag->contains(0x820D0040) ? bag->at(0x820D0040).value : PropValue()), fields["Start time"]);
        EXPECT_EQ(pff_date(bag->contains(0x820E0040) ? bag->at(0x820E0040).value : PropValue()), fields["End time"]);
        EXPECT_EQ(text_of(*bag, 0x8208001F), fields["Location"]);
        ++appointments;
      } else if (kind == "task") {
        auto fields = item_fields(dir / "Task.txt");
        ASSERT_TRUE(fields.contains("Status"));
        char status[16];
        std::snprintf(status, sizeof status, "0x%08x", bag->at(0x81010003).value.as_i32_or(-1));
        EXPECT_EQ(status, fields["Status"]);
        ASSERT_TRUE(bag->contains(0x81020005));
        const double* percent = bag->at(0x81020005).value.get_if<double>();
        ASSERT_NE(percent, nullptr) << "percent complete is a double";
        EXPECT_EQ(std::to_string(static_cast<int>(*percent)), fields["Percentage complete"]);
        EXPECT_EQ(bag->at(0x811C000B).value.as_bool_or(false) ? "yes" : "no", fields["Is complete"]);
        ++tasks;
      } else {
        auto fields = item_fields(dir / "Contact.txt");
        EXPECT_EQ(text_of(*bag, 0x8083001F), fields["Email address 1"]);
        ++contacts;
      }
    }
  }
  EXPECT_GE(appointments, 5);
  EXPECT_GE(tasks, 1);
  EXPECT_GE(contacts, 10);
}

}  // namespace
}  // namespace qx
