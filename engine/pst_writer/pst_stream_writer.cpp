/*
 * Writes a PST mail store in one pass from a stack of open folders. A message goes to the
 * innermost folder, either written at once or grouped and encoded on pipeline threads, then placed
 * in the order it came. Closing a folder writes its properties and tables and leaves a row for it
 * with the folder beneath on the stack. Opening or closing a folder and finalizing first drain the
 * pipeline, because jobs in flight hold a pointer to their folder. Finalizing closes what is still
 * open, then writes the store, name map, root and template nodes, which depend on everything
 * before them.
 */
#include "engine/pst_writer/pst_stream_writer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <span>
#include <utility>
#include <system_error>
#include <vector>

#include "engine/common/clock.h"
#include "engine/common/entry_id.h"
#include "engine/common/try.h"
#include "engine/pst_writer/ndb_writer.h"
#include "engine/pst_writer/node_writer.h"
#include "engine/pst_writer/ordered_pipeline.h"
#include "engine/pst_writer/spill_runs.h"
#include "engine/pst_writer/table_writer.h"
#include "engine/mail_api/outlook_message.h"

namespace qx {

namespace {

constexpr std::uint32_t kNidMessageStore = 0x21;
constexpr std::uint32_t kNidNameIdMap = 0x61;
constexpr std::uint32_t kNidRootFolder = 0x122;
constexpr std::uint32_t kNidTopOfStore = 0x8022;
constexpr std::uint32_t kNidSearchRoot = 0x8042;
constexpr std::uint32_t kNidDeletedItems = 0x8062;
// Node ids are built as index << 5 | type. The fixed folders 0x8022, 0x8042 and 0x8062 are indexes
// 0x401 to 0x403 with type 2, so numbering starts just past them: 0x404 gives 0x8082.
constexpr std::uint32_t kFirstFolderIndex = 0x404;
constexpr std::uint32_t kFirstMessageIndex = 0x10001;

// Built once on first use. Pipeline threads call this while encoding rows, and a function-local
// static is initialized safely when several threads arrive together.
const TableLayout& contents_layout() {
  static const TableLayout layout = TableLayout::of(kContentsColumns);
  return layout;
}

// Text made only of these six characters comes back empty, which add_folder relies on to put in
// its default name or class.
std::string trimmed(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Folds only A to Z, whatever the locale, so bytes outside ASCII must match exactly.
bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Nine bytes hold the eight digits and the terminator; 0x8082 gives "00008082".
std::string hex8(std::uint32_t v) {
  char b[9];
  std::snprintf(b, sizeof b, "%08x", v);
  return b;
}

// Messages in hand at once while they are encoded, by count and by the
// bytes they hold; a message holding more, or reading attachment data from
// its archive as it goes, is written whole in its turn instead.
constexpr std::size_t kGroupsInHand = 32;
constexpr std::uint64_t kBytesInHand = 24ull << 20;
// Compared with the result of bytes_held, inclusive: a message of exactly 16 MB is still encoded
// ahead, one byte more and it is written whole during placing.
constexpr std::uint64_t kLargestEncoded = 16ull << 20;
// Messages handed to a pipeline thread at once.
constexpr std::size_t kGroupMessages = 16;
constexpr std::uint64_t kGroupBytes = 4ull << 20;

// About the bytes a message holds in memory; none when some attachment data
// is read from its archive as it is written (`lazy_too`: counted as well).
std::optional<std::uint64_t> bytes_held(const OutlookMessage& message, int depth = 0, bool lazy_too = false) {
  // A flat base for each message. One with a 1000-byte text and one integer property, and nothing
  // else, comes to 1024 + 2000 + 16 = 3040.
  std::uint64_t total = 1024;
  for (const auto& [tag, entry] : message.properties) {
    if (const auto* text = entry.value.get_if<std::string>()) total += 2 * text->size();
    else if (const auto* bytes = entry.value.get_if<Binary>()) total += bytes->size();
    else total += 16;
  }
  for (const auto& r : message.recipients) total += 256 + 2 * (r.display_name.size() + r.email_address.size());
  for (const auto& a : message.attachments) {
    // One such attachment, even inside an embedded message, makes the answer none for the whole
    // outer message. Empty content has nothing to read, so it doesn't count as lazy.
    if (!lazy_too && !a.content.empty() && a.content.in_memory() == nullptr) return std::nullopt;
    total += 512 + a.content.size();
    // Bounds the recursion; messages nested deeper than this add nothing to the total.
    if (a.embedded_message && depth < 32) {
      const auto inner = bytes_held(*a.embedded_message, depth + 1, lazy_too);
      if (!inner) return std::nullopt;
      total += *inner;
    }
  }
  return total;
}

EngineError finalized_error() { return EngineError::invalid_operation("PstStreamSession already finalized"); }
EngineError writer_missing() { return EngineError::invalid_operation("PST stream writer missing"); }

}  // namespace

// Lives on the heap behind the session's unique_ptr, so its address survives a move of the
// session. Pipeline jobs capture that address, and the writer and row collectors are given a
// pointer to `spill`.
struct PstStreamSession::State {
  struct OpenFolder {
    std::string name;
    std::string container_class;
    std::unique_ptr<ContentsRowCollector> rows;
    // Hierarchy rows of the subfolders closed so far, added by close_folder_state and written out
    // when this folder is closed in turn.
    std::vector<TableRow> children;
    std::uint32_t nid = 0;
    std::uint32_t parent = 0;
    std::uint32_t content_count = 0;
    std::uint32_t unread_count = 0;
    // Properties supplied by the caller, already stripped in add_folder of those this writer works
    // out itself.
    PropertyBag extra;
  };

