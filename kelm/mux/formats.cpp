#include "kelm/mux/formats.hpp"

#include <algorithm>
#include <array>

namespace kelm::mux {

namespace {

// One tmux command as its own table says it: its flags (getopt's template,
// ":" after a flag that takes a value), which of those values it expands,
// and which operands.
struct Expands {
  std::string_view name, alias, flags, values;
  int operand = -1;             // the operand it always expands, or -1
  int operandWithF = -1;        // the operand it expands only under -F
  bool allOperandsWithF = false;
};

constexpr std::array kCommands{
    Expands{"new-session", "new", "Ac:dDe:EF:f:n:Ps:t:x:Xy:", "cns"},
    Expands{"new-window", "neww", "abc:de:F:kn:PSt:", "cn"},
    Expands{"split-window", "splitw", "bc:de:fF:hIl:p:Pt:vZ", "c"},
    Expands{"respawn-pane", "respawnp", "c:e:kt:", "c"},
    Expands{"respawn-window", "respawnw", "c:e:kt:", "c"},
    Expands{"attach-session", "attach", "c:dEf:rt:x", "c"},
    Expands{"rename-session", "rename", "t:", "", 0},
    Expands{"rename-window", "renamew", "t:", "", 0},
    Expands{"select-pane", "selectp", "DdegLlMmP:RT:t:UZ", "T"},
    Expands{"display-popup", "popup", "Bb:Cc:d:e:Eh:s:S:t:T:w:x:y:", "dT"},
    Expands{"display-menu", "menu", "c:t:OT:x:y:", "T"},
    Expands{"load-buffer", "loadb", "b:t:w", "", 0},
    Expands{"save-buffer", "saveb", "ab:", "", 0},
    Expands{"server-access", "", "adlrw", "", 0},
    Expands{"set-option", "set", "aFgopqst:uUw", "", 0, 1},
    Expands{"set-window-option", "setw", "aFgoqt:u", "", 0, 1},
    Expands{"set-hook", "", "agpRt:uw", "", 0},
    Expands{"show-options", "show", "AgHpqst:vw", "", 0},
    Expands{"set-environment", "setenv", "Fhgrt:u", "", -1, 1},
    Expands{"source-file", "source", "Fnqv", "", -1, -1, true},
};

const Expands* find(std::string_view word) {
  for (const auto& c : kCommands)
    if (word == c.name || (!c.alias.empty() && word == c.alias)) return &c;
  return nullptr;
}

// Whether an argument ends a command: tmux takes a final ";" for the end and
// a final "\;" for a ";" in the text.
bool ends(std::string_view a) { return a.ends_with(';') && !a.ends_with("\\;"); }

void literalCommand(std::vector<std::string>& args, std::size_t from, std::size_t to) {
  const Expands* c = find(args[from]);
  if (!c) return;
  struct Value {
    std::size_t arg, at;  // the argument, and where in it the value starts
    char flag;
  };
  std::vector<Value> values;
  std::vector<std::size_t> operands;
  bool withF = false;
  std::size_t i = from + 1;
  for (; i < to; ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() < 2 || a[0] != '-') break;
    for (std::size_t j = 1; j < a.size(); ++j) {
      auto f = c->flags.find(a[j]);
      bool takes = f != std::string_view::npos && f + 1 < c->flags.size() && c->flags[f + 1] == ':';
      if (a[j] == 'F' && !takes) withF = true;
      if (!takes) continue;
      if (j + 1 < a.size()) values.push_back({i, j + 1, a[j]});
      else if (i + 1 < to) values.push_back({++i, 0, a[j]});
      break;
    }
  }
  for (; i < to; ++i) operands.push_back(i);

  for (const auto& v : values) {
    if (c->values.find(v.flag) == std::string_view::npos) continue;
    std::string& a = args[v.arg];
    std::string_view value = std::string_view(a).substr(v.at);
    if (v.flag == 'c' && value == kPaneFolder) continue;
    a = a.substr(0, v.at) + literalFormat(value);
  }
  for (std::size_t k = 0; k < operands.size(); ++k) {
    int n = int(k);
    bool expands = n == c->operand || (withF && (n == c->operandWithF || c->allOperandsWithF));
    if (expands) args[operands[k]] = literalFormat(args[operands[k]]);
  }
}

}  // namespace

std::string literalFormat(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '#') {
      out += s[i++];
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && s[j] == '#') ++j;
    // tmux keeps a style, "#[", and a run of "#" before one as they stand;
    // any other "##" stands for one "#".
    bool style = j < s.size() && s[j] == '[';
    out.append(style ? j - i : 2 * (j - i), '#');
    i = j;
  }
  return out;
}

std::vector<std::string> literalArgs(std::vector<std::string> args) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= args.size(); ++i) {
    bool last = i == args.size();
    if (!last && !ends(args[i])) continue;
    // The argument that ends a command still belongs to it, less its ";".
    std::size_t to = last ? i : i + 1;
    if (!last) {
      std::string& a = args[i];
      if (a == ";") to = i;
      else {
        a.pop_back();
        if (start < to) literalCommand(args, start, to);
        args[i] += ';';
        start = i + 1;
        continue;
      }
    }
    if (start < to) literalCommand(args, start, to);
    start = i + 1;
  }
  return args;
}

}  // namespace kelm::mux
