#pragma once
// psmux: a tmux work-alike whose pane ids are unique only within one of its
// several servers, and whose commands are Windows command lines.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/watch/watcher.hpp"

namespace kelm::watch {

// psmux: its argument syntax, its several servers, its command lines.
std::vector<std::string> PsmuxArgs(const std::vector<std::string>& args);
std::pair<std::vector<paneRow>, std::map<std::string, std::string>> parsePsmuxPanes(std::string_view out);
std::string psmuxCommand(std::string_view command);
std::string psmuxServer(std::string_view socket);

// The psmux runner: Bin with the arguments rewritten for psmux.
struct ExecPsmux final : Tmux {
  std::string Bin;
  explicit ExecPsmux(std::string bin) : Bin(std::move(bin)) {}
  Result<std::string> Run(const Ctx& ctx, const std::vector<std::string>& args) const override;
};

}  // namespace kelm::watch
