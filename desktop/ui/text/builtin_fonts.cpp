/*
 * Presents font files and licence texts linked into the program as named spans and string views.
 * Nothing is copied: each call builds a small list or view over the same static bytes, which stay
 * valid for the whole run.
 */
#include "desktop/ui/text/builtin_fonts.hpp"

extern "C" {
// Declares a blob and its byte count, whose symbol is the blob's name plus _size; C linkage keeps
// both names unmangled for the linker.
#define UI_FONT_BLOB(name)     \
  extern const uint8_t name[]; \
  extern const uint64_t name##_size;
UI_FONT_BLOB(ui_font_dejavu_mono)
UI_FONT_BLOB(ui_font_dejavu_mono_bold)
UI_FONT_BLOB(ui_font_dejavu_licence)
UI_FONT_BLOB(ui_font_geist_regular)
UI_FONT_BLOB(ui_font_geist_medium)
UI_FONT_BLOB(ui_font_geist_semibold)
UI_FONT_BLOB(ui_font_geist_bold)
UI_FONT_BLOB(ui_font_geist_italic)
UI_FONT_BLOB(ui_font_geist_licence)
#undef UI_FONT_BLOB
}

namespace ui {

#define UI_FONT_SPAN(name) std::span<const uint8_t>(name, name##_size)

std::vector<BuiltinFace> builtin_terminal_faces() {
  return {{"DejaVu Sans Mono", UI_FONT_SPAN(ui_font_dejavu_mono)},
          {"DejaVu Sans Mono Bold", UI_FONT_SPAN(ui_font_dejavu_mono_bold)}};
}

std::vector<BuiltinFace> builtin_ui_faces() {
  return {{"Geist Regular", UI_FONT_SPAN(ui_font_geist_regular)},
          {"Geist Medium", UI_FONT_SPAN(ui_font_geist_medium)},
          {"Geist SemiBold", UI_FONT_SPAN(ui_font_geist_semibold)},
          {"Geist Bold", UI_FONT_SPAN(ui_font_geist_bold)},
          {"Geist Italic", UI_FONT_SPAN(ui_font_geist_italic)}};
}

std::string_view geist_licence() {
  // The length comes from the size symbol, so no terminating zero is needed.
  return {reinterpret_cast<const char*>(ui_font_geist_licence), ui_font_geist_licence_size};
}

std::string_view dejavu_licence() {
  return {reinterpret_cast<const char*>(ui_font_dejavu_licence), ui_font_dejavu_licence_size};
}

}  // namespace ui
