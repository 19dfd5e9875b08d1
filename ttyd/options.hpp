#pragma once
// The command line of ttyd: options first, then the command and its arguments.

#include <string>
#include <vector>

#include "kelm/base/error.hpp"

namespace kelm::ttyd {

struct Options {
  std::string interface;  // a name such as "lo" or an IP address; empty listens everywhere
  int port = 7681;        // 0 asks the system for any free port
  bool writable = false;
  bool check_origin = false;
  int ping_interval = 5;  // seconds between pings to each client; 0 sends none
  bool url_args = false;
  std::vector<std::string> command;
};

enum class Action { serve, help, version };

struct Parsed {
  Action action = Action::serve;
  Options options;
};

// Reads the arguments after the program name. Options end at the first
// argument that is not one (or after "--"); the rest is the command.
Result<Parsed> parse_options(const std::vector<std::string>& args);

// The usage text printed by --help.
std::string usage();

// The address to bind for an --interface value: an IP address as it is, an
// interface name as that interface's address, empty as every interface.
Result<std::string> interface_address(const std::string& interface);

}  // namespace kelm::ttyd
