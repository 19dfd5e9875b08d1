#include "kelm/cli/help.hpp"

#include <vector>

namespace kelm::cli {
namespace {

// The texts are plain constants: nothing is parsed until a help is asked for.
#include "kelm/cli/help_doc.inc"
#include "kelm/cli/help_orch.inc"
#include "kelm/cli/help_texts.inc"
#include "kelm/cli/help_top.inc"

struct Text {
  std::string_view word, text;
};

constexpr Text kHelpTexts[] = {
    {"gate", kHelp_gate},       {"task", kHelp_task},       {"restore", kHelp_restore}, {"relay", kHelp_relay},
    {"set", kHelp_set},         {"status", kHelp_status},   {"ptys", kHelp_ptys},       {"ci", kHelp_ci},
    {"skills", kHelp_skills},   {"plugin", kHelp_plugin},   {"project", kHelp_project}, {"restart", kHelp_restart},
    {"hooks", kHelp_hooks},     {"usage", kHelp_usage},     {"goal", kHelp_goal},       {"doc", kDocHelp},
    {"orch", kOrchHelp},        {"worker", kOrchHelp},
};

constexpr Text kHelpAliases[] = {{"update", "upgrade"}, {"stop", "exit"}, {"list-sessions", "ls"}};

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Collects the entry lines that `opens` accepts and their continuation lines.
template <typename Opens>
std::string collect(std::string_view text, Opens opens) {
  std::string out;
  bool open = false;
  for (std::string_view line : splitLines(text)) {
    if (line.starts_with("  kelm ")) {
      open = opens(fields(line));
      if (open) out.append(line).push_back('\n');
    } else if (open && line.starts_with("      ")) {
      out.append(line).push_back('\n');
    } else {
      open = false;
    }
  }
  return out;
}

}  // namespace

std::string_view topHelp() { return kTopHelp; }
std::string_view orchHelp() { return kOrchHelp; }

std::string helpLines(std::string_view word) {
  return collect(kTopHelp, [&](const std::vector<std::string_view>& f) { return f.size() >= 2 && f[1] == word; });
}

std::string workerVerbHelp(std::string_view verb) {
  std::string taken = collect(kOrchHelp, [&](const std::vector<std::string_view>& f) {
    return f.size() >= 3 && f[1] == "worker" && f[2] == verb;
  });
  if (taken.empty()) return "";
  std::string para;
  bool in = false;
  for (std::string_view line : splitLines(kOrchHelp)) {
    if (!in && line.starts_with("Ids: ")) in = true;
    if (!in) continue;
    if (line.empty()) break;
    para.append(line).push_back('\n');
  }
  return taken + "\n" + para + "\n" + "  kelm worker --help: every orchestration command\n";
}

std::string commandHelp(std::string_view word) {
  for (const auto& a : kHelpAliases)
    if (a.word == word) word = a.text;
  for (const auto& t : kHelpTexts)
    if (t.word == word) return std::string(t.text);
  std::string lines = helpLines(word);
  if (!lines.empty()) return lines + "\n  kelm --help: every command\n";
  return std::string(kTopHelp);
}

// The argument right after the first occurrence of word, when it is no flag.
static std::optional<std::string> after_first(const Args& args, std::string_view word) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == word) {
      if (i + 1 < args.size() && !args[i + 1].starts_with("-")) return args[i + 1];
      return std::nullopt;
    }
  return std::nullopt;
}

std::optional<std::string> helpFor(const Args& args) {
  auto wi = commandWordIndex(args);
  std::string word = wi ? args[*wi] : "";
  if (word.size() >= 2 && word.starts_with("__")) return std::nullopt;
  if (word == "help") {
    if (auto next = after_first(args, "help")) return commandHelp(*next);
    return std::string(kTopHelp);
  }
  bool asked = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (valueFlag(args[i])) {
      ++i;
      continue;
    }
    if (args[i] == "--help" || args[i] == "-h") {
      asked = true;
      break;
    }
  }
  if (!asked) return std::nullopt;
  if (!wi) return std::string(kTopHelp);
  if (word == "worker")
    if (auto next = after_first(args, "worker")) {
      std::string verb = workerVerbHelp(*next);
      if (!verb.empty()) return verb;
    }
  return commandHelp(word);
}

}  // namespace kelm::cli
