// The export's view of an archive opened for browsing (the reader's indexed
// store), and the one-message read that migrations share with it.
#pragma once

#include <memory>
#include <utility>

#include "engine/messaging/indexed.h"
#include "engine/ndb/pst_reader.h"
#include "engine/ndb/source.h"
#include "src/export_commands/export_archive.h"

namespace qx {

class IndexedExportArchive final : public ExportArchive {
 public:
  // Opens a source that the read-ahead workers share (up to four handles
  // of the file with one block cache, or the store's memory image).
  static Result<std::shared_ptr<IndexedExportArchive>> open(std::shared_ptr<const IndexedStore> store);

  const IndexedFolder& root() const override { return store_->root; }
  std::uint8_t read_flag(Nid nid) const override { return store_->read_flag(nid); }
  Result<OutlookMessage> read_message(Nid nid, std::string_view folder_class, bool with_attachments) const override;
  std::uint64_t estimated_size(Nid nid, bool with_attachments) const override;
  std::optional<std::string> message_class(Nid nid, std::string_view folder_class) const override;
  const NameIdMap* names() const override { return store_->names.get(); }

  const IndexedStore& store() const { return *store_; }
  const SharedPstSource& shared_source() const { return source_; }

 private:
  IndexedExportArchive(std::shared_ptr<const IndexedStore> store, SharedPstSource source,
                       std::shared_ptr<const DeferredReads> deferred)
      : store_(std::move(store)), source_(std::move(source)), deferred_(std::move(deferred)) {}

  std::shared_ptr<const IndexedStore> store_;
  SharedPstSource source_;
  // Large attachments of the messages read here are read again from the
  // file, a block at a time, when a writer asks for their bytes.
  std::shared_ptr<const DeferredReads> deferred_;
};

// Reads one message by node id through a shared source: attachments only
// when wanted; a message without class, or a plain note, takes its folder's
// kind; a read state the user set replaces the read bit (and 0x10 is set
// when the message has attachments). Thread-safe; returns the node id with
// the message or with the reader's error.
std::pair<Nid, Result<OutlookMessage>> load_message_by_nid(const SharedPstSource& source, const IndexedStore& store,
                                                           Nid nid, std::string_view container_class,
                                                           bool with_attachments);

}  // namespace qx
