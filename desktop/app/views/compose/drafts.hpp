#pragma once
// The compose box's saved drafts, read from compose-drafts.json on first use.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "desktop/core/json/reader.hpp"

namespace varlith {

struct ComposeDrafts {
  std::mutex lock;
  std::map<std::string, std::string> drafts;
};
ComposeDrafts& load_compose_drafts();
varlith::core::json::Result<std::map<std::string, std::string>> parse_compose_drafts(std::string_view text);

}  // namespace varlith
