/*
 * Turns a floating value into its shortest round-trip digits and writes such digits out without an
 * exponent. shortest takes the scientific form of to_chars apart, and plain_decimal places the
 * point by the exponent.
 */
#include "desktop/core/json/number.hpp"

#include <charconv>
#include <string_view>

namespace varlith::core::json {

namespace {

// A template so that a float is not widened first, which would give it the longer digits of a
// double.
template <class F>
Decimal shortest(F x) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  Decimal d;
  if (sci.front() == '-') {
    d.negative = true;
    sci.remove_prefix(1);
  }
  // 1234.5 arrives as "1.2345e+03" and yields the digits 12345 and the exponent 3.
  auto e = sci.find('e');
  for (char c : sci.substr(0, e))
    if (c != '.') d.digits.push_back(c);
  std::string_view et = sci.substr(e + 1);
  // from_chars takes a minus but not a plus.
  if (et.front() == '+') et.remove_prefix(1);
  std::from_chars(et.data(), et.data() + et.size(), d.exp);
  return d;
}

}  // namespace

Decimal shortest_decimal(double x) { return shortest(x); }
Decimal shortest_decimal(float x) { return shortest(x); }

std::string plain_decimal(const Decimal& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  if (d.exp >= 0) {
    auto whole = static_cast<std::size_t>(d.exp) + 1;
    if (d.digits.size() <= whole) {
      out += d.digits;
      // Digits "1" with exponent 2 need three whole places, so two zeros follow.
      out.append(whole - d.digits.size(), '0');
      out += ".0";
    } else {
      out += d.digits.substr(0, whole);
      out.push_back('.');
      out += d.digits.substr(whole);
    }
  } else {
    out += "0.";
    // Digits "12" with exponent -4 get three zeros: 0.00012.
    out.append(static_cast<std::size_t>(-d.exp - 1), '0');
    out += d.digits;
  }
  return out;
}

}  // namespace varlith::core::json