  PstStreamOptions options;
  SpillFolder spill;
  std::unique_ptr<NdbWriter> ndb;
  StoreIdentity store;
  NameIdMapWriter names;
  std::vector<OpenFolder> folders;
  std::uint64_t messages_written = 0;
  std::uint32_t next_folder_index = kFirstFolderIndex;
  std::uint32_t next_message_index = kFirstMessageIndex;
  bool deleted_items_taken = false;
  bool finalized = false;
  // Guards `names` once messages are encoded on the worker pool.
  std::mutex names_mutex;

  // On success the partly filled group has been submitted and the pipeline drained, so the caller
  // may touch `ndb` and `folders` directly. Without a pipeline nothing is ever waiting.
  Result<void> flush() {
    if (!pipeline) return {};
    TRY(submit_group());
    return pipeline->drain();
  }

  void note_named(const OutlookMessage& message) {
    // Named properties the reader translated to their long ids keep their
    // meaning in this file.
    auto note = [&](const PropertyBag& bag) {
      // Tags sort by property id, which sits in their upper 16 bits, so everything from 0x80000000
      // on has an id of 0x8000 or more, the named range. The walk can start there and run to the
      // end.
      for (auto it = bag.lower_bound(0x80000000u); it != bag.end(); ++it) names.note_fixed_id(prop_id_of(it->first));
    };
    std::lock_guard lock(names_mutex);
    note(message.properties);
    for (const auto& a : message.attachments) note(a.properties);
  }

  // The folder's share of a message once its node is in the file.
  // `row` with `serial`: its contents row and that row's serial form,
  // encoded beforehand.
  Result<void> count_message(OpenFolder& folder, const MessageWriteResult& written, EncodedRow* row = nullptr,
                             std::span<const std::uint8_t> serial = {}) {
    // Rows encoded on a pipeline thread go in with their serial bytes ready; a message written
    // directly hands over its plain contents row. The counts rise only after the push succeeds, so
    // they agree with the rows collected.
    if (row) TRY(folder.rows->push(*row, serial));
    else TRY(folder.rows->push(written.contents_row));
    ++folder.content_count;
    if (written.unread) ++folder.unread_count;
    return {};
  }

  // Writes the message whole at the end of the file, now.
  Result<void> write_now(OpenFolder& folder, const OutlookMessage& message, std::uint32_t nid) {
    // Uses `ndb` on the calling thread, so it may run only inside the placing step or after a
    // flush.
    const MessageWriteResult written = TRY(write_message_node(*ndb, store, message, nid, folder.nid));
    return count_message(folder, written);
  }

