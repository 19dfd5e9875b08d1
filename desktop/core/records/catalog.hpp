#pragma once
// Every record by its name, for tools and tests that pick a record at run
// time: decode a whole body as it (or as a list of it) and give it back as
// compact JSON, keys in declaration order.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/json/reader.hpp"

namespace varlith::core::records {

// nullopt when no record has that name.
std::optional<json::Result<std::string>> decode_as(std::string_view record, bool list, std::string_view body);
std::vector<std::string_view> record_names();

}  // namespace varlith::core::records
