#pragma once
// The one reading of Unicode that every note text function shares: ICU's
// White_Space, "letter or digit" as Alphabetic or a number category (Nd, Nl,
// No), and full case mappings under the root locale, never the process's.
// Texts are UTF-8; a byte that starts no valid sequence reads as one
// character that is neither space nor letter, so no input is refused.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/wikilinks/wikilinks.hpp"

namespace vault::md::text {

// The reading the documents service shares, so both see one vault alike.
using kelm::wikilinks::Char;
using kelm::wikilinks::char_at;
using kelm::wikilinks::char_before;
using kelm::wikilinks::is_space;
using kelm::wikilinks::lower;
using kelm::wikilinks::trim;
using kelm::wikilinks::trim_end;
using kelm::wikilinks::trim_start;

bool is_letter_or_digit(char32_t cp);

// The first character in upper case (it may become several), the rest as is.
std::string upper_first(std::string_view s);

// Lines cut after each line feed, the line feed (and a carriage return in
// front of it) not part of the line; a final line feed starts no empty line.
std::vector<std::string_view> lines(std::string_view s);
// Lines that keep their line feed.
std::vector<std::string_view> raw_lines(std::string_view s);

std::size_t count_chars(std::string_view s);
// The first `n` characters of `s`.
std::string_view first_chars(std::string_view s, std::size_t n);

void replace_all(std::string& s, std::string_view from, std::string_view to);

}  // namespace vault::md::text
