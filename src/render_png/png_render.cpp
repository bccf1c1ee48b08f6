/*
 * Draws a message onto a cairo canvas, encodes the pixels as PNG and writes the file.
 * render_message_png gathers three texts (subject, header lines and body) and has layout_block
 * wrap them before there is a canvas, because the line counts decide its height. It then paints
 * the card, places the lines with draw_block and hands the surface to encode_png, which compresses
 * with libdeflate. The pango context and the pixel buffers are thread_local, so threads that
 * render at once do not share them.
 */
#include "src/render_png/png_render.h"

#include <cairo.h>
#include <libdeflate.h>
#include <pango/pangocairo.h>
#include <unicode/uchar.h>

#include <cmath>
#include <system_error>
#include <vector>

#include "engine/common/date_format.h"
#include "engine/common/names.h"
#include "engine/common/text_util.h"
#include "engine/mail_api/message_text.h"
#include "engine/mail_docs/buffered_file.h"
#include "src/render_png/thread_fonts.h"

namespace qx {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBodyLimit = 256'000;

struct Block {
  double size;
  double line_height;
  int width;
  bool bold;
};
// Text in the card starts at x = 46 and wraps at 832, so it ends at 878, 14 short of the card's
// right edge at 892. The body spans the card's full 864 from x = 28.
constexpr Block kSubject{20, 27, 832, true};
constexpr Block kMeta{13, 20, 832, false};
constexpr Block kBody{14.5, 21.5, 864, false};

// Per thread: pango's default font map is the thread's own, and so is this
// layout context.
struct TextSystem {
  cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(scratch);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  ~TextSystem() {
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_destroy(scratch);
  }
};

TextSystem& text_system() {
  // Must come first: the layout below takes its context from the thread's default font map when it
  // is built. Being built first, the thread's fonts are also torn down after the layout at thread
  // end.
  use_thread_fonts();
  thread_local TextSystem system;
  return system;
}

struct LaidOut {
  PangoLayout* layout = nullptr;  // owned
  double height = 0;
  double line_height = 0;
  ~LaidOut() {
    if (layout) g_object_unref(layout);
  }
};

// Fills an empty LaidOut, whose layout pointer is overwritten without a release. The height is the
// line count times the block's own pitch, not pango's measure, and draw_block steps by the same
// pitch.
void layout_block(LaidOut& out, PangoContext* context, const std::string& text, const Block& block) {
  out.layout = pango_layout_new(context);
  PangoFontDescription* font = pango_font_description_new();
  pango_font_description_set_family(font, "sans-serif");
  pango_font_description_set_weight(font, block.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_absolute_size(font, block.size * PANGO_SCALE);
  pango_layout_set_font_description(out.layout, font);
  pango_font_description_free(font);
  pango_layout_set_width(out.layout, block.width * PANGO_SCALE);
  pango_layout_set_wrap(out.layout, PANGO_WRAP_WORD_CHAR);
  // The first letter decides; pango's own guess per paragraph stays off.
  pango_layout_set_auto_dir(out.layout, FALSE);
  // One choice for the whole block. The header lines begin with "From: ", so they go left whatever
  // the names are.
  pango_layout_set_alignment(out.layout, starts_right_to_left(text) ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT);
  pango_layout_set_text(out.layout, text.data(), static_cast<int>(text.size()));
  out.line_height = block.line_height;
  out.height = std::max(1, pango_layout_get_line_count(out.layout)) * block.line_height;
}

// Each line at its own fixed pitch from the block's top.
void draw_block(cairo_t* cr, const LaidOut& block, double x, double y, double r, double g, double b, int canvas_height) {
  cairo_set_source_rgb(cr, r / 255.0, g / 255.0, b / 255.0);
  PangoLayoutIter* iter = pango_layout_get_iter(block.layout);
  int index = 0;
  do {
    const double top = std::floor(y) + index * block.line_height;
    // The rest of a long body would land below the canvas, so the walk ends here.
    if (top > canvas_height) break;
    PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
    PangoRectangle logical;
    pango_layout_iter_get_line_extents(iter, nullptr, &logical);
    // Both values count from the top of pango's own layout; their difference is the baseline's
    // depth within this line, which keeps pango's line spacing out of the result.
    const double baseline_in_line =
        static_cast<double>(pango_layout_iter_get_baseline(iter) - logical.y) / PANGO_SCALE;
    // Centres the line in its pitch: a 23 pixel line in a pitch of 27 gets 2 above. A fallback
    // font taller than the pitch gives a negative value and spills evenly both ways.
    const double leading = (block.line_height - static_cast<double>(logical.height) / PANGO_SCALE) / 2;
    // logical.x holds the alignment: a 200 pixel line set right in 832 starts 632 in.
    cairo_move_to(cr, x + static_cast<double>(logical.x) / PANGO_SCALE, top + leading + baseline_in_line);
    pango_cairo_show_layout_line(cr, line);
    ++index;
  } while (pango_layout_iter_next_line(iter));
  pango_layout_iter_free(iter);
}

void fill(cairo_t* cr, double x, double y, double w, double h, int r, int g, int b) {
  cairo_set_source_rgb(cr, r / 255.0, g / 255.0, b / 255.0);
  cairo_rectangle(cr, x, y, w, h);
  cairo_fill(cr);
}

// Big-endian, as PNG wants its integers: 920 goes out as 00 00 03 98.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

void chunk(std::string& out, const char* type, std::string_view data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  // The checksum covers type and data but not the length, so it starts after the length.
  const std::size_t start = out.size();
  out.append(type, 4);
  out.append(data);
  const auto crc = static_cast<std::uint32_t>(
      libdeflate_crc32(0, out.data() + start, out.size() - start));
  put_u32(out, crc);
}

// Per thread: the compressor (its tables cost more to set up than a small
// image takes to compress) and the buffers of the last image, kept while
// they are small, so that most images take no fresh memory from the system.
struct PngScratch {
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(1);
  std::vector<std::uint32_t> canvas;
  std::vector<std::uint8_t> raw;
  std::vector<std::uint8_t> packed;
  ~PngScratch() {
    if (compressor) libdeflate_free_compressor(compressor);
  }
  // Buffers of tall images go back at once.
  void trim() {
    // A canvas row takes 3,680 bytes, so a canvas of 5,000 rows, 18.4 million bytes, is given
    // back. Swapping with an empty vector frees the memory, which resize would keep.
    constexpr std::size_t kKeepBytes = 8u << 20;
    if (canvas.capacity() * 4 > kKeepBytes) std::vector<std::uint32_t>().swap(canvas);
    if (raw.capacity() > kKeepBytes) std::vector<std::uint8_t>().swap(raw);
    if (packed.capacity() > kKeepBytes) std::vector<std::uint8_t>().swap(packed);
  }
};

PngScratch& png_scratch() {
  thread_local PngScratch scratch;
  return scratch;
}

// RGBA, 8 bits a channel, rows unfiltered (the "Up" filter made these
// images larger and slower to compress), compressed by libdeflate at level
// 1 (the image is mostly flat colour).
std::expected<std::string, std::string> encode_png(cairo_surface_t* surface, PngScratch& scratch) {
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* pixels = cairo_image_surface_get_data(surface);
  const std::size_t row_bytes = 1 + 4 * static_cast<std::size_t>(width);
  std::vector<std::uint8_t>& raw = scratch.raw;
  raw.resize(static_cast<std::size_t>(height) * row_bytes);
  std::uint8_t* at = raw.data();
  for (int y = 0; y < height; ++y) {
    *at++ = 0;
    const auto* row = reinterpret_cast<const std::uint32_t*>(pixels + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      const std::uint32_t p = row[x];  // premultiplied ARGB; the canvas is opaque
      // At alpha 255 premultiplied and plain colour are equal, so the bytes are only reordered:
      // 0xFF2563EB becomes 25 63 EB FF.
      at[0] = static_cast<std::uint8_t>(p >> 16);
      at[1] = static_cast<std::uint8_t>(p >> 8);
      at[2] = static_cast<std::uint8_t>(p);
      at[3] = static_cast<std::uint8_t>(p >> 24);
      at += 4;
    }
  }
  if (scratch.compressor == nullptr) return std::unexpected(std::string("no compressor"));
  std::vector<std::uint8_t>& packed = scratch.packed;
  packed.resize(libdeflate_zlib_compress_bound(scratch.compressor, raw.size()));
  const std::size_t n =
      libdeflate_zlib_compress(scratch.compressor, raw.data(), raw.size(), packed.data(), packed.size());
  if (n == 0) return std::unexpected(std::string("compression failed"));
  std::string out = "\x89PNG\r\n\x1a\n";
  out.reserve(n + 64);
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(width));
  put_u32(header, static_cast<std::uint32_t>(height));
  // Bit depth 8, colour type 6 (RGBA), then three zeros. The length is given because the literal
  // holds NUL bytes.
  header += std::string("\x08\x06\x00\x00\x00", 5);
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", std::string_view(reinterpret_cast<const char*>(packed.data()), n));
  chunk(out, "IEND", "");
  return out;
}

// Needs limit below text.size(), since text[limit] is read: a continuation byte there means the
// cut would split a character, so it moves back to that character's lead byte and drops it whole.
std::string cut_at_char(std::string_view text, std::size_t limit) {
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace

bool starts_right_to_left(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // A stray byte, or a sequence cut off by the end, counts as one character of its own value, so
    // the scan moves on and never reads past the text.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (i + n > text.size()) n = 1;
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += n;
    const bool ascii_letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ascii_letter && !(c >= 0xAA && u_isUAlphabetic(static_cast<UChar32>(c)))) continue;
    return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB50 && c <= 0xFEFF);
  }
  return false;
}

