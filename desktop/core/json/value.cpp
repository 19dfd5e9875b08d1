/*
 * Parses JSON text into a Value tree and writes a tree, or a single string or number, back as
 * compact JSON. Parsing recurses over one shared Reader, so each level continues where the last
 * stopped, and object members pass through a builder that settles repeated keys. Writing walks the
 * tree in stored order; the string and number writers also serve the typed record code.
 */
#include "desktop/core/json/value.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <functional>

namespace varlith::core::json {

namespace {

// Builds an object's members; past a handful of members it keeps an index of
// the keys, so an object of many (or many repeated) keys stays linear.
class ObjectBuilder {
 public:
  // A repeated key keeps its first position and takes the last value: {"a":1,"b":2,"a":3} gives a
  // as 3, then b as 2.
  void put(std::string key, Value value) {
    if (auto* slot = lookup(key)) {
      obj_[*slot].second = std::move(value);
      return;
    }
    obj_.emplace_back(std::move(key), std::move(value));
    if (!table_.empty()) {
      insert(static_cast<std::uint32_t>(obj_.size() - 1));
      // Keeps at least half the slots free: the 33rd member in a 64-slot table makes 66 > 64, so
      // it doubles to 128. Free slots are what end the probing in lookup and insert.
      if (obj_.size() * 2 > table_.size()) rehash(table_.size() * 2);
    } else if (obj_.size() > kLinear) {
      // Reached at the 17th member. Table sizes must stay powers of two, because the probes wrap
      // with size - 1 as a mask.
      rehash(64);
    }
  }
  Object take() { return std::move(obj_); }

 private:
  static constexpr std::size_t kLinear = 16;
  static constexpr std::uint32_t kEmpty = UINT32_MAX;

  std::uint32_t* lookup(std::string_view key) {
    if (table_.empty()) {
      for (std::size_t k = 0; k < obj_.size(); ++k)
        if (obj_[k].first == key) {
          // The linear scan has no table slot to point at, so found_ stands in, and its value
          // lasts only until the next lookup.
          found_ = static_cast<std::uint32_t>(k);
          return &found_;
        }
      return nullptr;
    }
    std::size_t mask = table_.size() - 1;
    for (std::size_t h = std::hash<std::string_view>{}(key) & mask;; h = (h + 1) & mask) {
      if (table_[h] == kEmpty) return nullptr;
      if (obj_[table_[h]].first == key) return &table_[h];
    }
  }
  void insert(std::uint32_t idx) {
    std::size_t mask = table_.size() - 1;
    std::size_t h = std::hash<std::string_view>{}(obj_[idx].first) & mask;
    while (table_[h] != kEmpty) h = (h + 1) & mask;
    table_[h] = idx;
  }
  void rehash(std::size_t size) {
    table_.assign(size, kEmpty);
    for (std::uint32_t k = 0; k < obj_.size(); ++k) insert(k);
  }

  Object obj_;
  // Open-addressed indices into obj_, empty while the linear scan is in use. Indices stay right
  // when obj_ reallocates; pointers would not.
  std::vector<std::uint32_t> table_;
  std::uint32_t found_ = 0;
};

Status read_inner(Reader& r, Value& out) {
  int c = r.peek_ws();
  if (c < 0) return fail(r.peek_error("EOF while parsing a value"));
  switch (c) {
    case 'n':
      r.eat();
      if (auto s = r.parse_ident("ull"); !s) return s;
      out.v = nullptr;
      return {};
    case 't':
      r.eat();
      if (auto s = r.parse_ident("rue"); !s) return s;
      out.v = true;
      return {};
    case 'f':
      r.eat();
      if (auto s = r.parse_ident("alse"); !s) return s;
      out.v = false;
      return {};
    case '"': {
      r.eat();
      auto s = r.parse_str();
      if (!s) return fail(s.error());
      out.v = std::string(*s);
      return {};
    }
    case '[': {
      Array a;
      // The new element's reference stays valid while it is read: nested arrays fill their own
      // Array, and this one grows only for the next element.
      auto st = r.read_seq([&] { return read_inner(r, a.emplace_back()); });
      if (!st) return st;
      out.v = std::move(a);
      return {};
    }
    case '{': {
      ObjectBuilder b;
      auto st = r.read_map([&](std::string_view k) -> Status {
        std::string key(k);
        Value v;
        if (auto e = read_inner(r, v); !e) return e;
        b.put(std::move(key), std::move(v));
        return {};
      });
      if (!st) return st;
      out.v = b.take();
      return {};
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        if (c == '-') r.eat();
        auto n = r.parse_number(c != '-');
        if (!n) return fail(n.error());
        if (n->kind == Number::UInt)
          out.v = n->u;
        else if (n->kind == Number::Int)
          out.v = n->i;
        else
          out.v = n->f;
        return {};
      }
      return fail(r.peek_error("expected value"));
  }
}

}  // namespace

const Value* Value::find(std::string_view key) const {
  if (auto* o = object())
    for (auto& [k, v] : *o)
      if (k == key) return &v;
  return nullptr;
}

Status read_value(Reader& r, Value& out) { return read_inner(r, out); }

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  // run marks the first byte not yet copied. For a"b the quote at index 1 flushes a, adds its
  // escape and moves run to 2; the last append copies b.
  std::size_t run = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    // Unsigned, so the bytes of multi-byte UTF-8 compare above 0x20 and pass through unchanged
    // instead of looking like control characters.
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, k - run);
    run = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: out += fmt::format("\\u{:04x}", c);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

namespace {
template <class F>
void write_shortest(std::string& out, F d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  // Gives the shortest digits that read back to the same F, so a float 0.1 is written as 0.1, not
  // with the longer digits of its double value.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
  out += t;
  // 1.0 leaves to_chars as "1" and gains ".0", which keeps it distinct from an integer; "1e+30"
  // already has an e.
  if (t.find_first_of(".e") == std::string_view::npos) out += ".0";
}
}  // namespace

void write_double(std::string& out, double d) { write_shortest(out, d); }
void write_float(std::string& out, float f) { write_shortest(out, f); }

void write_value(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<X, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<X, double>) {
          write_double(out, x);
        } else if constexpr (std::is_integral_v<X>) {
          out += fmt::format("{}", x);
        } else if constexpr (std::is_same_v<X, std::string>) {
          write_string(out, x);
        } else if constexpr (std::is_same_v<X, Array>) {
          out.push_back('[');
          for (std::size_t k = 0; k < x.size(); ++k) {
            if (k) out.push_back(',');
            write_value(out, x[k]);
          }
          out.push_back(']');
        } else {
          // Only the object alternative is left here; its members keep their stored order, whereas
          // MapTraits sorts by key.
          out.push_back('{');
          for (std::size_t k = 0; k < x.size(); ++k) {
            if (k) out.push_back(',');
            write_string(out, x[k].first);
            out.push_back(':');
            write_value(out, x[k].second);
          }
          out.push_back('}');
        }
      },
      v.v);
}

}  // namespace varlith::core::json
