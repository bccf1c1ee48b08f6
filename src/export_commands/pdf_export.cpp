/*
 * Lays messages out on A4 pages with pango and streams the PDF that cairo produces into a buffered
 * file. PdfExportDocument is a movable handle around PdfDocumentImpl, which holds the cairo
 * surface, its context and one pango layout reused for measuring and drawing. The calls go open,
 * then render once per message, then save, which completes the file and reports write errors met
 * on the way. Text is first wrapped by character count and then split again by measured width.
 * Vertical positions are millimetres from the bottom edge until from_top converts them to cairo's
 * points.
 */
#include "src/export_commands/pdf_export.h"

#include <cairo-pdf.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <mutex>
#include <optional>
#include <system_error>

#include "engine/common/date_format.h"
#include "engine/common/html_text.h"
#include "engine/common/names.h"
#include "engine/common/text_util.h"
#include "engine/mail_api/message_text.h"
#include "engine/mail_docs/buffered_file.h"
#include "src/export_commands/export_walk.h"
#include "src/render_png/thread_fonts.h"

namespace qx {

namespace {

namespace fs = std::filesystem;

// 72 points per inch over 25.4 mm per inch; A4's 210 mm by 297 mm give the page size below in
// points.
constexpr double kPointsPerMm = 2.834646;
constexpr double kPageWidth = 595.2756;
constexpr double kPageHeight = 841.8898;
constexpr double kPageHeightMm = 297.0;
// In bytes of UTF-8, not characters, so text in a non-Latin script reaches the limit with fewer
// letters.
constexpr std::size_t kBodyLimit = 300'000;

struct Rgb {
  double r, g, b;
};
constexpr Rgb rgb(int r, int g, int b) { return {r / 255.0, g / 255.0, b / 255.0}; }
constexpr Rgb kBoxFill = rgb(248, 250, 252);
constexpr Rgb kBoxOutline = rgb(226, 232, 240);
constexpr Rgb kAccent = rgb(37, 99, 235);
constexpr Rgb kTitle = rgb(15, 23, 42);
constexpr Rgb kLabel = rgb(71, 85, 105);
constexpr Rgb kValue = rgb(30, 41, 59);
constexpr Rgb kSeparator = rgb(203, 213, 225);

double pt(double mm) { return mm * kPointsPerMm; }
// Millimetres from the bottom edge to cairo's points from the top.
double from_top(double mm) { return (kPageHeightMm - mm) * kPointsPerMm; }

// The system's sans-serif font, looked up once per process; pango finds
// the fallback fonts for what it lacks itself.
const std::optional<std::string>& sans_serif_font_error() {
  // The result is kept for the life of the process, so a font installed later is not noticed until
  // a restart; call_once lets several threads ask at the same time.
  static std::once_flag once;
  static std::optional<std::string> error;
  std::call_once(once, [] {
    FcInit();
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcChar8* file = nullptr;
    // The file name belongs to the match pattern and is only tested here, so it is not freed on
    // its own and must not be used after the pattern is destroyed.
    if (match == nullptr || FcPatternGetString(match, FC_FILE, 0, &file) != FcResultMatch || file == nullptr)
      error = "Failed to load Helvetica PDF font: no sans-serif font is installed";
    if (match) FcPatternDestroy(match);
    FcPatternDestroy(pattern);
  });
  return error;
}

// The text cut at the last character boundary at or before `limit` bytes.
std::string cut_at_char(std::string_view text, std::size_t limit) {
  // This return also guarantees that text[limit] exists for the loop below. For the 5 bytes of
  // "abcé" and a limit of 4, byte 4 is a continuation byte, so the cut moves back to 3 and gives
  // "abc".
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// The no-break spaces U+00A0 and U+202F count as spaces too, so wrapping may break at them and
// puts a plain space in their place. The zero-width space U+200B is not in the list and stays part
// of its word.
bool is_unicode_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// UTF-8 into (code point, byte offset, byte length) triples; invalid bytes
// count as one character each.
struct Char {
  char32_t code;
  std::size_t at, size;
};
std::vector<Char> chars_of(std::string_view s) {
  std::vector<Char> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length; a stray continuation byte falls through to 1.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is taken byte by byte, which keeps the reads below
    // inside the string.
    if (i + n > s.size()) n = 1;
    // The mask drops the length bits of the lead byte. For E2 82 AC, n is 3 and the mask 0x0F
    // leaves 2; adding 6 bits from each of the next two bytes gives 0x20AC, the euro sign.
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back({c, i, n});
    i += n;
  }
  return out;
}

}  // namespace

std::vector<std::string> wrap_text_lines(std::string_view text, std::size_t width) {
  std::string normal;
  normal.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // CR LF and a lone CR both become one line feed, so the loop below has a single separator to
    // look for.
    if (text[i] == '\r') {
      normal.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normal.push_back(text[i]);
    }
  }
  std::vector<std::string> lines;
  // A width of 0 would keep the cutting loop below from advancing.
  width = std::max<std::size_t>(width, 1);
  std::size_t start = 0;
  while (true) {
    const std::size_t end = normal.find('\n', start);
    const std::string_view piece =
        std::string_view(normal).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty piece keeps its blank line, while a piece of nothing but spaces adds no line. A
    // final line feed leaves one more empty piece, so "a\n" gives "a" and "".
    if (piece.empty()) {
      lines.emplace_back();
    } else {
      const std::vector<Char> cs = chars_of(piece);
      std::string line;
      std::size_t line_chars = 0;
      std::size_t i = 0;
      while (i < cs.size()) {
        while (i < cs.size() && is_unicode_space(cs[i].code)) ++i;
        if (i >= cs.size()) break;
        std::size_t j = i;
        while (j < cs.size() && !is_unicode_space(cs[j].code)) ++j;
        const std::size_t word_chars = j - i;
        const std::string word(piece.substr(cs[i].at, cs[j - 1].at + cs[j - 1].size - cs[i].at));
        // The line so far goes out first to keep the order, and the pieces are not joined with
        // what follows. With width 4, "ab cdefghijk l" gives "ab", "cdef", "ghij", "k" and "l".
        if (word_chars > width) {
          if (!line.empty()) lines.push_back(std::move(line));
          line.clear();
          line_chars = 0;
          for (std::size_t k = i; k < j; k += width) {
            // The piece ends at its last character's final byte, so a multi-byte character is
            // never split; min() stops the last, shorter piece at the end of the word.
            const std::size_t last = std::min(k + width, j) - 1;
            lines.emplace_back(piece.substr(cs[k].at, cs[last].at + cs[last].size - cs[k].at));
          }
        } else if (line.empty()) {
          line = word;
          line_chars = word_chars;
        } else if (line_chars + 1 + word_chars <= width) {
          line += " " + word;
          line_chars += 1 + word_chars;
        } else {
          lines.push_back(std::move(line));
          line = word;
          line_chars = word_chars;
        }
        i = j;
      }
      if (!line.empty()) lines.push_back(std::move(line));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Text made only of spaces has produced nothing by now; callers still get one empty line.
  if (lines.empty()) lines.emplace_back();
  return lines;
}

// One open PDF. Cairo keeps this object's address for its write callback, so the object must stay
// where it is in memory; PdfExportDocument holds it by pointer and can therefore be moved. The
// shared layout keeps its font, width and text between calls, so each user sets what it depends
// on.
class PdfDocumentImpl {
 public:
  // After save() the handles are null and nothing is released twice. Without save(), destroying
  // the surface finishes it and may still call write_bytes; file_ is alive then, because members
  // are destroyed after this body.
  ~PdfDocumentImpl() {
    if (layout_) g_object_unref(layout_);
    if (cr_) cairo_destroy(cr_);
    if (surface_) cairo_surface_destroy(surface_);
  }

  std::expected<void, std::string> open(const fs::path& path, std::string_view title) {
    // Tested before the path is touched, so a missing font neither creates nor truncates a file.
    if (const auto& error = sans_serif_font_error()) return std::unexpected(*error);
    path_ = path;
    // A bare file name has an empty parent, for which there is no folder to create.
    if (path.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      if (ec) return std::unexpected(ec.message());
    }
    auto file = BufferedFile::open(path, OpenMode::Truncate, 1 << 16);
    if (!file) return std::unexpected("Failed to write PDF " + path.string() + ": " + file.error().render());
    // The file has to be in place before the surface exists, since cairo's output arrives through
    // write_bytes.
    file_.emplace(std::move(*file));
    use_thread_fonts();
    surface_ = cairo_pdf_surface_create_for_stream(&PdfDocumentImpl::write_bytes, this, kPageWidth, kPageHeight);
    // Cairo accepts a version limit only before anything is drawn on the surface.
    cairo_pdf_surface_restrict_to_version(surface_, CAIRO_PDF_VERSION_1_4);
    // The copy supplies the terminating zero that a string_view does not promise.
    const std::string title_text(title);
    cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_TITLE, title_text.c_str());
    cr_ = cairo_create(surface_);
    layout_ = pango_cairo_create_layout(cr_);
    // Each paragraph takes its direction from its own text; show_line reads the outcome to choose
    // the side.
    pango_layout_set_auto_dir(layout_, TRUE);
    // No ligature glyphs: text taken from the PDF (a search, a copy) must be
    // the message's own letters, "fi" and not U+FB01.
    PangoAttrList* attributes = pango_attr_list_new();
    // The list takes over the inserted attribute and the layout takes its own reference to the
    // list, so only the local reference is released.
    pango_attr_list_insert(attributes, pango_attr_font_features_new("liga 0, clig 0, dlig 0, hlig 0"));
    pango_layout_set_attributes(layout_, attributes);
    pango_attr_list_unref(attributes);
    // A new surface already has its first page, which is why render() skips new_page() for the
    // first message.
    pages_ = 1;
    return {};
  }

  void render(const OutlookMessage& m, const PdfMessageOptions& o) {
    if (page_used_) new_page();
    page_used_ = true;

    std::string title = clean_subject(m.subject());
    if (is_blank_text(title)) title = "(No Subject)";
    // The 58 characters are a first estimate; measured() then enforces the real column, 171.5 mm
    // from 20.5 to 192. The number of lines it returns sets the box height, so it must use the
    // same font as the drawing below.
    const std::vector<std::string> title_lines = measured(wrap_text_lines(title, 58), true, 13, pt(194 - 20.5 - 2));

    struct Row {
      std::string label;
      std::vector<std::string> lines;
    };
    std::vector<Row> rows;
    auto add_row = [&](std::string label, const std::string& value) {
      // Values get 148 mm, from 44 to 192, beside the label column.
      rows.push_back({std::move(label), measured(wrap_text_lines(value, 74), false, 9, pt(194 - 44 - 2))});
    };
    add_row("From:", sender_display(m));
    const std::string to = m.to_line();
    add_row("To:", is_blank_text(to) ? "Unknown" : to);
    if (const std::string cc = m.cc_line(); !is_blank_text(cc)) add_row("Cc:", cc);
    add_row("Date:", format_date_in_zone(message_date(m), o.timezone, o.date_format));
    if (!is_blank_text(o.folder_path)) add_row("Folder:", o.folder_path);
    // The files the reading pane lists: not the images the HTML shows in place.
    const std::vector<std::size_t> files = o.exclude_attachments ? std::vector<std::size_t>{} : listed_attachments(m);
    // At most eight attachments are looked at for names, but the count covers them all: ten give
    // "10 file(s): ", up to eight names and " (+2 more)". One with neither a display name nor a
    // file name is counted but not listed.
    if (!files.empty()) {
      std::string value = std::to_string(files.size()) + " file(s): ";
      std::vector<std::string> names;
      for (std::size_t i = 0; i < files.size() && i < 8; ++i) {
        const MailAttachment& a = m.attachments[files[i]];
        const std::string& name = is_blank_text(a.display_name) ? a.file_name : a.display_name;
        if (!is_blank_text(name)) names.push_back(name);
      }
      for (std::size_t i = 0; i < names.size(); ++i) value += (i ? ", " : "") + names[i];
      if (files.size() > 8) value += " (+" + std::to_string(files.size() - 8) + " more)";
      add_row("Attachments:", value);
    }
    // The height has to be known before any text is drawn, because the box is painted first and
    // the text goes on top. One title line and four value lines give 5.6 + 4.5 + 2.5 + 17.6 + 3.5
    // = 33.7 mm.
    std::size_t value_lines = 0;
    for (const Row& r : rows) value_lines += r.lines.size();
    const double t = static_cast<double>(title_lines.size());
    const double h = 5.6 * t + 4.5 + 2.5 + 4.4 * static_cast<double>(value_lines) + 3.5;

    // The box, outlined, and its accent bar.
    cairo_rectangle(cr_, pt(16), from_top(281), pt(178), pt(h));
    set_colour(kBoxFill);
    // Keeps the rectangle as the current path so that the stroke below can outline it.
    cairo_fill_preserve(cr_);
    set_colour(kBoxOutline);
    cairo_set_line_width(cr_, 0.6);
    cairo_stroke(cr_);
    // Painted after the outline, so the bar covers the box's left edge.
    cairo_rectangle(cr_, pt(16), from_top(281), pt(1.4), pt(h));
    set_colour(kAccent);
    cairo_fill(cr_);

    double y = 273;
    for (const std::string& line : title_lines) {
      draw_text(line, true, 13, kTitle, 20.5, y, 192);
      y -= 5.6;
    }
    y = 273 - 5.6 * t - 1.5;
    bool moved = false;  // header rows that ran past the bottom went on
    for (const Row& r : rows) {
      // Baselines stay between 281 and 20 mm. This check keeps a label on the page of its first
      // value line; the one inside the loop lets a long value run on over several pages.
      if (y < 20) {
        new_page();
        y = 281;
        moved = true;
      }
      draw_text(r.label, true, 9, kLabel, 20.5, y, 44 - 2);
      for (const std::string& line : r.lines) {
        if (y < 20) {
          new_page();
          y = 281;
          moved = true;
        }
        draw_text(line, false, 9, kValue, 44, y, 192);
        y -= 4.4;
      }
    }
    // In the 33.7 mm example the separator lies at 242.3 mm and the body's first baseline at 235.8
    // mm.
    double body_y = 281 - h - 11.5;
    // The separator is placed relative to the box, so it is left out once the rows have moved to
    // another page. If the box itself ends too low, the body loop starts the new page.
    if (!moved && body_y >= 20) {
      set_colour(kSeparator);
      cairo_set_line_width(cr_, 0.5);
      cairo_move_to(cr_, pt(16), from_top(281 - h - 5));
      cairo_line_to(cr_, pt(194), from_top(281 - h - 5));
      cairo_stroke(cr_);
    }
    // The box is on an earlier page now, so the body follows the last header row instead.
    if (moved) body_y = y - 7;

    std::string body = readable_body_text(m);
    if (is_blank_text(body)) body = "(No Body Content)";
    // Cut before wrapping, which bounds the layout work for a huge body; the notice is added on
    // top of the limit.
    if (body.size() > kBodyLimit) body = cut_at_char(body, kBodyLimit) + "\n\n... [Body truncated]";
    // Each wrapped line is laid out once, at the column's width, and its
    // visual lines drawn from that layout (a line whose measured width
    // leaves the column breaks again there).
    set_font(false, 10);
    // Pango measures in units of 1/PANGO_SCALE point; 178 mm is the distance between the margins
    // at 16 and 194.
    pango_layout_set_width(layout_, static_cast<int>(pt(178) * PANGO_SCALE));
    pango_layout_set_wrap(layout_, PANGO_WRAP_WORD_CHAR);
    for (const std::string& line : wrap_text_lines(body, 90)) {
      if (line.empty()) {
        // Blank lines are checked against the bottom too, so a run of them can go on to a new
        // page.
        if (body_y < 20) {
          new_page();
          body_y = 281;
        }
        body_y -= 4.6;
        continue;
      }
      pango_layout_set_text(layout_, line.data(), static_cast<int>(line.size()));
      const int count = pango_layout_get_line_count(layout_);
      for (int i = 0; i < count; ++i) {
        if (body_y < 20) {
          new_page();
          body_y = 281;
        }
        set_colour(kValue);
        // The line is borrowed from the layout and is valid only until the layout's text, font or
        // width changes.
        show_line(pango_layout_get_line_readonly(layout_, i), pt(16), pt(194), from_top(body_y));
        body_y -= 4.6;
      }
    }
    // Back to no width limit, because draw_text() for the next message expects each string to stay
    // on one line.
    pango_layout_set_width(layout_, -1);
  }

  // Called once, after the last render(), as the drawing handles are gone afterwards. Finishing
  // the surface emits the last page and the PDF's closing data through write_bytes, so it must
  // come before the file is closed, and its status is read before the surface is released.
  std::expected<void, std::string> save() {
    cairo_destroy(cr_);
    cr_ = nullptr;
    g_object_unref(layout_);
    layout_ = nullptr;
    cairo_surface_finish(surface_);
    const cairo_status_t status = cairo_surface_status(surface_);
    cairo_surface_destroy(surface_);
    surface_ = nullptr;
    auto closed = file_->close();
    // When a write failed, cairo's status says only that writing went wrong; the stored file error
    // names the cause and is reported instead.
    if (status != CAIRO_STATUS_SUCCESS && !write_error_)
      return std::unexpected(std::string("Failed to serialize PDF: ") + cairo_status_to_string(status));
    if (write_error_) return std::unexpected("Failed to write PDF " + path_.string() + ": " + *write_error_);
    if (!closed) return std::unexpected("Failed to write PDF " + path_.string() + ": " + closed.error().render());
    return {};
  }

  int pages() const { return pages_; }

 private:
  // Cairo's callback can return only a status, so the first error text is kept in write_error_ for
  // save(). Later calls are refused at once, which stops more bytes from landing after a gap.
  static cairo_status_t write_bytes(void* closure, const unsigned char* data, unsigned int length) {
    auto* self = static_cast<PdfDocumentImpl*>(closure);
    if (self->write_error_) return CAIRO_STATUS_WRITE_ERROR;
    auto written = self->file_->write(std::string_view(reinterpret_cast<const char*>(data), length));
    if (!written) {
      self->write_error_ = written.error().render();
      return CAIRO_STATUS_WRITE_ERROR;
    }
    return CAIRO_STATUS_SUCCESS;
  }

  // Emits the finished page and starts a blank one; callers reset their own vertical position.
  void new_page() {
    cairo_show_page(cr_);
    ++pages_;
  }

  void set_colour(const Rgb& c) { cairo_set_source_rgb(cr_, c.r, c.g, c.b); }

  void set_font(bool bold, double size) {
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, "sans-serif");
    pango_font_description_set_weight(font, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    // An absolute size is in device units, which are points on a PDF surface, so it does not
    // depend on the font resolution. The layout copies the description, hence the free below.
    pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
    pango_layout_set_font_description(layout_, font);
    pango_font_description_free(font);
  }

  // The lines as drawn: each wrapped line split again wherever its measured
  // width leaves the column (wide scripts fill a column in fewer
  // characters).
  std::vector<std::string> measured(const std::vector<std::string>& lines, bool bold, double size, double width) {
    set_font(bold, size);
    pango_layout_set_width(layout_, static_cast<int>(width * PANGO_SCALE));
    pango_layout_set_wrap(layout_, PANGO_WRAP_WORD_CHAR);
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      if (line.empty()) {
        out.emplace_back();
        continue;
      }
      pango_layout_set_text(layout_, line.data(), static_cast<int>(line.size()));
      const int count = pango_layout_get_line_count(layout_);
      if (count <= 1) {
        out.push_back(line);
        continue;
      }
      for (int i = 0; i < count; ++i) {
        PangoLayoutLine* l = pango_layout_get_line_readonly(layout_, i);
        // Pango's start index and length are byte offsets into the text just set, so they can cut
        // the same string directly.
        out.push_back(line.substr(static_cast<std::size_t>(l->start_index), static_cast<std::size_t>(l->length)));
      }
    }
    // Removes the limit again, or draw_text() could wrap a string and show just its first part.
    pango_layout_set_width(layout_, -1);
    return out;
  }

