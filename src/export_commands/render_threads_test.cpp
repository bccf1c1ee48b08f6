// PDF and PNG files drawn by several threads at once are the files one
// thread draws: each thread's own fonts change nothing of the output.
#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "src/export_commands/export_test_support.h"
#include "src/export_commands/pdf_export.h"
#include "src/render_png/png_render.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using testing::ExportTest;

// The messages: Latin, Cyrillic, Hebrew, Arabic and CJK text, so that the
// fallback fonts are drawn too.
std::vector<OutlookMessage> mixed_messages() {
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"Quarterly report", "Numbers attached.\nRegards, Alice"},
      {"Отчёт за квартал", "Цифры во вложении. 数字は添付の通り。"},
      {"דוח שנתי", "שלום, הדוח מצורף.\nمرحبا، التقرير مرفق."},
      {"会議の議題 Meeting", "明日の会議について. Straße, naïve, façade."},
  };
  std::vector<OutlookMessage> out;
  for (const auto& [subject, body] : texts) {
    OutlookMessage m = OutlookMessage::new_simple("alice@example.com", "bob@example.com", subject, body);
    m.set_delivery_time(DateTime{1709647629, 0});
    out.push_back(std::move(m));
  }
  return out;
}

// The file's bytes with the PDF's creation time taken out.
std::string comparable(const fs::path& file) {
  static const std::regex created(R"(/CreationDate \(D:[^)]*\))");
  return std::regex_replace(testing::slurp(file), created, "/CreationDate ()");
}

TEST_F(ExportTest, PdfAndPngDrawnOnManyThreadsEqualOneThreadsFiles) {
  const std::vector<OutlookMessage> messages = mixed_messages();
  auto draw = [&](const fs::path& dir, std::size_t i) {
    fs::create_directories(dir);
    PdfMessageOptions options;
    auto pdf = export_message_pdf(messages[i], dir / (std::to_string(i) + ".pdf"), options);
    ASSERT_TRUE(pdf) << pdf.error();
    auto png = render_message_png(messages[i], dir / (std::to_string(i) + ".png"), ExportFilters{});
    ASSERT_TRUE(png) << png.error();
  };
  for (std::size_t i = 0; i < messages.size(); ++i) draw(out_ / "one", i);

  // Each thread draws every message, all threads at the same time.
  constexpr int kThreads = 4;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (std::size_t i = 0; i < messages.size(); ++i) draw(out_ / ("thread" + std::to_string(t)), i);
    });
  for (auto& t : threads) t.join();

  for (int t = 0; t < kThreads; ++t)
    for (std::size_t i = 0; i < messages.size(); ++i)
      for (const char* ext : {".pdf", ".png"}) {
        const std::string name = std::to_string(i) + ext;
        EXPECT_EQ(comparable(out_ / ("thread" + std::to_string(t)) / name), comparable(out_ / "one" / name))
            << "thread " << t << ", " << name;
      }
}

}  // namespace
}  // namespace qx
