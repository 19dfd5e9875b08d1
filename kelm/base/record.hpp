#pragma once
// One description per record: its keys and members as a table of fields,
// walked by the record's writer and by its reader alike, so the two cannot
// drift apart. A record is described by specialising Decl:
//
//   template <>
//   struct record::Decl<mux::SessionInfo> {
//     using S = mux::SessionInfo;
//     static constexpr auto fields = std::tuple{field("name", &S::Name), field("icon", &S::Icon, when_set)};
//   };
//
// Reading: a missing key or null leaves the member as it was, a value of
// another type (or a count beyond what the member holds) fails the record.
// Writing: the keys in the table's order; a field marked when_set only when
// it holds something.
//
// A member may itself be a described record, a list of them, a map of them
// by name or an optional one (written as an object, a list of objects or an
// object of objects, read as such: a value of another shape fails the outer
// key), or a Json kept as written.

#include <algorithm>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "kelm/base/files.hpp"
#include "kelm/base/jsonfields.hpp"

namespace kelm::record {

enum class Put { always, when_set };
inline constexpr Put when_set = Put::when_set;

template <typename S, typename T>
struct Field {
  const char* key;
  T S::*member;
  Put put = Put::always;
};

template <typename S, typename T>
constexpr Field<S, T> field(const char* key, T S::*member, Put put = Put::always) {
  return {key, member, put};
}

// Specialised for each described record with its fields.
template <typename S>
struct Decl;

template <typename S>
concept described = requires { Decl<S>::fields; };

template <typename S>
Json write(const S& s);
template <typename S>
std::optional<std::string> read(const Json& j, S& s, std::initializer_list<std::string_view> skip = {});

namespace internal {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};

template <typename T>
struct is_text_map : std::false_type {};
template <typename T>
struct is_text_map<std::map<std::string, T>> : std::true_type {};

template <typename T>
concept record_list = is_vector<T>::value && described<typename T::value_type>;
// Records by name, written as an object of them.
template <typename T>
concept record_map = is_text_map<T>::value && described<typename T::mapped_type>;
// optional<bool> stays a flag, read as fields reads it.
template <typename T>
concept optional_value = is_optional<T>::value && !std::is_same_v<T, std::optional<bool>>;

template <typename T>
bool holds(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return v;
  else if constexpr (std::is_arithmetic_v<T>) return v != T{};
  else if constexpr (std::is_same_v<T, Json>) return !v.is_null();
  else if constexpr (is_optional<T>::value) {
    if constexpr (std::is_same_v<T, std::optional<Json>>) return v && !v->is_null();
    else return v.has_value();
  }
  else if constexpr (described<T>) return true;
  else return !v.empty();
}

template <typename T>
Json value(const T& v) {
  if constexpr (described<T>) return write(v);
  else if constexpr (is_optional<T>::value) return v ? value(*v) : Json();
  else if constexpr (record_list<T>) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(write(e));
    return a;
  } else if constexpr (record_map<T>) {
    Json o = Json::object();
    for (const auto& [k, e] : v) o[k] = write(e);
    return o;
  } else return v;
}

template <typename S, typename T>
void put(Json& j, const S& s, const Field<S, T>& f) {
  const T& v = s.*(f.member);
  if (f.put == Put::when_set && !holds(v)) return;
  j[f.key] = value(v);
}

// One value read into its member; false when it has another shape.
template <typename T>
bool take(const Json& v, T& out) {
  if constexpr (described<T>) return v.is_object() && !read(v, out);
  else if constexpr (std::is_same_v<T, Json>) return out = v, true;
  else if constexpr (optional_value<T>) {
    typename T::value_type e{};
    if (!take(v, e)) return false;
    out = std::move(e);
    return true;
  } else if constexpr (record_list<T>) {
    if (!v.is_array()) return false;
    T list;
    for (const auto& e : v) {
      if (!take(e, list.emplace_back())) return false;
    }
    out = std::move(list);
    return true;
  } else if constexpr (record_map<T>) {
    if (!v.is_object()) return false;
    T map;
    for (const auto& [k, e] : v.items()) {
      if (!take(e, map[k])) return false;
    }
    out = std::move(map);
    return true;
  } else {
    Json one = Json::object();
    one["v"] = v;
    return fields::get(one, "v", out);
  }
}

template <typename T>
bool get(const Json& j, const char* key, T& out) {
  constexpr bool composite =
      described<T> || std::is_same_v<T, Json> || optional_value<T> || record_list<T> || record_map<T>;
  if constexpr (composite) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    return take(*it, out);
  } else if constexpr (requires { fields::get(j, key, out); }) {
    return fields::get(j, key, out);
  } else {
    // A member only written from the table (its kind has its own to_json):
    // its reader names it in skip, and reading it otherwise fails the record.
    return false;
  }
}

}  // namespace internal

template <typename S>
Json write(const S& s) {
  Json j = Json::object();
  std::apply([&](const auto&... f) { (internal::put(j, s, f), ...); }, Decl<S>::fields);
  return j;
}

// Reads j into s: the key whose value did not decode, or none when all did.
// A value that is not an object fails at the first key. The keys in skip are
// left to a reader that gives their errors in its own words.
template <typename S>
std::optional<std::string> read(const Json& j, S& s, std::initializer_list<std::string_view> skip) {
  std::optional<std::string> bad;
  if (!j.is_object()) {
    bad = std::get<0>(Decl<S>::fields).key;
    return bad;
  }
  auto one = [&](const auto& f) {
    if (bad || std::find(skip.begin(), skip.end(), f.key) != skip.end()) return;
    if (!internal::get(j, f.key, s.*(f.member))) bad = f.key;
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, Decl<S>::fields);
  return bad;
}

// Reads j into s as far as it decodes: a value that does not leaves its
// member as it was and the rest are still read, for a file that keeps what
// it can rather than losing a record to one odd value.
template <typename S>
void read_each(const Json& j, S& s, std::initializer_list<std::string_view> skip = {}) {
  if (!j.is_object()) return;
  auto one = [&](const auto& f) {
    if (std::find(skip.begin(), skip.end(), f.key) != skip.end()) return;
    auto& m = s.*(f.member);
    auto kept = m;
    if (!internal::get(j, f.key, m)) m = std::move(kept);
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, Decl<S>::fields);
}

// What a field's value must be, for a reader that names it in its error.
enum class Kind { text, flag, count, other };

template <typename T>
constexpr Kind kind_of() {
  if constexpr (std::is_same_v<T, std::string>) return Kind::text;
  else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>>) return Kind::flag;
  else if constexpr (std::is_integral_v<T>) return Kind::count;
  else return Kind::other;
}

// The key that did not decode and what its value had to be.
struct Bad {
  std::string key;
  Kind kind = Kind::other;
};

// As read, naming what the failing key's value had to be.
template <typename S>
std::optional<Bad> read_reason(const Json& j, S& s) {
  std::optional<Bad> bad;
  auto one = [&](const auto& f) {
    using T = std::remove_cvref_t<decltype(s.*(f.member))>;
    if (!bad && !internal::get(j, f.key, s.*(f.member))) bad = Bad{f.key, kind_of<T>()};
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, Decl<S>::fields);
  return bad;
}

}  // namespace kelm::record
