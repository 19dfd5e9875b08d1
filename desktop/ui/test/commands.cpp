/*
 * Splits command lines into words but keeps their text, and writes the help list as JSON. Both
 * constructors fill words_ and starts_ in step, so from_word and after_word can cut the text at a
 * word's index. for_each_command builds such a line from each input line for its callback.
 */
#include "desktop/ui/test/commands.hpp"

#include <algorithm>
#include <istream>

namespace ui::test {

namespace {
// word returns a reference, so an index past the end needs an object that outlives the call.
const std::string kNone;
}

CommandLine::CommandLine(std::string text) : text_(std::move(text)) {
  // The blanks of the C locale, as a stream splits words at them.
  static constexpr const char* kBlank = " \t\n\v\f\r";
  for (std::size_t at = text_.find_first_not_of(kBlank); at != std::string::npos;
       at = text_.find_first_not_of(kBlank, at)) {
    // The last word may have no blank after it; npos then becomes the text's size.
    std::size_t end = std::min(text_.find_first_of(kBlank, at), text_.size());
    starts_.push_back(at);
    words_.push_back(text_.substr(at, end - at));
    at = end;
  }
}

CommandLine::CommandLine(std::vector<std::string> words) : words_(std::move(words)) {
  // A word with blanks inside stays one word here, which splitting the joined text again would not
  // give.
  for (auto& w : words_) {
    if (!text_.empty()) text_ += ' ';
    starts_.push_back(text_.size());
    text_ += w;
  }
}

std::vector<std::string> CommandLine::args() const {
  if (words_.empty()) return {};
  return {words_.begin() + 1, words_.end()};
}

const std::string& CommandLine::word(std::size_t i) const { return i < words_.size() ? words_[i] : kNone; }

std::string CommandLine::from_word(std::size_t i) const {
  return i < starts_.size() ? text_.substr(starts_[i]) : std::string();
}

std::string CommandLine::after_word(std::size_t i) const {
  if (i >= starts_.size()) return {};
  std::string r = text_.substr(starts_[i] + words_[i].size());
  // substr(1) would throw on an empty remainder, as after the last word.
  return r.empty() ? r : r.substr(1);
}

std::string unknown_command(const CommandLine& line) { return "unknown command " + line.name(); }

std::string help_json(const std::vector<std::string>& lines) {
  std::string out = "{\"help\":[";
  for (std::size_t i = 0; i < lines.size(); i++) {
    out += i ? ",\"" : "\"";
    for (unsigned char c : lines[i]) {
      if (c == '"' || c == '\\') out += '\\';
      if (c < 0x20) {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '"';
  }
  return out + "]}";
}

void for_each_command(std::istream& in, const std::function<bool(const CommandLine&)>& fn) {
  for (std::string text; std::getline(in, text);) {
    CommandLine line(std::move(text));
    if (!line.empty() && !fn(line)) return;
  }
}

}  // namespace ui::test
