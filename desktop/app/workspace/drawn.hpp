#pragma once
// What a hosted view draws, kept to its own place: a view that throws while
// it draws, or whose handlers or layout fail, shows why where it stands; one
// that has nothing to show (none) takes no place.

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "desktop/ui/core/element.hpp"

namespace varlith::workspace {

template <class F>
auto drawn_or_error(F&& draw, std::string_view id, const void* view) -> decltype(draw()) {
  std::string key = fmt::format("{}-{}", id, view);
  try {
    auto e = draw();
    if constexpr (std::is_same_v<decltype(e), ui::Element>) {
      return std::move(e).contain_faults(std::move(key));
    } else {
      if (!e) return e;
      return std::move(*e).contain_faults(std::move(key));
    }
  } catch (const std::exception& e) {
    return ui::text(fmt::format("this could not be drawn: {}", e.what()))
        .id(ui::element_id(std::string(id), "error"))
        .contain_faults(std::move(key));
  }
}

}  // namespace varlith::workspace
