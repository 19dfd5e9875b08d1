#pragma once
// Reading fields out of a JSON value tree, with the reader's error texts:
// "invalid type: integer `1`, expected a string". These errors carry no
// position.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/json/reader.hpp"
#include "desktop/core/json/value.hpp"

namespace varlith::core::state {

// What a value is, in the words of the invalid-type errors.
std::string found_value(const json::Value& v);
json::Error value_invalid_type(const json::Value& v, std::string_view expected);
json::Error value_invalid_value(const json::Value& v, std::string_view expected);

json::Status text_from(json::Value& v, std::string& out);
json::Status bool_from(const json::Value& v, bool& out);
json::Status f32_from(const json::Value& v, float& out);
// An unsigned integer of the given width; `expected` names it ("usize").
json::Status u64_from(const json::Value& v, std::uint64_t& out, std::string_view expected = "u64");
json::Status u32_from(const json::Value& v, std::uint32_t& out);
json::Status text_list_from(json::Value& v, std::vector<std::string>& out);

}  // namespace varlith::core::state
