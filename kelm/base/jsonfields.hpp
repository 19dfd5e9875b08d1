#pragma once
// Reading and writing the fields of stored records: a missing key or null
// leaves the field empty, a value of another type fails the record, and
// optional keys are written only when they hold something.

#include <concepts>
#include <cstdint>
#include <limits>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "kelm/base/files.hpp"

namespace kelm::fields {

inline bool get(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
// A count: a fraction, or a number beyond what the field holds, is not one of
// ours and fails the record rather than wrapping around.
template <std::integral T>
  requires(!std::same_as<T, bool>)
bool get(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    auto u = it->template get<uint64_t>();
    if (!std::in_range<T>(u)) return false;
    out = T(u);
    return true;
  }
  auto v = it->template get<int64_t>();
  if (!std::in_range<T>(v)) return false;
  out = T(v);
  return true;
}
inline bool get(const Json& j, const char* key, double& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}
inline bool get(const Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}
inline bool get(const Json& j, const char* key, std::optional<bool>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}
inline bool get(const Json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  out.clear();
  for (auto& e : *it) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

inline void put(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
inline void put(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
inline void put(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
// A literal would take the bool overload and be written as true.
void put(Json& j, const char* key, const char* v) = delete;
inline void put(Json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace kelm::fields
