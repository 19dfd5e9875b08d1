/*
 * Keeps the layouts in one JSON file and decides from a window's current and previous readings
 * whether to save, restore or do nothing. The decision only returns a value; it changes neither
 * the map nor the file.
 */
#include "desktop/core/layouts.hpp"

#include "desktop/core/files.hpp"
#include "desktop/core/home.hpp"

namespace varlith::core {

Layouts load_layouts() {
  auto text = read_file(layouts_path());
  if (!text) return {};
  auto m = json::parse<Layouts>(*text);
  if (!m) return {};
  return std::move(*m);
}

Result<void> save_layouts(Layouts& map, const std::string& key, const Saved& saved) {
  if (auto it = map.find(key); it != map.end() && it->second == saved) return {};
  // A new key at 500 entries empties the map first, which bounds the file; a known key is only
  // updated.
  if (map.size() >= 500 && !map.count(key)) map.clear();
  map.insert_or_assign(key, saved);
  const auto path = layouts_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::string out;
  json::write(out, map);
  // Written through a temporary name of this process, so two desktops
  // saving at once each rename a whole file; only its owner reads it.
  return write_state_file(path, out);
}

LayoutDecision decide_window_layout(const std::optional<PreviousReading>& prev, const LayoutReading& now,
                                    const std::optional<Saved>& saved) {
  const int gap = int(now.client_height) - int(now.height);
  // Only an unzoomed window that fills its client to within two rows is judged: 50 client rows and
  // 47 window rows leave 3, so nothing is done.
  if (now.zoomed || now.width != now.client_width || gap < 0 || gap > 2) return NothingToDo{};
  const SaveLayout save{Saved{now.layout, now.width, now.height, now.panes}};
  if (prev && prev->width == now.width && prev->height == now.height) {
    if (prev->layout == now.layout) return NothingToDo{};
    return save;
  }
  // Reached on a first reading or a changed size. A layout describes a fixed number of panes, so
  // it is put back only when the count still matches.
  if (saved && saved->panes == now.panes) {
    if (saved->layout == now.layout) return NothingToDo{};
    return RestoreLayout{saved->layout};
  }
  return save;
}

}  // namespace varlith::core