  // One visual line with its baseline at `y` (points from the top): from
  // `left` (points) when its paragraph runs left to right, else ending at
  // `right`, as a Hebrew or Arabic reader expects (the paragraph's direction
  // is that of its first strong character).
  void show_line(PangoLayoutLine* line, double left, double right, double y) {
    double x = left;
    if (line->resolved_dir == PANGO_DIRECTION_RTL) {
      PangoRectangle logical;
      pango_layout_line_get_extents(line, nullptr, &logical);
      x = right - static_cast<double>(logical.x + logical.width) / PANGO_SCALE;
    }
    cairo_move_to(cr_, x, y);
    pango_cairo_show_layout_line(cr_, line);
  }

  // One line with its baseline at `y_mm` (from the bottom), in the column
  // from `x_mm` to `right_mm`.
  void draw_text(const std::string& text, bool bold, double size, const Rgb& colour, double x_mm, double y_mm,
                 double right_mm) {
    set_font(bold, size);
    pango_layout_set_text(layout_, text.data(), static_cast<int>(text.size()));
    set_colour(colour);
    // Draws the layout's first line alone, so the text must already be split by measured() and the
    // layout must have no width limit.
    show_line(pango_layout_get_line_readonly(layout_, 0), pt(x_mm), pt(right_mm), from_top(y_mm));
  }

