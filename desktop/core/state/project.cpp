/*
 * Turns what a kelm run printed into a typed answer. read_answer parses standard output into a
 * value tree, sorts it into failure, lacking folders or success, and only on success hands the
 * tree to decode. Decoding is one recursion: from_value picks a reader by type, record_from_value
 * takes an object or an array, and each field goes back into from_value through a table built from
 * json::Decl. The exit code never decides the outcome; it only words the last-resort text.
 */
#include "desktop/core/state/project.hpp"

#include <fmt/format.h>

#include "desktop/core/files.hpp"
#include "desktop/core/state/from_value.hpp"

namespace varlith::core::state::project {

using json::Status;
using json::Value;

namespace {

// Declared ahead because field_from_value calls it, while its body further down leads back to the
// record readers.
template <class T>
Status from_value(Value& v, T& out);

template <class T, std::size_t I>
Status field_from_value(Value& v, T& out) {
  return from_value(v, out.*(std::get<I>(json::Decl<T>::fields).member));
}
// Builds one plain function pointer per declared field, so a key's index picks its reader at run
// time although the member types differ.
template <class T, std::size_t... I>
constexpr auto value_readers(std::index_sequence<I...>) {
  return std::array<Status (*)(Value&, T&), sizeof...(I)>{&field_from_value<T, I>...};
}

// Keys matched exactly; other keys skipped; a flattened part reads from the
// members its record does not take.
template <json::Record T>
Status record_from_object(json::Object& o, T& out) {
  constexpr std::size_t N = json::detail::field_count<T>;
  static constexpr auto readers = value_readers<T>(std::make_index_sequence<N>{});
  // Collects the unmatched members of a flattened record; for ShownMember, name lands here and
  // goes on to the inner Member, while open is read at once.
  [[maybe_unused]] json::Object rest;
  for (auto& [k, e] : o) {
    std::size_t i = json::match_key<T>(k);
    if (i < N) {
      if (auto st = readers[i](e, out); !st) return st;
    } else if constexpr (json::Flattened<T>) {
      rest.emplace_back(std::move(k), std::move(e));
    }
  }
  if constexpr (json::Flattened<T>) return record_from_object(rest, out.*(json::Decl<T>::flatten));
  return {};
}

template <json::Record T>
Status record_from_value(Value& v, T& out) {
  if (auto* o = std::get_if<json::Object>(&v.v)) return record_from_object(*o, out);
  // A flattened record has no array form, so an array falls through to the type error below.
  if constexpr (!json::Flattened<T>) {
    if (auto* a = std::get_if<json::Array>(&v.v)) {
      constexpr std::size_t N = json::detail::field_count<T>;
      static constexpr auto readers = value_readers<T>(std::make_index_sequence<N>{});
      // Elements fill the fields in declared order, and a short array leaves the remaining fields
      // as they were. The length is checked last, so a wrong type among the first N elements is
      // reported before an excess length.
      for (std::size_t i = 0; i < a->size() && i < N; ++i)
        if (auto st = readers[i]((*a)[i], out); !st) return st;
      if (a->size() > N) return json::fail(json::invalid_length(a->size(), "fewer elements in array"));
      return {};
    }
  }
  return json::fail(value_invalid_type(v, json::detail::struct_name(json::Decl<T>::name)));
}

template <class T>
Status from_value(Value& v, T& out) {
  // Strings and string lists have a value_type too, so both must be tested before the general list
  // branch.
  if constexpr (std::is_same_v<T, std::string>) {
    return text_from(v, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return bool_from(v, out);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return u64_from(v, out);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return u32_from(v, out);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    // kelm wrote null for an empty list, and a project must still open.
    if (v.is_null()) return out.clear(), Status{};
    return text_list_from(v, out);
  } else if constexpr (requires { typename T::value_type; }) {
    if (v.is_null()) return out.clear(), Status{};
    auto* a = std::get_if<json::Array>(&v.v);
    if (!a) return json::fail(value_invalid_type(v, "a sequence"));
    out.clear();
    for (auto& e : *a)
      if (auto st = record_from_value(e, out.emplace_back()); !st) return st;
    return {};
  } else {
    return record_from_value(v, out);
  }
}

template <class T>
json::Result<T> decode(Value v) {
  T out{};
  if (auto st = from_value(v, out); !st) return json::fail(st.error());
  return out;
}

template <class T>
ProjectAnswer<T> read_answer(std::string_view out, std::string_view err, std::optional<std::int32_t> exit) {
  auto parsed = json::parse<Value>(out);
  if (!parsed) {
    // Standard error is asked first; the first line of an unparsable standard output is used only
    // when standard error is blank.
    if (auto line = first_text_line(err)) return Failed{*line};
    if (auto line = first_text_line(out)) return Failed{*line};
    if (exit) return Failed{fmt::format("kelm stopped with {} and said nothing", *exit)};
    return Failed{"kelm stopped and said nothing"};
  }
  // Only the boolean false counts as a refusal: an absent ok or the text "no" goes on to the
  // decoder.
  if (auto* ok = parsed->find("ok"); ok && std::get_if<bool>(&ok->v) && !std::get<bool>(ok->v)) {
    if (auto* m = parsed->find("missing")) {
      // An empty or undecodable list falls through to the error text, which keeps FoldersMissing
      // from ever being empty.
      auto list = missing_list_from_value(*m);
      if (list && !list->empty()) return FoldersMissing{std::move(*list)};
    }
    if (auto* e = parsed->find("error"); e && e->string() && !e->string()->empty()) return Failed{*e->string()};
    return Failed{"kelm did not say why"};
  }
  auto r = decode<T>(std::move(*parsed));
  if (!r) return Failed{"kelm's answer did not read: " + r.error().message};
  return std::move(*r);
}

}  // namespace

json::Result<Saved> saved_from_value(Value v) { return decode<Saved>(std::move(v)); }
json::Result<Shown> shown_from_value(Value v) { return decode<Shown>(std::move(v)); }
json::Result<Opened> opened_from_value(Value v) { return decode<Opened>(std::move(v)); }
json::Result<Missing> missing_from_value(Value v) { return decode<Missing>(std::move(v)); }
json::Result<std::vector<Missing>> missing_list_from_value(Value v) { return decode<std::vector<Missing>>(std::move(v)); }

ProjectAnswer<Saved> read_saved_answer(std::string_view out, std::string_view err, std::optional<std::int32_t> exit) {
  return read_answer<Saved>(out, err, exit);
}
ProjectAnswer<Shown> read_shown_answer(std::string_view out, std::string_view err, std::optional<std::int32_t> exit) {
  return read_answer<Shown>(out, err, exit);
}
ProjectAnswer<Opened> read_opened_answer(std::string_view out, std::string_view err, std::optional<std::int32_t> exit) {
  return read_answer<Opened>(out, err, exit);
}

std::optional<std::string> first_text_line(std::string_view bytes) {
  std::string text = utf8_lossy(bytes);
  std::string_view rest = text;
  for (;;) {
    auto nl = rest.find('\n');
    std::string_view line = trim_unicode_space(rest.substr(0, nl));
    // The copy is needed because line points into text, which ends with this call.
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

}  // namespace varlith::core::state::project
