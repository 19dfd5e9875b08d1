/*
 * Reads JSON from a text in memory, with i_ as the one position its methods share. Typed reads go
 * through read_number, the string methods and the next_item family, while skip_value and
 * check_value pass over a whole value, the first by grammar alone and the second by reading it in
 * full. The usual step is to look at a byte, move past it and call the method for the rest, so
 * parse_ident, skip_str and decode_str start behind the opening byte. Syntax errors get their line
 * and column from i_, which is why i_ is often moved just before failing.
 */
#include "desktop/core/json/reader.hpp"

#include "desktop/core/json/number.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace varlith::core::json {

namespace {

// Takes an int because peek_ws marks the end of the text by a value below zero, which is no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Eight ASCII bytes at a time: the common case of the agent's texts.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // One byte with its top bit set sends the scan to the single step below; the wide loop is
      // tried again after that character.
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p >= end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    // These bounds are for the second byte only, where bad forms show: E0 80 80 is overlong, ED A0
    // 80 is the surrogate U+D800 and F4 90 80 80 is U+110000.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only begin overlong forms, so two-byte characters start at C2.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // The lead byte and its n followers must all be there, so more than n bytes have to remain.
    if (end - p <= n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int k = 2; k <= n; ++k)
      if ((p[k] & 0xC0) != 0x80) return false;
    p += n + 1;
  }
  return true;
}

// Expects a code point that is no surrogate and at most U+10FFFF; parse_unicode_escape sees to
// that. U+20AC takes the three-byte branch and becomes E2 82 AC.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string Error::text() const {
  if (!positioned()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

Error custom(std::string message) { return Error{std::move(message)}; }

Error invalid_type(std::string_view found, std::string_view expected) {
  return custom(fmt::format("invalid type: {}, expected {}", found, expected));
}
Error invalid_value(std::string_view found, std::string_view expected) {
  return custom(fmt::format("invalid value: {}, expected {}", found, expected));
}
Error invalid_length(std::size_t n, std::string_view expected) {
  return custom(fmt::format("invalid length {}, expected {}", n, expected));
}

// NaN and the infinities have to be caught first, since shortest_decimal takes finite values only.
std::string float_display(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  return plain_decimal(shortest_decimal(d));
}

std::string found_number(const Number& n) {
  switch (n.kind) {
    case Number::UInt:
      return fmt::format("integer `{}`", n.u);
    case Number::Int:
      return fmt::format("integer `{}`", n.i);
    case Number::Float:
      break;
  }
  return fmt::format("floating point `{}`", float_display(n.f));
}

std::string found_string(std::string_view s) { return "string " + quoted_string(s); }

std::string quoted_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

namespace {
Error at_index(std::string_view in, std::size_t i, std::string message) {
  std::size_t start = 0;
  std::size_t line = 1;
  for (std::size_t k = 0; k < i; ++k)
    if (in[k] == '\n') {
      ++line;
      start = k + 1;
    }
  return Error{std::move(message), line, i - start};
}
}  // namespace

// For a byte already stepped over: i_ is one past it, so its column counts from one.
Error Reader::error(std::string message) const { return at_index(in_, i_, std::move(message)); }

// For a byte only looked at. The added one makes it report the same column as error() would after
// stepping over that byte; at the end of the text it stays at the end.
Error Reader::peek_error(std::string message) const {
  return at_index(in_, std::min(in_.size(), i_ + 1), std::move(message));
}

// Gives a place to an error made without one, such as those of invalid_type. An error that already
// has its place keeps it, so the innermost failure is the one reported.
Error Reader::fix(Error e) const {
  if (e.positioned()) return e;
  return at_index(in_, i_, std::move(e.message));
}

// Takes one level from the nesting budget and fails when it reaches zero, so a budget of n allows
// n - 1 open levels.
Status Reader::enter() {
  if (--depth_left_ == 0) return fail(peek_error("recursion limit exceeded"));
  return {};
}

Result<std::uint16_t> Reader::hex4() {
  if (in_.size() - i_ < 4) {
    i_ = in_.size();
    return fail(error("EOF while parsing a string"));
  }
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(in_[i_ + static_cast<std::size_t>(k)]);
    if (h < 0) ok = false;
    v = v * 16 + (h < 0 ? 0 : h);
  }
  i_ += 4;
  if (!ok) return fail(error("invalid escape"));
  return static_cast<std::uint16_t>(v);
}