  // Hands a message to the pipeline: `make` and the encoding run on the
  // worker pool, the placing in turn. The folder stays where it is while
  // messages are in hand (folder changes flush first).
  // One message on its way through the pipeline.
  struct Pending {
    // Called once, by encode, which then clears it to let go of whatever it captured.
    PstStreamSession::MessageSource make;
    std::uint32_t nid = 0;
    // Set when the caller's thread has already recorded the message's named properties, so encode
    // must not do it again.
    bool noted = false;
    std::optional<OutlookMessage> message;  // left for the placing when it is not encoded
    std::optional<Result<EncodedMessage>> encoded;
    std::optional<EncodedRow> row;
    std::vector<std::uint8_t> row_serial;  // the row as a rows file holds it
    std::uint64_t bound = 0;  // its share of pending_bound
  };
  // Messages go to the pipeline a group at a time: one hand-over between
  // threads for each group rather than for each message.
  std::vector<Pending> group;
  std::uint64_t group_bytes = 0;
  // Last member: destroyed (waiting for every message in hand) first.
  std::unique_ptr<OrderedPipeline> pipeline;

  // Gives the message its node id and adds it to the current group, which is sent off once it
  // reaches 16 messages or about 4 MB. Success means the message was accepted, not that it is in
  // the file: an encoding or placing error shows up in a later submit, flush or finalize.
  Result<void> submit(PstStreamSession::MessageSource make, std::uint64_t expected_bytes, bool noted,
                     std::uint64_t total_bytes) {
    TRY(pipeline->status());
    Pending p;
    p.make = std::move(make);
    // The id is fixed here on the caller's thread, so ids follow the order of submission however
    // the encoding is scheduled. The first message gets 0x10001 << 5 | 4 = 0x200024.
    p.nid = next_message_index++ << 5 | 0x04;
    p.noted = noted;
    p.bound = pending_share(total_bytes);
    // Added before the hand-over, so messages still waiting in the group are part of the estimate
    // too. place takes the same share off again.
    pending_bound.fetch_add(p.bound, std::memory_order_relaxed);
    ++messages_written;
    group.push_back(std::move(p));
    // One message adds at most 24 MB, whatever size the caller expects. A group holding 3 MB that
    // receives a 100 MB message counts as 27 MB and is sent at once.
    group_bytes += std::min(expected_bytes, kBytesInHand);
    if (group.size() >= kGroupMessages || group_bytes >= kGroupBytes) return submit_group();
    return {};
  }

  // Runs on a pipeline thread and must not touch `ndb` or the folder, which belong to the placing
  // step. It shares only `names`, reached through note_named under its mutex.
  void encode(Pending& p) {
    OutlookMessage message = p.make();
    p.make = nullptr;
    if (!p.noted) note_named(message);
    const auto held = bytes_held(message);
    if (held && *held <= kLargestEncoded) {
      // A failure is kept in the result rather than returned, so that place reports it when this
      // message's turn comes.
      p.encoded = encode_message_node(store, message, p.nid, static_cast<std::size_t>(*held));
      if (*p.encoded) {
        TableRow& row = (*p.encoded)->result.contents_row;
        p.row = encode_row(contents_layout(), row);
        p.row->append_to(p.row_serial);
        // The encoded row and its serial form replace the plain one, so its memory need not be
        // held until placing.
        row.clear();
      }
    } else {
      // Too large, or with attachment data still to be read: the message itself is carried along
      // and place writes it whole.
      p.message = std::move(message);
    }
  }

  // Runs as the finish step of a group, one message after another, and is the pipeline's only path
  // to `ndb`, the folder's rows and its counts. That keeps nodes and rows in submission order.
  Result<void> place(OpenFolder& folder, Pending& p) {
    if (!p.encoded) {
      TRY(write_now(folder, *p.message, p.nid));
    } else {
      if (!*p.encoded) return fail(std::move(*p.encoded).error());
      EncodedMessage& encoded = **p.encoded;
      TRY(place_message_node(*ndb, encoded, p.nid, folder.nid));
      TRY(count_message(folder, encoded.result, p.row ? &*p.row : nullptr, p.row_serial));
    }
    // Copies the writer's figures to atomics for callers on another thread. Relaxed order is
    // enough for separate statistics, but a reader may see one figure updated before the next.
    placed_nodes.store(ndb->node_entries(), std::memory_order_relaxed);
    placed_blocks.store(ndb->block_entries(), std::memory_order_relaxed);
    placed_offset.store(ndb->high_offset(), std::memory_order_relaxed);
    pending_bound.fetch_sub(p.bound, std::memory_order_relaxed);
    return {};
  }

