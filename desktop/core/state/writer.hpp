#pragma once
// The one JSON writer of the desktop's saved files: pretty (an indent unit,
// one member or element per line, ": " after a key, "[]" and "{}" when
// empty, no line feed after the last bracket) or compact (the same tokens
// without white space, for tools and logs).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/json/value.hpp"

namespace varlith::core::state {

// The shortest text that reads back as the same value: plain digits with a
// decimal point for 1e-6 <= |x| < 1e13 (12.0, -0.0), exponent form
// otherwise (1e13, 1.5e-7); none for a value that is not finite.
std::string format_f32(float x);
std::string format_f64(double x);

class JsonWriter {
 public:
  // An empty indent writes the compact form.
  explicit JsonWriter(std::string& out, std::string_view indent = "  ") : out_(out), indent_(indent) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The separator, the line break and indent, the key and ": ".
  void key(std::string_view k);

  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void u64(std::uint64_t n);
  void i64(std::int64_t n);
  // Not finite: null.
  void f32(float x);
  void f64(double x);
  void raw_number(std::string_view text);
  // A value tree, keeping unsigned, negative and floating kinds.
  void value(const json::Value& v);

  std::size_t depth() const { return frames_.size(); }

 private:
  void before_value();
  void line_break();

  std::string& out_;
  std::string indent_;
  // Per open container: whether it is an array, and whether it has written
  // a member yet.
  struct Frame {
    bool array;
    bool empty;
  };
  std::vector<Frame> frames_;
};

// A whole document in two-space pretty form.
template <class F>
std::string pretty(F&& write) {
  std::string out;
  JsonWriter w(out);
  write(w);
  return out;
}
template <class F>
std::string compact(F&& write) {
  std::string out;
  JsonWriter w(out, "");
  write(w);
  return out;
}

}  // namespace varlith::core::state