Status Reader::parse_unicode_escape(std::string& out) {
  auto n = hex4();
  if (!n) return fail(n.error());
  std::uint32_t cp = *n;
  // A low surrogate cannot come first, as it is only the second half of a pair.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
  if (cp < 0xD800 || cp > 0xDBFF) {
    push_utf8(out, cp);
    return {};
  }
  if (at_end()) return fail(error("EOF while parsing a string"));
  if (in_[i_] != '\\') {
    // Stepping over the wrong byte makes error() report that byte's column.
    ++i_;
    return fail(error("unexpected end of hex escape"));
  }
  ++i_;
  if (at_end()) return fail(error("EOF while parsing a string"));
  if (in_[i_] != 'u') {
    ++i_;
    return fail(error("unexpected end of hex escape"));
  }
  ++i_;
  auto n2 = hex4();
  if (!n2) return fail(n2.error());
  std::uint32_t lo = *n2;
  if (lo < 0xDC00 || lo > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
  // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  push_utf8(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
  return {};
}

Status Reader::parse_escape(std::string& out) {
  if (at_end()) return fail(error("EOF while parsing a string"));
  char c = in_[i_++];
  switch (c) {
    case '"': out.push_back('"'); break;
    case '\\': out.push_back('\\'); break;
    case '/': out.push_back('/'); break;
    case 'b': out.push_back('\b'); break;
    case 'f': out.push_back('\f'); break;
    case 'n': out.push_back('\n'); break;
    case 'r': out.push_back('\r'); break;
    case 't': out.push_back('\t'); break;
    case 'u': return parse_unicode_escape(out);
    default: return fail(error("invalid escape"));
  }
  return {};
}

namespace {

// A word's first byte is its lowest: the scan counts bytes from its low end.
static_assert(std::endian::native == std::endian::little);

constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;

// A high bit in each byte of the word below `n` (n <= 0x80). Only the lowest
// marked byte is sure, the borrow may mark ones above it, which is all a
// scan for the first needs.
constexpr std::uint64_t bytes_below(std::uint64_t w, unsigned char n) { return (w - kOnes * n) & ~w & kHighs; }
// The XOR turns bytes equal to c into zero, the one value below 1.
constexpr std::uint64_t bytes_equal(std::uint64_t w, unsigned char c) { return bytes_below(w ^ (kOnes * c), 1); }

// The bytes a string stops at: '"', '\\' and controls.
std::uint64_t specials(std::uint64_t w) { return bytes_equal(w, '"') | bytes_equal(w, '\\') | bytes_below(w, 0x20); }

}  // namespace

// Sixteen bytes at a time where the processor has SSE2, else eight: a diff
// or a log has tens of plain bytes between its escapes.
bool Reader::to_special() {
#ifdef __SSE2__
  // SSE2 has no unsigned byte compare, so controls are found by a minimum: min(v, 0x1F) equals v
  // just for bytes up to 0x1F.
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x1F);
  while (in_.size() - i_ >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in_.data() + i_));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_cmpeq_epi8(_mm_min_epu8(v, space), v));
    if (int m = _mm_movemask_epi8(hit)) {
      // Bit k of the mask stands for byte k, so the trailing zeros count the plain bytes before
      // the first hit.
      i_ += static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(m)));
      return true;
    }
    i_ += 16;
  }
#endif
  while (in_.size() - i_ >= 8) {
    std::uint64_t w;
    std::memcpy(&w, in_.data() + i_, 8);
    // Each of the three masks in specials() is exact in its lowest mark, so the lowest mark of
    // them all is exact too.
    if (std::uint64_t m = specials(w)) {
      // The mark is the top bit of its byte: for byte 2 that is bit 23, and 23 / 8 = 2.
      i_ += static_cast<std::size_t>(std::countr_zero(m)) / 8;
      return true;
    }
    i_ += 8;
  }
  // Fewer than eight bytes are left, too few for a whole word.
  while (i_ < in_.size()) {
    unsigned char c = static_cast<unsigned char>(in_[i_]);
    if (c == '"' || c == '\\' || c < 0x20) return true;
    ++i_;
  }
  return false;
}

