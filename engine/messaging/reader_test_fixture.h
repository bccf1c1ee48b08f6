// Small archives written for a test by the project's PST writer, opened as
// indexed stores. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/messaging/indexed.h"
#include "engine/messaging/indexed_ops.h"
#include "engine/pst_writer/pst_stream_writer.h"
#include "engine/mail_api/outlook_message.h"

namespace qx::testing_fixture {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::temp_directory_path() /
           ("qx_reader2_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A message as a client stores it: no delivery time unless one is set.
inline OutlookMessage stored_message(std::string subject, std::string body = {}) {
  OutlookMessage m;
  m.set_message_class("IPM.Note");
  m.set_subject(std::move(subject));
  m.set_sender_name("Ann");
  m.set_sender_email("ann@example.com");
  if (!body.empty()) m.set_body_text(std::move(body));
  return m;
}

struct FolderSpec {
  std::string name;
  std::string container_class = "IPF.Note";
  std::vector<OutlookMessage> messages;
};

// Writes top-level folders with their messages and opens the file as an
// indexed store (read through the file, never copied into memory).
inline IndexedStore write_and_open(const std::filesystem::path& pst, const std::vector<FolderSpec>& folders) {
  auto session = PstStreamSession::create(pst);
  EXPECT_TRUE(session) << session.error().render();
  for (const FolderSpec& f : folders) {
    EXPECT_TRUE(session->add_folder(f.name, f.container_class));
    for (const OutlookMessage& m : f.messages) EXPECT_TRUE(session->add_message(m));
    EXPECT_TRUE(session->close_folder());
  }
  EXPECT_TRUE(session->finalize());
  auto store = open_indexed_store_blocking(pst, 0);
  EXPECT_TRUE(store) << store.error().render();
  return std::move(*store);
}

// An offline-folder file's two trees, written by the project's writer:
// "Root - Public" with an empty IPM_SUBTREE (written first, so that its node
// id is the lower), then "Root - Mailbox" whose IPM_SUBTREE holds "Inbox"
// with three messages. Each IPM_SUBTREE has a long-term id (PR_SOURCE_KEY:
// database GUID `kTwoRootDatabase` and global counters 1 and 2, public
// first). `ipm_subtree_entry_id` replaces the store's PR_IPM_SUBTREE_ENTRYID.
inline constexpr std::uint8_t kTwoRootDatabase = 0x5A;
inline Binary two_root_long_term_id(std::uint8_t counter) {
  Binary id(22, kTwoRootDatabase);
  std::fill(id.begin() + 16, id.end(), 0);
  id[21] = counter;  // the global counter is stored big-endian
  return id;
}
// An Exchange folder entry id (46 bytes) of the long-term id `id`; a
// nonzero `tail` replaces its last four bytes (the counter's last two and
// the pad).
inline Binary exchange_folder_entry_id(const Binary& id, std::uint32_t tail = 0) {
  Binary out(46, 0);
  std::fill(out.begin() + 4, out.begin() + 20, 0x77);  // provider UID
  out[20] = 0x01;                                     // folder type
  std::copy(id.begin(), id.end(), out.begin() + 22);
  if (tail != 0)
    for (int i = 0; i < 4; ++i) out[42 + i] = static_cast<std::uint8_t>(tail >> (8 * i));
  return out;
}
inline void write_two_root_archive(const std::filesystem::path& pst, const Binary& ipm_subtree_entry_id) {
  PstStreamOptions options;
  options.store_properties[0x35E00102] = PropEntry{PropValue(ipm_subtree_entry_id), 0x35E00102};
  auto session = PstStreamSession::create(pst, options);
  ASSERT_TRUE(session) << session.error().render();
  auto subtree = [](std::uint8_t counter) {
    PropertyBag props;
    props[0x65E00102] = PropEntry{PropValue(two_root_long_term_id(counter)), 0x65E00102};
    return props;
  };
  const PropertyBag public_subtree = subtree(1), mailbox_subtree = subtree(2);
  ASSERT_TRUE(session->add_folder("Root - Public", "IPF.Note"));
  ASSERT_TRUE(session->add_folder("IPM_SUBTREE", "IPF.Note", &public_subtree));
  ASSERT_TRUE(session->close_folder());
  ASSERT_TRUE(session->close_folder());
  ASSERT_TRUE(session->add_folder("Root - Mailbox", "IPF.Note"));
  ASSERT_TRUE(session->add_folder("IPM_SUBTREE", "IPF.Note", &mailbox_subtree));
  ASSERT_TRUE(session->add_folder("Inbox", "IPF.Note"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(session->add_message(stored_message("mailbox message " + std::to_string(i))));
  ASSERT_TRUE(session->close_folder());
  ASSERT_TRUE(session->close_folder());
  ASSERT_TRUE(session->close_folder());
  ASSERT_TRUE(session->finalize());
}

inline const IndexedFolder& folder_named(const IndexedStore& store, std::string_view name) {
  const IndexedFolder* f = find_folder_by_name(store.root, name);
  EXPECT_NE(f, nullptr) << name;
  return *f;
}

}  // namespace qx::testing_fixture
