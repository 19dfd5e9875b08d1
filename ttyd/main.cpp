// ttyd: a small terminal server. Every WebSocket client of /ws (subprotocol
// "tty") gets the command given on the command line running in a
// pseudo-terminal of its own; the agent starts it on the loopback interface and
// proxies its terminals.
//
// Environment:
//   VARLITH_TTYD_CREDENTIAL  optional per-start credential, in "user:password"
//       form. When set, GET /token answers it only to a request that presents it
//       as HTTP basic authorization (401 otherwise), and a terminal opens only
//       when the client's first message carries it as AuthToken. When unset,
//       /token answers an empty token and AuthToken is not checked. It is read
//       from the environment only, never from the command line (which every user
//       of the machine can read), and is removed from the environment at start,
//       so the commands run in the terminals never see it.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kelm/base/subprocess.hpp"
#include "ttyd/options.hpp"
#include "ttyd/server.hpp"

namespace {

constexpr const char* kCredentialVariable = "VARLITH_TTYD_CREDENTIAL";

std::string hostname() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelm::ttyd;
  auto parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) {
    fmt::print(stderr, "ttyd: {} (see ttyd --help)\n", parsed.error().message());
    return 1;
  }
  if (parsed->action == Action::help) {
    fmt::print("{}", usage());
    return 0;
  }
  if (parsed->action == Action::version) {
    fmt::print("ttyd version {}\n", TTYD_VERSION);
    return 0;
  }
  const Options& o = parsed->options;

  ServerConfig config;
  if (const char* credential = std::getenv(kCredentialVariable)) config.credential = credential;
  unsetenv(kCredentialVariable);

  auto address = interface_address(o.interface);
  if (!address) {
    fmt::print(stderr, "ttyd: {}\n", address.error().message());
    return 1;
  }
  config.address = *address;
  config.port = static_cast<uint16_t>(o.port);
  config.writable = o.writable;
  config.check_origin = o.check_origin;
  config.ping_interval = o.ping_interval;
  config.url_args = o.url_args;
  config.command = o.command;
  config.title = fmt::format("{} ({})", join(o.command), hostname());

  // A client that goes away mid-write must cost an error, not the process.
  signal(SIGPIPE, SIG_IGN);
  // Each terminal holds a socket and a pseudo-terminal: room for many.
  kelm::raise_open_file_limit();
  if (auto served = serve(config); !served) {
    fmt::print(stderr, "ttyd: {}\n", served.error().message());
    return 1;
  }
  return 0;
}