// Measures how many bytes the string still takes as written, without decoding it or moving this
// reader. The probe steps over each backslash together with the byte behind it, so an escaped
// quote does not end the count.
std::size_t Reader::raw_str_size() const {
  Reader probe(in_);
  // The bound in the loop keeps the probe within the text; past its end, the unsigned in_.size() -
  // i_ in to_special would wrap around.
  probe.i_ = i_;
  while (probe.to_special() && probe.in_[probe.i_] == '\\' && probe.i_ + 2 <= in_.size()) probe.i_ += 2;
  return std::min(probe.i_, in_.size()) - i_;
}

// Reads a string from behind its opening quote to behind its closing one. False means there was no
// escape: `plain` views the input and `out` is untouched. True means the decoded text is in `out`.
// `start` marks the first byte not yet copied, so the runs between escapes are appended in one
// piece each.
Result<bool> Reader::decode_str(std::string& out, std::string_view& plain) {
  std::size_t start = i_;
  bool escaped = false;
  for (;;) {
    if (!to_special()) return fail(error("EOF while parsing a string"));
    char c = in_[i_];
    if (c == '"') {
      std::string_view s;
      if (!escaped) {
        s = plain = in_.substr(start, i_ - start);
      } else {
        out.append(in_.data() + start, i_ - start);
        s = out;
      }
      ++i_;
      // Checked once over the finished string, so the error stands behind the closing quote and
      // not at the bad byte.
      if (!valid_utf8(s)) return fail(error("invalid unicode code point"));
      return escaped;
    }
    if (c == '\\') {
      // Done at the first escape only: old content of `out` goes, and one reservation serves the
      // whole string. For ab\n and the closing quote that is 2 + 2 bytes for three characters.
      if (!escaped) {
        // Decoding never makes a string longer than it is written.
        out.clear();
        out.reserve(i_ - start + raw_str_size());
      }
      escaped = true;
      out.append(in_.data() + start, i_ - start);
      ++i_;
      if (auto e = parse_escape(out); !e) return fail(e.error());
      start = i_;
      continue;
    }
    ++i_;
    return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

// The view points into the input, or into scratch_ when there were escapes. The next string with
// an escape read this way overwrites scratch_, so a caller that needs the text longer must copy
// it.
Result<std::string_view> Reader::parse_str() {
  std::string_view plain;
  auto escaped = decode_str(scratch_, plain);
  if (!escaped) return fail(escaped.error());
  return *escaped ? std::string_view(scratch_) : plain;
}

Status Reader::parse_str_into(std::string& out) {
  std::string_view plain;
  auto escaped = decode_str(out, plain);
  if (!escaped) return fail(escaped.error());
  if (!*escaped) out.assign(plain);
  // Room was made for the string as written; a field of mostly escapes
  // keeps no more than it holds.
  else if (out.capacity() > 2 * out.size() + 256) out.shrink_to_fit();
  return {};
}

// Checks escapes and control characters but neither UTF-8 nor surrogate pairs, and copies nothing.
// A string that passes here can still fail in parse_str.
Status Reader::skip_str() {
  for (;;) {
    if (!to_special()) return fail(error("EOF while parsing a string"));
    char c = in_[i_];
    if (c == '"') {
      ++i_;
      return {};
    }
    if (c == '\\') {
      ++i_;
      if (at_end()) return fail(error("EOF while parsing a string"));
      char e = in_[i_++];
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          break;
        case 'u':
          // Whether the code unit pairs up is the real read's business.
          if (auto h = hex4(); !h) return fail(h.error());
          break;
        default:
          return fail(error("invalid escape"));
      }
      continue;
    }
    ++i_;
    return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

// Matches a literal after its first letter. What follows is not looked at, so in "nullx" the x is
// left for the next read to refuse.
Status Reader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (at_end()) return fail(error("EOF while parsing a value"));
    if (in_[i_++] != want) return fail(error("expected ident"));
  }
  return {};
}

// Checks the grammar from the first digit on and leaves i_ behind the number: 01, 1. and 1e all
// fail. parse_number depends on this check, because from_chars alone would accept 01 and 1. as
// well.
Status Reader::skip_number() {
  if (at_end()) return fail(error("EOF while parsing a value"));
  char c = in_[i_++];
  if (c == '0') {
    if (is_digit(peek())) return fail(peek_error("invalid number"));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) ++i_;
  } else {
    return fail(error("invalid number"));
  }
  if (peek() == '.') {
    ++i_;
    bool digit = false;
    while (is_digit(peek())) {
      ++i_;
      digit = true;
    }
    if (!digit) return fail(peek_error(at_end() ? "EOF while parsing a value" : "invalid number"));
  }
  if (peek() == 'e' || peek() == 'E') {
    ++i_;
    if (peek() == '+' || peek() == '-') ++i_;
    if (at_end()) return fail(error("EOF while parsing a value"));
    if (!is_digit(in_[i_++])) return fail(error("invalid number"));
    while (is_digit(peek())) ++i_;
  }
  return {};
}

