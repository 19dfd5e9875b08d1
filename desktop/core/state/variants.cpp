/*
 * Splits a saved enumeration into its word and the raw text of its value, leaving that value to be
 * parsed later once the word has told which variant it is. The helpers around that step word the
 * error for an unknown name and recognise the empty value of a unit variant.
 */
#include "desktop/core/state/variants.hpp"

#include <fmt/format.h>

namespace varlith::core::json {

Error unknown_variant(std::string_view word, const std::vector<std::string_view>& names) {
  std::string expected;
  if (names.empty()) {
    expected = "there are no variants";
  } else if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t k = 0; k < names.size(); ++k) fmt::format_to(std::back_inserter(expected), "{}`{}`", k ? ", " : "", names[k]);
  }
  return custom(fmt::format("unknown variant `{}`, expected {}", word, expected));
}

// In the object form the value is a view into the reader's input, so that input must outlive the
// pick.
Result<VariantPick> take_variant(Reader& r) {
  int c = r.peek_ws();
  if (c < 0) return fail(r.peek_error("EOF while parsing a value"));
  VariantPick p;
  if (c == '"') {
    r.eat();
    auto s = r.parse_str();
    if (!s) return fail(s.error());
    p.word.assign(s->data(), s->size());
    return p;
  }
  if (c != '{') return fail(r.peek_invalid_type("string or map"));
  std::size_t n = 0;
  auto st = r.read_map([&](std::string_view k) -> Status {
    // Only the first key is kept, but the rest are still read and counted: two members end with n
    // = 2 and fail below, as does an empty object with n = 0.
    if (n++ == 0) p.word.assign(k.data(), k.size());
    r.peek_ws();
    std::size_t start = r.index();
    if (auto s = r.check_value(); !s) return s;
    if (n == 1) p.value = r.input().substr(start, r.index() - start);
    return {};
  });
  if (!st) return fail(st.error());
  if (n != 1) return fail(r.fix(invalid_value("map", "map with a single key")));
  return p;
}

bool unit_value(std::string_view text) {
  Reader r(text, true);
  int c = r.peek_ws();
  // One letter is enough because the text was already checked, and null is the one JSON value that
  // starts with n.
  if (c == 'n') return true;
  if (c != '{') return false;
  r.eat();
  return r.peek_ws() == '}';
}

}  // namespace varlith::core::json
