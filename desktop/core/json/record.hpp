#pragma once
// Records declared as tables. A record type T gets a Decl<T> with its name
// (the text after "struct " in errors) and its fields in declaration order:
// key, member and absence rule. From that table follow the object form with
// its seen-marks, the array form, the key matcher, the buffered twin that
// reads a flattened part, and the compact JSON writer. Every type word has a
// Traits<X> with read and write.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop/core/json/reader.hpp"
#include "desktop/core/json/value.hpp"

namespace varlith::core::json {

// What an absent key (or a missing trailing element of the array form) gives.
enum class Absent : std::uint8_t {
  Default,   // the member's initial value
  Required,  // "missing field `k`"; in the array form an invalid length
  None,      // an optional without a default: none in the object form, needed in the array form
};

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Absent absent = Absent::Default;
  // A reader other than the type word's own (a count read as "usize").
  Status (*read)(Reader&, M&) = nullptr;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, Absent absent = Absent::Default,
                            Status (*read)(Reader&, M&) = nullptr) {
  return {key, member, absent, read};
}

constexpr Absent required = Absent::Required;
constexpr Absent none = Absent::None;

// Specialised for every record: `name` and `fields`; a record with a
// flattened part adds `flatten` (member pointer to the part) and
// `flat_first` (whether the part's keys come first when written).
template <class T>
struct Decl;

template <class T>
concept Record = requires { Decl<T>::name; Decl<T>::fields; };

template <class T>
concept Flattened = Record<T> && requires { Decl<T>::flatten; };

template <class T>
struct Traits;

template <class T>
Status read(Reader& r, T& out) {
  return Traits<T>::read(r, out);
}
template <class T>
void write(std::string& out, const T& v) {
  Traits<T>::write(out, v);
}

// Whole bodies: one value, then nothing but whitespace. The nesting budget
// starts afresh per body.
template <class T>
Result<T> parse(std::string_view body) {
  Reader r(body);
  T out{};
  if (auto st = read(r, out); !st) return fail(r.fix(st.error()));
  if (r.peek_ws() >= 0) return fail(r.peek_error("trailing characters"));
  return out;
}

template <class T>
std::string to_json(const T& v) {
  std::string out;
  write(out, v);
  return out;
}

// ---- primitive type words

Status read_text(Reader& r, std::string& out);
Status read_bool(Reader& r, bool& out);
Status read_f64(Reader& r, double& out, std::string_view expected = "f64");
// A uint64 field that counts something names "usize" in its range errors.
Status read_usize(Reader& r, std::uint64_t& out);

