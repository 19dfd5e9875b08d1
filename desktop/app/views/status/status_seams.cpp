#include "desktop/app/views/status/status_seams.hpp"

#include "desktop/app/views/status/items.hpp"

namespace varlith::status {

void add_status_seams(workspace::api::seams::Host& s) {
  s.state.push_back([&s](nlohmann::ordered_json& state) {
    bool open = false;
    for (auto& item : s.status_items())
      if (item && usage_popup_open(*item)) open = true;
    state["status_popup_open"] = open;
  });
}

}  // namespace varlith::status
