// kelm-muxdrive: drives a tmux server through the multiplexer layer and prints
// what the layer answers as JSON, one document per call.
//
//   kelm-muxdrive [-L socket] [--client ID] <command> [arguments]
//     sessions | windows S | action S ACTION [ARG] | create S | kill S | has S
//     attach-args S | socket | version | resolve CHOICE [COMMAND]

#include <cstdio>
#include <string>
#include <vector>

#include "kelm/base/files.hpp"
#include "kelm/mux/mux.hpp"
#include "kelm/mux/tmux.hpp"

namespace {

using namespace kelm;
using namespace kelm::mux;

int usage() {
  std::fputs(
      "usage: kelm-muxdrive [-L socket] [--client ID] <command> [arguments]\n"
      "  sessions | windows S | action S ACTION [ARG] | create S | kill S | has S\n"
      "  attach-args S | socket | version | resolve CHOICE [COMMAND]\n",
      stderr);
  return 2;
}

int print(const Json& j) {
  std::fputs(json_text(j).c_str(), stdout);
  return 0;
}

int done(const Result<>& r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  return print(Json{{"ok", true}});
}

}  // namespace

int main(int argc, char** argv) {
  TmuxOptions opts;
  std::string client;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-L" || a == "--client") && i + 1 < argc) {
      (a == "-L" ? opts.socket_name : client) = argv[++i];
      continue;
    }
    args.push_back(std::move(a));
  }
  if (args.empty()) return usage();
  auto tmux = NewTmux(opts);
  Ctx ctx;
  const std::string& cmd = args[0];
  auto need = [&](std::size_t n) { return args.size() >= n + 1; };

  if (cmd == "sessions") return print(Json(tmux->ListSessions(ctx)));
  if (cmd == "windows" && need(1)) return print(Json(tmux->ListWindows(ctx, args[1], client)));
  if (cmd == "action" && need(2)) return done(tmux->Run(ctx, args[1], args[2], need(3) ? args[3] : "", client));
  if (cmd == "create" && need(1)) return done(tmux->CreateSession(ctx, args[1]));
  if (cmd == "kill" && need(1)) return done(tmux->KillSession(ctx, args[1]));
  if (cmd == "has" && need(1)) return print(Json(tmux->HasSession(ctx, args[1])));
  if (cmd == "attach-args" && need(1)) return print(Json(tmux->AttachArgs(args[1], client)));
  if (cmd == "socket") return print(Json(tmux->ServerSocket(ctx)));
  if (cmd == "version") return print(Json(Version(ctx, *tmux)));
  if (cmd == "resolve" && need(1)) {
    auto m = Resolve(ctx, args[1], need(2) ? args[2] : "sh");
    if (!m) return done(std::unexpected(m.error()));
    return print(Json{{"id", (*m)->ID()}, {"label", (*m)->Label()}, {"actions", (*m)->Actions()}});
  }
  return usage();
}
