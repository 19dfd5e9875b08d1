#pragma once
// The faces the program carries: DejaVu Sans Mono Regular and Bold for the
// terminal, and five Geist faces for the interface, embedded read-only with
// their licence texts.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ui {

struct BuiltinFace {
  std::string_view name;
  std::span<const uint8_t> data;
};

std::vector<BuiltinFace> builtin_terminal_faces();
std::vector<BuiltinFace> builtin_ui_faces();
// The licences of the embedded faces, one text per font family.
std::string_view geist_licence();
std::string_view dejavu_licence();

}  // namespace ui
