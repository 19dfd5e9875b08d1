/*
 * Tests the embedded icon data and the functions that read it. The data tests parse both documents
 * directly and check what the code takes for granted: matching ids, unique lower-case names and
 * path data that fits in an attribute. The other tests run tables of commands through Normalize,
 * IsWrapper and Resolve against the real data, so a change to the icon tables can fail them as
 * well. The SVG test compares a whole document and tries ids that must be refused.
 */
#include "kelm/cmdicon/cmdicon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"

namespace {

using namespace kelm::cmdicon;
using Args = std::vector<std::string>;

// The same rule SVG applies to its argument. An icon whose id broke it could be resolved but never
// drawn.
bool valid_id(const std::string& id) {
  if (id.empty() || id.size() > 40) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

TEST(CmdIconData, DocumentsHoldTogether) {
  auto icons = kelm::parse_json(internal::icons_document());
  ASSERT_TRUE(icons) << icons.error().message();
  auto paths = kelm::parse_json(internal::paths_document());
  ASSERT_TRUE(paths) << paths.error().message();
  // Pins the versions of the data, so replacing the documents with another version means changing
  // these values too.
  EXPECT_EQ((*icons)["iconsVersion"], 2);
  EXPECT_EQ((*icons)["simpleIcons"]["version"], "16.33.0");

  const auto& registry = (*icons)["icons"];
  for (const auto& [id, icon] : registry.items()) {
    EXPECT_TRUE(valid_id(id)) << id;
    EXPECT_TRUE(icon["title"].is_string()) << id;
    // An ASSERT, because the next line reads the entry and cannot go on without it.
    ASSERT_TRUE(paths->contains(id)) << id;
    const std::string d = (*paths)[id];
    EXPECT_FALSE(d.empty()) << id;
    // The path data goes into an attribute as it stands.
    EXPECT_EQ(d.find_first_not_of("0123456789.,+- MmLlHhVvCcSsQqTtAaZzEe"), std::string::npos) << id;
  }
  // Each icon was found among the paths above, so equal counts mean that no path is left without
  // an icon.
  EXPECT_EQ(paths->size(), registry.size());

  // Every id here must exist with this title, be marked as generic in its source and carry no
  // colour. The map also serves below to tell generic icons from the others.
  const std::map<std::string, std::string> generic = {{"generic", "Program"},
                                                      {"generic-agent", "AI agent"},
                                                      {"generic-build", "Build"},
                                                      {"generic-cloud", "Cloud"},
                                                      {"generic-container", "Container"},
                                                      {"generic-database", "Database"},
                                                      {"generic-docs", "Documents"},
                                                      {"generic-editor", "Editor"},
                                                      {"generic-file", "File"},
                                                      {"generic-monitor", "Monitor"},
                                                      {"generic-network", "Network"},
                                                      {"generic-package", "Package"},
                                                      {"generic-shell", "Shell"},
                                                      {"generic-test", "Test"},
                                                      {"generic-upload", "Upload"},
                                                      {"generic-vcs", "Version control"}};
  for (const auto& [id, title] : generic) {
    ASSERT_TRUE(registry.contains(id)) << id;
    EXPECT_EQ(registry[id]["title"], title);
    EXPECT_EQ(registry[id]["source"], "generic");
    EXPECT_FALSE(registry[id].contains("color"));
  }

  // Collects the names of all entries together, so a name shared by two different commands is
  // caught too.
  std::set<std::string> names;
  for (const auto& e : (*icons)["commands"]) {
    const std::string icon = e["icon"];
    // A command pointing to an unregistered icon would give Resolve an id that SVG cannot draw.
    EXPECT_TRUE(registry.contains(icon)) << icon;
    EXPECT_TRUE(e["label"].is_string() && e["category"].is_string()) << icon;
    // The two keys exclude each other: an entry has "generic" exactly when its icon is in the map
    // above, and "color" exactly when it is not.
    EXPECT_EQ(e.contains("generic"), generic.contains(icon)) << icon;
    EXPECT_EQ(e.contains("color"), !generic.contains(icon)) << icon;
    for (const auto& n : e["match"]) {
      const std::string name = n;
      // Commands are lower-cased before the lookup, so a name with a capital could never match
      // one.
      EXPECT_EQ(name, kelm::to_lower(name));
      // The loader lets a later entry win a repeated name. With no repeats, the order of entries
      // cannot change which icon a name gets.
      EXPECT_TRUE(names.insert(name).second) << name << " is listed twice";
    }
  }
  // Resolve looks this name up for a command that is only a version number, and would show the
  // generic icon without it.
  EXPECT_TRUE(names.contains("claude"));
}

// The agent and shell entries are fixed, in this order.
TEST(CmdIconData, AgentAndShellEntries) {
  // An empty label means that the label is not compared, as for the shells that have an icon of
  // their own.
  struct Want {
    std::string icon, label;
    std::vector<std::string> match;
  };
  const std::vector<Want> agents = {
      {"claude", "Claude Code", {"claude", "claude-code"}},
      {"generic-agent", "Codex", {"codex", "codex-cli"}},
      {"googlegemini", "Gemini CLI", {"gemini", "gemini-cli"}},
      {"generic-agent", "Aider", {"aider", "aider-chat"}},
      {"cursor", "Cursor Agent", {"cursor-agent", "cursor"}},
      {"githubcopilot", "GitHub Copilot CLI", {"copilot", "github-copilot-cli"}},
      {"generic-agent", "Amp", {"amp"}},
      {"opencode", "OpenCode", {"opencode"}},
      {"generic-agent", "Goose", {"goose"}},
      {"ollama", "Ollama", {"ollama"}},
      {"generic-agent", "LLM", {"llm"}},
      {"cline", "Cline", {"cline"}},
      {"qwen", "Qwen Code", {"qwen", "qwen-code"}},
      {"mistralai", "Mistral Vibe", {"vibe"}},
      {"huggingface", "Hugging Face CLI", {"huggingface-cli", "hf"}},
      {"lmstudio", "LM Studio", {"lms"}},
      {"qodo", "Qodo", {"qodo"}},
      {"coderabbit", "CodeRabbit", {"coderabbit"}},
      {"generic-agent", "Crush", {"crush"}},
      {"generic-agent", "Droid", {"droid"}},
      {"generic-agent", "Plandex", {"plandex", "pdx"}},
      {"generic-agent", "Kiro", {"kiro-cli", "kiro"}},
      {"generic-agent", "Pi", {"pi"}},
      {"generic-agent", "Kimi Code", {"kimi", "kimi-code"}},
  };
  const std::vector<Want> shells = {
      {"zsh", "", {"zsh"}},
      {"gnubash", "", {"bash"}},
      {"fishshell", "", {"fish"}},
      {"nushell", "", {"nu", "nushell"}},
      {"generic-shell", "PowerShell", {"pwsh", "powershell"}},
      {"generic-shell",
       "Shell",
       {"sh", "dash", "ksh", "mksh", "tcsh", "csh", "xonsh", "elvish", "ion", "login", "cmd", "busybox", "oil", "osh",
        "ysh"}},
  };
  auto doc = kelm::parse_json(internal::icons_document());
  ASSERT_TRUE(doc);
  // These point into doc, which has to stay alive and unchanged until both checks are done.
  std::vector<const kelm::Json*> got_agents, got_shells;
  for (const auto& e : (*doc)["commands"]) {
    if (e["category"] == "agent") got_agents.push_back(&e);
    if (e["category"] == "shell") got_shells.push_back(&e);
  }
  auto check = [](const std::vector<Want>& want, const std::vector<const kelm::Json*>& got) {
    // Must come before the loop, which indexes got by the positions of want. A failure leaves only
    // this lambda, so the shells are still checked when the agents differ.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*got[i])["icon"], want[i].icon);
      if (!want[i].label.empty()) {
        EXPECT_EQ((*got[i])["label"], want[i].label);
      }
      EXPECT_EQ((*got[i])["match"].get<std::vector<std::string>>(), want[i].match) << want[i].icon;
    }
  };
  check(agents, got_agents);
  check(shells, got_shells);
}

TEST(CmdIcon, Normalize) {
  // Covers the limits of each step: "--zsh" loses one dash, "x.exe.exe" loses one suffix, and a
  // path ending in a slash leaves nothing. Blank input gives an empty name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zsh", "zsh"},
      {"-zsh", "zsh"},
      {"--zsh", "-zsh"},
      {"  /usr/bin/Python3 \n", "python3"},
      {"C:\\Tools\\Node.EXE", "node"},
      {"a/b\\c", "c"},
      {"x.exe.exe", "x.exe"},
      {"/usr/bin/", ""},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Normalize(in), want) << in;
}

