// HTML bodies to plain text, for display, PDF and PNG documents.
//
// All functions are pure and safe to call from any thread; the regular
// expressions (RE2, linear in the input) are compiled once per process.
#pragma once

#include <string>
#include <string_view>

namespace qx {

// Plain text of an HTML body: comments, head, style and script elements go;
// br ends a line, p, h1-h6 and blockquote end a paragraph, div and tr end a
// line, li starts a bullet line; other tags go; seven entities are decoded;
// runs of spaces and tabs collapse, line ends and the whole text are
// trimmed, and at most one empty line stands between paragraphs.
std::string html_to_text(std::string_view html);

// Decodes "&nbsp;", "&amp;", "&lt;", "&gt;", "&quot;", "&#39;" and "&apos;",
// in that order, each over the whole text. Nothing else is decoded.
std::string html_entities_to_text(std::string_view text);

// Every meta element that declares a charset declares utf-8 afterwards.
std::string force_utf8_meta_charset(std::string_view html);
void force_utf8_meta_charset_in(std::string& html);

// The text of an HTML body as the document renderings lay it out: like
// html_to_text, but paragraphs end with one line feed, hr becomes a rule of
// twenty box-drawing characters, table cells are three spaces apart, and
// spaces are not collapsed. Returns the raw conversion; clean_document_text
// finishes it.
std::string html_to_document_text(std::string_view html);

// Finishes a document body: carriage returns removed, tabs to four spaces,
// other control characters below U+0020 except line feed removed, runs of
// three or more line feeds to two, the whole trimmed; "(No Content)" when
// nothing is left.
std::string clean_document_text(std::string_view text);

inline constexpr std::string_view kNoContent = "(No Content)";

}  // namespace qx