std::expected<void, std::string> render_message_png(const OutlookMessage& m, const fs::path& path,
                                                    const ExportFilters& filters, int* height_out) {
  std::string subject = clean_subject(m.subject());
  if (is_blank_text(subject)) subject = "(No Subject)";
  std::string to = m.to_line();
  if (is_blank_text(to)) to = "Unknown";
  std::string meta = "From: " + sender_display(m) + "\nTo: " + to +
                     "\nDate: " + format_date_in_zone(message_date(m), filters.timezone, filters.date_format);
  // The files the reading pane lists: not the images the HTML shows in place.
  if (const std::size_t files = filters.exclude_attachments ? 0 : listed_attachments(m).size(); files > 0)
    meta += "\nAttachments: " + std::to_string(files) + " file(s)";
  std::string body = render_text_document(m);
  if (body.size() > kBodyLimit) body = cut_at_char(body, kBodyLimit) + "\n\n... [Message truncated due to length]";

  TextSystem& system = text_system();
  PangoContext* context = pango_layout_get_context(system.layout);
  LaidOut s, mt, b;
  layout_block(s, context, subject, kSubject);
  layout_block(mt, context, meta, kMeta);
  layout_block(b, context, body, kBody);

  // Card height: a one-line subject (27) and three header lines (60) make 129, so the card runs
  // from y = 28 to 157.
  const double h = std::ceil(s.height + 16 + 10 + mt.height + 16);
  // The body starts at h + 60 and leaves 28 below it. With h = 129 a one-line body needs 239,
  // which the minimum of h + 120 raises to 249.
  const double content = std::max(0.0, std::ceil(b.height + h + 60 + 28));
  // Capped while still a double, so the cast to int cannot overflow.
  const int height = static_cast<int>(std::min<double>(kPngMaxHeight, std::max(content, h + 120)));
  if (height_out) *height_out = height;

  // The canvas is painted over whole (step one below), so the kept buffer
  // needs no clearing.
  PngScratch& scratch = png_scratch();
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, kPngWidth);
  cairo_surface_t* surface = nullptr;
  try {
    scratch.canvas.resize(static_cast<std::size_t>(stride / 4) * static_cast<std::size_t>(height));
    // The surface draws straight into scratch.canvas, so that buffer must not be resized or
    // trimmed until the surface is destroyed.
    surface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(scratch.canvas.data()),
                                                  CAIRO_FORMAT_ARGB32, kPngWidth, height, stride);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("Failed to allocate PNG canvas."));
  }
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return std::unexpected(std::string("Failed to allocate PNG canvas."));
  }
  cairo_t* cr = cairo_create(surface);
  // Also sets alpha to 255 in each pixel, which encode_png counts on.
  fill(cr, 0, 0, kPngWidth, height, 255, 255, 255);
  fill(cr, 28, 28, 864, h, 248, 250, 252);
  fill(cr, 28, 28, 864, 1, 226, 232, 240);
  fill(cr, 28, 28 + h - 1, 864, 1, 226, 232, 240);
  fill(cr, 28, 28, 1, h, 226, 232, 240);
  fill(cr, 891, 28, 1, h, 226, 232, 240);
  fill(cr, 28, 28, 4, h, 37, 99, 235);
  fill(cr, 28, h + 42, 864, 1.5, 226, 232, 240);
  draw_block(cr, s, 46, 42, 15, 23, 42, height);
  draw_block(cr, mt, 46, 42 + s.height + 10, 71, 85, 105, height);
  draw_block(cr, b, 28, h + 60, 30, 41, 59, height);
  cairo_destroy(cr);

  auto png = encode_png(surface, scratch);
  cairo_surface_destroy(surface);
  scratch.trim();
  if (!png) return std::unexpected("Failed to encode PNG " + path.string() + ": " + png.error());
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  // Opened only once the image is encoded, so a failed encoding does not truncate an existing
  // file.
  auto file = BufferedFile::open(path, OpenMode::Truncate);
  if (!file) return std::unexpected("Failed to encode PNG " + path.string() + ": " + file.error().render());
  auto written = file->write(*png);
  // Closed before either result is checked, so a failed write closes the file too; the write's
  // error is then the one reported.
  auto closed = file->close();
  if (!written) return std::unexpected("Failed to encode PNG " + path.string() + ": " + written.error().render());
  if (!closed) return std::unexpected("Failed to encode PNG " + path.string() + ": " + closed.error().render());
  return {};
}

}  // namespace qx
