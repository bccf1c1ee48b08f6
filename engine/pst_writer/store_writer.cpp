/*
 * Saves an in-memory mail store by replaying its folder tree into a streaming session, then moving
 * the finished file into place. The session works on a temporary path and is finalized before the
 * rename, and either kind of failure deletes the temporary file. Saving to a bound path runs the
 * same steps and then refreshes that path.
 */
#include "engine/pst_writer/store_writer.h"

#include <random>
#include <string>
#include <system_error>

#include "engine/common/try.h"
#include "engine/pst_writer/pst_stream_writer.h"
#include "engine/mail_api/mail_folder.h"
#include "engine/mail_api/outlook_message.h"

namespace qx {

namespace {

// Messages go to whichever folder is open in the session, so a folder's own messages are added
// before any child is opened, and each child is closed before its sibling starts. The root is not
// opened here, so its messages land in the store's top folder.
Result<void> write_folder(PstStreamSession& session, const MailFolder& folder) {
  for (const auto& message : folder.messages) TRY(session.add_message(message));
  for (const auto& child : folder.subfolders) {
    TRY(session.add_folder(child.name, child.container_class, child.properties ? &*child.properties : nullptr));
    TRY(write_folder(session, child));
    TRY(session.close_folder());
  }
  return {};
}

// Staying in the target's directory keeps the later rename within one filesystem. For example,
// "a/mail.pst" becomes "a/.mail.pst.saving-" plus random digits.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
  std::random_device random;
  const std::string suffix = std::to_string(random()) + std::to_string(random());
  return path.parent_path() / ("." + path.filename().string() + ".saving-" + suffix);
}

}  // namespace

Result<void> save_mail_store_to(const MailStore& store, const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(IoError::from_error_code(ec, "create " + parent.string()));
  }
  const std::filesystem::path temporary = temporary_beside(path);
  // TRY returns from the lambda rather than the function, so every failure inside reaches the
  // cleanup below. The session is also destroyed before the file is renamed or removed.
  auto written = [&]() -> Result<void> {
    PstStreamOptions options;
    options.record_key = store.context.record_key;
    auto session = TRY(PstStreamSession::create(temporary, options));
    TRY(write_folder(session, store.root));
    return session.finalize();
  }();
  std::error_code ec;
  if (!written) {
    std::filesystem::remove(temporary, ec);
    return written;
  }
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    // A separate code keeps the cleanup from overwriting the rename error reported next.
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return fail(IoError::from_error_code(ec, "rename to " + path.string()));
  }
  return {};
}

Result<void> save_mail_store(MailStore& store) {
  if (!store.bound_path) {
    return fail(EngineError::invalid_operation("No file path bound; call save_to_file or save_to_writer."));
  }
  TRY(save_mail_store_to(store, *store.bound_path));
  std::error_code ec;
  // Resolved only after the save, because canonical needs an existing file. If it fails, the old
  // path stays bound and the save still counts as successful.
  auto canonical = std::filesystem::canonical(*store.bound_path, ec);
  if (!ec) store.bound_path = canonical;
  return {};
}

}  // namespace qx