  fs::path path_;
  std::optional<BufferedFile> file_;
  std::optional<std::string> write_error_;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  PangoLayout* layout_ = nullptr;
  bool page_used_ = false;
  int pages_ = 0;
};

// The special members are defined here, where PdfDocumentImpl is complete; the header only
// declares it, and unique_ptr needs the full type to delete it.
PdfExportDocument::PdfExportDocument(std::unique_ptr<PdfDocumentImpl> impl) : impl_(std::move(impl)) {}
PdfExportDocument::PdfExportDocument(PdfExportDocument&&) noexcept = default;
PdfExportDocument& PdfExportDocument::operator=(PdfExportDocument&&) noexcept = default;
PdfExportDocument::~PdfExportDocument() = default;

std::expected<PdfExportDocument, std::string> PdfExportDocument::create(const fs::path& path, std::string_view title) {
  auto impl = std::make_unique<PdfDocumentImpl>();
  if (auto opened = impl->open(path, title); !opened) return std::unexpected(opened.error());
  return PdfExportDocument(std::move(impl));
}

void PdfExportDocument::render_message(const OutlookMessage& message, const PdfMessageOptions& options) {
  impl_->render(message, options);
}

std::expected<void, std::string> PdfExportDocument::save() { return impl_->save(); }

int PdfExportDocument::pages() const { return impl_->pages(); }

