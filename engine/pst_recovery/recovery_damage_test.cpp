// Recovery of damaged copies of the sample archives, made here from the
// originals: the header zeroed, the B-tree roots zeroed, every B-tree page
// zeroed, 1% of the blocks overwritten, the file cut at 70%, and the deleted
// items a deep scan finds against pffexport's recovered items. Each kind
// prints its measured share of the source's messages.
//
// The messages a damage leaves intact are found by reading every message of
// the healthy file through a source that records the byte ranges the reader
// asks for: a message whose ranges miss every damaged byte must come back.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <map>
#include <random>
#include <set>

#include "engine/messaging/indexed.h"
#include "engine/messaging/message_reader.h"
#include "engine/ndb/source.h"
#include "engine/pst_recovery/ndb_carver.h"
#include "engine/pst_recovery/recovered_pst_writer.h"
#include "engine/pst_recovery/recovery_engine.h"
#include "engine/pst_recovery/testing/recovery_test_support.h"
#include "tests/samples.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using testing::MemorySink;
using testing::TempDir;

using Range = std::pair<std::uint64_t, std::uint64_t>;  // [begin, end)

// Passes reads through and notes where they fall.
class RecordingSource final : public PstByteSource {
 public:
  explicit RecordingSource(PstByteSource& inner) : inner_(inner) {}
  Result<void> seek_to(std::uint64_t offset) override {
    at_ = offset;
    return inner_.seek_to(offset);
  }
  Result<void> read_exact(std::span<std::uint8_t> buffer) override {
    ranges.emplace_back(at_, at_ + buffer.size());
    at_ += buffer.size();
    return inner_.read_exact(buffer);
  }
  std::uint64_t length() const override { return inner_.length(); }
  std::vector<Range> ranges;

 private:
  PstByteSource& inner_;
  std::uint64_t at_ = 0;
};

struct SourceMessage {
  std::string subject;
  bool has_body = false;
  std::string body;  // the plain text, else the HTML
  std::size_t recipients = 0;
  std::size_t attachments = 0;
  std::vector<Range> ranges;  // what reading it touched
};

struct Sample {
  fs::path path;
  std::vector<std::uint8_t> bytes;
  HeaderFacts header;
  std::vector<SourceMessage> messages;
  std::vector<Range> blocks;  // every block the block tree names
};

void collect(PstReader& reader, RecordingSource& recorder, const IndexedFolder& folder, std::vector<SourceMessage>& out) {
  for (Nid nid : folder.message_nids) {
    recorder.ranges.clear();
    auto message = read_message(reader, nid, folder.container_class, true);
    if (!message) continue;
    std::string body = message->body_text();
    if (body.empty()) body = message->html_body();
    out.push_back(SourceMessage{message->subject(), !body.empty(), body, message->recipients.size(),
                                message->attachments.size(), std::move(recorder.ranges)});
  }
  for (const IndexedFolder& sub : folder.subfolders) collect(reader, recorder, sub, out);
}

std::vector<Sample> load_samples() {
  std::vector<Sample> out;
  for (const fs::path& path : testing::sample_archives()) {
    if (fs::file_size(path) < 4096) continue;  // the HTML page named .pst
    Sample s{path, testing::read_bytes(path)};
    s.header = read_header_facts(std::span(s.bytes).first(std::min<std::size_t>(s.bytes.size(), 4096)));
    auto store = open_indexed_store_blocking(path, 0);
    if (!store) continue;
    auto source = open_pst_source(store->input);
    if (!source) continue;
    RecordingSource recorder(*source);
    PstReader reader = store->make_reader(*source);
    reader.source = &recorder;
    reader.names = nullptr;
    collect(reader, recorder, store->root, s.messages);
    for (const BbtEntry& e : store->index.bbt)
      s.blocks.emplace_back(e.offset, e.offset + s.header.layout.aligned_block_size(e.stored_size));
    out.push_back(std::move(s));
  }
  return out;
}

const std::vector<Sample>& samples() {
  static const std::vector<Sample> all = load_samples();
  return all;
}

