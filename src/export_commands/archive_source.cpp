/*
 * Reads messages from an indexed store through a source that several threads can share. Opening
 * creates the source once; each later call builds its own cursor and reader for the length of that
 * call, so no read position is shared between calls. Messages read through the archive can also
 * fetch large attachments again later, through an object that owns the store and the source.
 */
#include "src/export_commands/archive_source.h"

#include "engine/messaging/message_reader.h"
#include "engine/ndb/pst_reader.h"
#include "src/export_commands/export_walk.h"

namespace qx {

namespace {

// Each pass over a deferred attachment reads through a cursor of its own, so
// any thread may write the message. The store stays alive as long as any
// message read from it holds such data.
class StoreDeferredReads final : public DeferredReads {
 public:
  StoreDeferredReads(std::shared_ptr<const IndexedStore> store, SharedPstSource source)
      : store_(std::move(store)), source_(std::move(source)) {}

  // The cursor and reader live only until body returns, so body must not keep a reference to the
  // reader.
  Result<void> with_reader(const std::function<Result<void>(PstReader&)>& body) const override {
    SharedPstCursor cursor(source_, false);
    PstReader reader = store_->make_reader(cursor);
    return body(reader);
  }

 private:
  std::shared_ptr<const IndexedStore> store_;
  SharedPstSource source_;
};

}  // namespace

Result<std::shared_ptr<IndexedExportArchive>> IndexedExportArchive::open(std::shared_ptr<const IndexedStore> store) {
  auto source = open_shared_pst_source(store->input);
  if (!source) return fail(std::move(source).error());
  // Store and source are copied here because both are moved into the archive right after. The
  // object doesn't refer to the archive itself, so a message may outlive it and no ownership cycle
  // arises.
  auto deferred = std::make_shared<const StoreDeferredReads>(store, *source);
  return std::shared_ptr<IndexedExportArchive>(
      new IndexedExportArchive(std::move(store), std::move(*source), std::move(deferred)));
}

Result<OutlookMessage> IndexedExportArchive::read_message(Nid nid, std::string_view folder_class,
                                                          bool with_attachments) const {
  SharedPstCursor cursor(source_);
  PstReader reader = store_->make_reader(cursor);
  // Must be set before the read, as the reader is what carries it to the message.
  reader.deferred_reads = deferred_;
  return qx::read_message(reader, nid, folder_class, with_attachments);
}

std::uint64_t IndexedExportArchive::estimated_size(Nid nid, bool with_attachments) const {
  SharedPstCursor cursor(source_);
  PstReader reader = store_->make_reader(cursor);
  return reader.node_total_size(nid, 0, AttachmentHint::Unknown, with_attachments);
}

std::optional<std::string> IndexedExportArchive::message_class(Nid nid, std::string_view folder_class) const {
  SharedPstCursor cursor(source_);
  PstReader reader = store_->make_reader(cursor);
  auto found = read_message_class(reader, nid, folder_class);
  if (!found) return std::nullopt;  // the full read reports the error
  return std::move(*found);
}

std::pair<Nid, Result<OutlookMessage>> load_message_by_nid(const SharedPstSource& source, const IndexedStore& store,
                                                           Nid nid, std::string_view container_class,
                                                           bool with_attachments) {
  SharedPstCursor cursor(source);
  PstReader reader = store.make_reader(cursor);
  auto message = qx::read_message(reader, nid, container_class, with_attachments);
  // Only a message that was read gets the user's flag; on an error the node id still goes back
  // with it. IndexedExportArchive::read_message doesn't apply the flag.
  if (message) apply_read_flag_override(*message, store.read_flag(nid));
  return {nid, std::move(message)};
}

}  // namespace qx
