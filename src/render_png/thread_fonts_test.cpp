// Each rendering thread draws the system's sans-serif font through faces of
// its own, so that threads drawing at once never share cairo's locks.
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <barrier>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/render_png/thread_fonts.h"

namespace qx {
namespace {

struct Faces {
  cairo_font_face_t* regular = nullptr;
  cairo_font_face_t* bold = nullptr;
  std::string regular_family;
  std::string bold_family;
};

// The cairo faces that pango draws "sans-serif" with on this thread.
Faces faces_of_this_thread() {
  use_thread_fonts();
  Faces out;
  PangoFontMap* map = pango_cairo_font_map_get_default();
  PangoContext* context = pango_font_map_create_context(map);
  for (bool bold : {false, true}) {
    PangoFontDescription* description = pango_font_description_from_string(bold ? "sans-serif Bold 10" : "sans-serif 10");
    PangoFont* font = pango_font_map_load_font(map, context, description);
    pango_font_description_free(description);
    if (font == nullptr) continue;
    cairo_scaled_font_t* scaled = pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(font));
    PangoFontDescription* described = pango_font_describe(font);
    const std::string family = pango_font_description_get_family(described);
    pango_font_description_free(described);
    // The face outlives the font: the font map keeps its fonts.
    (bold ? out.bold : out.regular) = scaled ? cairo_scaled_font_get_font_face(scaled) : nullptr;
    (bold ? out.bold_family : out.regular_family) = family;
    g_object_unref(font);
  }
  g_object_unref(context);
  return out;
}

TEST(ThreadFonts, ThreadsDrawingAtOnceHaveFacesOfTheirOwn) {
  constexpr int kThreads = 4;
  std::vector<Faces> faces(kThreads);
  // All threads hold their fonts at the same time, so none hands its slot
  // to another.
  std::barrier all_in(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      faces[static_cast<std::size_t>(i)] = faces_of_this_thread();
      all_in.arrive_and_wait();
    });
  for (auto& t : threads) t.join();

  std::set<cairo_font_face_t*> seen;
  for (const Faces& f : faces) {
    ASSERT_NE(f.regular, nullptr);
    ASSERT_NE(f.bold, nullptr);
    EXPECT_TRUE(seen.insert(f.regular).second) << "a regular face is shared between threads";
    EXPECT_TRUE(seen.insert(f.bold).second) << "a bold face is shared between threads";
    // The same fonts as the system's configuration gives.
    EXPECT_EQ(f.regular_family, faces[0].regular_family);
    EXPECT_EQ(f.bold_family, faces[0].bold_family);
  }
}

}  // namespace
}  // namespace qx
