/*
 * Turns RTF bytes into text or, for RTF that encapsulates HTML, into that HTML source, in one
 * forward pass without building a tree. RtfTextReader::run walks the input, keeps a stack of Group
 * states that mirrors the braces, and passes what follows a backslash to control, which dispatches
 * to control_symbol or control_word. Output goes through emitters that ask visible() first, while
 * 8-bit characters wait in bytes_ to be decoded together. Anything appended to out_ must therefore
 * be preceded by flush_bytes, or the text comes out of order. The two public functions differ in
 * the Output mode, and a reader serves for one run.
 */
#include "engine/mail_api/rtf_text.h"

#include <cctype>
#include <charconv>
#include <optional>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "engine/common/charset.h"
#include "engine/common/text_util.h"

namespace qx {

namespace {

// \fcharset numbers to Windows code pages.
std::optional<std::int32_t> charset_code_page(int charset) {
  // With \fcharset204 a font gets 1251, so \'e9 in it reads as U+0439 instead of U+00E9. An empty
  // result writes no entry for the font, which then follows the document's code page.
  switch (charset) {
    case 0: return 1252;
    case 77: return 10000;
    case 128: return 932;
    case 129: return 949;
    case 134: return 936;
    case 136: return 950;
    case 161: return 1253;
    case 162: return 1254;
    case 163: return 1258;
    case 177: return 1255;
    case 178: return 1256;
    case 186: return 1257;
    case 204: return 1251;
    case 222: return 874;
    case 238: return 1250;
    default: return std::nullopt;  // 1 (default), 2 (symbol) and the rest: the document's
  }
}

// Destinations whose content is not body text.
bool is_skipped_destination(std::string_view word) {
  // Matched exactly and with case. The caller asks only about the first word of a group, so the
  // same word later in a group hides nothing.
  static constexpr std::string_view kWords[] = {
      "author",   "bkmkend",     "bkmkstart",  "colorschememapping", "colortbl", "comment",   "company",
      "creatim",  "datastore",   "doccomm",    "fldinst",            "filetbl",  "footer",    "footerf",
      "footerl",  "footerr",     "footnote",   "generator",          "header",   "headerf",   "headerl",
      "headerr",  "info",        "keywords",   "latentstyles",       "listoverridetable", "listtable",
      "mmathPr",  "nonshppict",  "object",     "objdata",            "operator", "pgdsctbl",  "pict",
      "printim",  "private",     "revtbl",     "revtim",             "rsidtbl",  "stylesheet", "subject",
      "tc",       "template",    "themedata",  "title",              "txe",      "xe",         "xmlnstbl",
  };
  for (std::string_view w : kWords)
    if (w == word) return true;
  return false;
}

// Copied at each opening brace and dropped at the closing one: nested groups inherit a skip, and a
// font change ends with its group.
struct Group {
  bool skip = false;
  bool font_table = false;
  bool html_tag = false;  // inside an \*\htmltag destination: HTML source
  // Restored by a closing brace like the rest: after "\htmlrtf {\htmlrtf0 Hi\htmlrtf }" the outer
  // group is still marked, which is why a further \htmlrtf0 follows.
  bool html_rtf = false;  // inside \htmlrtf ... \htmlrtf0: RTF-only rendering
  int uc = 1;  // characters that stand in for each \uN
  std::optional<std::int32_t> code_page;  // of the current font
};

enum class Output : std::uint8_t { Text, Html };

class RtfTextReader {
 public:
  RtfTextReader(std::string_view rtf, Output output) : rtf_(rtf), output_(output) {}

  bool from_html() const { return from_html_; }

  std::string run() {
    // This base group is never popped, so groups_.back() stays valid even for input such as
    // "}}a}".
    groups_.push_back(Group{});
    while (pos_ < rtf_.size()) {
      const char c = rtf_[pos_];
      if (c == '{') {
        ++pos_;
        flush_bytes();
        Group g = groups_.back();
        groups_.push_back(g);
        first_in_group_ = true;
        skip_chars_ = 0;
        continue;
      }
      if (c == '}') {
        ++pos_;
        flush_bytes();
        if (groups_.size() > 1) groups_.pop_back();
        first_in_group_ = false;
        skip_chars_ = 0;
        continue;
      }
      if (c == '\\') {
        ++pos_;
        control();
        first_in_group_ = false;
        continue;
      }
      ++pos_;
      if (c == '\r' || c == '\n') continue;
      first_in_group_ = false;
      if (consume_skip()) continue;
      if (!visible()) continue;
      const auto byte = static_cast<std::uint8_t>(c);
      if (byte >= 0x80) {
        // 8-bit text is in the code page of the font or the document.
        add_byte(byte);
        continue;
      }
      if (byte < 0x20 && c != '\t') continue;  // raw control bytes are no text
      flush_bytes();
      out_ += c;
    }
    flush_bytes();
    // \'00, \u0 and the like name no character that a text can show.
    remove_control_chars(out_);
    // Trimming follows the removal of control characters, so a \'00 after the last break cannot
    // shield it. HTML source keeps its trailing white space.
    if (output_ == Output::Text) {
      while (!out_.empty() && (out_.back() == '\n' || out_.back() == ' ' || out_.back() == '\t' || out_.back() == '\r'))
        out_.pop_back();
    }
    return std::move(out_);
  }