TEST(CmdIcon, IsWrapper) {
  // Versions count with or without a separator, as in "python-3" and "node20", and paths,
  // capitals, a leading dash and ".exe" are removed first.
  for (const char* w :
       {"npx", "python", "python3.11", "python-3", "node20", "/usr/bin/sudo", "-env", "Caffeinate", "BUNX.exe"})
    EXPECT_TRUE(IsWrapper(w)) << w;
  // None of these reduces to a listed wrapper: "npx-helper" and "pythonista" end in no version,
  // and "3.11" has no letter before its digits.
  for (const char* w : {"vim", "pythonista", "claude", "", "3.11", "npx-helper"}) EXPECT_FALSE(IsWrapper(w)) << w;
}

// No argument function is passed here, so wrappers such as sudo and npx keep their own name and
// icon.
TEST(CmdIcon, ResolveByCommand) {
  struct Case {
    std::string agent, command;
    Resolved want;
  };
  const std::string long_name(60, 'a');
  // The name shown keeps its version, as in "python3.12", even though the icon is that of python.
  // "2.1.14" counts as a bare version but "2", without a dot, is an ordinary unknown command. An
  // unknown agent kind gives way to the command, while a known one wins even over an empty
  // command.
  const std::vector<Case> cases = {
      {"", "-zsh", {"zsh", "zsh"}},
      {"", "/usr/bin/Python3.12", {"python", "python3.12"}},
      {"", "C:\\Tools\\Node.EXE", {"nodedotjs", "node"}},
      {"", "2.1.14", {"claude", "claude"}},
      {"", "2", {"generic", "2"}},
      {"", "claude", {"claude", "claude"}},
      {"", "codex", {"generic-agent", "codex"}},
      {"", "g++-13", {"gnu", "g++-13"}},
      {"", "node20", {"nodedotjs", "node20"}},
      {"", "git", {"git", "git"}},
      {"", "lazygit", {"git", "lazygit"}},
      {"", "nvim", {"neovim", "nvim"}},
      {"", "bash", {"gnubash", "bash"}},
      {"", " fish\n", {"fishshell", "fish"}},
      {"", "sudo", {"generic", "sudo"}},
      {"", "npx", {"npm", "npx"}},
      {"", "bunx", {"generic", "bunx"}},
      {"", long_name, {"generic", long_name.substr(0, 40)}},
      {"", "my tool!", {"generic", "mytool"}},
      {"", "", {"", ""}},
      {"", "   ", {"", ""}},
      {"codex", "vim", {"generic-agent", "codex"}},
      {"codex", "", {"generic-agent", "codex"}},
      {"claude", "2.1.14", {"claude", "claude"}},
      {"no-such-agent", "vim", {"vim", "vim"}},
      {"Claude", "top", {"generic-monitor", "top"}},  // the kind is matched as given
  };
  for (const auto& c : cases) EXPECT_EQ(Resolve(c.agent, c.command), c.want) << c.agent << "|" << c.command;
}

