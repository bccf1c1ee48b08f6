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

inline const IndexedFolder& folder_named(const IndexedStore& store, std::string_view name) {
  const IndexedFolder* f = find_folder_by_name(store.root, name);
  EXPECT_NE(f, nullptr) << name;
  return *f;
}

}  // namespace qx::testing_fixture