struct Outcome {
  std::vector<RecoveredItem> items;
  std::uint64_t deleted = 0;
  bool ok = false;
  std::string error;
};

Outcome recover(const std::vector<std::uint8_t>& bytes, bool deep) {
  TempDir dir("dmg");
  const fs::path copy = dir.path() / "damaged.pst";
  testing::write_bytes(copy, bytes);
  MemorySink sink;
  auto result = run_recovery(copy.string(), deep, dir.path().string(), sink, {}, {});
  Outcome o;
  o.ok = result.has_value();
  if (!result) o.error = result.error();
  else o.deleted = result->deleted_items;
  for (auto& item : sink.items) o.items.push_back(std::move(item.item));
  // The per-run index folder is gone on every path.
  for (const auto& name : dir.entries()) EXPECT_EQ(name.rfind(".qx_rec_idx_", 0), std::string::npos) << name;
  return o;
}

bool touches(const std::vector<Range>& ranges, const std::vector<Range>& damaged) {
  for (const auto& [b, e] : ranges)
    for (const auto& [db, de] : damaged)
      if (b < de && db < e) return true;
  return false;
}

// Recovered items that answer the source's messages, matched by subject (and
// a body where the source had one).
// With `whole`, an item must also have as many recipients and attachments
// as its message.
struct Tally {
  bool whole = false;
  std::uint64_t wanted = 0;
  std::uint64_t found = 0;
  std::vector<std::string> missing;
  void add(const std::vector<const SourceMessage*>& source, const std::vector<RecoveredItem>& items, bool with_body,
           const std::string& sample) {
    auto counts = [&](std::size_t recipients, std::size_t attachments) {
      return whole ? "|r" + std::to_string(recipients) + "|a" + std::to_string(attachments) : std::string();
    };
    std::multiset<std::string> recovered;
    for (const RecoveredItem& item : items) {
      const bool body = !item.plain_body.empty() || !item.html_body.empty() || !item.rtf_body.empty();
      recovered.insert(item.subject + (with_body && body ? "|b" : "") + counts(item.recipients.size(), item.attachments.size()));
    }
    for (const SourceMessage* m : source) {
      ++wanted;
      auto it = recovered.find(m->subject + (with_body && m->has_body ? "|b" : "") + counts(m->recipients, m->attachments));
      if (it == recovered.end()) {
        missing.push_back(sample + ": '" + m->subject + "'");
        continue;
      }
      recovered.erase(it);
      ++found;
    }
  }
  double percent() const { return wanted ? 100.0 * static_cast<double>(found) / static_cast<double>(wanted) : 100.0; }
  std::string report(const char* kind) const {
    char line[200];
    std::snprintf(line, sizeof line, "[recovery quality] %-40s %6.2f%% (%llu of %llu)", kind, percent(),
                  static_cast<unsigned long long>(found), static_cast<unsigned long long>(wanted));
    return line;
  }
};

// Recovered items that carry the body of another message of the source:
// their subject names messages whose bodies all differ from theirs, and
// their body is that of a message with another subject. A body put with the
// wrong message is worse than none.
std::vector<std::string> foreign_bodies(const Sample& s, const std::vector<RecoveredItem>& items) {
  std::multimap<std::string, const std::string*> by_subject;
  std::set<std::string> bodies;
  for (const auto& m : s.messages) {
    by_subject.emplace(m.subject, &m.body);
    if (!m.body.empty()) bodies.insert(m.body);
  }
  std::vector<std::string> out;
  for (const RecoveredItem& item : items) {
    const std::string& body = item.plain_body.empty() ? item.html_body : item.plain_body;
    if (body.empty() || !bodies.count(body)) continue;
    auto [first, last] = by_subject.equal_range(item.subject);
    if (first == last) continue;
    bool own = false;
    for (auto it = first; it != last && !own; ++it) own = *it->second == body;
    if (!own) out.push_back(s.path.filename().string() + ": '" + item.subject + "'");
  }
  return out;
}

std::vector<const SourceMessage*> all_of(const Sample& s) {
  std::vector<const SourceMessage*> out;
  for (const auto& m : s.messages) out.push_back(&m);
  return out;
}

