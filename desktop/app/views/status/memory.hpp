#pragma once
// A machine's memory item: the figures in its level's colour and the swap
// chart of the last minutes.

#include <string>
#include <vector>

#include "desktop/app/shell/palette.hpp"
#include "desktop/app/model/status.hpp"
#include "desktop/ui/core/element.hpp"

namespace varlith::status {

using workspace::model::ChartPoint;
using workspace::model::MemoryLevel;
using workspace::model::MemoryStatus;
using workspace::model::memory_status_from_metrics;
using workspace::model::memory_status_from_samples;

// "mem 40% · swap 12%", "mem 40% · no swap"; empty with no figure.
std::string memory_chips_text(const MemoryStatus& s);
Hsla memory_level_color(const MemoryStatus& s, const Palette& p);
// The text and the 72 × 16 chart (id "{prefix}-chart").
ui::Element memory_status_chips(const MemoryStatus& s, const Palette& p, const std::string& prefix);

// The dashed guide at 75 % swap and the swap line, broken where a point has
// no figure; a canvas paint step.
std::function<void(const ui::Rect&, ui::PaintContext&)> paint_memory_chart(std::vector<ChartPoint> points,
                                                                           ui::Color guide, ui::Color line);

}  // namespace varlith::status
