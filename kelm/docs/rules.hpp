#pragma once
// The rules every user of documents applies the same way: whether a text can
// be a document, which files count as documents, what a document is called,
// the file name it is offered under, and what a folder name may be.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::docs {

struct Meta;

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
// The name a document is offered for saving under: session, agent, local
// creation time and title, such as "main-claude-2025-03-07-1422-plan.md".
std::string FileName(const Meta& m);
// Lower-case letters and digits of any script, every other run made one "-",
// at most n characters.
std::string slug(std::string_view text, std::size_t n);
// The clean folder path ("" is the top), or none when the folder may not be
// one: a "." or ".." part, a part over 64 characters or with a control
// character, more than 8 parts, or 256 bytes or more.
std::optional<std::string> CleanFolder(std::string_view folder);

}  // namespace kelm::docs