// One message per stored property context: several message nodes may share
// one (a sample holds 294 nodes over a single block); without the node tree
// only the block itself is left to find.
std::vector<const SourceMessage*> distinct_of(const std::vector<const SourceMessage*>& messages) {
  std::vector<const SourceMessage*> out;
  std::set<std::vector<Range>> seen;
  for (const SourceMessage* m : messages) {
    std::vector<Range> key = m->ranges;
    std::sort(key.begin(), key.end());
    if (seen.insert(std::move(key)).second) out.push_back(m);
  }
  return out;
}

void zero(std::vector<std::uint8_t>& bytes, std::uint64_t at, std::uint64_t size) {
  if (at >= bytes.size()) return;
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), std::min<std::uint64_t>(size, bytes.size() - at), 0);
}

// Pages on the page grid whose trailer names a B-tree page (type repeated).
std::vector<std::uint64_t> btree_pages(const Sample& s) {
  std::vector<std::uint64_t> out;
  const NdbLayout layout = s.header.layout;
  const std::size_t page = layout.page_size();
  for (std::uint64_t at = 0x4400; at + page <= s.bytes.size(); at += page) {
    const std::uint8_t type = s.bytes[at + layout.page_trailer_offset()];
    if ((type == 0x80 || type == 0x81) && s.bytes[at + layout.page_trailer_offset() + 1] == type) out.push_back(at);
  }
  return out;
}