template <class I>
Status read_integer(Reader& r, I& out, std::string_view expected) {
  auto n = r.read_number(expected);
  if (!n) return fail(n.error());
  switch (n->kind) {
    case Number::UInt:
      if (n->u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return fail(r.fix(invalid_value(found_number(*n), expected)));
      out = static_cast<I>(n->u);
      return {};
    case Number::Int:
      if constexpr (std::is_unsigned_v<I>) {
        return fail(r.fix(invalid_value(found_number(*n), expected)));
      } else {
        if (n->i < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
          return fail(r.fix(invalid_value(found_number(*n), expected)));
        out = static_cast<I>(n->i);
        return {};
      }
    case Number::Float:
      break;
  }
  return fail(r.fix(invalid_type(found_number(*n), expected)));
}

template <>
struct Traits<std::string> {
  static Status read(Reader& r, std::string& out) { return read_text(r, out); }
  static void write(std::string& out, const std::string& v) { write_string(out, v); }
};
template <>
struct Traits<bool> {
  static Status read(Reader& r, bool& out) { return read_bool(r, out); }
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
};

template <class I, const char* Name>
struct IntTraits {
  static Status read(Reader& r, I& out) { return read_integer(r, out, Name); }
  static void write(std::string& out, I v) { fmt::format_to(std::back_inserter(out), "{}", v); }
};
inline constexpr char kU16[] = "u16";
inline constexpr char kU32[] = "u32";
inline constexpr char kU64[] = "u64";
inline constexpr char kI64[] = "i64";
template <>
struct Traits<std::uint16_t> : IntTraits<std::uint16_t, kU16> {};
template <>
struct Traits<std::uint32_t> : IntTraits<std::uint32_t, kU32> {};
template <>
struct Traits<std::uint64_t> : IntTraits<std::uint64_t, kU64> {};
template <>
struct Traits<std::int64_t> : IntTraits<std::int64_t, kI64> {};

template <>
struct Traits<double> {
  static Status read(Reader& r, double& out) { return read_f64(r, out); }
  static void write(std::string& out, double v) { write_double(out, v); }
};
template <>
struct Traits<float> {
  static Status read(Reader& r, float& out);
  static void write(std::string& out, float v);
};

template <>
struct Traits<Value> {
  static Status read(Reader& r, Value& out) { return read_value(r, out); }
  static void write(std::string& out, const Value& v) { write_value(out, v); }
};

// ---- lists, optionals, maps

template <class X>
struct Traits<std::vector<X>> {
  static Status read(Reader& r, std::vector<X>& out) {
    int c = r.peek_ws();
    if (c < 0) return fail(r.peek_error("EOF while parsing a value"));
    if (c != '[') return fail(r.peek_invalid_type("a sequence"));
    // Grows as elements arrive; nothing is reserved from a guess.
    return r.read_seq([&] { return Traits<X>::read(r, out.emplace_back()); });
  }
  static void write(std::string& out, const std::vector<X>& v) {
    out.push_back('[');
    for (std::size_t k = 0; k < v.size(); ++k) {
      if (k) out.push_back(',');
      Traits<X>::write(out, v[k]);
    }
    out.push_back(']');
  }
};

template <class X>
struct Traits<std::optional<X>> {
  static Status read(Reader& r, std::optional<X>& out) {
    if (r.peek_ws() == 'n') {
      r.eat();
      if (auto s = r.parse_ident("ull"); !s) return s;
      out.reset();
      return {};
    }
    out.emplace();
    return Traits<X>::read(r, *out);
  }
  static void write(std::string& out, const std::optional<X>& v) {
    if (v)
      Traits<X>::write(out, *v);
    else
      out += "null";
  }
};

// A repeated key keeps the last value; the order of keys is not kept (the
// writer sorts them so that output is stable).
template <class Map>
struct MapTraits {
  static Status read(Reader& r, Map& out) {
    int c = r.peek_ws();
    if (c < 0) return fail(r.peek_error("EOF while parsing a value"));
    if (c != '{') return fail(r.peek_invalid_type("a map"));
    return r.read_map([&](std::string_view k) -> Status {
      std::string key(k);
      typename Map::mapped_type v{};
      if (auto st = Traits<typename Map::mapped_type>::read(r, v); !st) return st;
      out.insert_or_assign(std::move(key), std::move(v));
      return {};
    });
  }
  static void write(std::string& out, const Map& m) {
    std::vector<const typename Map::value_type*> items;
    for (auto& kv : m) items.push_back(&kv);
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
    out.push_back('{');
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (k) out.push_back(',');
      write_string(out, items[k]->first);
      out.push_back(':');
      Traits<typename Map::mapped_type>::write(out, items[k]->second);
    }
    out.push_back('}');
  }
};

template <class X>
struct Traits<std::unordered_map<std::string, X>> : MapTraits<std::unordered_map<std::string, X>> {};
template <class X>
struct Traits<std::map<std::string, X>> : MapTraits<std::map<std::string, X>> {};

// A pair of floats written as a two-element array ("a tuple of size 2").
template <>
struct Traits<std::array<float, 2>> {
  static Status read(Reader& r, std::array<float, 2>& out);
  static void write(std::string& out, const std::array<float, 2>& v);
};

// ---- records

// A member kept back for a flattened part: its key and the text of its value,
// already checked (strings, numbers, depth) as the part will read it.
struct Buffered {
  std::string key;
  std::string_view value;
};

namespace detail {

template <class T>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Decl<T>::fields)>>;

template <class T, std::size_t... I>
constexpr auto keys_of(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(Decl<T>::fields).key...};
}
template <class T, std::size_t... I>
constexpr auto absent_of(std::index_sequence<I...>) {
  return std::array<Absent, sizeof...(I)>{std::get<I>(Decl<T>::fields).absent...};
}

template <class T, std::size_t I>
Status read_field(Reader& r, T& out) {
  constexpr auto& f = std::get<I>(Decl<T>::fields);
  using M = std::remove_cvref_t<decltype(out.*(f.member))>;
  if (f.read != nullptr)
    return f.read(r, out.*(f.member));
  else
    return Traits<M>::read(r, out.*(f.member));
}

template <class T, std::size_t... I>
constexpr auto readers_of(std::index_sequence<I...>) {
  return std::array<Status (*)(Reader&, T&), sizeof...(I)>{&read_field<T, I>...};
}

template <class T>
struct Table {
  static constexpr std::size_t N = field_count<T>;
  static_assert(N <= 64, "seen-marks are one word");
  static constexpr auto keys = keys_of<T>(std::make_index_sequence<N>{});
  static constexpr auto absent = absent_of<T>(std::make_index_sequence<N>{});
  static constexpr auto readers = readers_of<T>(std::make_index_sequence<N>{});
};

Error duplicate_field(std::string_view key);
Error missing_field(std::string_view key);
std::string struct_name(std::string_view name);
std::string struct_with(std::string_view name, std::size_t n);
Error surplus_elements(std::size_t all, std::size_t fields);

}  // namespace detail

// The key matcher: the field's position, or the field count for any other
// key. Length first, then bytes.
template <Record T>
std::size_t match_key(std::string_view key) {
  using Tb = detail::Table<T>;
  for (std::size_t k = 0; k < Tb::N; ++k)
    if (Tb::keys[k].size() == key.size() && std::memcmp(Tb::keys[k].data(), key.data(), key.size()) == 0) return k;
  return Tb::N;
}