 private:
  bool consume_skip() {
    if (skip_chars_ == 0) return false;
    --skip_chars_;
    return true;
  }

  // In HTML mode a tag's source shows even between \htmlrtf marks. In text mode html_rtf is
  // ignored, so the RTF rendering is what is read.
  bool visible() const {
    const Group& g = groups_.back();
    if (output_ == Output::Html) return g.html_tag || (!g.skip && !g.font_table && !g.html_rtf);
    return !g.skip && !g.font_table;
  }

  std::string_view line_break() const { return output_ == Output::Html ? "\r\n" : "\n"; }

  void emit(std::string_view text) {
    if (!visible()) return;
    flush_bytes();
    out_ += text;
  }

  // Bytes are decoded as a run because one character may need several: \'82\'a0 in code page 932
  // is the single U+3042. The document's code page is looked up here, not when the byte was added.
  void flush_bytes() {
    if (bytes_.empty()) return;
    const std::int32_t cp = bytes_code_page_.value_or(document_code_page_);
    auto decoding = decoding_for_code_page(static_cast<std::uint32_t>(cp));
    if (!decoding) decoding = TextDecoding::named("windows-1252");
    out_ += decode_with_encoding(*decoding, bytes_);
    bytes_.clear();
  }

  void add_byte(std::uint8_t b) {
    if (!visible()) return;
    const auto cp = groups_.back().code_page;
    // A run has one code page, so a byte under another one first closes the run before it.
    if (!bytes_.empty() && cp != bytes_code_page_) flush_bytes();
    bytes_code_page_ = cp;
    bytes_.push_back(b);
  }

  void add_code_point(char32_t cp) {
    if (!visible()) return;
    flush_bytes();
    utf8_append(out_, cp);
  }

  void unicode_char(std::int32_t value) {
    // \uN is a signed 16-bit number; a surrogate pair arrives as two.
    auto unit = static_cast<std::uint16_t>(value < 0 ? value + 65536 : value);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      pending_high_ = unit;
      return;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (pending_high_) {
        add_code_point(0x10000 + ((char32_t{*pending_high_} - 0xD800) << 10) + (unit - 0xDC00));
        pending_high_.reset();
      } else {
        add_code_point(0xFFFD);
      }
      return;
    }
    if (pending_high_) {
      add_code_point(0xFFFD);
      pending_high_.reset();
    }
    add_code_point(unit);
  }

  // On entry pos_ is just past the backslash; one that ends the input yields nothing.
  void control() {
    if (pos_ >= rtf_.size()) return;
    const char c = rtf_[pos_];
    if (!std::isalpha(static_cast<unsigned char>(c))) {
      ++pos_;
      control_symbol(c);
      return;
    }
    const std::size_t start = pos_;
    while (pos_ < rtf_.size() && pos_ - start < 32 && std::isalpha(static_cast<unsigned char>(rtf_[pos_]))) ++pos_;
    const std::string_view word = rtf_.substr(start, pos_ - start);
    std::optional<std::int32_t> param;
    if (pos_ < rtf_.size() && (rtf_[pos_] == '-' || std::isdigit(static_cast<unsigned char>(rtf_[pos_])))) {
      const std::size_t num_start = pos_;
      if (rtf_[pos_] == '-') ++pos_;
      while (pos_ < rtf_.size() && pos_ - num_start < 11 && std::isdigit(static_cast<unsigned char>(rtf_[pos_])))
        ++pos_;
      // At most eleven characters, sign included, were taken, so the value fits 64 bits. One
      // outside 32 bits, or a lone minus, leaves param empty as if no number were given.
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(rtf_.data() + num_start, rtf_.data() + pos_, v);
      if (ec == std::errc() && v >= INT32_MIN && v <= INT32_MAX) param = static_cast<std::int32_t>(v);
    }
    // One space belongs to the control word as its delimiter; a second one is text.
    if (pos_ < rtf_.size() && rtf_[pos_] == ' ') ++pos_;
    control_word(word, param);
  }

  void control_symbol(char c) {
    switch (c) {
      case '\\':
      case '{':
      case '}':
        if (consume_skip()) return;
        emit(std::string_view(&c, 1));
        return;
      case '\'': {
        // An escape cut off by the end of the input is dropped: "cut\'4" reads as "cut".
        if (pos_ + 2 > rtf_.size()) {
          pos_ = rtf_.size();
          return;
        }
        std::uint8_t b = 0;
        auto [p, ec] = std::from_chars(rtf_.data() + pos_, rtf_.data() + pos_ + 2, b, 16);
        // Both characters must be hex digits. "4g" would parse as 4, and only the end pointer
        // shows that it stopped short.
        const bool ok = ec == std::errc() && p == rtf_.data() + pos_ + 2;
        pos_ += 2;
        if (!ok || consume_skip()) return;
        add_byte(b);
        return;
      }
      case '*':
        // Hides the group whatever its destination; \htmltag lifts this again in HTML mode.
        if (first_in_group_) groups_.back().skip = true;
        return;
      case '~':
        if (!consume_skip()) add_code_point(0x00A0);
        return;
      case '_':
        if (!consume_skip()) emit("-");
        return;
      case '\r':
      case '\n':
        emit(line_break());
        return;
      default:
        return;  // \- (optional hyphen), \: and the rest carry no text
    }
  }