TEST(RecoveryDamage, QualityOfEachDamageKind) {
  QX_SKIP_WITHOUT_SAMPLES();
  ASSERT_GT(samples().size(), 40u);
  Tally healthy, header, roots, pages, pages_distinct, corrupted, cut, cut_distinct;
  Tally pages_whole{.whole = true}, cut_whole{.whole = true};
  std::uint64_t corrupted_survivors = 0, cut_survivors = 0;
  std::vector<std::string> foreign;
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.path.filename().string());
    const std::string name = s.path.filename().string();
    ASSERT_TRUE(s.header.usable());

    auto base = recover(s.bytes, false);
    ASSERT_TRUE(base.ok) << base.error;
    healthy.add(all_of(s), base.items, true, name);

    // The header gone: the same items, found from the pages.
    auto bytes = s.bytes;
    zero(bytes, 0, 0x400);
    auto no_header = recover(bytes, false);
    ASSERT_TRUE(no_header.ok) << no_header.error;
    header.add(all_of(s), no_header.items, true, name);
    EXPECT_EQ(no_header.items.size(), base.items.size());

    // Both root pages gone.
    bytes = s.bytes;
    zero(bytes, s.header.nbt_root.offset, s.header.layout.page_size());
    zero(bytes, s.header.bbt_root.offset, s.header.layout.page_size());
    auto no_roots = recover(bytes, false);
    ASSERT_TRUE(no_roots.ok) << no_roots.error;
    roots.add(all_of(s), no_roots.items, false, name);

    // Every B-tree page gone: only a deep scan of the blocks is left.
    bytes = s.bytes;
    for (std::uint64_t at : btree_pages(s)) zero(bytes, at, s.header.layout.page_size());
    auto no_pages = recover(bytes, true);
    ASSERT_TRUE(no_pages.ok) << no_pages.error;
    pages.add(all_of(s), no_pages.items, true, name);
    pages_distinct.add(distinct_of(all_of(s)), no_pages.items, true, name);
    pages_whole.add(distinct_of(all_of(s)), no_pages.items, true, name);
    for (auto& f : foreign_bodies(s, no_pages.items)) foreign.push_back("every B-tree page zeroed: " + f);

    // 1% of the blocks overwritten (at least one): every message that read
    // none of them comes back.
    bytes = s.bytes;
    std::vector<Range> damaged;
    for (std::size_t i = s.blocks.size() / 200; i < s.blocks.size(); i += 100) {
      const auto [b, e] = s.blocks[i];
      for (std::uint64_t at = b; at < e && at < bytes.size(); ++at) bytes[at] ^= 0xA5;
      damaged.push_back(s.blocks[i]);
    }
    std::vector<const SourceMessage*> intact;
    for (const auto& m : s.messages)
      if (!touches(m.ranges, damaged)) intact.push_back(&m);
    corrupted_survivors += intact.size();
    auto broken = recover(bytes, true);
    ASSERT_TRUE(broken.ok) << broken.error;
    corrupted.add(intact, broken.items, true, name);

    // Cut at 70%.
    const std::uint64_t keep = s.bytes.size() * 7 / 10;
    bytes.assign(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(keep));
    intact.clear();
    for (const auto& m : s.messages)
      if (!touches(m.ranges, {{keep, s.bytes.size()}})) intact.push_back(&m);
    cut_survivors += intact.size();
    auto truncated = recover(bytes, true);
    ASSERT_TRUE(truncated.ok) << truncated.error;
    cut.add(intact, truncated.items, true, name);
    cut_distinct.add(distinct_of(intact), truncated.items, true, name);
    cut_whole.add(distinct_of(intact), truncated.items, true, name);
    for (auto& f : foreign_bodies(s, truncated.items)) foreign.push_back("cut at 70%: " + f);
    for (auto& f : foreign_bodies(s, broken.items)) foreign.push_back("1% blocks corrupted: " + f);
  }
  std::printf("%s\n", healthy.report("healthy (fast)").c_str());
  std::printf("%s\n", header.report("header zeroed (fast)").c_str());
  std::printf("%s\n", roots.report("NBT+BBT roots zeroed (fast)").c_str());
  std::printf("%s\n", pages.report("every B-tree page zeroed (deep)").c_str());
  std::printf("%s\n", pages_distinct.report("  the same, one per stored message").c_str());
  std::printf("%s\n", pages_whole.report("  ... with all recipients, attachments").c_str());
  std::printf("%s\n", corrupted.report("1% blocks corrupted, intact items (deep)").c_str());
  std::printf("%s\n", cut.report("cut at 70%, intact items (deep)").c_str());
  std::printf("%s\n", cut_distinct.report("  the same, one per stored message").c_str());
  std::printf("%s\n", cut_whole.report("  ... with all recipients, attachments").c_str());
  auto show = [](const Tally& t) {
    std::string out;
    for (std::size_t i = 0; i < t.missing.size() && i < 20; ++i) out += "\n  " + t.missing[i];
    return out;
  };
  EXPECT_EQ(healthy.found, healthy.wanted) << show(healthy);
  EXPECT_EQ(header.found, header.wanted) << show(header);
  EXPECT_GE(roots.percent(), 99.0) << show(roots);
  // A message found only by its property context gets its subnode tree back
  // from the carved blocks. Without the node tree, message nodes that share
  // one stored context come back once; the raw share counts each of them.
  EXPECT_GE(pages_distinct.percent(), 98.0) << show(pages_distinct);
  EXPECT_GE(pages.percent(), 59.0) << show(pages);
  EXPECT_GE(pages_whole.percent(), 95.0) << show(pages_whole);
  EXPECT_EQ(corrupted.found, corrupted.wanted) << show(corrupted);
  // Every intact stored message comes back, copies of live items among them
  // (their blocks are still allocated: their nodes were cut off, they are no
  // older versions). Nodes that shared one context come back once.
  EXPECT_EQ(cut_distinct.found, cut_distinct.wanted) << show(cut_distinct);
  EXPECT_EQ(cut_whole.found, cut_whole.wanted) << show(cut_whole);
  EXPECT_GE(cut.percent(), 84.0) << show(cut);
  std::printf("[recovery quality] %-40s %zu\n", "items with another message's body", foreign.size());
  EXPECT_TRUE(foreign.empty()) << ::testing::PrintToString(foreign);
  EXPECT_GT(corrupted_survivors, 0u);
  EXPECT_GT(cut_survivors, 0u);
}

