// PstStreamSession: writes one new Unicode PST file in a single forward
// pass, in bounded memory, whatever the number of items.
//
// Calling order: create, then add_folder / add_message / close_folder with
// every close matching the latest open, then finish (or finalize and drop).
// A folder keeps only its summary and contents rows (spilled to a rows file
// past 8,192) until it is closed. A message handed over (moved in, or made
// by a function) is encoded on the worker pool while the caller goes on,
// and placed in the file in the order given; a message passed by reference
// is written whole before the call returns.
// Work files live in a hidden per-run folder beside the output, removed on
// every path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/error.h"
#include "engine/common/props.h"
#include "engine/pst_writer/name_id_map_writer.h"

namespace qx {

struct OutlookMessage;

struct PstStreamOptions {
  // Contents rows a folder keeps in memory before it moves them to its rows
  // file.
  std::size_t contents_rows_in_memory = 8192;
  // The store's record key; a fresh random one when absent.
  std::optional<Guid> record_key;
  // Message-store properties written over the ones the session sets (an
  // entry id in another store's form, for instance).
  PropertyBag store_properties;
  // Encode handed-over messages on the worker pool; off, every message is
  // written on the calling thread (the same bytes).
  bool parallel_encoding = true;
};

class PstStreamSession {
 public:
  static Result<PstStreamSession> create(const std::filesystem::path& output, const PstStreamOptions& options = {});
  static Result<PstStreamSession> create(std::string_view output) { return create(std::filesystem::path(output)); }

  PstStreamSession(PstStreamSession&&) noexcept;
  PstStreamSession& operator=(PstStreamSession&&) noexcept;
  // Finalizes a session that was not finalized, ignoring the result.
  ~PstStreamSession();

  // Opens a folder inside the innermost open one. `properties` are the
  // folder's own properties from another store, written after the ones the
  // session sets.
  Result<void> add_folder(std::string_view name, std::string_view container_class,
                          const PropertyBag* properties = nullptr);
  // Writes one message into the innermost open folder, before returning.
  Result<void> add_message(const OutlookMessage& message);
  // The same for a message handed over: it is encoded on the worker pool
  // and written in turn. An error in writing it is answered by a later
  // call (add_message, add_folder, close_folder, flush or finalize). A
  // message with attachment data read from its archive as it goes is
  // written before the call returns (a failing read is its own error, and
  // the session goes on).
  Result<void> add_message(OutlookMessage&& message);
  // The same for a message that `make` builds on a worker thread (it must
  // touch nothing the caller changes meanwhile); `expected_bytes` is about
  // what the message holds in memory, which bounds how many are in hand.
  using MessageSource = std::move_only_function<OutlookMessage()>;
  Result<void> add_message(MessageSource make, std::uint64_t expected_bytes);
  // Waits until every message handed over is in the file.
  Result<void> flush();
  // Closes the innermost open folder (never the top of the store).
  Result<void> close_folder();
  // Closes what is open and completes the file. A second call does nothing.
  Result<void> finalize();
  // finalize, then release the session.
  static Result<void> finish(PstStreamSession session);

  // The property id under which a named property is to be written in this
  // file (for named properties copied from another archive); none when the
  // id space is exhausted.
  std::optional<std::uint16_t> named_property_id(const NamedPropertyKey& key);

  // Moves the named properties of a message read from another archive
  // (whose name-to-id map is `source`) to this file's ids for the same names,
  // attachments and attached messages included. Well-known names the reader
  // moved to their long ids keep them; a name this file cannot map keeps its
  // tag.
  void adopt_named_properties(OutlookMessage& message, const NameIdMap& source);

  bool finalized() const;
  // Messages added, the ones still being written included.
  std::uint64_t messages_written() const;
  // Depth of open folders above the top of the store.
  std::size_t open_folders() const;
  // Index sizes and the highest offset written, for volume-size estimates:
  // of the messages placed so far (call flush first for every one).
  std::uint64_t node_entries() const;
  std::uint64_t block_entries() const;
  std::uint64_t high_offset() const;
  // What the messages handed over and not placed yet may add to the
  // estimate 56 x nodes + 48 x blocks + high offset, at most: a volume
  // splitter flushes only when this could reach its limit.
  std::uint64_t pending_bytes() const;
  // The store's record key (RFC 4122 byte order).
  const Guid& record_key() const;

 private:
  struct State;
  explicit PstStreamSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qx