// Starts at the first digit, with a minus already stepped over, hence the i_ - 1. Plain digits
// become UInt, or Int after a minus; a fraction, an exponent, -0 and whatever does not fit 64 bits
// become Float.
Result<Number> Reader::parse_number(bool positive) {
  std::size_t start = positive ? i_ : i_ - 1;
  std::size_t digits_at = i_;
  if (auto s = skip_number(); !s) return fail(s.error());
  std::string_view text = in_.substr(start, i_ - start);
  std::string_view body = in_.substr(digits_at, i_ - digits_at);
  Number n;
  if (body.find_first_of(".eE") == std::string_view::npos) {
    std::uint64_t v = 0;
    bool overflow = false;
    for (char c : body) {
      std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, as the product could wrap. With v = 1844674407370955161 a
      // further 5 still fits and a 6 does not.
      if (v > (UINT64_MAX - d) / 10) {
        overflow = true;
        break;
      }
      v = v * 10 + d;
    }
    if (!overflow) {
      if (positive) {
        n.kind = Number::UInt;
        n.u = v;
        return n;
      }
      // "-0" and anything below the signed range read as floating values.
      if (v != 0 && v <= (std::uint64_t(1) << 63)) {
        n.kind = Number::Int;
        // 2^63 has no positive signed counterpart to negate, so the lowest value is given
        // directly.
        n.i = v == (std::uint64_t(1) << 63) ? INT64_MIN : -static_cast<std::int64_t>(v);
        return n;
      }
    }
  }
  n.kind = Number::Float;
  // Takes the text with its minus. When the value is out of range, n.f is left unset by the call
  // and the branch below has to settle it.
  auto r = std::from_chars(text.data(), text.data() + text.size(), n.f, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large fails; too small is zero. Where the first significant digit
    // stands against the exponent tells which.
    long long exp10 = 0;
    auto e = body.find_first_of("eE");
    if (e != std::string_view::npos) {
      bool neg = false;
      std::size_t k = e + 1;
      if (k < body.size() && (body[k] == '+' || body[k] == '-')) neg = body[k++] == '-';
      // The cap keeps an exponent of any length from overflowing exp10; the sign is applied
      // afterwards.
      for (; k < body.size(); ++k) exp10 = std::min(exp10 * 10 + (body[k] - '0'), 1000000000LL);
      if (neg) exp10 = -exp10;
    }
    std::string_view mant = body.substr(0, e);
    auto dot = mant.find('.');
    std::string_view whole = mant.substr(0, dot);
    auto first = whole.find_first_not_of('0');
    // The place of the first significant digit against the point: 123 gives 3 and 0.004 gives -2.
    // So 1e400 sums to 401 and fails, while 0.004e-400 sums to -402 and reads as zero.
    long long magnitude;
    if (first != std::string_view::npos) {
      magnitude = static_cast<long long>(whole.size() - first);
    } else {
      std::string_view frac = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
      auto nz = frac.find_first_not_of('0');
      // For a mantissa of zeros only: with the exponent capped at the same size the sum cannot
      // pass 0, so the value is zero.
      magnitude = nz == std::string_view::npos ? -1000000000LL : -static_cast<long long>(nz);
    }
    if (exp10 + magnitude > 0) return fail(error("number out of range"));
    n.f = positive ? 0.0 : -0.0;
  } else if (r.ec != std::errc()) {
    return fail(error("invalid number"));
  }
  return n;
}

