#include "src/render_png/thread_fonts.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <fontconfig/fontconfig.h>
#include <fontconfig/fcfreetype.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <mutex>
#include <string>
#include <vector>

namespace qx {

namespace {

// File and face index of the system's sans-serif font at `weight`.
std::pair<std::string, int> sans_serif_file(FcConfig* system, int weight) {
  std::pair<std::string, int> out{"", 0};
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
  if (pattern == nullptr) return out;
  FcPatternAddInteger(pattern, FC_WEIGHT, weight);
  FcConfigSubstitute(system, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  if (FcPattern* match = FcFontMatch(system, pattern, &result)) {
    FcChar8* file = nullptr;
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file != nullptr) {
      out.first = reinterpret_cast<const char*>(file);
      FcPatternGetInteger(match, FC_INDEX, 0, &out.second);
    }
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pattern);
  return out;
}

// The system's rules over a copy of its fonts, where the sans-serif faces
// in regular and bold carry faces of the slot's own FreeType library.
FcConfig* slot_config(FT_Library library) {
  FcConfig* system = FcConfigGetCurrent();
  FcFontSet* system_fonts = system ? FcConfigGetFonts(system, FcSetSystem) : nullptr;
  if (system_fonts == nullptr) return nullptr;
  const std::pair<std::string, int> own[] = {sans_serif_file(system, FC_WEIGHT_REGULAR),
                                             sans_serif_file(system, FC_WEIGHT_BOLD)};
  FcConfig* config = FcInitLoadConfig();
  if (config == nullptr) return nullptr;
  FcConfigSetRescanInterval(config, 0);
  // Asking for a file that is not there leaves the configuration an empty
  // set of application fonts to fill.
  (void)FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>("/nonexistent/qx-no-font"));
  FcFontSet* fonts = FcConfigGetFonts(config, FcSetApplication);
  if (fonts == nullptr) {
    FcConfigDestroy(config);
    return nullptr;
  }
  FcFontSet* app_fonts = FcConfigGetFonts(system, FcSetApplication);
  for (FcFontSet* set : {system_fonts, app_fonts}) {
    if (set == nullptr) continue;
    for (int i = 0; i < set->nfont; ++i) {
      FcPattern* system_font = set->fonts[i];
      FcChar8* file = nullptr;
      int index = 0;
      FcPatternGetInteger(system_font, FC_INDEX, 0, &index);
      bool mine = false;
      if (FcPatternGetString(system_font, FC_FILE, 0, &file) == FcResultMatch && file != nullptr)
        for (const auto& [own_file, own_index] : own)
          mine = mine || (!own_file.empty() && own_file == reinterpret_cast<const char*>(file) && own_index == index);
      FcPattern* font = nullptr;
      FT_Face face = nullptr;
      if (mine && FT_New_Face(library, reinterpret_cast<const char*>(file), index, &face) == 0) {
        font = FcPatternDuplicate(system_font);
        if (font) FcPatternAddFTFace(font, FC_FT_FACE, face);
      } else {
        // Every other font is the system's own pattern, shared.
        FcPatternReference(system_font);
        font = system_font;
      }
      if (font && !FcFontSetAdd(fonts, font)) FcPatternDestroy(font);
    }
  }
  return config;
}

// A font map per slot, made when a thread first takes the slot and kept
// for the process with its FreeType library and faces: a thread that ends
// gives its slot to the next thread, so the faces are opened once per
// slot, never per thread. A slot serves one thread at a time (pango's font
// maps are not shared between threads).
struct Slot {
  PangoFontMap* map = nullptr;  // null: the thread keeps pango's default
  bool taken = false;
};
std::mutex slots_mutex;
std::vector<Slot> slots;

int take_slot() {
  std::lock_guard lock(slots_mutex);
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (!slots[i].taken) {
      slots[i].taken = true;
      return static_cast<int>(i);
    }
  const int slot = static_cast<int>(slots.size());
  Slot made;
  made.taken = true;
  // The first slot keeps the system's own configuration.
  FT_Library library = nullptr;
  if (slot > 0 && FT_Init_FreeType(&library) != 0) library = nullptr;
  if (FcConfig* config = library ? slot_config(library) : nullptr) {
    made.map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    if (made.map) pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(made.map), config);
    FcConfigDestroy(config);
  } else if (library) {
    FT_Done_FreeType(library);
  }
  slots.push_back(made);
  return slot;
}

struct ThreadFonts {
  int slot = -1;
  ThreadFonts() {
    if (!FcInit()) return;
    slot = take_slot();
    PangoFontMap* map = nullptr;
    {
      std::lock_guard lock(slots_mutex);
      map = slots[static_cast<std::size_t>(slot)].map;
    }
    if (map) pango_cairo_font_map_set_default(PANGO_CAIRO_FONT_MAP(map));
  }
  ~ThreadFonts() {
    if (slot < 0) return;
    std::lock_guard lock(slots_mutex);
    if (slots[static_cast<std::size_t>(slot)].map) pango_cairo_font_map_set_default(nullptr);
    slots[static_cast<std::size_t>(slot)].taken = false;
  }
};

}  // namespace

void use_thread_fonts() { thread_local ThreadFonts fonts; }

}  // namespace qx