// Each row gives the command as reported, the full argument list with the wrapper first, and the
// expected result.
TEST(CmdIcon, ResolveThroughWrappers) {
  struct Case {
    std::string command;
    Args argv;
    Resolved want;
  };
  // Where no program is recognised, the wrapper keeps its own name. That covers inline code, a -m
  // with nothing after it, scripts with unknown names such as server.js, and another wrapper as in
  // "npx node". In "sudo -u root vim" the first word that is no flag is root, so sudo stays.
  // "/x/Codex.mjs" loses its path, capital and suffix and becomes codex.
  const std::vector<Case> cases = {
      {"python", {"python", "-m", "pytest"}, {"pytest", "pytest"}},
      {"python", {"python", "-c", "print(1)"}, {"python", "python"}},
      {"python", {"python", "-m"}, {"python", "python"}},
      {"python3.11", {"python3.11", "manage.py"}, {"python", "python3.11"}},
      {"env", {"env", "FOO=1", "vim", "notes.md"}, {"vim", "vim"}},
      {"sudo", {"sudo", "-u", "root", "vim"}, {"generic", "sudo"}},
      {"npx", {"npx", "@scope/pytest@1.2.0"}, {"pytest", "pytest"}},
      {"npx", {"npx", "-y", "pytest@latest"}, {"pytest", "pytest"}},
      {"npx", {"npx", "node"}, {"npm", "npx"}},
      {"npm", {"npm", "exec", "--", "jest"}, {"jest", "jest"}},
      {"pnpm", {"pnpm", "dlx", "vitest"}, {"vitest", "vitest"}},
      {"uvx", {"uvx", "ruff", "check"}, {"ruff", "ruff"}},
      {"bun", {"bun", "run", "build.ts"}, {"bun", "bun"}},
      {"node", {"node", "/usr/lib/node_modules/@scope/claude-code/cli.js"}, {"claude", "claude-code"}},
      {"node", {"node", "C:\\Users\\u\\npm\\node_modules\\@scope\\claude-code\\cli.js"}, {"claude", "claude-code"}},
      {"node", {"node", "/home/u/.local/bin/claude", "--resume"}, {"claude", "claude"}},
      {"node", {"node", "/srv/app/node_modules/jest/bin/jest.js"}, {"jest", "jest"}},
      {"node", {"node", "server.js"}, {"nodedotjs", "node"}},
      {"node", {"node", "--inspect", "/x/Codex.mjs"}, {"generic-agent", "codex"}},
      {"node", {"node", "--eval", "claude"}, {"nodedotjs", "node"}},
      {"node", {"node"}, {"nodedotjs", "node"}},
      {"node", {}, {"nodedotjs", "node"}},
      {"time", {"time", "make", "-j8"}, {"generic-build", "make"}},
      {"caffeinate", {"caffeinate", "-i", "claude"}, {"claude", "claude"}},
      {"ruby", {"ruby", "-e", "puts 1"}, {"ruby", "ruby"}},
  };
  for (const auto& c : cases) {
    // Exactly one call is expected in every row, also where the arguments lead to nothing or the
    // list is empty.
    int calls = 0;
    auto got = Resolve("", c.command, [&] {
      ++calls;
      return c.argv;
    });
    EXPECT_EQ(got, c.want) << c.command << " " << testing::PrintToString(c.argv);
    EXPECT_EQ(calls, 1) << c.command;
  }
}

