#pragma once
// The JSON value tree of the desktop's records: for the answers and fields it
// keeps unparsed. Objects keep their keys in the order of the text; a
// repeated key keeps its first place and takes the last value.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/core/json/reader.hpp"

namespace varlith::core::json {

struct Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

struct Value {
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v = nullptr;

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v); }
  const std::string* string() const { return std::get_if<std::string>(&v); }
  const Array* array() const { return std::get_if<Array>(&v); }
  const Object* object() const { return std::get_if<Object>(&v); }
  // The value of a key of an object; null when absent or not an object.
  const Value* find(std::string_view key) const;
  bool operator==(const Value&) const = default;
};

// Reads one value of any kind as a tree, spending nesting levels.
Status read_value(Reader& r, Value& out);

// Compact JSON: strings escaped as the standard asks, floats as the shortest
// text that reads back (a whole number keeps ".0"), non-finite ones as null.
void write_string(std::string& out, std::string_view s);
void write_double(std::string& out, double d);
void write_float(std::string& out, float f);
void write_value(std::string& out, const Value& v);

}  // namespace varlith::core::json
