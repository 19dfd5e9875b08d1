#pragma once
// The zellij backend: drives zellij through its command line, one program run
// per operation. No client views, pane list, pane targets or screen history:
// besides Multiplexer it only closes tabs (Closer).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/mux/capability.hpp"
#include "kelm/mux/exec.hpp"
#include "kelm/mux/mux.hpp"

namespace kelm::mux {

class Zellij : public Multiplexer, public Closer {
 public:
  // bin: the zellij program; config: its configuration file, or "" for none.
  Zellij(std::string bin, std::string config) : bin_(std::move(bin)), config_(std::move(config)) {}

  std::vector<Action> Actions() const override;
  std::vector<std::string> AttachArgs(const std::string& session, const std::string& client) const override;
  bool Available() const override;
  std::string Command() const override { return bin_; }
  Result<> CreateSession(const Ctx& ctx, const std::string& name) const override;
  bool HasSession(const Ctx& ctx, const std::string& name) const override;
  std::string ID() const override { return "zellij"; }
  bool IndependentClientSize() const override { return false; }
  Result<> KillSession(const Ctx& ctx, const std::string& name) const override;
  std::string Label() const override { return "zellij"; }
  std::vector<SessionInfo> ListSessions(const Ctx& ctx) const override;
  std::vector<WindowInfo> ListWindows(const Ctx& ctx, const std::string& session,
                                      const std::string& client) const override;
  bool Persistent() const override { return true; }
  Result<> Run(const Ctx& ctx, const std::string& session, const Action& action, const std::string& arg,
               const std::string& client) const override;

  Result<> KillWindow(const Ctx& ctx, const std::string& session, const std::string& window) const override;
  std::optional<SessionPanes> Panes(const Ctx& ctx, const std::string& session) const override;

  const std::string& Config() const { return config_; }

 private:
  // zellij -s session action <command...>
  internal::Ran action(const Ctx& ctx, const std::string& session, std::vector<std::string> command) const;
  int64_t tabCount(const Ctx& ctx, const std::string& session) const;
  int64_t clientCount(const Ctx& ctx, const std::string& session) const;
  std::string currentTab(const Ctx& ctx, const std::string& session) const;
  void scroll(const Ctx& ctx, const std::string& session, const std::string& direction, long long count) const;

  std::string bin_;
  std::string config_;
};

// The backend from VARLITH_ZELLIJ_BIN and VARLITH_ZELLIJ_CONFIG; without the
// latter, the configuration written once per process into the kelm home.
std::shared_ptr<Zellij> NewZellij();

namespace internal {

// list-tabs output (a header, then "<tab id> <position> <name>" rows).
std::vector<WindowInfo> parseTabs(std::string_view out);
// The zellij commands a scroll of count lines runs: page, half-page and line
// steps in that order.
std::vector<std::string> scrollSteps(const std::string& direction, long long count);
// Writes zellij.kdl into dir (made when missing); its path, or "" on failure.
std::string writeConfig(const std::string& dir);

}  // namespace internal

}  // namespace kelm::mux
