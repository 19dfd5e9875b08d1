/*
 * Turns data linked into the program into what the UI asks for: SVG text by path, the decoded
 * logo, font descriptions and registered faces. An icon request goes from load_asset to one of two
 * name-to-path-data tables, and icon_document wraps the drawing it finds. Both tables and the logo
 * are function statics, built on first use and kept for the rest of the process, so later calls
 * only read them.
 */
#include "desktop/app/shell/assets.hpp"

#include <fmt/format.h>

#include "desktop/app/shell/log.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/json/record.hpp"
#include "desktop/core/state/helpers.hpp"
#include "desktop/ui/text/builtin_fonts.hpp"

extern "C" {
// Declares a byte array and its length under C linkage. The length travels separately, so no
// terminating zero is relied on.
#define VARLITH_BLOB(name)  \
  extern const char name[]; \
  extern const uint64_t name##_size;
VARLITH_BLOB(varlith_cmdicon_paths)
VARLITH_BLOB(varlith_os_logos)
VARLITH_BLOB(varlith_logo_png)
#undef VARLITH_BLOB
}

namespace varlith {

namespace {

constexpr std::string_view kIconTarget = "varlith_terminal::cmdicon";

// A table that does not parse costs a warning and becomes an empty map, so lookups in it find
// nothing and the program runs on. The map is allocated and never freed, which keeps the returned
// reference valid even during static destruction at exit.
const IconMap& build_table(std::string_view text, std::string_view what) {
  // Built by the first caller; a static's initialisation makes the others wait.
  auto parsed = parse_icon_map(text);
  if (!parsed) {
    log_warn(kIconTarget, fmt::format("{}: {}", what, parsed.error().text()));
    return *new IconMap();
  }
  return *new IconMap(std::move(*parsed));
}

}  // namespace

varlith::core::json::Result<IconMap> parse_icon_map(std::string_view text) { return varlith::core::json::parse<IconMap>(text); }

const IconMap& command_icon_map() {
  static const IconMap& m = build_table({varlith_cmdicon_paths, varlith_cmdicon_paths_size}, "command icons");
  return m;
}

const IconMap& os_logo_map() {
  static const IconMap& m = build_table({varlith_os_logos, varlith_os_logos_size}, "os icons");
  return m;
}

// The view box is fixed at 24 by 24, so the stored path data has to be drawn to that scale.
std::string icon_document(std::string_view d) {
  return fmt::format("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"><path d=\"{}\"/></svg>", d);
}

std::optional<std::string> load_asset(std::string_view path) {
  if (path == "ci/spin.svg") return std::string(kSpinner);
  if (path.size() < 3) return std::nullopt;
  if (path.starts_with("os/")) {
    // "os/" and ".svg" take 7 characters together; this keeps the size() - 7 below from wrapping
    // around. For "os/abc.svg", 10 characters, the name is the 3 characters from offset 3, "abc".
    if (path.size() <= 6) return std::nullopt;
    if (path.ends_with(".svg")) {
      std::string name(path.substr(3, path.size() - 7));
      auto& m = os_logo_map();
      if (auto it = m.find(name); it != m.end()) return icon_document(it->second);
    }
  }
  // The same guard with 8 + 4 = 12 fixed characters. A path of exactly 12 gives an empty name,
  // which is simply looked up.
  if (path.starts_with("cmdicon/") && path.size() >= 12 && path.ends_with(".svg")) {
    std::string name(path.substr(8, path.size() - 12));
    auto& m = command_icon_map();
    if (auto it = m.find(name); it != m.end()) return icon_document(it->second);
  }
  return std::nullopt;
}

// Trailing slashes are dropped first, so "cmdicon/" lists like "cmdicon". The order is that of an
// unordered map, so callers can't count on it.
std::vector<std::string> list_assets(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string> out;
  if (path != "cmdicon") return out;
  for (auto& [name, _] : command_icon_map()) out.push_back("cmdicon/" + name + ".svg");
  return out;
}

std::shared_ptr<const ui::Image> logo_image() {
  static const std::shared_ptr<const ui::Image> image = [] {
    auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(varlith_logo_png), varlith_logo_png_size);
    auto img = ui::decode_png(bytes);
    // The image is part of the program, so a decoding failure ends in a panic instead of an error
    // for the caller.
    if (!img) panic("the built-in logo does not decode: " + img.error().message());
    return std::make_shared<const ui::Image>(std::move(*img));
  }();
  return image;
}

ui::Font terminal_font(std::string family, bool bold, bool italic) {
  // DejaVu Sans Mono stands before the CJK faces so that Latin text never
  // falls to a CJK face's wider cells. One list for every call: a frame
  // asks for the font of each run of each terminal.
  static const ui::FontList fallbacks{"MesloLGS NF",      "DejaVu Sans Mono",  "Noto Sans Mono CJK KR",
                                      "Noto Sans CJK KR", "NanumGothicCoding", "Noto Color Emoji"};
  return ui::Font{std::move(family), fallbacks, bold ? 700 : 400, italic ? ui::FontStyle::italic : ui::FontStyle::upright};
}

// The font is built once and captured by value, so the refinement can outlive this call. It sets
// family and fallbacks only; weight and slant stay as the style had them.
ui::StyleRefinement terminal_face(std::string family) {
  return [font = terminal_font(std::move(family), false, false)](ui::Style& s) {
    s.text.family = font.family;
    s.text.fallbacks = font.fallbacks;
  };
}

void register_fonts(ui::App& app) {
  auto batch = [&](std::vector<ui::BuiltinFace> faces, std::string_view what) {
    std::vector<std::span<const uint8_t>> data;
    // These spans only point at the face data; faces stays alive until add_fonts has returned.
    for (auto& f : faces) data.push_back(f.data);
    if (auto r = app.text().add_fonts(data); !r) log_warn(kTarget, fmt::format("{}: {}", what, r.error().message()));
  };
  batch(ui::builtin_terminal_faces(), "bundled font");
  batch(ui::builtin_ui_faces(), "bundled UI font");
}

}  // namespace varlith
