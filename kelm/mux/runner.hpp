#pragma once
// How kelm runs its multiplexer's commands one at a time: an argument list
// in, standard output or the failure out. The agent makes one runner from its
// multiplexer and hands that one to restore, orchestration and the watch
// engine; what carries a command to tmux (the backend's control-mode client
// while it is up, a process otherwise) is the runner's own affair.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/mux/ctx.hpp"
#include "kelm/mux/listing.hpp"

namespace kelm::mux {

class Multiplexer;
class Tmux;

// Runs one multiplexer command; its standard output, or an error.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result<std::string> Run(const Ctx& ctx, const std::vector<std::string>& args) const = 0;
};

// A runner over a function: a stand-in in tests, or commands carried some
// other way.
struct FnRunner final : Runner {
  using Fn = std::function<Result<std::string>(const Ctx&, const std::vector<std::string>&)>;
  explicit FnRunner(Fn fn) : fn_(std::move(fn)) {}
  Result<std::string> Run(const Ctx& ctx, const std::vector<std::string>& args) const override { return fn_(ctx, args); }

 private:
  Fn fn_;
};
inline std::shared_ptr<const Runner> RunnerOf(FnRunner::Fn fn) { return std::make_shared<FnRunner>(std::move(fn)); }

// The plain runner: Bin with Prefix and then the arguments, 5 s at most.
struct Exec : Runner {
  std::string Bin;                  // the tmux program
  std::vector<std::string> Prefix;  // put before every argument list (-L <socket>)
  std::vector<std::string> Env;     // NAME=value; when not empty, exactly this environment

  Exec() = default;
  Exec(std::string bin, std::vector<std::string> prefix = {}, std::vector<std::string> env = {})
      : Bin(std::move(bin)), Prefix(std::move(prefix)), Env(std::move(env)) {}

  // A failure that tmux explained: "<first two arguments>: <its standard
  // error>"; any other failure as it is.
  // An argument's final ";" is escaped (tmux would take it for the end of the
  // command), and a long literal "send-keys -l -- text" is typed as several
  // commands, each within tmux's limit on one command's size.
  Result<std::string> Run(const Ctx& ctx, const std::vector<std::string>& args) const override;

 private:
  Result<std::string> once(const Ctx& ctx, const std::vector<std::string>& args) const;
};

// A runner whose every call fails with "no tmux" (no multiplexer to drive).
struct NoRunner final : Runner {
  Result<std::string> Run(const Ctx& ctx, const std::vector<std::string>& args) const override;
};

// The same rules on a tmux backend's own Call (its control client while that
// is up, a process otherwise), through the pane listing its pollers share, so
// a change made here is seen by the next listing.
struct OnServer final : Runner {
  explicit OnServer(std::shared_ptr<const Tmux> t) : t_(std::move(t)) {}
  Result<std::string> Run(const Ctx& ctx, const std::vector<std::string>& args) const override;

 private:
  std::shared_ptr<const Tmux> t_;
};

// The runner of a tmux multiplexer's own server (its -L socket when it has
// one): OnServer for the tmux backend; a NoRunner for any other multiplexer.
std::shared_ptr<Runner> RunnerFor(const std::shared_ptr<const Multiplexer>& m);
// The pane listing a tmux backend's pollers share; unset for any other
// multiplexer.
SharedPanes PanesFor(const std::shared_ptr<const Multiplexer>& m);

// The arguments with a final ";" of each escaped as tmux reads it back.
std::vector<std::string> escapeArgs(std::vector<std::string> args);
// A literal "send-keys ... -l -- text" as several such commands whose texts
// hold at most chunk bytes, cut between UTF-8 characters; any other command
// as it is.
std::vector<std::vector<std::string>> splitLiteral(const std::vector<std::string>& args, std::size_t chunk);

}  // namespace kelm::mux
