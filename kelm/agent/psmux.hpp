#pragma once
// Between orchestration and psmux. psmux answers tmux's commands but numbers
// panes per session, so a bare pane id such as %1 may be in several sessions
// of one server. The adapter names panes by session before a command reaches
// psmux, answers display-message through list-panes, refuses to start
// workers in sessions of their own, and hides panes it cannot tell apart.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/mux/ctx.hpp"
#include "kelm/restore/tmux.hpp"

namespace kelm::agent {

// One psmux command's answer: its output, and how it failed (when it did;
// the output then holds what the program said).
struct PsmuxRan {
  std::string out;
  std::optional<Error> err;
};
using PsmuxRun = std::function<PsmuxRan(const mux::Ctx& ctx, const std::vector<std::string>& args)>;

// Runs the psmux program with the arguments (10 s at most).
PsmuxRun ExecPsmux(std::string bin);

class PsmuxOrch {
 public:
  explicit PsmuxOrch(PsmuxRun run) : run_(std::move(run)) {}

  // Pane id to the sessions that hold it, from a fresh listing; it replaces
  // the last one.
  Result<std::map<std::string, std::vector<std::string>>> sessions(const mux::Ctx& ctx);
  // session:%N for a pane in exactly one session.
  Result<std::string> qualify(const mux::Ctx& ctx, const std::string& pane);
  // The command runner orchestration uses on psmux.
  PsmuxRan Tmux(const mux::Ctx& ctx, const std::vector<std::string>& args);
  // display-message (its arguments after the command word) for a pane.
  PsmuxRan display(const mux::Ctx& ctx, const std::vector<std::string>& args);
  // The bare pane id of a watch-engine key (session:%N); "" when the id is
  // not that session's alone.
  std::string bare(const std::string& key);
  // The watch engine's pane-key-to-agent map as bare ids, for orchestration.
  std::map<std::string, std::string> agents(const mux::Ctx& ctx, const std::map<std::string, std::string>& byKey);
  // psmux itself.
  PsmuxRan run(const mux::Ctx& ctx, const std::vector<std::string>& args) const { return run_(ctx, args); }

 private:
  PsmuxRun run_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> known_;
};

// The watch engine's key for a bare pane id: the one key of the map that ends
// with ":" and the id; "" when none or several. Ids that are not bare pass.
std::string watched(const std::map<std::string, std::string>& byKey, const std::string& pane);
// watched, or the pane id itself when that gives nothing.
std::string watchedOf(const std::function<std::map<std::string, std::string>()>& byKey, const std::string& pane);
// Whether psmux keeps pane options (orchestration stores its state there),
// and why not.
std::pair<bool, std::string> psmuxProbe(const mux::Ctx& ctx, PsmuxOrch& o);

// The launcher's runner on psmux: display-message through the adapter,
// everything else as given.
class PsmuxTmux : public restore::Tmux {
 public:
  explicit PsmuxTmux(std::shared_ptr<PsmuxOrch> o) : o_(std::move(o)) {}
  Result<std::string> Run(const mux::Ctx& ctx, const std::vector<std::string>& args) const override;

 private:
  std::shared_ptr<PsmuxOrch> o_;
};

// % and one or more digits, nothing else.
bool BarePane(std::string_view id);

}  // namespace kelm::agent
