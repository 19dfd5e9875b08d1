/*
 * Reads callout headers, maps their kinds to style classes and builds link labels; the parsing of
 * a link's inside is handed to kelm::wikilinks. callout_class compares exactly with lower-case
 * words, which is the form parse_callout_header stores, so a kind from elsewhere must be
 * lower-cased first.
 */
#include "desktop/vault/md/wiki.hpp"

#include <array>
#include <utility>

#include "desktop/vault/md/text.hpp"

namespace vault::md {

WikiTarget parse_wiki_target(std::string_view inner) { return kelm::wikilinks::parse_target(inner); }

std::optional<CalloutHeader> parse_callout_header(std::string_view line) {
  std::string_view s = text::trim_start(line);
  if (!s.starts_with("[!")) return std::nullopt;
  std::size_t close = s.find(']', 2);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view word = s.substr(2, close - 2);
  if (word.empty()) return std::nullopt;
  for (std::size_t i = 0; i < word.size();) {
    text::Char c = text::char_at(word, i);
    if (!(text::is_letter_or_digit(c.cp) || c.cp == '-' || c.cp == '_')) return std::nullopt;
    i += c.size;
  }
  std::string_view rest = s.substr(close + 1);
  CalloutHeader h;
  // The fold sign counts only right after the bracket: "[!tip]- Title" folds with '-', while
  // "[!tip] - Title" has no fold and the title "- Title".
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
    h.fold = rest[0];
    rest.remove_prefix(1);
  }
  h.kind = text::lower(word);
  h.title = text::trim(rest);
  // The title comes from the lowered kind, so "[!TIP]" is shown as "Tip".
  if (h.title.empty()) h.title = text::upper_first(h.kind);
  return h;
}

std::string_view callout_class(std::string_view kind) {
  // The size must match the rows: with too few, the spare entries are empty pairs and an empty
  // kind would match one.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 23> table{{
      {"tip", "tip"},       {"tldr", "tip"},      {"hint", "tip"},      {"summary", "tip"},
      {"abstract", "tip"},  {"important", "tip"}, {"done", "ok"},       {"check", "ok"},
      {"success", "ok"},    {"faq", "warn"},      {"help", "warn"},     {"warning", "warn"},
      {"caution", "warn"},  {"question", "warn"}, {"attention", "warn"}, {"bug", "bad"},
      {"fail", "bad"},      {"error", "bad"},     {"danger", "bad"},    {"failure", "bad"},
      {"missing", "bad"},   {"cite", "quote"},    {"quote", "quote"},
  }};
  for (auto& [word, cls] : table)
    if (word == kind) return cls;
  // "note" has no row of its own and lands here with every unknown kind.
  return "note";
}

}  // namespace vault::md

namespace vault::md {
std::string wiki_link_label(std::string_view target, std::string_view heading, std::string_view alias) {
  if (!alias.empty()) return std::string(alias);
  if (target.empty()) return std::string(heading);
  if (heading.empty()) return std::string(target);
  std::string out(target);
  out.append(" \u203A ");
  out.append(heading);
  return out;
}
}  // namespace vault::md