// The absence rules after an object, in declaration order.
template <Record T>
Status settle(std::uint64_t seen) {
  using Tb = detail::Table<T>;
  for (std::size_t k = 0; k < Tb::N; ++k)
    if (!(seen >> k & 1) && Tb::absent[k] == Absent::Required) return fail(detail::missing_field(Tb::keys[k]));
  return {};
}

// Reads a record's fields from the members kept for a flattened part, in
// the order they were met. Its errors have no position of their own: they
// take the place where the enclosing object ends.
template <Record T>
Status read_from_members(const std::vector<Buffered>& members, T& out) {
  using Tb = detail::Table<T>;
  std::uint64_t seen = 0;
  for (auto& m : members) {
    std::size_t k = match_key<T>(m.key);
    if (k == Tb::N) continue;
    if (seen >> k & 1) return fail(detail::duplicate_field(m.key));
    seen |= std::uint64_t(1) << k;
    Reader sub(m.value, true);
    if (auto st = Tb::readers[k](sub, out); !st) {
      Error e = std::move(st.error());
      e.line = e.column = 0;
      return fail(std::move(e));
    }
  }
  return settle<T>(seen);
}

template <Record T>
Status read_object(Reader& r, T& out) {
  using Tb = detail::Table<T>;
  std::uint64_t seen = 0;
  bool first = true;
  [[maybe_unused]] std::vector<Buffered> kept;
  for (;;) {
    auto more = r.next_key(first);
    if (!more) return fail(more.error());
    if (!*more) break;
    auto key = r.parse_str();
    if (!key) return fail(key.error());
    std::size_t k = match_key<T>(*key);
    if (k < Tb::N) {
      if (seen >> k & 1) return fail(detail::duplicate_field(*key));
      seen |= std::uint64_t(1) << k;
      if (auto st = r.colon(); !st) return st;
      if (auto st = Tb::readers[k](r, out); !st) return st;
      continue;
    }
    if constexpr (Flattened<T>) {
      std::string name(*key);
      if (auto st = r.colon(); !st) return st;
      r.peek_ws();
      std::size_t start = r.index();
      if (auto st = r.check_value(); !st) return st;
      kept.push_back({std::move(name), r.input().substr(start, r.index() - start)});
    } else if (auto st = skip_json_value(r); !st) {
      return st;
    }
  }
  if (auto st = settle<T>(seen); !st) return st;
  if constexpr (Flattened<T>) return read_from_members(kept, out.*(Decl<T>::flatten));
  return {};
}

template <Record T>
Status read_array(Reader& r, T& out) {
  using Tb = detail::Table<T>;
  bool first = true;
  for (std::size_t k = 0; k < Tb::N; ++k) {
    auto more = r.next_element(first);
    if (!more) return fail(more.error());
    if (!*more) {
      if (Tb::absent[k] != Absent::Default)
        return fail(invalid_length(k, detail::struct_with(Decl<T>::name, Tb::N)));
      continue;
    }
    if (auto st = Tb::readers[k](r, out); !st) return st;
  }
  if (r.buffered() && r.peek_ws() == ',') {
    // Inside a buffered part surplus elements are counted, not trailing.
    std::size_t extra = 0;
    while (r.peek_ws() == ',') {
      r.eat();
      if (auto st = r.skip_value(); !st) return st;
      ++extra;
    }
    return fail(detail::surplus_elements(Tb::N + extra, Tb::N));
  }
  return {};
}

template <Record T>
struct Traits<T> {
  static Status read(Reader& r, T& out) {
    int c = r.peek_ws();
    if (c < 0) return fail(r.peek_error("EOF while parsing a value"));
    if (c == '{') return r.in_container(false, [&] { return read_object(r, out); });
    if constexpr (!Flattened<T>)
      if (c == '[') return r.in_container(true, [&] { return read_array(r, out); });
    return fail(r.peek_invalid_type(detail::struct_name(Decl<T>::name)));
  }

  static void write(std::string& out, const T& v) {
    out.push_back('{');
    bool first = true;
    if constexpr (Flattened<T>) {
      if (Decl<T>::flat_first) write_members(out, v.*(Decl<T>::flatten), first);
      write_members(out, v, first);
      if (!Decl<T>::flat_first) write_members(out, v.*(Decl<T>::flatten), first);
    } else {
      write_members(out, v, first);
    }
    out.push_back('}');
  }

  template <class U>
  static void write_members(std::string& out, const U& v, bool& first) {
    std::apply(
        [&](const auto&... f) {
          ((out += first ? "" : ",", first = false, write_string(out, f.key), out.push_back(':'),
            json::write(out, v.*(f.member))),
           ...);
        },
        Decl<U>::fields);
  }
};

}  // namespace varlith::core::json
