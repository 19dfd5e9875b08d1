/*
 * Turns names into drawable icon elements and links into QR grids and the squares that paint them.
 * An icon name is first mapped to an asset path, and the parsed drawing then comes from a cache
 * shared by command icons and system logos. For QR codes, encode_qr makes the grid, and qr_canvas
 * keeps it and has paint_qr_modules draw it at each paint.
 */
#include "desktop/app/shell/icons.hpp"

#include <qrencode.h>

#include <algorithm>
#include <cstdlib>

#include <map>
#include <memory>
#include <mutex>

#include "desktop/app/shell/assets.hpp"
#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/ui/render/svg.hpp"
#include "kelm/base/format.hpp"

namespace varlith {

namespace {

// With no dot, slash or capital allowed, a name that passes cannot lead out of the icon folder
// when it is put into a path.
bool well_formed(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  for (char c : name)
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

// Parsed once per path: every header and row of every frame asks again.
std::shared_ptr<const ui::SvgDocument> icon_document_of(const std::string& path) {
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<const ui::SvgDocument>> parsed;
  // Held through loading and parsing too, so two threads asking for a new path do not both parse
  // it.
  std::lock_guard g(lock);
  if (auto it = parsed.find(path); it != parsed.end()) return it->second;
  std::shared_ptr<const ui::SvgDocument> doc;
  if (auto bytes = load_asset(path))
    if (auto d = ui::parse_svg(*bytes)) doc = std::make_shared<const ui::SvgDocument>(std::move(*d));
  // A failure is stored as null as well: an asset that is absent or does not parse is not tried
  // again in this run.
  parsed[path] = doc;
  return doc;
}

}  // namespace

std::optional<std::string> icon_asset_path(std::string_view name) {
  if (!well_formed(name)) return std::nullopt;
  const IconMap& set = command_icon_map();
  std::string key = set.contains(std::string(name)) ? std::string(name) : std::string("generic");
  return "cmdicon/" + key + ".svg";
}

std::optional<ui::Element> svg_icon(std::string_view name, ui::Color color, float size) {
  auto path = icon_asset_path(name);
  if (!path) return std::nullopt;
  auto doc = icon_document_of(*path);
  if (!doc) return std::nullopt;
  return ui::icon(doc, color).size(ui::px(size), ui::px(size)).grow(0).shrink(0);
}

namespace {
ui::Element os_logo_sized(std::string_view key, ui::Color color, float size) {
  // Without a drawing the empty box still takes the same size, so the row keeps its layout.
  ui::Element e = ui::div();
  if (auto doc = icon_document_of(os_logo_path(key))) e = ui::icon(doc, color);
  return std::move(e).size(ui::px(size), ui::px(size)).grow(0).shrink(0);
}
}  // namespace

ui::Element os_logo(std::string_view key, ui::Color color) {
  // For "wsl", the negative offsets let the 7 px logo overhang the 14 px box: it covers 10 to 17
  // across and 9 to 16 down.
  if (key != "wsl") return os_logo_sized(key, color, 14);
  // The small logo is placed against this box, which stays in the flow.
  return ui::div()
      .size(ui::px(14), ui::px(14))
      .grow(0)
      .shrink(0)
      .child(os_logo_sized("linux", color, 14))
      .child(os_logo_sized("windows", color, 7).absolute().right(ui::px(-3)).bottom(ui::px(-2)));
}

ui::Element os_logo_element(std::string id, const std::optional<varlith::core::MachineOs>& os, ui::Color color) {
  return ui::div()
      .id(std::move(id))
      .grow(0)
      .shrink(0)
      .tooltip(tip_builder(varlith::core::os_display_name(os)))
      .child(os_logo(varlith::core::os_logo_key(os), color));
}

QrCells encode_qr(std::string_view text) {
  QrCells out;
  // The encoder reads a C string: a text with a NUL byte cannot be encoded whole.
  if (text.find('\0') != std::string_view::npos) return out;
  std::string owned(text);
  // Version 0 leaves the choice of size to the encoder. The deleter frees the code on every return
  // below.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeString8bit(owned.c_str(), 0, QR_ECLEVEL_L), QRcode_free);
  if (!code || code->width <= 0) return out;
  out.width = std::uint32_t(code->width);
  out.cells.resize(std::size_t(out.width) * out.width);
  // Only bit 0 says dark; the others are the encoder's own flags.
  for (std::size_t i = 0; i < out.cells.size(); i++) out.cells[i] = (code->data[i] & 1) != 0;
  return out;
}

void paint_qr_modules(const QrCells& code, const ui::Rect& box, ui::Scene& scene) {
  // Checked before any cell is read, since the loops index by width alone and a shorter grid would
  // be read past its end.
  if (code.width == 0 || code.cells.size() < std::size_t(code.width) * code.width) return;
  // A 300 by 200 box with 25 modules gives squares of 200 / 25 = 8. Below, i counts rows downwards
  // and j columns to the right.
  const float s = std::min(box.w, box.h) / float(code.width);
  for (std::uint32_t i = 0; i < code.width; i++)
    for (std::uint32_t j = 0; j < code.width; j++)
      if (code.cells[std::size_t(i) * code.width + j])
        scene.add(ui::Quad{{box.x + float(j) * s, box.y + float(i) * s, s, s}, ui::Color{0, 0, 0, 1}, {}, {}});
}

ui::Element qr_canvas(QrCells code, float size) {
  // The paint callback outlives this call, so it shares ownership of the grid; copies of the
  // callback share one grid.
  auto shared = std::make_shared<const QrCells>(std::move(code));
  return ui::canvas({}, [shared](const ui::Rect& b, ui::PaintContext& cx) { paint_qr_modules(*shared, b, cx.scene); })
      .size(ui::px(size), ui::px(size))
      .shrink(0);
}

std::string join_link(std::string_view url, std::string_view token) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url) + "/?k=" + kelm::query_escape(token);
}

std::string stable_link(std::string_view link) {
  const char* direct = std::getenv("VARLITH_QR_DIRECT");
  // A variable set to the empty string counts as not set.
  if (direct && *direct) return std::string(link);
  return std::string(kLinkService) + "/j#" + std::string(link);
}

}  // namespace varlith
