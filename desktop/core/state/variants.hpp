#pragma once
// Reading the saved state's enumerations from a text reader: a word as a
// string, or an object whose one key is the word and whose value is the
// variant's record. Used inside a saved tab, whose members were set aside and
// checked, so the readers here run over already-checked text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/json/record.hpp"

namespace varlith::core::json {

// "unknown variant `w`, expected `a` or `b`" (two names), "expected one of
// `a`, `b`, `c`" (more), "expected `a`" (one).
Error unknown_variant(std::string_view word, const std::vector<std::string_view>& names);

struct VariantPick {
  std::string word;
  std::optional<std::string_view> value;  // none for the string form
};
// A string, or an object with exactly one member; anything else fails
// "expected string or map", an object of another size "expected map with a
// single key".
Result<VariantPick> take_variant(Reader& r);
// null or an empty object: what a unit variant takes as its value.
bool unit_value(std::string_view text);

// A struct variant's record from the value that came with its word, as an
// object or as the array of its fields.
template <Record T>
Status read_struct_variant(Reader& r, const VariantPick& pick, T& out) {
  if (!pick.value) return fail(r.fix(invalid_type("unit variant", "struct variant")));
  Reader sub(*pick.value, true);
  int c = sub.peek_ws();
  if (c != '{' && c != '[') return fail(sub.peek_invalid_type("struct variant"));
  return Traits<T>::read(sub, out);
}

// A record from the elements that followed a tag in an array, each already
// checked. Errors carry no position: they take the place where the array
// ends.
template <Record T>
Status read_from_elements(const std::vector<std::string_view>& elems, T& out) {
  using Tb = detail::Table<T>;
  for (std::size_t k = 0; k < Tb::N; ++k) {
    if (k >= elems.size()) {
      if (Tb::absent[k] != Absent::Default)
        return fail(invalid_length(elems.size(), detail::struct_with(Decl<T>::name, Tb::N)));
      continue;
    }
    Reader sub(elems[k], true);
    if (auto st = Tb::readers[k](sub, out); !st) {
      Error e = std::move(st.error());
      e.line = e.column = 0;
      return fail(std::move(e));
    }
  }
  if (elems.size() > Tb::N) return fail(detail::surplus_elements(elems.size(), Tb::N));
  return {};
}

}  // namespace varlith::core::json