  void control_word(std::string_view word, std::optional<std::int32_t> param) {
    // Handled before any state is looked at, since raw braces in a hidden group would upset the
    // group stack just as much.
    if (word == "bin") {
      // N raw bytes follow (picture or object data, any byte value, so also
      // braces and backslashes): never text, and never markup either.
      const std::size_t n = param && *param > 0 ? static_cast<std::size_t>(*param) : 0;
      // Comparing with what is left, rather than adding first, keeps pos_ within the input:
      // \bin999 before three bytes goes to the end.
      pos_ = n > rtf_.size() - pos_ ? rtf_.size() : pos_ + n;
      return;
    }
    Group& g = groups_.back();
    if (word == "fromhtml") {
      from_html_ = param.value_or(1) == 1;
      return;
    }
    if (word == "htmltag") {
      // The HTML source kept for de-encapsulation; an RTF reader skips it.
      if (output_ == Output::Html && g.skip) {
        flush_bytes();
        g.html_tag = true;
        g.skip = false;
        g.code_page.reset();  // tags are in the document's code page
      }
      return;
    }
    if (word == "htmlrtf") {
      flush_bytes();
      g.html_rtf = param.value_or(1) != 0;
      return;
    }
    if (first_in_group_ && is_skipped_destination(word)) {
      g.skip = true;
      return;
    }
    if (word == "fonttbl") {
      g.font_table = true;
      return;
    }
    // Words in the font table only fill font_code_pages_. {\f1\fcharset204 Cyr;} maps font 1 to
    // 1251, and a later \cpg for the same font replaces that.
    if (g.font_table) {
      if (word == "f" && param) defining_font_ = *param;
      else if (word == "fcharset" && param && defining_font_) {
        if (auto cp = charset_code_page(*param)) font_code_pages_[*defining_font_] = *cp;
      } else if (word == "cpg" && param && defining_font_ && *param > 0) {
        font_code_pages_[*defining_font_] = *param;
      }
      return;
    }
    if (word == "ansicpg") {
      if (param && *param > 0) document_code_page_ = *param;
      return;
    }
    if (word == "f") {
      flush_bytes();
      if (param) {
        auto it = font_code_pages_.find(*param);
        // A font without a known code page falls back to the document's, not to the previous
        // font's.
        g.code_page = it == font_code_pages_.end() ? std::nullopt : std::optional<std::int32_t>(it->second);
      }
      return;
    }
    if (word == "uc") {
      if (param && *param >= 0 && *param <= 16) g.uc = *param;
      return;
    }
    if (word == "u") {
      if (!param) return;
      if (visible()) unicode_char(*param);
      skip_chars_ = static_cast<std::size_t>(g.uc);
      return;
    }
    if (consume_skip()) return;
    if (word == "par" || word == "line" || word == "sect" || word == "page" || word == "row") emit(line_break());
    else if (word == "tab" || word == "cell") emit("\t");
    else if (word == "emdash") emit("\u2014");
    else if (word == "endash") emit("\u2013");
    else if (word == "bullet") emit("\u2022");
    else if (word == "lquote") emit("\u2018");
    else if (word == "rquote") emit("\u2019");
    else if (word == "ldblquote") emit("\u201C");
    else if (word == "rdblquote") emit("\u201D");
    else if (word == "emspace" || word == "enspace" || word == "qmspace") emit(" ");
  }

  std::string_view rtf_;
  Output output_;
  bool from_html_ = false;
  std::size_t pos_ = 0;
  std::vector<Group> groups_;
  bool first_in_group_ = false;
  std::size_t skip_chars_ = 0;
  std::int32_t document_code_page_ = 1252;
  std::optional<int> defining_font_;
  std::map<int, std::int32_t> font_code_pages_;
  std::vector<std::uint8_t> bytes_;
  std::optional<std::int32_t> bytes_code_page_;
  std::optional<std::uint16_t> pending_high_;
  std::string out_;
};

}  // namespace

std::string rtf_to_text(std::span<const std::uint8_t> rtf) { return RtfTextReader(as_chars(rtf), Output::Text).run(); }

// The whole input is read before from_html() is asked, as the mark is only found on the way.
// Encapsulated HTML that is empty gives an empty string, not nullopt.
std::optional<std::string> rtf_to_html(std::span<const std::uint8_t> rtf) {
  RtfTextReader reader(as_chars(rtf), Output::Html);
  std::string html = reader.run();
  if (!reader.from_html()) return std::nullopt;
  return html;
}

}  // namespace qx