  // What one message in hand may add to the size estimate: its node and
  // blocks (a block at least every 8 KB, 48 bytes of estimate each, and its
  // trailer and alignment), the heaps' and tables' overhead, with a wide
  // margin over the bytes it holds.
  static std::uint64_t pending_share(std::uint64_t bytes) { return 4 * bytes + 64 * 1024; }

  // The figures of the messages placed, readable while a pipeline thread
  // places more; and the most the messages in hand may add.
  std::atomic<std::uint64_t> placed_nodes{0};
  std::atomic<std::uint64_t> placed_blocks{0};
  std::atomic<std::uint64_t> placed_offset{0};
  std::atomic<std::uint64_t> pending_bound{0};

  // Whether no pipeline thread can be writing now (only the caller submits
  // work, so the answer holds until it does).
  bool quiet() const { return !pipeline || !pipeline->busy(); }

  // Hands the group to the pipeline: the messages are made and encoded on
  // a pipeline thread, placed in turn. The folder stays where it is while
  // messages are in hand (folder changes flush first).
  Result<void> submit_group() {
    if (group.empty()) return {};
    // A pointer into a vector, valid only while no folder is pushed or popped. add_folder,
    // close_folder and finalize therefore flush before changing `folders`.
    OpenFolder* folder = &folders.back();
    // The work and finish steps both own the group: one fills in the encoded results, the other
    // reads them.
    auto job = std::make_shared<std::vector<Pending>>(std::move(group));
    // A moved-from vector is only guaranteed to be valid, not empty, so it is cleared before
    // collecting the next group.
    group.clear();
    const std::uint64_t bytes = group_bytes;
    group_bytes = 0;
    auto work = [this, job] {
      for (Pending& p : *job) encode(p);
    };
    // What is placed is let go with the group, after its finish, while the
    // next group's may run (a group is 16 messages or about 4 MB of them).
    auto finish = [this, job, folder]() -> Result<void> {
      // The first failure ends the group, leaving its later messages unplaced.
      for (Pending& p : *job) TRY(place(*folder, p));
      return {};
    };
    return pipeline->submit(bytes, std::move(work), std::move(finish));
  }

  void push_folder(std::string name, std::string container_class, std::uint32_t nid, std::uint32_t parent) {
    OpenFolder f;
    f.name = std::move(name);
    f.container_class = std::move(container_class);
    f.nid = nid;
    f.parent = parent;
    // The node id is unique among folders, so each rows file has its own name, such as
    // rows_00008082. With no spill folder the collector gets a null pointer.
    f.rows = std::make_unique<ContentsRowCollector>(contents_layout(), spill.present() ? &spill : nullptr,
                                                    "rows_" + hex8(nid), options.contents_rows_in_memory);
    folders.push_back(std::move(f));
  }

  // Writes a folder's property node, then its tables. The folder must already be off `folders`, so
  // that back() is its parent; the last one to close, the top of the store, has no parent here and
  // gets its row from write_fixed_nodes.
  Result<void> close_folder_state(OpenFolder& folder) {
    if (!ndb) return fail(writer_missing());
    const bool has_children = !folder.children.empty();
    std::vector<PropEntry> props;
    props.push_back({PropValue(folder.name), 0x3001001F});
    props.push_back({PropValue(folder.container_class), 0x3613001F});
    props.push_back({PropValue(static_cast<std::int32_t>(folder.content_count)), 0x36020003});
    props.push_back({PropValue(static_cast<std::int32_t>(folder.unread_count)), 0x36030003});
    props.push_back({PropValue(has_children), 0x360A000B});
    props.push_back({PropValue(writer_entry_id(store, folder.nid)), kPrEntryId});
    // A time supplied by the caller is kept; otherwise the moment of closing is used.
    if (auto it = folder.extra.find(0x30080040); it != folder.extra.end()) {
      props.push_back({it->second.value, 0x30080040});
    } else {
      props.push_back({PropValue(utc_now()), 0x30080040});
    }
    for (const auto& [tag, entry] : folder.extra) {
      bool present = false;
      // Values set above win over the caller's, and no tag is written twice.
      for (const auto& p : props) present = present || p.tag == tag;
      if (!present) props.push_back({entry.value, tag});
    }
    TRY(write_pc_node(*ndb, folder.nid, folder.parent, props));
    const RowFeed feed = TRY(folder.rows->feed());
    TRY(write_folder_tables(*ndb, folder.nid, folder.children, feed));
    // The collector must outlive write_folder_tables, which pulls the rows through the feed taken
    // from it.
    folder.rows.reset();
    if (!folders.empty()) {
      folders.back().children.push_back(build_hierarchy_row(store, folder.nid, folder.name, folder.container_class,
                                                            folder.content_count, folder.unread_count, has_children));
    }
    return {};
  }

