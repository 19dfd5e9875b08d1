// The kelm program: one file, many entries. The hook, status-line and guard
// entries come first and never touch the runtime, because coding agents run
// them on every event.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/agent/router.hpp"
#include "kelm/agent/run.hpp"
#include "kelm/cli/cli.hpp"
#include "kelm/home/home.hpp"
#include "kelm/hookclient/hookclient.hpp"
#include "kelm/mux/locale.hpp"
#include "kelm/proc/proc.hpp"
#include "kelm/runtime/runtime.hpp"
#include "kelm/usage/statusline.hpp"

namespace {

// Only a complete base-10 number counts: "12" gives 12, while "12x" and an empty string both give
// 0.
int decimal(const char* s) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  return (end && *end == '\0' && end != s) ? int(v) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  kelm::mux::EnsureUTF8();
  std::string_view first = argc > 1 ? argv[1] : "";
  // Help is answered here, before the two entries start, so "hook --help" never reaches the hook
  // client as an ordinary argument.
  if (argc > 2 && (first == "hook" || first == "statusline")) {
    std::string_view second = argv[2];
    if (second == "--help" || second == "-h") {
      std::printf("kelm %s is run by coding agents (kelm hooks install puts it there), not by hand\n", argv[1]);
      return 0;
    }
  }
  if (first == "hook") {
    kelm::hookclient::Run(std::vector<std::string>(argv + 2, argv + argc));
    return 0;
  }
  // Only the low eight bits are kept, the part of an exit status that a waiting parent gets.
  if (first == "statusline") return kelm::usage::RunStatusline(kelm::home::Dir(), 0, 1, 2) & 0xff;
  // With any other number of arguments this entry does not match, and the word goes on to the
  // command line below.
  if (argc == 4 && first == "__ttyd-guard") {
    kelm::proc::Guard(decimal(argv[2]), decimal(argv[3]));
    return 0;
  }
  if (auto rt = kelm::runtime::ApplyForEntry(); !rt) {
    std::fprintf(stderr, "could not unpack the runtime: %s\n", rt.error().message().c_str());
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  // args[0] is "__agent" itself here, so the list handed on starts one place later.
  if (first == "__agent") {
    kelm::agent::setAgentVersion(KELM_VERSION);
    return kelm::agent::Run(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  return kelm::cli::Run(KELM_VERSION, args);
}
