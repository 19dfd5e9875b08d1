#pragma once
// The rules every user of documents applies the same way: whether a text can
// be a document, and what a document is called.

#include <optional>
#include <string>
#include <string_view>

namespace kelm::docs {

// Why the text cannot be a document ("empty", "larger than 1 MB", "not UTF-8
// text"), or none when it can.
std::optional<std::string> Check(std::string_view body);
// Whether the file name has one of the text extensions (.md, .txt, .text,
// .markdown), in any case.
bool TextName(std::string_view name);
// One line of words, control characters gone, at most 120 characters.
std::string CleanTitle(std::string_view title);
// The first heading, else the file name's base, else the first line that
// cleans to something; "Document" when nothing is left.
std::string TitleFor(std::string_view content, std::string_view name);

}  // namespace kelm::docs
