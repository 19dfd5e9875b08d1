// Strip overflow: which items of a row fit, decided from the widths the
// last frame measured, with an 8 px hysteresis and an overflow check so
// the decision settles instead of flickering.
#include <algorithm>
#include <cmath>

#include "desktop/kit/strip.hpp"

#include "desktop/ui/core/window.hpp"

namespace kit {

// Returns indices in drawing order: leading items first, then the pin if it was not among them, so
// the result need not be ascending. The pin is shown even when it is wider than the room left.
std::vector<std::size_t> fit_strip(const std::vector<float>& widths, std::optional<std::size_t> pin, float available,
                                   float gap, float reserve, float more_width) {
  std::vector<std::size_t> taken;
  if (widths.empty()) return taken;
  float total = 0;
  for (float w : widths) total += w + gap;
  // All items fit, so no room is set aside for the more button. Three 100 px items with a gap of 4
  // total 312, as the last one's gap counts too, and fit from 311.5 px with no reserve.
  if (available + 0.5f >= total + reserve) {
    for (std::size_t i = 0; i < widths.size(); i++) taken.push_back(i);
    return taken;
  }
  // With 300 px, no reserve and a 72 px more button the limit is 228, so of three 100 px items the
  // first two are taken, at 208.
  float limit = available - reserve - more_width, sum = 0;
  for (std::size_t i = 0; i < widths.size(); i++) {
    if (sum + widths[i] + gap > limit) break;
    taken.push_back(i);
    sum += widths[i] + gap;
  }
  if (pin && *pin < widths.size() && std::find(taken.begin(), taken.end(), *pin) == taken.end()) {
    float pinned = widths[*pin] + gap;
    // Items give way from the end until the pin fits. Continuing the example with pin 2: 104 + 208
    // is over 228, so item 1 goes, and 104 + 104 fits, giving items 0 and 2.
    while (!taken.empty() && limit < pinned + sum) {
      sum -= widths[taken.back()] + gap;
      taken.pop_back();
    }
    taken.push_back(*pin);
  }
  return taken;
}

std::size_t strip_reach(const StripState& s, const std::vector<std::string>& keys, float limit,
                        const std::vector<std::string>* inputs) {
  float gap = s.gap.value_or(4), start = 0;
  for (std::size_t i = 0; i < keys.size(); i++) {
    // Nothing measured, a gap of 4 and a limit of 100 put the starts at 0, 20, 40, 60 and 80; the
    // sixth would start at 100, so the reach is 5. Counting unknown widths at the least can only
    // make the reach too long, never too short.
    if (start >= limit) return i;
    float w = kLeastItemWidth;
    // A width measured for other inputs may be anything now.
    if (auto it = s.widths.find(keys[i]); it != s.widths.end()) {
      auto was = s.width_inputs.find(keys[i]);
      if (!inputs || (was != s.width_inputs.end() && was->second == (*inputs)[i])) w = std::max(it->second, w);
    }
    start += w + gap;
  }
  return keys.size();
}

// Expects measure_last_row to have filled the cell from a frame that drew s.entries in their
// order, because bounds and entries are matched by position alone. It learns widths from that
// frame, picks the visible items, then stores the entries and figures that the next call compares
// with.
std::vector<std::size_t> layout_strip(StripState& s, const std::vector<std::string>& keys,
                                      const std::vector<std::string>& extras, std::optional<std::size_t> pin,
                                      const std::vector<std::string>* inputs, std::optional<float> limit,
                                      const StripMeasureFn* measure) {
  // 1. What the last frame measured.
  const StripMeasure& m = *s.cell;
  std::size_t n = std::min(m.children.size(), s.entries.size());
  bool widths_changed = false;
  std::optional<ui::Rect> prev, last_in_row;
  for (std::size_t i = 0; i < n; i++) {
    const ui::Rect& b = m.children[i];
    auto it = s.widths.find(s.entries[i].key);
    // A change of up to 1 px is stored but does not count as a change, so rounding cannot release
    // the hold below.
    if (it != s.widths.end() && std::abs(it->second - b.w) > 1) widths_changed = true;
    s.widths[s.entries[i].key] = b.w;
    s.width_inputs[s.entries[i].key] = s.entries[i].inputs;
    if (!s.entries[i].in_row) continue;
    if (prev) {
      float g = b.x - (prev->x + prev->w);
      // Measured between neighbours in the row only; hidden entries were skipped above, and a
      // negative distance keeps the earlier gap.
      if (g >= 0) s.gap = g;
    }
    prev = b;
    last_in_row = b;
  }
  // 2. Whether the last shown entry ran past the row.
  bool overflowed = last_in_row && last_in_row->x + last_in_row->w > m.row.x + m.row.w + 0.5f;

  // 2b. What the items show now and was never measured, measured now.
  if (measure && inputs && inputs->size() == keys.size() && m.row.w > 0) {
    auto known = [&](std::size_t i) {
      auto was = s.width_inputs.find(keys[i]);
      return was != s.width_inputs.end() && was->second == (*inputs)[i] && s.widths.count(keys[i]);
    };
    auto take = [&](std::size_t i) {
      if (known(i)) return;
      if (auto w = (*measure)(i)) {
        // As a width drawn anew does in step 1: a tab that narrowed lets
        // the row take back what it held off.
        if (auto it = s.widths.find(keys[i]); it != s.widths.end() && std::abs(it->second - *w) > 1) widths_changed = true;
        s.widths[keys[i]] = *w;
        s.width_inputs[keys[i]] = (*inputs)[i];
      }
    };
    // As far as strip_reach counts, so that it finds nothing left to draw.
    float g = s.gap.value_or(4), start = 0, reach = limit.value_or(m.row.w);
    for (std::size_t i = 0; i < keys.size() && start < reach; i++) {
      take(i);
      // An item that could not be measured advances by the least width, as it does in strip_reach,
      // so both stop at the same item.
      start += (known(i) ? std::max(s.widths[keys[i]], kLeastItemWidth) : kLeastItemWidth) + g;
    }
    // fit_strip may show the pin from beyond the reach, so its width is needed too.
    if (pin && *pin < keys.size()) take(*pin);
  }

  // 3. The figures of this call.
  float available = m.row.w;
  float gap = s.gap.value_or(4);
  auto width_of = [&](const std::string& k, float fallback) {
    auto it = s.widths.find(k);
    return it == s.widths.end() ? fallback : it->second;
  };
  std::vector<float> widths;
  widths.reserve(keys.size());
  for (auto& k : keys) widths.push_back(width_of(k, 120));
  float reserve = extras.empty() ? 0 : width_of(extras[0], 24) + gap;
  float more = width_of(kMoreKey, 72);

  // 4. Decide.
  std::vector<std::size_t> visible;
  // Hysteresis applies only while keys, pin and row width are unchanged; a resize, for example, is
  // decided afresh by fit_strip.
  bool same = keys == s.keys && pin == s.pin && available == s.available;
  bool hysteresis = false;
  if (same) {
    if (s.visible.empty() || widths_changed) s.hold = false, s.hold_count = 0;
    hysteresis = !s.visible.empty();
  } else {
    s.hold = false, s.hold_count = 0;
  }
  if (available <= 0) {
    for (std::size_t i = 0; i < keys.size(); i++) visible.push_back(i);
  } else if (!hysteresis) {
    visible = fit_strip(widths, pin, available, gap, reserve, more);
  } else {
    std::size_t count = s.visible.size();
    auto a = fit_strip(widths, pin, available, gap, reserve, more);
    // More items come back only if they fit with 8 px to spare: the three 100 px items above fit
    // from 311.5 px, but a row showing fewer regains them all from 319.5.
    auto b = fit_strip(widths, pin, available - 8, gap, reserve, more);
    if (overflowed) {
      if (a.size() < count) {
        visible = a;
      } else {
        // The widths say that the items fit, yet the drawn row ran over, so the last item other
        // than the pin is dropped. The next(it).base() turns the reverse iterator into a forward
        // one at the same item.
        visible = s.visible;
        for (auto it = visible.rbegin(); it != visible.rend(); ++it)
          if (!pin || *it != *pin) {
            visible.erase(std::next(it).base());
            break;
          }
      }
      // Remembers the count that ran over. If 4 items did and 3 are now shown, a later fit of 4 or
      // more is refused until a width, the keys, the pin or the row width changes; otherwise the
      // row would swing between the two.
      s.hold = true, s.hold_count = count;
    } else if (b.size() <= count || (s.hold && b.size() >= s.hold_count)) {
      visible = s.visible;
    } else {
      visible = b;
    }
  }

  // 5. What this frame draws, in order.
  if (inputs && inputs->size() != keys.size()) inputs = nullptr;
  auto inputs_of = [&](std::size_t i) { return inputs ? (*inputs)[i] : std::string(); };
  std::vector<StripEntry> entries;
  for (auto i : visible) entries.push_back({keys[i], true, inputs_of(i)});
  // Before the row has a width every item is in it.
  std::size_t reach = limit && available > 0 ? strip_reach(s, keys, *limit, inputs) : keys.size();
  for (std::size_t i = 0; i < keys.size(); i++) {
    // Items past the reach are not drawn for measuring, except the pin, which can be shown from
    // anywhere.
    if (i >= reach && i != pin) continue;
    if (std::find(visible.begin(), visible.end(), i) != visible.end()) continue;
    if (inputs) {
      auto it = s.width_inputs.find(keys[i]);
      if (it != s.width_inputs.end() && it->second == (*inputs)[i] && s.widths.count(keys[i])) continue;
    }
    entries.push_back({keys[i], false, inputs_of(i)});
  }
  if (visible.size() < keys.size()) entries.push_back({kMoreKey, true, {}});
  for (auto& e : extras) entries.push_back({e, true, {}});
  s.changed = entries != s.entries || available != s.available;
  if (inputs && s.changed && available == s.available) {
    // A hidden entry dropped once measured moves nothing that is drawn;
    // only a changed row or an entry still to measure needs a frame more.
    auto row_of = [](const std::vector<StripEntry>& es) {
      std::vector<StripEntry> r;
      for (auto& e : es)
        if (e.in_row) r.push_back(e);
      return r;
    };
    bool to_measure = std::any_of(entries.begin(), entries.end(), [&](const StripEntry& e) {
      // Entries compare with their inputs, so an item whose inputs changed asks for a frame, while
      // one already drawn unseen last time does not ask again.
      return !e.in_row && std::find(s.entries.begin(), s.entries.end(), e) == s.entries.end();
    });
    s.changed = to_measure || row_of(entries) != row_of(s.entries);
  }
  s.entries = std::move(entries);
  s.available = available;
  s.keys = keys;
  s.pin = pin;
  s.visible = visible;
  return visible;
}

const ui::FrameNode* measure_last_row(StripState& s, const ui::AppWindow& window, const std::string& id) {
  const auto& nodes = window.nodes();
  const ui::FrameNode* row = nullptr;
  if (s.row_node < nodes.size() && nodes[s.row_node].element->id_ == id) row = &nodes[s.row_node];
  else row = window.find(id);
  // The cell is left as it was, so layout_strip would go on with the bounds measured earlier.
  if (!row) return nullptr;
  std::size_t index = std::size_t(row - nodes.data());
  s.row_node = index;
  s.cell->row = row->element->bounds;
  s.cell->children.clear();
  // The row's descendants follow it up to row->end; the parent test keeps only its direct
  // children, which must line up one to one with the entries.
  for (std::size_t i = index + 1; i < row->end && i < nodes.size(); i++)
    if (nodes[i].parent == int(index)) s.cell->children.push_back(nodes[i].element->bounds);
  return row;
}

}  // namespace kit
