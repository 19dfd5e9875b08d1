#pragma once
// Our JSON pull reader for the desktop's records: a byte scanner with the
// error texts, positions and nesting budget the record decoders promise.
// nlohmann/json stays kelm's JSON library; it differs from these rules on
// "-0", a byte-order mark, repeated keys, wording and depth.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace varlith::core::json {

// One decoding error. A custom error ("missing field `x`") is made without a
// position; the reader gives it the place where it stands when the error
// passes through a container or a scalar read.
struct Error {
  std::string message;
  std::size_t line = 0;  // 0: no position yet
  std::size_t column = 0;
  bool positioned() const { return line != 0; }
  // "{} at line {} column {}", or the message alone while unpositioned.
  std::string text() const;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
Error custom(std::string message);

// A scanned number in one of the three kinds JSON numbers read as.
struct Number {
  enum Kind : std::uint8_t { UInt, Int, Float } kind = UInt;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// "integer `5`", "floating point `5.0`", "string \"a\"", ...: what the reader
// found, in the words of the invalid-type errors.
std::string found_number(const Number& n);
std::string found_string(std::string_view s);
// The same quoting without the word, as error texts quote a name.
std::string quoted_string(std::string_view s);
// The shortest text that reads back as d, without an exponent; a whole
// number keeps ".0".
std::string float_display(double d);

Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(std::size_t n, std::string_view expected);

class Reader {
 public:
  // buffered: the reader runs over a value that was already checked and kept
  // for a flattened part; an over-long array form then reads as an invalid
  // length instead of trailing characters, and errors lose their position.
  explicit Reader(std::string_view input, bool buffered = false) : in_(input), buffered_(buffered) {}

  std::string_view input() const { return in_; }
  std::size_t index() const { return i_; }
  bool buffered() const { return buffered_; }
  bool at_end() const { return i_ >= in_.size(); }

  // Skips space, tab, LF and CR; the next byte or -1 at the end.
  int peek_ws() {
    while (i_ < in_.size()) {
      unsigned char c = static_cast<unsigned char>(in_[i_]);
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
      ++i_;
    }
    return -1;
  }
  int peek() const { return i_ < in_.size() ? static_cast<unsigned char>(in_[i_]) : -1; }
  void eat() { ++i_; }

  // Errors at the reader's place: error() where it stands, peek_error() at
  // the byte it looks at.
  Error error(std::string message) const;
  Error peek_error(std::string message) const;
  // Gives an unpositioned error the reader's place.
  Error fix(Error e) const;

  // Nesting budget: 127 levels open, the 128th fails.
  Status enter();
  void leave() { ++depth_left_; }

  // After the opening quote: the string with escapes decoded, as a view into
  // the input when it had none, else into the reader's scratch buffer.
  Result<std::string_view> parse_str();
  // The same string decoded straight into `out`, which it replaces: a text
  // of megabytes is then written once, not into the scratch and copied.
  Status parse_str_into(std::string& out);
  // At the first digit, or after a '-' when !positive.
  Result<Number> parse_number(bool positive);
  // After the first letter of a literal: the rest of it.
  Status parse_ident(std::string_view rest);
  // Reads whatever value stands next and names it for an invalid-type error
  // expecting `expected` (scalars are consumed, containers are not).
  Error peek_invalid_type(std::string_view expected);
  // Reads an integer or float for the numeric type words.
  Result<Number> read_number(std::string_view expected);

  // One value of any kind and depth, checked for being well-formed but not
  // kept and not counted against the budget; iterative, so depth is free.
  Status skip_value();
  // One value checked as a buffered part reads it: strings and numbers as
  // the decoders would read them, containers counted against the budget.
  Status check_value();

  // After the members of an object or the elements of an array: the closing
  // bracket, or the error standing there. Called whatever the members gave,
  // so that an unpositioned error lands after the bracket.
  Status end_map();
  Status end_seq();
  // The comma rule between elements (first: no comma yet). True when an
  // element follows, false at ']'.
  Result<bool> next_element(bool& first);
  // The comma rule between members; true when a key (the opening quote
  // consumed) follows, false at '}'.
  Result<bool> next_key(bool& first);
  Status colon();

  // A container whose bracket is next: spends a level, runs body, then reads
  // the closing bracket (whatever body gave, so that an unpositioned error
  // lands after the bracket) and gives body's error its position.
  template <class F>
  Status in_container(bool seq, F&& body) {
    if (auto e = enter(); !e) return e;
    ++i_;
    Status st = body();
    leave();
    Status end = seq ? end_seq() : end_map();
    if (!st) return fail(fix(std::move(st.error())));
    return end;
  }
  // An array: element() for each element.
  template <class F>
  Status read_seq(F&& element) {
    return in_container(true, [&]() -> Status {
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return fail(std::move(more.error()));
        if (!*more) return {};
        if (auto st = element(); !st) return st;
      }
    });
  }
  // An object: member(key) for each member, after its key and colon; the key
  // lives in the scratch buffer until the next string is read.
  template <class F>
  Status read_map(F&& member) {
    return in_container(false, [&]() -> Status {
      bool first = true;
      for (;;) {
        auto more = next_key(first);
        if (!more) return fail(std::move(more.error()));
        if (!*more) return {};
        auto key = parse_str();
        if (!key) return fail(std::move(key.error()));
        if (auto st = colon(); !st) return st;
        if (auto st = member(*key); !st) return st;
      }
    });
  }

 private:
  Result<bool> next_item(bool& first, char close, const char* comma_or_end, const char* eof);
  Status parse_escape(std::string& out);
  Status parse_unicode_escape(std::string& out);
  Result<std::uint16_t> hex4();
  Status skip_str();
  // Moves to the next quote, backslash or control byte; false at the end.
  bool to_special();
  // After the opening quote: true when the string held an escape and was
  // decoded into `out` (cleared first); false when it is `plain` as written
  // and `out` was left alone.
  Result<bool> decode_str(std::string& out, std::string_view& plain);
  // From the reader's place, where the string seems to end: an upper bound
  // of its decoded size, never an error (the decoding finds those).
  std::size_t raw_str_size() const;
  Status skip_number();

  std::string_view in_;
  std::size_t i_ = 0;
  int depth_left_ = 128;
  bool buffered_ = false;
  std::string scratch_;
};

// After a key that matches no field: the colon, then one value of any kind
// and depth, checked for being well-formed and not kept.
inline Status skip_json_value(Reader& r) {
  if (auto st = r.colon(); !st) return st;
  return r.skip_value();
}

}  // namespace varlith::core::json
