#pragma once
// The little of SVG the desktop draws: 24 × 24 icons of one path filled in the
// paint colour (nonzero rule), and stroked drawings such as the spinner. Our
// own path-data parser and rasteriser; the result is an alpha mask that the
// scene tints as a monochrome sprite.

#include <string_view>
#include <vector>

#include "desktop/ui/render/atlas.hpp"
#include "desktop/ui/render/path.hpp"
#include "kelm/base/error.hpp"

namespace ui {

// Path data ("M2 2H22V22H2Z"), every command of the path grammar, absolute and
// relative; an error names the offset of the first thing it cannot read.
kelm::Result<Path> parse_path_data(std::string_view d);

struct SvgShape {
  Path path;
  bool fill = true;
  float stroke_width = 0;  // 0: not stroked
};

struct SvgDocument {
  Rect view_box{0, 0, 24, 24};
  std::vector<SvgShape> shapes;
};

// An <svg> element with <path> children: view box, and per path its d,
// fill="none" and stroke-width; everything else is ignored.
kelm::Result<SvgDocument> parse_svg(std::string_view text);

// Coverage of the filled contours (nonzero winding), w × h pixels, with the
// contours already in pixel units.
Atlas::Raster rasterize_nonzero(const std::vector<Path::Contour>& contours, int w, int h);

// The document scaled into w × h pixels.
Atlas::Raster rasterize_svg(const SvgDocument& doc, int w, int h);

// Draws the document into bounds (logical pixels) in colour, through the
// mono atlas under key.
void paint_svg(Scene& scene, Atlas& mono, uint64_t key, const SvgDocument& doc, const Rect& bounds, Color color);

}  // namespace ui
