// Fonts of the calling thread for pango and cairo.
//
// cairo keeps one FreeType face, with one lock, per font file for the whole
// process, and one scaled font (with its own lock) per face and size:
// threads laying out and drawing text at once queue on those locks for
// every glyph run and every font table a PDF embeds. Each further rendering
// thread here gets a font configuration of its own (the system's rules and
// fonts) in which the system's sans-serif faces, regular and bold, which
// carry nearly all of the text, are opened by a FreeType library of the
// thread's own; cairo then keeps their faces and scaled fonts apart per
// thread. The files, and so the output, are those of the system's
// configuration; fallback fonts for other scripts stay shared.
#pragma once

namespace qx {

// Makes pango's default font map of this thread one over its own font
// configuration (once per thread; later calls cost a check). The first
// thread, and any thread where that cannot be set up, keeps pango's own
// default font map.
void use_thread_fonts();

}  // namespace qx