// Every damage kind, and random bit flips, recovered into real volumes: the
// recovery never fails for a file that kept its pages, and every volume it
// writes opens in both independent readers.
TEST(RecoveryDamage, EveryVolumeOpensInTheIndependentReaders) {
  QX_SKIP_WITHOUT_SAMPLES();
  if (!testing::have_tool("pffinfo") || !testing::have_tool("readpst")) GTEST_SKIP() << "pffinfo or readpst missing";
  struct Volume {
    std::string label;
    fs::path path;
  };
  TempDir dir("dmgvol");
  std::vector<Volume> volumes;
  std::size_t runs = 0, failed_runs = 0;
  std::mt19937_64 random(20261231);
  std::size_t sample_number = 0;
  for (const Sample& s : samples()) {
    const std::string name = s.path.filename().string();
    const NdbLayout layout = s.header.layout;
    std::vector<std::pair<std::string, std::pair<std::vector<std::uint8_t>, bool>>> copies;
    auto bytes = s.bytes;
    zero(bytes, 0, 0x400);
    copies.push_back({"header zeroed", {bytes, false}});
    bytes = s.bytes;
    zero(bytes, s.header.nbt_root.offset, layout.page_size());
    zero(bytes, s.header.bbt_root.offset, layout.page_size());
    copies.push_back({"roots zeroed", {bytes, false}});
    bytes = s.bytes;
    for (std::uint64_t at : btree_pages(s)) zero(bytes, at, layout.page_size());
    copies.push_back({"every B-tree page zeroed", {bytes, true}});
    bytes.assign(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(s.bytes.size() * 7 / 10));
    copies.push_back({"cut at 70%", {bytes, true}});
    for (bool deep : {false, true}) {
      bytes = s.bytes;
      const std::size_t flips = std::max<std::size_t>(8, bytes.size() / 2048);
      for (std::size_t i = 0; i < flips; ++i) {
        const std::uint64_t bit = random() % (bytes.size() * 8);
        bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      }
      copies.push_back({deep ? "bit flips (deep)" : "bit flips (fast)", {bytes, deep}});
    }
    for (auto& [label, copy] : copies) {
      const std::string tag = std::to_string(sample_number) + "_" + std::to_string(runs);
      const fs::path source = dir.path() / ("src_" + tag + ".pst");
      testing::write_bytes(source, copy.first);
      const fs::path out = dir.path() / ("out_" + tag + ".pst");
      auto result = finalize_recovered_pst(source.string(), out, dir.path().string(), 0, copy.second, {}, {});
      ++runs;
      fs::remove(source);
      if (!result) {
        ++failed_runs;
        // Only damage that takes the pages away may leave nothing to find.
        EXPECT_TRUE(label.starts_with("bit flips") || label == "every B-tree page zeroed")
            << name << " / " << label << ": " << result.error();
        EXPECT_FALSE(fs::exists(out)) << name << " / " << label;
        continue;
      }
      for (const auto& v : result->volumes) volumes.push_back({name + " / " + label, v});
    }
    ++sample_number;
  }
  std::vector<std::future<std::string>> checks;
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    checks.push_back(std::async(std::launch::async, [&, i] {
      const Volume& v = volumes[i];
      const fs::path rp = dir.path() / ("rp_" + std::to_string(i));
      fs::create_directories(rp);
      std::string verdict;
      if (testing::run_quiet("pffinfo " + testing::quoted(v.path)) != 0) verdict += " pffinfo";
      if (testing::run_quiet("readpst -q -j 0 -o " + testing::quoted(rp) + " " + testing::quoted(v.path)) != 0)
        verdict += " readpst";
      fs::remove_all(rp);
      return verdict.empty() ? verdict : v.label + ":" + verdict;
    }));
    if (checks.size() >= 8 || i + 1 == volumes.size()) {
      for (auto& c : checks) {
        const std::string verdict = c.get();
        EXPECT_TRUE(verdict.empty()) << "refused by" << verdict;
      }
      checks.clear();
    }
  }
  std::printf("[recovery volumes] %zu recoveries, %zu ended with an error text, %zu volumes opened in pffinfo and readpst\n",
              runs, failed_runs, volumes.size());
  EXPECT_GT(volumes.size(), runs * 3 / 4);
}

}  // namespace
}  // namespace qx
