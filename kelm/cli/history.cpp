#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "kelm/base/printable.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/cli/helpers.hpp"
#include "kelm/cli/tooling.hpp"
#include "kelm/history/history.hpp"

namespace kelm::cli {

namespace {

// The word after the first occurrence of the option; none when it has none.
std::optional<std::string> option(const Args& args, std::string_view name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return std::nullopt;
}

}  // namespace

int historyCommand(const Args& args) {
  std::string agent = option(args, "--agent").value_or("");
  std::string cwd = option(args, "--cwd").value_or("");
  // A folder given relative to here, "." among them, is the folder it names.
  if (!cwd.empty() && !cwd.starts_with("/")) {
    std::error_code ec;
    cwd = std::filesystem::absolute(cwd, ec).lexically_normal().string();
  }
  // An --agent the lister does not know lists nothing, as an empty one would list both.
  if (auto a = option(args, "--agent"); a && a->empty()) agent = "-";
  history::Lister lister(history::DefaultEnv());
  auto sessions = lister.List(agent, cwd, 30);
  if (sessions.empty()) {
    std::printf("  %sno past sessions%s\n", kDim.data(), kReset.data());
    return 0;
  }
  const std::string indent(19, ' ');
  for (const auto& s : sessions) {
    std::string title = s.Title.empty() ? "(no prompt)" : printable(s.Title);
    std::fputs(fmt::format("  {}  {:<6} {}\n", localText(s.LastActivity, "%b %d %H:%M"), s.Agent, title).c_str(), stdout);
    std::fputs(fmt::format("  {}{}  {} · {} messages{}\n", kDim, indent, history::ResumeLine(s.Agent, s.ID), s.Messages,
                           kReset)
                   .c_str(),
               stdout);
  }
  return 0;
}

}  // namespace kelm::cli