// Builds the error for a value of the wrong type. Scalars are read in full so that the message can
// show them, and a syntax error inside one is returned in its place. Lists and objects are only
// named, with i_ left on their bracket.
Error Reader::peek_invalid_type(std::string_view expected) {
  int c = peek();
  std::string found;
  switch (c) {
    case 'n':
      ++i_;
      if (auto s = parse_ident("ull"); !s) return s.error();
      found = "null";
      break;
    case 't':
      ++i_;
      if (auto s = parse_ident("rue"); !s) return s.error();
      found = "boolean `true`";
      break;
    case 'f':
      ++i_;
      if (auto s = parse_ident("alse"); !s) return s.error();
      found = "boolean `false`";
      break;
    case '-': {
      ++i_;
      auto n = parse_number(false);
      if (!n) return n.error();
      found = found_number(*n);
      break;
    }
    case '"': {
      ++i_;
      auto s = parse_str();
      if (!s) return s.error();
      found = found_string(*s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (is_digit(c)) {
        auto n = parse_number(true);
        if (!n) return n.error();
        found = found_number(*n);
        break;
      }
      return peek_error("expected value");
  }
  return fix(invalid_type(found, expected));
}

Result<Number> Reader::read_number(std::string_view expected) {
  int c = peek_ws();
  if (c < 0) return fail(peek_error("EOF while parsing a value"));
  if (c == '-') {
    ++i_;
    return parse_number(false);
  }
  if (is_digit(c)) return parse_number(true);
  return fail(peek_invalid_type(expected));
}

// Passes over one value without recursion. `stack` holds the opening bracket of each container
// still open, so deep nesting uses heap and not call stack. Each outer round reads a scalar or an
// opening bracket; the inner loop then closes containers until one of them goes on. Numbers are
// checked by grammar only, so 1e400 passes here but fails in check_value.
Status Reader::skip_value() {
  std::vector<char> stack;
  for (;;) {
    int c = peek_ws();
    if (c < 0) return fail(peek_error("EOF while parsing a value"));
    bool opened = false;
    switch (c) {
      case 'n': ++i_; if (auto s = parse_ident("ull"); !s) return s; break;
      case 't': ++i_; if (auto s = parse_ident("rue"); !s) return s; break;
      case 'f': ++i_; if (auto s = parse_ident("alse"); !s) return s; break;
      case '-': ++i_; if (auto s = skip_number(); !s) return s; break;
      case '"': ++i_; if (auto s = skip_str(); !s) return s; break;
      case '[': case '{': ++i_; opened = true; break;
      default:
        if (is_digit(c)) {
          if (auto s = skip_number(); !s) return s;
          break;
        }
        return fail(peek_error("expected value"));
    }
    char frame;
    // False right after an opening bracket, where a comma may not stand, and true once a value has
    // ended.
    bool accept_comma;
    if (opened) {
      frame = static_cast<char>(c);
      accept_comma = false;
    } else {
      // A scalar outside any container is the whole value.
      if (stack.empty()) return {};
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    }
    for (;;) {
      int d = peek_ws();
      if (d == ',' && accept_comma) {
        ++i_;
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        ++i_;
        if (stack.empty()) return {};
        // The container just closed was itself a value of the one around it, so that one is
        // checked next. This is how "]]" closes two levels within this loop.
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (d < 0) return fail(peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
      if (accept_comma) return fail(peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      break;
    }
    // Both an opening brace and a comma lead here, so the key and its colon are passed before each
    // member's value.
    if (frame == '{') {
      int d = peek_ws();
      if (d < 0) return fail(peek_error("EOF while parsing an object"));
      if (d != '"') return fail(peek_error("key must be a string"));
      ++i_;
      if (auto s = skip_str(); !s) return s;
      if (auto s = colon(); !s) return s;
    }
    // Goes back on the stack because it was popped when the last value ended, or was never on it
    // if just opened.
    stack.push_back(frame);
  }
}

// Reads a value in full and drops it, so bad UTF-8, lone surrogates and numbers out of range fail
// here. It calls itself through the callbacks for lists and objects.
Status Reader::check_value() {
  int c = peek_ws();
  if (c < 0) return fail(peek_error("EOF while parsing a value"));
  switch (c) {
    case 'n': ++i_; return parse_ident("ull");
    case 't': ++i_; return parse_ident("rue");
    case 'f': ++i_; return parse_ident("alse");
    case '-': {
      ++i_;
      auto n = parse_number(false);
      if (!n) return fail(n.error());
      return {};
    }
    case '"': {
      ++i_;
      auto s = parse_str();
      if (!s) return fail(s.error());
      return {};
    }
    case '[':
      return read_seq([&] { return check_value(); });
    case '{':
      return read_map([&](std::string_view) { return check_value(); });
    default:
      if (is_digit(c)) {
        auto n = parse_number(true);
        if (!n) return fail(n.error());
        return {};
      }
      return fail(peek_error("expected value"));
  }
}

// For when no further member is wanted: anything but the closing brace is an error, worded by what
// stands there.
Status Reader::end_map() {
  int c = peek_ws();
  if (c == '}') {
    ++i_;
    return {};
  }
  if (c == ',') return fail(peek_error("trailing comma"));
  if (c < 0) return fail(peek_error("EOF while parsing an object"));
  return fail(peek_error("trailing characters"));
}

// Like end_map, but it looks behind a comma to tell "[1,]", a trailing comma, from "[1,2]", an
// element too many.
Status Reader::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    ++i_;
    return {};
  }
  if (c == ',') {
    ++i_;
    if (peek_ws() == ']') return fail(peek_error("trailing comma"));
    return fail(peek_error("trailing characters"));
  }
  if (c < 0) return fail(peek_error("EOF while parsing a list"));
  return fail(peek_error("trailing characters"));
}

// Moves to the next element or key and tells whether there is one. `first` must start true for
// each container and is cleared here. In "[1,2]" the first call stops at 1, the second steps over
// the comma to 2, and the third sees the bracket and returns false. The closing byte is left in
// place, as end_seq and end_map expect it.
Result<bool> Reader::next_item(bool& first, char close, const char* comma_or_end, const char* eof) {
  int c = peek_ws();
  if (c == close) return false;
  // A comma before the first item goes to the next branch instead and is then refused as the start
  // of a value or key.
  if (c == ',' && !first) {
    ++i_;
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return fail(peek_error(comma_or_end));
    first = false;
  } else {
    return fail(peek_error(eof));
  }
  // A closing byte can only be met here behind a comma, since one without a comma returned false
  // above.
  if (c == close) return fail(peek_error("trailing comma"));
  if (c < 0) return fail(peek_error("EOF while parsing a value"));
  return true;
}

Result<bool> Reader::next_element(bool& first) {
  return next_item(first, ']', "expected `,` or `]`", "EOF while parsing a list");
}

// On true the opening quote is already behind i_, ready for parse_str; the colon after the key is
// left to colon().
Result<bool> Reader::next_key(bool& first) {
  auto more = next_item(first, '}', "expected `,` or `}`", "EOF while parsing an object");
  if (!more || !*more) return more;
  // next_item returned true, so i_ stands on a byte of the text and the index is in range.
  if (in_[i_] != '"') return fail(peek_error("key must be a string"));
  ++i_;
  return true;
}

Status Reader::colon() {
  int c = peek_ws();
  if (c == ':') {
    ++i_;
    return {};
  }
  if (c < 0) return fail(peek_error("EOF while parsing an object"));
  return fail(peek_error("expected `:`"));
}

}  // namespace varlith::core::json
