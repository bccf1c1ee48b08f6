// Test support of the migration tests: a scratch folder per test, a small
// archive written by the PST writer (folder tree, Message-IDs, hostile and
// non-ASCII names), and python3's mailbox module as the MBOX oracle.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/common/text_util.h"
#include "engine/messaging/indexed.h"
#include "engine/pst_writer/pst_stream_writer.h"
#include "engine/mail_api/mail_tags.h"
#include "engine/mail_api/outlook_message.h"
#include "engine/mail_docs/mail_oracle_support.h"

namespace qx::testing {

inline OutlookMessage mail(std::string subject, std::int64_t submit_unix, std::string message_id = {}) {
  OutlookMessage m = OutlookMessage::new_simple("alice@example.test", "bob@example.test", std::move(subject), "body");
  m.set_submit_time(DateTime{submit_unix, 0});
  if (!message_id.empty()) m.set_prop(tags::kInternetMessageId, std::move(message_id));
  return m;
}

struct FixtureFolder {
  std::string name;
  int messages = 0;
  std::vector<FixtureFolder> children;
};

// Message i of a folder has the subject "<folder> <i>" and the Message-ID
// "<folder-i@fixture.test>" (the folder name with spaces as "_").
inline std::string fixture_message_id(const std::string& folder, int i) {
  // Message-IDs are ASCII: other bytes of the name become "x".
  std::string f = folder;
  for (char& c : f) {
    if (c == ' ' || c == '/' || c == '\\') c = '_';
    if (static_cast<unsigned char>(c) >= 0x80) c = 'x';
  }
  return "<" + f + "-" + std::to_string(i) + "@fixture.test>";
}

inline void write_fixture_folder(PstStreamSession& session, const FixtureFolder& folder) {
  ASSERT_TRUE(session.add_folder(folder.name, "IPF.Note"));
  for (int i = 0; i < folder.messages; ++i) {
    OutlookMessage m = OutlookMessage::new_simple("alice@example.test", "bob@example.test",
                                                  folder.name + " " + std::to_string(i), "body of message\r\n");
    m.set_prop(tags::kInternetMessageId, fixture_message_id(folder.name, i));
    m.set_submit_time(DateTime{1'700'000'000 + i * 60, 0});
    m.set_delivery_time(DateTime{1'700'000'000 + i * 60, 0});
    // Even messages are read.
    m.set_prop(tags::kMessageFlags, PropValue(std::int32_t{i % 2 == 0 ? 1 : 0}));
    ASSERT_TRUE(session.add_message(m));
  }
  for (const FixtureFolder& child : folder.children) write_fixture_folder(session, child);
  ASSERT_TRUE(session.close_folder());
}

inline void write_fixture_pst(const std::filesystem::path& path, const std::vector<FixtureFolder>& top) {
  auto session = PstStreamSession::create(path);
  ASSERT_TRUE(session) << session.error().render();
  for (const FixtureFolder& folder : top) write_fixture_folder(*session, folder);
  ASSERT_TRUE(PstStreamSession::finish(std::move(*session)));
}

inline std::shared_ptr<IndexedStore> open_fixture(const std::filesystem::path& path) {
  auto store = open_indexed_store_blocking(path, 0);
  EXPECT_TRUE(store) << store.error().render();
  return std::make_shared<IndexedStore>(std::move(*store));
}

// Message-ID -> count in one MBOX file, as python3's mailbox reads it.
inline std::map<std::string, int> mbox_message_ids(const std::filesystem::path& file) {
  const std::string out = run_capture(
      "python3 -c 'import mailbox,json,sys,collections; "
      "c=collections.Counter(str(m.get(\"Message-ID\")) for m in mailbox.mbox(sys.argv[1], create=False)); "
      "print(json.dumps(c))' " +
      shell_quote(file.string()));
  auto parsed = nlohmann::json::parse(out, nullptr, false);
  std::map<std::string, int> ids;
  if (!parsed.is_object()) {
    ADD_FAILURE() << "mailbox could not read " << file << ": " << out;
    return ids;
  }
  for (auto& [k, v] : parsed.items()) ids[k] = v.get<int>();
  return ids;
}

// The fields of a form-encoded request body ("+" and %XX decoded).
inline std::map<std::string, std::string> form_fields(const std::string& body) {
  auto decode = [](const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out += ' ';
      } else if (text[i] == '%' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t end = std::min(body.find('&', at), body.size());
    const std::string pair = body.substr(at, end - at);
    if (const std::size_t eq = pair.find('='); eq != std::string::npos)
      out[decode(pair.substr(0, eq))] = decode(pair.substr(eq + 1));
    at = end + 1;
  }
  return out;
}

class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qx_migrate_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

}  // namespace qx::testing