  // Writes the nodes at fixed ids. It comes after all folders are closed, since the top folder's
  // final counts go into the root's hierarchy table.
  Result<void> write_fixed_nodes(std::uint32_t top_count, std::uint32_t top_unread, bool top_children) {
    NdbWriter& out = *ndb;
    const auto key = guid_to_windows_layout(store.record_key);
    std::vector<PropEntry> store_props;
    store_props.push_back({PropValue(Binary(key.begin(), key.end())), 0x0FF90102});
    store_props.push_back({PropValue(std::string("Personal folders")), 0x3001001F});
    store_props.push_back({PropValue(writer_entry_id(store, kNidTopOfStore)), 0x35E00102});
    store_props.push_back({PropValue(writer_entry_id(store, kNidDeletedItems)), 0x35E30102});
    store_props.push_back({PropValue(writer_entry_id(store, kNidSearchRoot)), 0x35E70102});
    store_props.push_back({PropValue(std::int32_t{63}), 0x35DF0003});
    store_props.push_back({PropValue(std::int32_t{0}), 0x67FF0003});
    for (const auto& [tag, entry] : options.store_properties) {
      auto same = std::find_if(store_props.begin(), store_props.end(), [&](const PropEntry& p) { return p.tag == tag; });
      // Here the caller's options win: a matching tag replaces the default in place, a new one is
      // appended.
      if (same != store_props.end()) same->value = entry.value;
      else store_props.push_back({entry.value, tag});
    }
    TRY(write_pc_node(out, kNidMessageStore, 0, store_props));

    // Written after the last message, because names are still being added while messages are
    // encoded. No lock is needed: finalize has drained the pipeline.
    TRY(write_pc_node(out, kNidNameIdMap, 0, names.build_properties()));

    std::vector<PropEntry> root;
    root.push_back({PropValue(std::string()), 0x3001001F});
    root.push_back({PropValue(std::int32_t{0}), 0x36020003});
    root.push_back({PropValue(std::int32_t{0}), 0x36030003});
    root.push_back({PropValue(true), 0x360A000B});
    root.push_back({PropValue(writer_entry_id(store, kNidRootFolder)), kPrEntryId});
    // The root folder is given itself as its parent.
    TRY(write_pc_node(out, kNidRootFolder, kNidRootFolder, root));
    const std::vector<TableRow> root_rows = {
        build_hierarchy_row(store, kNidTopOfStore, "Top of Personal Folders", "IPF.Note", top_count, top_unread,
                            top_children),
        build_hierarchy_row(store, kNidSearchRoot, "Search Root", "IPF.Note", 0, 0, false),
    };
    // A feed that reports the end at once, for tables without rows.
    const RowFeed none = [](EncodedRow&) -> Result<bool> { return false; };
    TRY(write_folder_tables(out, kNidRootFolder, root_rows, none));

    std::vector<PropEntry> search;
    search.push_back({PropValue(std::string("Search Root")), 0x3001001F});
    search.push_back({PropValue(std::string("IPF.Note")), 0x3613001F});
    search.push_back({PropValue(std::int32_t{0}), 0x36020003});
    search.push_back({PropValue(std::int32_t{0}), 0x36030003});
    search.push_back({PropValue(false), 0x360A000B});
    search.push_back({PropValue(writer_entry_id(store, kNidSearchRoot)), kPrEntryId});
    TRY(write_pc_node(out, kNidSearchRoot, kNidRootFolder, search));
    TRY(write_folder_tables(out, kNidSearchRoot, {}, none));

    // The table templates a client copies when it creates folders and
    // messages in the file, and the (empty) search management queue.
    static const TableLayout hierarchy = TableLayout::of(kHierarchyColumns);
    static const TableLayout recipients = TableLayout::of(kRecipientColumns);
    static const TableLayout attachments = TableLayout::of(kAttachmentColumns);
    const struct {
      std::uint32_t nid;
      const TableLayout* layout;
    } templates[] = {
        {0x60D, &hierarchy},          {0x60E, &contents_layout()}, {0x60F, &contents_layout()},
        {0x610, &contents_layout()},  {0x671, &attachments},       {0x692, &recipients},
    };
    for (const auto& t : templates) {
      const NodeRefs refs = TRY(write_table(out, *t.layout, none, t.nid));
      TRY(out.add_node(t.nid, refs.data_bid, refs.subnode_bid, 0));
    }
    TRY(out.add_node(0x1E1, 0, 0, 0));
    return {};
  }
};

// A moved-from session has no state. It may be assigned to, finalized or destroyed, but the other
// methods dereference the state unchecked.
PstStreamSession::PstStreamSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
PstStreamSession::PstStreamSession(PstStreamSession&&) noexcept = default;
PstStreamSession& PstStreamSession::operator=(PstStreamSession&& other) noexcept {
  if (this != &other) {
    // The session being replaced is completed first, and its result is dropped. Call finalize
    // beforehand if an error matters.
    if (state_ && !state_->finalized) (void)finalize();
    state_ = std::move(other.state_);
  }
  return *this;
}

PstStreamSession::~PstStreamSession() {
  // Completes a file left open, with no way to report failure. A session whose create failed
  // before the writer existed is skipped.
  if (state_ && !state_->finalized && state_->ndb) (void)finalize();
}

Result<PstStreamSession> PstStreamSession::create(const std::filesystem::path& output, const PstStreamOptions& options) {
  auto state = std::make_unique<State>();
  state->options = options;
  const std::filesystem::path parent = output.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(IoError::from_error_code(ec, "create " + parent.string()));
  }
  // Failing to get a spill folder is not an error; the writer and collectors then receive a null
  // pointer. This comes before both are made, since they are given the address of `spill`.
  if (auto folder = create_spill_folder(parent, "pst_spill")) state->spill = SpillFolder(std::move(*folder));
  auto ndb = NdbWriter::create(output, state->spill.present() ? &state->spill : nullptr);
  if (!ndb) return fail(std::move(ndb).error());
  state->ndb = std::move(*ndb);
  // Needed before any folder closes, because entry ids are derived from the store identity.
  state->store.record_key = options.record_key ? *options.record_key : random_guid_v4();
  // Bottom of the stack: it takes messages added before any add_folder and is closed only by
  // finalize.
  state->push_folder("Top of Personal Folders", "IPF.Note", kNidTopOfStore, kNidRootFolder);
  if (options.parallel_encoding) state->pipeline = std::make_unique<OrderedPipeline>(kGroupsInHand, kBytesInHand);
  return PstStreamSession(std::move(state));
}

Result<void> PstStreamSession::add_folder(std::string_view name, std::string_view container_class,
                                          const PropertyBag* properties) {
  State& s = *state_;
  if (s.finalized) return fail(finalized_error());
  // Pushing may reallocate `folders` and would leave the pointer held by a running group dangling.
  TRY(s.flush());
  const std::uint32_t parent = s.folders.empty() ? kNidTopOfStore : s.folders.back().nid;
  std::string folder_name = trimmed(name);
  if (folder_name.empty()) folder_name = "Unnamed Folder";
  std::string folder_class = trimmed(container_class);
  if (folder_class.empty()) folder_class = "IPF.Note";
  std::uint32_t nid = 0;
  // Only the first such folder directly under the top takes the fixed id that the store's
  // properties point to. A second "Trash", or one nested deeper, gets an ordinary id.
  if (parent == kNidTopOfStore && !s.deleted_items_taken &&
      (equals_ascii_ci(folder_name, "Trash") || equals_ascii_ci(folder_name, "Deleted Items"))) {
    nid = kNidDeletedItems;
    s.deleted_items_taken = true;
  } else {
    nid = s.next_folder_index++ << 5 | 0x02;
  }
  s.push_folder(std::move(folder_name), std::move(folder_class), nid, parent);
  if (properties) {
    // Counts, ids and table state are the new file's own.
    static constexpr PropTag kOwn[] = {0x3001001F, 0x3613001F, 0x36020003, 0x36030003, 0x360A000B, kPrEntryId};
    for (const auto& [tag, entry] : *properties) {
      if (std::find(std::begin(kOwn), std::end(kOwn), tag) != std::end(kOwn)) continue;
      if (prop_type_of(tag) == prop_type::kObject) continue;
      s.folders.back().extra[tag] = entry;
    }
  }
  return {};
}

namespace {

Result<void> can_add_message(bool finalized, bool has_writer, bool has_folder) {
  // Checked first, because finalize also drops the writer and the folders, and the caller should
  // hear the real cause.
  if (finalized) return fail(finalized_error());
  if (!has_writer) return fail(writer_missing());
  // A message no contents table would list could not be found again.
  if (!has_folder) return fail(EngineError::invalid_operation("No folder is open for the message"));
  return {};
}

}  // namespace

Result<void> PstStreamSession::add_message(const OutlookMessage& message) {
  State& s = *state_;
  TRY(can_add_message(s.finalized, s.ndb != nullptr, !s.folders.empty()));
  // Puts every earlier message in the file first, which keeps the order and leaves `ndb` free for
  // this thread.
  TRY(s.flush());
  s.note_named(message);
  const std::uint32_t nid = s.next_message_index << 5 | 0x04;
  TRY(s.write_now(s.folders.back(), message, nid));
  // Moves on only after a successful write, unlike submit, which uses up an id as soon as it
  // accepts a message.
  ++s.next_message_index;
  ++s.messages_written;
  return {};
}

Result<void> PstStreamSession::add_message(OutlookMessage&& message) {
  State& s = *state_;
  if (!s.pipeline) return add_message(std::as_const(message));
  const std::optional<std::uint64_t> held = bytes_held(message);
  // Read from its archive as it is written: written now, in turn.
  if (!held) return add_message(std::as_const(message));
  TRY(can_add_message(s.finalized, s.ndb != nullptr, !s.folders.empty()));
  // Names are noted here, in the order messages come, before a later
  // message's names are given ids.
  s.note_named(message);
  const std::uint64_t expected = *held;
  const std::uint64_t total = expected;
  // Gives the message away, so it can be called only once; encode does just that.
  auto make = [m = std::move(message)]() mutable { return std::move(m); };
  return s.submit(std::move(make), expected, true, total);
}

// With a pipeline, `make` runs later on another thread, so whatever it refers to must stay valid
// until a flush or finalize. `expected_bytes` sets both the group's size and the message's share
// of the pending estimate.
Result<void> PstStreamSession::add_message(MessageSource make, std::uint64_t expected_bytes) {
  State& s = *state_;
  if (!s.pipeline) {
    const OutlookMessage message = make();
    return add_message(message);
  }
  TRY(can_add_message(s.finalized, s.ndb != nullptr, !s.folders.empty()));
  return s.submit(std::move(make), expected_bytes, false, expected_bytes);
}

Result<void> PstStreamSession::flush() { return state_->flush(); }

Result<void> PstStreamSession::close_folder() {
  State& s = *state_;
  if (s.finalized) return fail(finalized_error());
  // The first entry is the top of the store, which callers cannot close.
  if (s.folders.size() <= 1) return fail(EngineError::invalid_operation("No folder is open to close"));
  TRY(s.flush());
  State::OpenFolder folder = std::move(s.folders.back());
  s.folders.pop_back();
  return s.close_folder_state(folder);
}

Result<void> PstStreamSession::finalize() {
  if (!state_) return {};
  State& s = *state_;
  if (s.finalized) return {};
  // Set before the work starts, so a later call, or the destructor, does nothing more. Only the
  // first call returns the error.
  s.finalized = true;
  auto result = [&]() -> Result<void> {
    // TRY leaves just this lambda, so the cleanup below runs after a failure as well.
    TRY(s.flush());
    while (s.folders.size() > 1) {
      State::OpenFolder folder = std::move(s.folders.back());
      s.folders.pop_back();
      TRY(s.close_folder_state(folder));
    }
    std::uint32_t top_count = 0, top_unread = 0;
    bool top_children = false;
    if (!s.folders.empty()) {
      State::OpenFolder top = std::move(s.folders.back());
      s.folders.pop_back();
      top_count = top.content_count;
      top_unread = top.unread_count;
      top_children = !top.children.empty();
      TRY(s.close_folder_state(top));
    }
    if (!s.ndb) return fail(writer_missing());
    TRY(s.write_fixed_nodes(top_count, top_unread, top_children));
    HeaderFields fields;
    TRY(s.ndb->finish(fields));
    return {};
  }();
  // After an early failure groups may still be running, and they use the writer and folders
  // dropped next. The spill folder goes last, since both were given a pointer to it.
  if (s.pipeline) (void)s.pipeline->drain();
  s.ndb.reset();
  s.folders.clear();
  s.spill.release();
  return result;
}

Result<void> PstStreamSession::finish(PstStreamSession session) { return session.finalize(); }

std::optional<std::uint16_t> PstStreamSession::named_property_id(const NamedPropertyKey& key) {
  std::lock_guard lock(state_->names_mutex);
  return state_->names.id_for(key);
}

namespace {

// Translates named property ids from the source file's numbering to this file's and keeps each
// type: if a name maps to 0x8012, tag 0x80050003 becomes 0x80120003. Should two tags end up the
// same, the higher source tag wins.
PropertyBag retag_named(const PropertyBag& bag, const NameIdMap& source, NameIdMapWriter& names) {
  if (bag.lower_bound(0x80000000u) == bag.end()) return bag;
  static const Guid kSets[] = {psetid_address(), psetid_task(), psetid_appointment(), psetid_common()};
  PropertyBag out;
  for (const auto& [tag, entry] : bag) {
    PropTag new_tag = tag;
    const std::uint16_t id = prop_id_of(tag);
    if (id >= 0x8000) {
      std::optional<NamedPropertyKey> key;
      for (const Guid& set : kSets) {
        // Matches when the id is the fixed long id of a property in one of these sets, rather than
        // the number the source stored it under. It is then noted under that same id.
        if (auto stored = source.stored_id(set, id); stored && source.fixed_id(*stored) == id) {
          key = NamedPropertyKey{set, false, id, {}};
          names.note_fixed_id(id);
          break;
        }
      }
      // Otherwise the id is looked up as the source's own number. An id with no name found, or
      // none given by the writer, keeps its tag.
      if (!key && !source.fixed_id(id)) {
        if (const NamedProperty* named = source.find(id)) key = *named;
      }
      if (key) {
        if (auto mapped = names.id_for(*key)) new_tag = make_prop_tag(*mapped, prop_type_of(tag));
      }
    }
    out[new_tag] = PropEntry{entry.value, new_tag};
  }
  return out;
}

void adopt_in(OutlookMessage& message, const NameIdMap& source, NameIdMapWriter& names, int depth) {
  message.properties = retag_named(message.properties, source, names);
  for (auto& a : message.attachments) {
    a.properties = retag_named(a.properties, source, names);
    if (a.embedded_message && depth < 32) adopt_in(*a.embedded_message, source, names, depth + 1);
  }
}

}  // namespace

// Call this before add_message, which takes ids from 0x8000 up as already being this file's own.
void PstStreamSession::adopt_named_properties(OutlookMessage& message, const NameIdMap& source) {
  std::lock_guard lock(state_->names_mutex);
  adopt_in(message, source, state_->names, 0);
}

bool PstStreamSession::finalized() const { return state_->finalized; }
// Counts messages accepted by the pipeline, including those not yet placed.
std::uint64_t PstStreamSession::messages_written() const { return state_->messages_written; }
std::size_t PstStreamSession::open_folders() const {
  // Leaves out the top of the store: after two add_folder calls the stack holds three and this
  // returns 2.
  return state_->folders.empty() ? 0 : state_->folders.size() - 1;
}
std::uint64_t PstStreamSession::node_entries() const {
  // While a pipeline thread may be changing the writer, only the atomic copy can be read. When it
  // is quiet the writer itself answers, which also covers messages written directly; after
  // finalize the result is 0.
  if (!state_->quiet()) return state_->placed_nodes.load(std::memory_order_relaxed);
  return state_->ndb ? state_->ndb->node_entries() : 0;
}
std::uint64_t PstStreamSession::block_entries() const {
  if (!state_->quiet()) return state_->placed_blocks.load(std::memory_order_relaxed);
  return state_->ndb ? state_->ndb->block_entries() : 0;
}
std::uint64_t PstStreamSession::high_offset() const {
  if (!state_->quiet()) return state_->placed_offset.load(std::memory_order_relaxed);
  return state_->ndb ? state_->ndb->high_offset() : 0;
}
std::uint64_t PstStreamSession::pending_bytes() const {
  return state_->pending_bound.load(std::memory_order_relaxed);
}
const Guid& PstStreamSession::record_key() const { return state_->store.record_key; }

}  // namespace qx
