/*
 * Turns HTML into plain text with an ordered list of RE2 replacements, then decodes entities, then
 * tidies white space in plain loops. html_to_text does all three with kTextRules;
 * html_to_document_text stops after the entities, with kDocumentRules, and leaves the tidying to
 * clean_document_text. Tags go before entities are decoded, so that "&lt;b&gt;" ends as a visible
 * "<b>" and is not removed as a tag. The compiled patterns are function-local statics, built on
 * first use and shared as constants.
 */
#include "engine/common/html_text.h"

#include <re2/re2.h>

#include <array>
#include <memory>

#include "engine/common/text_util.h"

namespace qx {

namespace {

// Twenty U+2500 between two line feeds.
constexpr std::string_view kRuleText =
    "\n\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
    "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
    "\xE2\x94\x80\xE2\x94\x80\n";
// A line feed, U+2022 and a space.
constexpr std::string_view kBulletText = "\n\xE2\x80\xA2 ";

struct Rule {
  const char* pattern;
  std::string_view replacement;
};

// Rewrite texts of RE2 treat '\' specially; none of ours holds one.
constexpr std::array<Rule, 9> kTextRules = {{
    {R"(<!--[\s\S]*?-->)", ""},
    {R"((?i)<head[^>]*>[\s\S]*?</head>)", ""},
    {R"((?i)<style[^>]*>[\s\S]*?</style>)", ""},
    {R"((?i)<script[^>]*>[\s\S]*?</script>)", ""},
    {R"((?i)<br\s*/?>)", "\n"},
    {R"((?i)</(?:p|h[1-6]|blockquote)>)", "\n\n"},
    {R"((?i)</(?:div|tr)>)", "\n"},
    {R"((?i)<li[^>]*>)", kBulletText},
    {R"(<[^>]+>)", ""},
}};

// Order matters in both tables: the last rule removes whatever tags remain, so the rules that turn
// tags into breaks or bullets must run before it. In the first rule here the closing name is not
// tied to the opening one, since RE2 has no backreferences.
constexpr std::array<Rule, 9> kDocumentRules = {{
    {R"((?i)<(head|style|script)[^>]*>[\s\S]*?</(?:head|style|script)>)", ""},
    {R"(<!--[\s\S]*?-->)", ""},
    {R"((?i)<\s*br\s*/?>)", "\n"},
    {R"((?i)</\s*(p|div|h[1-6]|tr|section|article|header|footer|blockquote)\s*>)", "\n"},
    {R"((?i)<\s*hr[^>]*>)", kRuleText},
    {R"((?i)<\s*li[^>]*>)", kBulletText},
    {R"((?i)</\s*(li|ul|ol|table)\s*>)", "\n"},
    {R"((?i)</\s*(td|th)\s*>)", "   "},
    {R"(<[^>]+>)", ""},
}};

RE2::Options pattern_options() {
  RE2::Options options;
  options.set_log_errors(false);
  // Large bodies keep the DFA in its cache instead of falling back to the
  // much slower NFA.
  options.set_max_mem(int64_t{64} << 20);
  return options;
}

// RE2 objects cannot be copied, so each is held by pointer, which lets the array be filled in a
// loop and returned.
struct CompiledRule {
  std::unique_ptr<RE2> re;
  std::string replacement;
};

template <std::size_t N>
std::array<CompiledRule, N> compile(const std::array<Rule, N>& rules) {
  std::array<CompiledRule, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    out[i].re = std::make_unique<RE2>(rules[i].pattern, pattern_options());
    out[i].replacement = std::string(rules[i].replacement);
  }
  return out;
}

const std::array<CompiledRule, 9>& text_rules() {
  // Initialization of a local static runs once even if several threads arrive together; later
  // calls just return the reference.
  static const auto rules = compile(kTextRules);
  return rules;
}

const std::array<CompiledRule, 9>& document_rules() {
  static const auto rules = compile(kDocumentRules);
  return rules;
}

const RE2& meta_charset_pattern() {
  // Group 1 runs through the "=" and an optional quote, group 2 is the charset name, group 3 the
  // rest of the tag. Writing back groups 1 and 3 around utf-8 keeps the other attributes and the
  // quoting.
  static const RE2 pattern(R"((?i)(<meta[^>]*?charset\s*=\s*["']?)([a-zA-Z0-9_\-]+)([^>]*?>))", pattern_options());
  return pattern;
}

template <std::size_t N>
void apply_rules(std::string& text, const std::array<CompiledRule, N>& rules) {
  // Each rule works on the output of the one before it.
  for (const auto& rule : rules) RE2::GlobalReplace(&text, *rule.re, rule.replacement);
}

// Runs of three or more line feeds become two.
void squeeze_line_feeds(std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t run = 0;
  for (const char c : text) {
    if (c == '\n') {
      // Counts on past two without writing, so "\n\n\n\n" gives two line feeds; another character
      // starts the count again.
      if (++run <= 2) out.push_back(c);
    } else {
      run = 0;
      out.push_back(c);
    }
  }
  text.swap(out);
}

}  // namespace

std::string html_entities_to_text(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kEntities = {{
      {"&nbsp;", " "},
      {"&amp;", "&"},
      {"&lt;", "<"},
      {"&gt;", ">"},
      {"&quot;", "\""},
      {"&#39;", "'"},
      {"&apos;", "'"},
  }};
  std::string out(text);
  // The order decides double-escaped text: "&amp;lt;" becomes "&lt;" and then "<", but
  // "&amp;nbsp;" stays "&nbsp;", because that entity's pass is already over.
  for (const auto& [entity, replacement] : kEntities) {
    if (out.find(entity) != std::string::npos) out = replace_all(out, entity, replacement);
  }
  return out;
}

std::string html_to_text(std::string_view html) {
  if (html.empty()) return {};
  std::string text(html);
  apply_rules(text, text_rules());
  text = html_entities_to_text(text);
  // A body stored with padding or stray bytes (NULs, other controls)
  // keeps none of them in its text.
  remove_control_chars(text);

  // Carriage returns end lines; U+00A0 is a space.
  std::string unified;
  unified.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      unified.push_back('\n');
      // Takes the line feed of a CR LF pair along, which would otherwise count as a second line
      // break.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
      unified.push_back(' ');
      ++i;
    } else {
      unified.push_back(c);
    }
  }

  // Per line: runs of spaces and tabs to one space, white space off the end.
  std::string joined;
  joined.reserve(unified.size());
  std::string line;
  std::size_t start = 0;
  bool first = true;
  while (start < unified.size()) {
    std::size_t end = unified.find('\n', start);
    if (end == std::string::npos) end = unified.size();
    line.clear();
    bool in_blank_run = false;
    for (std::size_t i = start; i < end; ++i) {
      const char c = unified[i];
      if (c == ' ' || c == '\t') {
        if (!in_blank_run) line.push_back(' ');
        in_blank_run = true;
      } else {
        line.push_back(c);
        in_blank_run = false;
      }
    }
    // The separator goes before each line but the first, so an empty line in the middle survives
    // as a line feed.
    if (!first) joined.push_back('\n');
    first = false;
    // Trims the end alone; a run of blanks at the start is kept as one space, so "   indented"
    // becomes " indented".
    joined.append(trim_text_end(line));
    start = end + 1;
  }

  // Has to follow the per-line trimming: in "a\n \n \nb" the line feeds become adjacent just once
  // the blank lines have been emptied.
  squeeze_line_feeds(joined);
  return std::string(trim_text(joined));
}

std::string force_utf8_meta_charset(std::string_view html) {
  std::string text(html);
  force_utf8_meta_charset_in(text);
  return text;
}

void force_utf8_meta_charset_in(std::string& html) {
  if (!html.empty()) RE2::GlobalReplace(&html, meta_charset_pattern(), R"(\1utf-8\3)");
}

std::string html_to_document_text(std::string_view html) {
  std::string text(html);
  apply_rules(text, document_rules());
  return html_entities_to_text(text);
}

std::string clean_document_text(std::string_view text) {
  if (is_blank_text(text)) return std::string(kNoContent);
  std::string cleaned;
  cleaned.reserve(text.size());
  for (const char c : text) {
    // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up would compare as
    // negative and be dropped.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\t') {
      cleaned.append("    ");
    } else if (c == '\n' || byte >= 0x20) {
      cleaned.push_back(c);
    }
    // Carriage returns and the other C0 controls are dropped.
  }
  squeeze_line_feeds(cleaned);
  const std::string_view trimmed = trim_text(cleaned);
  // Dropping control characters can empty a text that held something, so the result is tested
  // again.
  if (trimmed.empty()) return std::string(kNoContent);
  return std::string(trimmed);
}

}  // namespace qx
