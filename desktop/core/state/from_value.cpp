/*
 * Turns nodes of a parsed JSON tree into plain C++ values, or into an error naming what was found
 * and what was expected. Each reader checks which alternative the node holds, then fills its out
 * parameter and returns an empty Status; the scalar readers leave the parameter untouched on
 * failure. The u32 reader builds on the u64 one and the list reader on the text one. Text is moved
 * out of the tree, so a string node gives its text once.
 */
#include "desktop/core/state/from_value.hpp"

#include "desktop/core/json/number.hpp"

#include <fmt/format.h>


namespace varlith::core::state {

std::string found_value(const json::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) {
          return "null";
        } else if constexpr (std::is_same_v<X, bool>) {
          return x ? "boolean `true`" : "boolean `false`";
        } else if constexpr (std::is_same_v<X, std::uint64_t>) {
          // Only the field that matches the kind is filled; the others stay zero.
          return json::found_number({json::Number::UInt, x, 0, 0});
        } else if constexpr (std::is_same_v<X, std::int64_t>) {
          return json::found_number({json::Number::Int, 0, x, 0});
        } else if constexpr (std::is_same_v<X, double>) {
          return json::found_number({json::Number::Float, 0, 0, x});
        } else if constexpr (std::is_same_v<X, std::string>) {
          return json::found_string(x);
        } else if constexpr (std::is_same_v<X, json::Array>) {
          return "sequence";
        } else {
          return "map";
        }
      },
      v.v);
}

json::Error value_invalid_type(const json::Value& v, std::string_view expected) {
  return json::invalid_type(found_value(v), expected);
}
json::Error value_invalid_value(const json::Value& v, std::string_view expected) {
  return json::invalid_value(found_value(v), expected);
}

json::Status text_from(json::Value& v, std::string& out) {
  auto* s = std::get_if<std::string>(&v.v);
  if (!s) return json::fail(value_invalid_type(v, "a string"));
  out = std::move(*s);
  return {};
}

json::Status bool_from(const json::Value& v, bool& out) {
  auto* b = std::get_if<bool>(&v.v);
  if (!b) return json::fail(value_invalid_type(v, "a boolean"));
  out = *b;
  return {};
}

// Integers are accepted too, but a float holds whole numbers exactly only up to 2^24, so larger
// ones may be rounded.
json::Status f32_from(const json::Value& v, float& out) {
  if (auto* u = std::get_if<std::uint64_t>(&v.v)) out = static_cast<float>(*u);
  else if (auto* i = std::get_if<std::int64_t>(&v.v)) out = static_cast<float>(*i);
  else if (auto* d = std::get_if<double>(&v.v)) out = json::to_f32(*d);
  else return json::fail(value_invalid_type(v, "f32"));
  return {};
}

json::Status u64_from(const json::Value& v, std::uint64_t& out, std::string_view expected) {
  if (auto* u = std::get_if<std::uint64_t>(&v.v)) {
    out = *u;
    return {};
  }
  // A signed integer is the right type with an unfit value, so -1 reports an invalid value, while
  // 1.5 or a string reports an invalid type.
  if (std::holds_alternative<std::int64_t>(v.v)) return json::fail(value_invalid_value(v, expected));
  return json::fail(value_invalid_type(v, expected));
}

json::Status u32_from(const json::Value& v, std::uint32_t& out) {
  std::uint64_t n = 0;
  if (auto st = u64_from(v, n, "u32"); !st) return st;
  // 4294967295 still passes; 4294967296 fails, and the error quotes the full number because it is
  // made from v, not from a narrowed copy.
  if (n > UINT32_MAX) return json::fail(value_invalid_value(v, "u32"));
  out = static_cast<std::uint32_t>(n);
  return {};
}

json::Status text_list_from(json::Value& v, std::vector<std::string>& out) {
  auto* a = std::get_if<json::Array>(&v.v);
  if (!a) return json::fail(value_invalid_type(v, "a sequence"));
  out.clear();
  out.reserve(a->size());
  // On a bad element the list keeps what was read so far plus one empty slot: ["a",1] leaves "a"
  // and "". Callers must look at the Status before using it.
  for (auto& e : *a)
    if (auto st = text_from(e, out.emplace_back()); !st) return st;
  return {};
}

}  // namespace varlith::core::state
