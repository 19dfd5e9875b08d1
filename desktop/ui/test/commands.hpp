#pragma once
// The command language of the desktop's headless drivers (desk-workspace,
// desk-app, desk-online, kit-gallery, ui-probe): one table of commands, each
// its word, the usage of its arguments and the function that runs it. The
// table splits a line into words, picks the command by its word and its
// number of arguments, and lists itself for `help`; each driver registers
// its own commands and keeps its own way of answering.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <iosfwd>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ui::test {

// One command line: its words split at blanks, the first one the command's
// name, and the text after a word kept whole for arguments with blanks.
class CommandLine {
 public:
  explicit CommandLine(std::string text);
  // A line made of words already split (a program's own arguments).
  explicit CommandLine(std::vector<std::string> words);

  const std::string& text() const { return text_; }
  const std::vector<std::string>& words() const { return words_; }
  bool empty() const { return words_.empty(); }
  const std::string& name() const { return word(0); }
  // The arguments: the words after the name.
  std::size_t arg_count() const { return words_.empty() ? 0 : words_.size() - 1; }
  // The i-th argument (0 is the first after the name); empty past the end.
  const std::string& arg(std::size_t i) const { return word(i + 1); }
  std::vector<std::string> args() const;
  // The i-th word; empty past the end.
  const std::string& word(std::size_t i) const;
  // The line from the i-th word on; empty past the end.
  std::string from_word(std::size_t i) const;
  // The line after the i-th word, less the one blank that follows it
  // ("type a  b" after word 0 is "a  b").
  std::string after_word(std::size_t i) const;
  // The line after the name and the blanks that follow it.
  std::string rest() const { return from_word(1); }

 private:
  std::string text_;
  std::vector<std::string> words_;
  // Where each word starts in the text.
  std::vector<std::size_t> starts_;
};

// "unknown command NAME": what a table answers a line no command takes.
std::string unknown_command(const CommandLine& line);

inline constexpr std::size_t kAnyCount = std::numeric_limits<std::size_t>::max();

// R is what a command gives: the error text of a command line (empty when
// it went well), or the exit status of a program's one operation.
template <class R>
struct BasicCommand {
  std::string name;
  // The arguments as `help` shows them: "ID [COUNT]".
  std::string usage;
  std::size_t min_args = 0, max_args = kAnyCount;
  std::function<R(const CommandLine&)> run;
  // A further condition on the arguments (a word that must be one of a
  // few); a line it refuses is looked up further down the table.
  std::function<bool(const CommandLine&)> accepts = {};
};

template <class R>
class BasicCommandTable {
 public:
  using Command = BasicCommand<R>;
  using Run = std::function<R(const CommandLine&)>;

  // Commands are tried in the order added: one word may be added several
  // times with different numbers of arguments.
  BasicCommandTable& add(Command c) {
    commands_.push_back(std::move(c));
    return *this;
  }
  BasicCommandTable& add(std::string name, std::string usage, std::size_t min_args, std::size_t max_args, Run run) {
    return add(Command{std::move(name), std::move(usage), min_args, max_args, std::move(run)});
  }

  // The first command that takes the line; none when its word is unknown or
  // no command of that word takes these arguments.
  const Command* find(const CommandLine& line) const {
    const std::size_t n = line.arg_count();
    for (auto& c : commands_)
      if (c.name == line.name() && c.min_args <= n && n <= c.max_args && (!c.accepts || c.accepts(line))) return &c;
    return nullptr;
  }

  // Runs the line's command; unknown(line) when no command takes it. An
  // exception from the command (a number that is not one) is answered by
  // failed(what) when that is set, else passed on.
  R run(const CommandLine& line) const {
    const Command* c = find(line);
    if (!c) return unknown(line);
    if (!failed) return c->run(line);
    try {
      return c->run(line);
    } catch (const std::exception& x) {
      return failed(x);
    }
  }
  Run unknown = [](const CommandLine& l) {
    if constexpr (std::is_same_v<R, std::string>) return unknown_command(l);
    else return R{};
  };
  std::function<R(const std::exception&)> failed;

  // "NAME USAGE" for every command in the order added, each once.
  std::vector<std::string> help() const {
    std::vector<std::string> out;
    for (auto& c : commands_) {
      std::string one = c.usage.empty() ? c.name : c.name + " " + c.usage;
      if (std::find(out.begin(), out.end(), one) == out.end()) out.push_back(std::move(one));
    }
    return out;
  }

 private:
  std::vector<Command> commands_;
};

// Commands answered by an error text, empty when they went well.
using Command = BasicCommand<std::string>;
using CommandTable = BasicCommandTable<std::string>;

// {"help":["NAME USAGE",…]}: how the line drivers answer `help`.
std::string help_json(const std::vector<std::string>& lines);

// Every line of `in` with a word on it, each once, until fn says to stop.
void for_each_command(std::istream& in, const std::function<bool(const CommandLine&)>& fn);

}  // namespace ui::test
