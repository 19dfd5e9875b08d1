#pragma once
// `kelm attach <machine>/<session>`: this terminal on a session of another
// machine of the account, through that machine's agent, until `~.`.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelm/base/error.hpp"
#include "kelm/mux/ctx.hpp"
#include "kelm/remote/remote.hpp"

namespace kelm::cli {

// (machine, session) when the text has both sides of a "/".
std::optional<std::pair<std::string, std::string>> remoteTarget(std::string_view text);
// The whole command; window -1 for none.
int attachRemote(const std::string& machine, const std::string& session, int window);

// The recogniser of "~" escapes in keyboard input, across reads.
class Escaper {
 public:
  struct Fed {
    std::string send;
    bool leave = false;  // ~.
    bool help = false;   // ~?
  };
  Fed feed(std::string_view chunk);

 private:
  enum class Esc { None, AfterEsc, Csi, String, StringEsc };
  bool lineStart_ = true;
  bool tilde_ = false;
  Esc esc_ = Esc::None;
};

struct Size {
  int columns = 0, rows = 0;
};
// The attach itself: output to fd out, keys from fd in; gives why it ended.
std::string pipeTerminal(const mux::Ctx& ctx, remote::TerminalConn& conn, int in, int out,
                         const std::function<Size()>& size, const std::function<void()>& onFirstOutput = {});
// The reason a stream error stands for.
std::string closeWords(const Error& e, std::optional<int> closeCode, bool cancelled);
std::string newClientID();
std::string deviceName(std::string host);

}  // namespace kelm::cli
