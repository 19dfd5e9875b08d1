#pragma once
// How restore (and those who borrow its typing routine) run tmux: one command
// per call, with the argument list and a short deadline.

#include <functional>
#include <string>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/mux/ctx.hpp"

namespace kelm::restore {

using Ctx = mux::Ctx;

// Runs one tmux command; its standard output, or an error.
class Tmux {
 public:
  virtual ~Tmux() = default;
  virtual Result<std::string> Run(const Ctx& ctx, const std::vector<std::string>& args) const = 0;
};

// The plain runner: Bin with Prefix and then the arguments, 5 s at most.
struct Exec : Tmux {
  std::string Bin;                  // the tmux program
  std::vector<std::string> Prefix;  // put before every argument list (-L <socket> in tests)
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

// The same rules over another way of running tmux: the agent's, on the
// multiplexer layer's control client and its shared pane listing.
struct Via final : Tmux {
  using Call = std::function<Result<std::string>(const Ctx&, const std::vector<std::string>&)>;
  explicit Via(Call call) : call_(std::move(call)) {}
  Result<std::string> Run(const Ctx& ctx, const std::vector<std::string>& args) const override;

 private:
  Call call_;
};

// The arguments with a final ";" of each escaped as tmux reads it back.
std::vector<std::string> escapeArgs(std::vector<std::string> args);
// A literal "send-keys ... -l -- text" as several such commands whose texts
// hold at most chunk bytes, cut between UTF-8 characters; any other command
// as it is.
std::vector<std::vector<std::string>> splitLiteral(const std::vector<std::string>& args, std::size_t chunk);

}  // namespace kelm::restore
