// HTML to text on 10 MB bodies: a typical mail body and a hostile one. The
// target is well under a second per 10 MB body. As a yardstick for the
// regular-expression passes, the same input goes through a plain one-pass tag
// stripper that does none of the other work.
//
//   scripts/build.sh release html_text_bench && build/release/bench/html_text_bench
#include <benchmark/benchmark.h>

#include <string>

#include "engine/common/html_text.h"

namespace {

constexpr std::size_t kBodySize = 10u << 20;

std::string typical_body() {
  std::string html = "<html><head><style>p { margin: 0 }</style></head><body>";
  while (html.size() < kBodySize) {
    html +=
        "<div class=\"x\"><p>Dear team,&nbsp;the <b>quarterly</b> figures are attached.</p>"
        "<table><tr><td>Q1</td><td>12&amp;3</td></tr></table><ul><li>one</li><li>two</li></ul>"
        "<!-- tracking --><br/>Regards,<br>\r\nA. Sender</div>\r\n";
  }
  return html + "</body></html>";
}

std::string hostile_body() {
  std::string html;
  while (html.size() < kBodySize / 2) html += "<<<<<<<<<<<<<<<<<<<<";
  while (html.size() < kBodySize) html += "<!--<head><style><script> \t \t";
  return html;
}

std::string strip_tags(const std::string& html) {
  std::string out;
  out.reserve(html.size());
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') in_tag = true;
    else if (c == '>') in_tag = false;
    else if (!in_tag) out.push_back(c);
  }
  return out;
}

void BM_HtmlToText_Typical10MB(benchmark::State& state) {
  const std::string html = typical_body();
  for (auto _ : state) benchmark::DoNotOptimize(qx::html_to_text(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}

void BM_HtmlToText_Hostile10MB(benchmark::State& state) {
  const std::string html = hostile_body();
  for (auto _ : state) benchmark::DoNotOptimize(qx::html_to_text(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}

void BM_DocumentText_Typical10MB(benchmark::State& state) {
  const std::string html = typical_body();
  for (auto _ : state) benchmark::DoNotOptimize(qx::clean_document_text(qx::html_to_document_text(html)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}

void BM_StripTagsYardstick_Typical10MB(benchmark::State& state) {
  const std::string html = typical_body();
  for (auto _ : state) benchmark::DoNotOptimize(strip_tags(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}

}  // namespace

BENCHMARK(BM_HtmlToText_Typical10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmlToText_Hostile10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocumentText_Typical10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StripTagsYardstick_Typical10MB)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
