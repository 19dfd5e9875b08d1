#pragma once
// The owner pictures of repositories, by lower-case owner; null for an
// owner that has none.

#include <map>
#include <memory>
#include <string>

#include "desktop/ui/core/element.hpp"

namespace varlith::workspace::model {

struct Avatars {
  std::map<std::string, std::shared_ptr<const ui::Image>> avatars;
};

}  // namespace varlith::workspace::model
