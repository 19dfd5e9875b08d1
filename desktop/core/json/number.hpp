#pragma once
// Number conversions shared by the text reader, the value-tree readers and
// the saved files' writer.

#include <string>

namespace varlith::core::json {

// Rounds to single precision; beyond its range an infinity of the same sign
// (a plain cast of such a value is undefined).
float to_f32(double d);

// The shortest form that reads back as the same value, as its sign, its
// significant digits and the decimal exponent of the first digit: 1234.5 is
// {false, "12345", 3}. Finite values only.
struct Decimal {
  bool negative = false;
  std::string digits;
  int exp = 0;
};
Decimal shortest_decimal(double x);
Decimal shortest_decimal(float x);

// The decimal written out without an exponent, always with a point:
// "1234.5", "-0.00012", "100.0".
std::string plain_decimal(const Decimal& d);

}  // namespace varlith::core::json