std::expected<void, std::string> export_message_pdf(const OutlookMessage& message, const fs::path& path,
                                                    const PdfMessageOptions& options) {
  // A blank subject gives the metadata title "Email Export", while the page itself shows "(No
  // Subject)".
  std::string title(trim_text(clean_subject(message.subject())));
  if (title.empty()) title = "Email Export";
  auto document = PdfExportDocument::create(path, title);
  if (!document) return std::unexpected(document.error());
  document->render_message(message, options);
  return document->save();
}

RoadResult export_single_pdf(ExportRun& run, const ExportSources& sources, const ExportTarget& target) {
  const std::string name = target.combined ? "Combined_Export.pdf" : target.base_name + ".pdf";
  auto path = unique_output_path(target.folder / name);
  if (!path) return std::unexpected(path.error().render());
  auto document = PdfExportDocument::create(*path, target.combined ? "Combined PST Export" : target.base_name);
  if (!document) return std::unexpected(document.error());

  ItemLoop loop;
  loop.with_attachments = !run.filters.exclude_attachments;
  loop.render_details = true;
  PdfMessageOptions options;
  options.timezone = run.filters.timezone;
  options.date_format = run.filters.date_format;
  options.exclude_attachments = run.filters.exclude_attachments;
  // Drawing reports no errors of its own, so this step succeeds for each item; a failed write
  // comes to light in save() after the walk.
  loop.write = [&](LoopItem& item) -> Result<void> {
    document->render_message(*item.message, options);
    return {};
  };
  auto walked = walk_sources(run, sources, [&](const FolderPlace& place) {
    // The write step holds options by reference, so setting the folder before the item loop puts
    // the right "Folder:" row on that folder's messages.
    options.folder_path = place.folder_path();
    return run_item_loop(run, place, loop);
  });
  if (!walked) return std::unexpected(walked.error().render());
  if (auto saved = document->save(); !saved) return std::unexpected(saved.error());
  run.report_line("[SUCCESS] Single PDF created: " + path->string());
  return {};
}

}  // namespace qx
