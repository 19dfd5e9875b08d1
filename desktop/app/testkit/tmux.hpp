#pragma once
// For tests: a tmux server of the test's own, on a socket name no other
// test uses (`tmux -L NAME`) with its socket folder and configuration in a
// temporary folder, killed with everything in it at the end.

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/testkit/home.hpp"
#include "kelm/base/subprocess.hpp"

namespace desk_test {

class PrivateTmux {
 public:
  // The configuration the server starts with.
  explicit PrivateTmux(const std::string& conf = "", const char* stem = "desk-tmux") : dir_(stem) {
    static int n = 0;
    socket_ = std::string(stem) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    std::ofstream(dir_ / "tmux.conf") << conf;
  }
  ~PrivateTmux() { run({"kill-server"}); }
  PrivateTmux(const PrivateTmux&) = delete;
  PrivateTmux& operator=(const PrivateTmux&) = delete;

  const TempDir& dir() const { return dir_; }
  const std::string& socket() const { return socket_; }
  std::string conf() const { return (dir_ / "tmux.conf").string(); }
  // `tmux -L NAME -f CONF`, as argv, for what runs tmux itself.
  std::vector<std::string> command() const { return {"tmux", "-L", socket_, "-f", conf()}; }

  // tmux on the server; its standard output, or none when it failed.
  std::optional<std::string> run(const std::vector<std::string>& args) const {
    kelm::RunOptions o;
    o.argv = command();
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env["TMUX_TMPDIR"] = dir_.str();
    o.env["TMUX"] = std::nullopt;
    o.timeout = std::chrono::seconds(10);
    auto r = kelm::run(o);
    if (!r || !r->ok()) return std::nullopt;
    return r->out;
  }

 private:
  TempDir dir_;
  std::string socket_;
};

}  // namespace desk_test
