/*
 * Appends JSON tokens to the caller's string, with a stack of open containers deciding where
 * commas, line breaks and indents go. In an object the caller alternates key and value, and key
 * writes the separator; in an array each value writes its own through before_value. Begin and end
 * calls must pair up.
 */
#include "desktop/core/state/writer.hpp"

#include "desktop/core/json/number.hpp"

#include <fmt/format.h>

#include <cmath>

namespace varlith::core::state {

namespace {

// Plain decimals in the range people read at a glance, exponents beyond it.
template <class F>
std::string format_shortest(F x) {
  auto d = json::shortest_decimal(x);
  // Outside this range the first digit stands before the point: digits "15" with exponent -7 give
  // 1.5e-7, and a single digit gets no point, as in 1e13.
  if (d.exp >= -6 && d.exp < 13) return json::plain_decimal(d);
  std::string out;
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out += d.digits.substr(1);
  }
  fmt::format_to(std::back_inserter(out), "e{}", d.exp);
  return out;
}

}  // namespace

std::string format_f32(float x) { return std::isfinite(x) ? format_shortest(x) : std::string(); }
std::string format_f64(double x) { return std::isfinite(x) ? format_shortest(x) : std::string(); }

void JsonWriter::line_break() {
  if (indent_.empty()) return;
  out_.push_back('\n');
  // One indent per open container, so callers push or pop a frame before or after this according
  // to the level they want.
  for (std::size_t k = 0; k < frames_.size(); ++k) out_ += indent_;
}

void JsonWriter::before_value() {
  // At the top level there is nothing to separate, and in an object key has already written the
  // comma and the break.
  if (frames_.empty() || !frames_.back().array) return;
  if (!frames_.back().empty) out_.push_back(',');
  frames_.back().empty = false;
  line_break();
}

// Needs an open object, since the top frame is read without a check.
void JsonWriter::key(std::string_view k) {
  if (!frames_.back().empty) out_.push_back(',');
  frames_.back().empty = false;
  line_break();
  json::write_string(out_, k);
  out_ += indent_.empty() ? ":" : ": ";
}

void JsonWriter::begin_object() {
  // Runs before the push, so that the bracket is placed and counted as an element of the parent.
  before_value();
  out_.push_back('{');
  frames_.push_back({false, true});
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  frames_.push_back({true, true});
}

void JsonWriter::end_object() {
  // Read before the pop discards it. The break follows the pop, which puts the closing bracket at
  // the parent's indent; an empty container gets no break and stays "{}".
  bool empty = frames_.back().empty;
  frames_.pop_back();
  if (!empty) line_break();
  out_.push_back('}');
}

void JsonWriter::end_array() {
  bool empty = frames_.back().empty;
  frames_.pop_back();
  if (!empty) line_break();
  out_.push_back(']');
}

void JsonWriter::string(std::string_view s) {
  before_value();
  json::write_string(out_, s);
}

void JsonWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::u64(std::uint64_t n) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", n);
}

void JsonWriter::i64(std::int64_t n) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", n);
}

void JsonWriter::f32(float x) {
  before_value();
  // JSON has no text for infinity or NaN, and the empty string format_f32 gives would leave a hole
  // in the document.
  out_ += std::isfinite(x) ? format_shortest(x) : "null";
}

void JsonWriter::f64(double x) {
  before_value();
  out_ += std::isfinite(x) ? format_shortest(x) : "null";
}

// The text goes out as it is, without quotes or a check, so it must already be a JSON number.
void JsonWriter::raw_number(std::string_view text) {
  before_value();
  out_ += text;
}

// Recurses through arrays and objects by way of the same public calls, so nested values get their
// separators and indents like directly written ones.
void JsonWriter::value(const json::Value& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) {
          null();
        } else if constexpr (std::is_same_v<X, bool>) {
          boolean(x);
        } else if constexpr (std::is_same_v<X, std::uint64_t>) {
          u64(x);
        } else if constexpr (std::is_same_v<X, std::int64_t>) {
          i64(x);
        } else if constexpr (std::is_same_v<X, double>) {
          f64(x);
        } else if constexpr (std::is_same_v<X, std::string>) {
          string(x);
        } else if constexpr (std::is_same_v<X, json::Array>) {
          begin_array();
          for (auto& e : x) value(e);
          end_array();
        } else {
          begin_object();
          for (auto& [k, e] : x) {
            key(k);
            value(e);
          }
          end_object();
        }
      },
      v.v);
}

}  // namespace varlith::core::state
