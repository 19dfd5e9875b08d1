/*
 * Implements the non-template readers and writers for text, booleans, floats and float pairs, plus
 * the wording of the record errors. Each reader hands the first failure straight back as a Status.
 * A float pair goes through the float reader, which narrows a double, so one rounding rule serves
 * both.
 */
#include "desktop/core/json/record.hpp"

#include "desktop/core/json/number.hpp"

#include <charconv>
#include <cfloat>
#include <cmath>

namespace varlith::core::json {

Status read_text(Reader& r, std::string& out) {
  int c = r.peek_ws();
  if (c < 0) return fail(r.peek_error("EOF while parsing a value"));
  if (c != '"') return fail(r.peek_invalid_type("a string"));
  r.eat();
  return r.parse_str_into(out);
}

Status read_bool(Reader& r, bool& out) {
  int c = r.peek_ws();
  if (c < 0) return fail(r.peek_error("EOF while parsing a value"));
  if (c == 't') {
    r.eat();
    // out changes as soon as the first letter matches, so it is already set when the rest of the
    // word fails to parse, as in "trux".
    out = true;
    return r.parse_ident("rue");
  }
  if (c == 'f') {
    r.eat();
    out = false;
    return r.parse_ident("alse");
  }
  return fail(r.peek_invalid_type("a boolean"));
}

// Integers are accepted and converted; above 2^53 they may round, so 9007199254740993 becomes
// 9007199254740992.
Status read_f64(Reader& r, double& out, std::string_view expected) {
  auto n = r.read_number(expected);
  if (!n) return fail(n.error());
  switch (n->kind) {
    case Number::UInt: out = static_cast<double>(n->u); break;
    case Number::Int: out = static_cast<double>(n->i); break;
    case Number::Float: out = n->f; break;
  }
  return {};
}

Status read_usize(Reader& r, std::uint64_t& out) { return read_integer(r, out, "usize"); }

// Rounds to single precision; beyond its range an infinity of the same sign.
float to_f32(double d) {
  // The plain cast is undefined for a finite double beyond float's range, so such values are
  // settled here: 1e39 gives infinity, -1e39 minus infinity. NaN and infinities go straight to the
  // cast.
  if (std::isfinite(d) && std::fabs(d) > FLT_MAX) {
    // Halfway between the largest float and 2^128 rounds up (to infinity).
    float mag = std::fabs(d) >= 0x1.ffffffp127 ? INFINITY : FLT_MAX;
    return d < 0 ? -mag : mag;
  }
  return static_cast<float>(d);
}

Status Traits<float>::read(Reader& r, float& out) {
  double d = 0;
  if (auto st = read_f64(r, d, "f32"); !st) return st;
  out = to_f32(d);
  return {};
}

void Traits<float>::write(std::string& out, float v) { write_float(out, v); }

Status Traits<std::array<float, 2>>::read(Reader& r, std::array<float, 2>& out) {
  constexpr std::string_view expected = "a tuple of size 2";
  int c = r.peek_ws();
  if (c < 0) return fail(r.peek_error("EOF while parsing a value"));
  if (c != '[') return fail(r.peek_invalid_type(expected));
  return r.in_container(true, [&]() -> Status {
    bool first = true;
    for (std::size_t k = 0; k < 2; ++k) {
      auto more = r.next_element(first);
      if (!more) return fail(std::move(more.error()));
      // k is the number of elements already read, so [1.5] reports a length of 1.
      if (!*more) return fail(invalid_length(k, expected));
      if (auto st = Traits<float>::read(r, out[k]); !st) return st;
    }
    return {};
  });
}

void Traits<std::array<float, 2>>::write(std::string& out, const std::array<float, 2>& v) {
  out.push_back('[');
  Traits<float>::write(out, v[0]);
  out.push_back(',');
  Traits<float>::write(out, v[1]);
  out.push_back(']');
}

namespace detail {

Error duplicate_field(std::string_view key) { return custom(fmt::format("duplicate field `{}`", key)); }
Error missing_field(std::string_view key) { return custom(fmt::format("missing field `{}`", key)); }
std::string struct_name(std::string_view name) { return fmt::format("struct {}", name); }
std::string struct_with(std::string_view name, std::size_t n) {
  return fmt::format("struct {} with {} element{}", name, n, n == 1 ? "" : "s");
}
// all counts the elements met, fields those the record declares: three elements for a two-field
// record report length 3 against "2 elements in sequence".
Error surplus_elements(std::size_t all, std::size_t fields) {
  return invalid_length(all, fields == 1 ? std::string("1 element in sequence")
                                         : fmt::format("{} elements in sequence", fields));
}

}  // namespace detail

}  // namespace varlith::core::json
