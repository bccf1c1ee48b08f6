// Test support shared by the export tests: a scratch folder, a recording
// shell, one call that runs export_folders as the command would, and the
// CSV rows an independent reader sees.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/mail_api/mail_tags.h"
#include "engine/mail_docs/mail_oracle_support.h"
#include "src/engine_dispatch/test_support.h"
#include "src/export_commands/export_run.h"
#include "src/export_commands/memory_archive.h"

namespace qx::testing {

inline OutlookMessage mail(std::string subject, std::int64_t submit_unix, std::string message_id = {}) {
  OutlookMessage m = OutlookMessage::new_simple("alice@example.com", "bob@example.com", std::move(subject),
                                                "body text");
  m.set_submit_time(DateTime{submit_unix, 0});
  m.set_delivery_time(DateTime{submit_unix, 0});
  if (!message_id.empty()) m.set_prop(tags::kInternetMessageId, std::move(message_id));
  return m;
}

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The rows of a CSV file as python's csv module reads them; null when the
// reader fails.
inline nlohmann::json csv_rows(const std::filesystem::path& file) {
  return nlohmann::json::parse(
      run_capture("python3 -c 'import csv,json,sys; "
                  "print(json.dumps(list(csv.reader(open(sys.argv[1], newline=\"\", encoding=\"utf-8\")))))' " +
                  shell_quote(file.string())),
      nullptr, false);
}

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qx_export_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    out_ = dir_ / "out";
    std::filesystem::create_directories(out_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  nlohmann::json run_export(const ExportSources& sources, std::string_view format, const std::string& query = "{}",
                            std::string save_path = {}, std::string base_name = "Mail") {
    ExportTarget target;
    target.save_path = save_path.empty() ? out_.string() : save_path;
    target.folder = export_target_folder(target.save_path);
    target.base_name = std::move(base_name);
    target.combined = sources.size() > 1;
    std::string id(format);
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return export_folders(sources, target, id, format, ExportFilters::from_query(query), reporter_, token_);
  }

  std::vector<std::string> lines() const { return events_->lines(); }

  std::filesystem::path dir_;
  std::filesystem::path out_;
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  ProgressReporter reporter_{events_};
  CancellationToken token_;
};

}  // namespace qx::testing