TEST(CmdIcon, ArgsAskedOnlyForWrappers) {
  int calls = 0;
  auto args = [&] {
    ++calls;
    // If these arguments were used for the node pane below, pytest would be the result, so a
    // needless call would show in the name as well as in the count.
    return Args{"vim", "pytest"};
  };
  EXPECT_EQ(Resolve("", "vim", args), (Resolved{"vim", "vim"}));
  // The agent kind settles this before the command is looked at, although node is a wrapper.
  EXPECT_EQ(Resolve("codex", "node", args), (Resolved{"generic-agent", "codex"}));
  EXPECT_EQ(Resolve("", "2.0.14", args), (Resolved{"claude", "claude"}));
  EXPECT_EQ(calls, 0);
  // Without an argument function the wrapper is not looked through, and the empty function must
  // not be called.
  EXPECT_EQ(Resolve("", "sudo"), (Resolved{"generic", "sudo"}));
}

TEST(CmdIcon, Svg) {
  auto svg = SVG("claude");
  ASSERT_TRUE(svg);
  // The exact start of the document, including the title from the icon data, so a change to the
  // markup or to that title fails here.
  const std::string head =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"currentColor\"><title>Claude</title>"
      "<path d=\"";
  EXPECT_EQ(svg->substr(0, head.size()), head);
  auto paths = kelm::parse_json(internal::paths_document());
  ASSERT_TRUE(paths);
  EXPECT_EQ(*svg, head + (*paths)["claude"].get<std::string>() + "\"/></svg>\n");
  // The only newline is the one at the end, so neither the title nor the path data may contain
  // one.
  EXPECT_EQ(std::count(svg->begin(), svg->end(), '\n'), 1);

  auto shell = SVG("generic-shell");
  ASSERT_TRUE(shell);
  EXPECT_NE(shell->find("<title>Shell</title>"), std::string::npos);

  // "no-such-icon" is well formed but unknown; the others break the rule for ids. A trailing space
  // or newline is refused, not trimmed.
  for (const char* id : {"Claude", "../x", "", "no-such-icon", "claude ", "claude\n"}) EXPECT_FALSE(SVG(id)) << id;
  // One character over the limit of 40.
  EXPECT_FALSE(SVG(std::string(41, 'a')));
}

}  // namespace
