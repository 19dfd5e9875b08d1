// A stand-in background agent for the command line's tests, run as
// `fake_agent __agent <folder>` so that it passes for an agent. It answers
// /api/version to its token (VARLITH_TOKEN) and every other GET path from
// <folder>/<path with "/" as "_">.json (404 without one), writes its port to
// <folder>/port and ends on SIGTERM, unless <folder>/ignore-term exists.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kelm/base/files.hpp"
#include "kelm/httpd/server.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string dir = argv[2];
  const char* t = std::getenv("VARLITH_TOKEN");
  std::string token = t ? t : "";
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  if (::access((dir + "/ignore-term").c_str(), F_OK) == 0) ::signal(SIGTERM, SIG_IGN);
  else pthread_sigmask(SIG_BLOCK, &set, nullptr);
  kelm::httpd::Server server([&](kelm::httpd::ResponseWriter& w, kelm::httpd::Request& r) {
    if (r.header.get("x-varlith-token") != token) {
      w.write_header(401);
      return;
    }
    w.header().set("content-type", "application/json");
    if (r.path == "/api/version") {
      w.write_header(200);
      w.write(R"({"mux":"tmux","hostname":"box"})");
      return;
    }
    std::string name = r.method + r.path;
    for (auto& c : name)
      if (c == '/') c = '_';
    auto body = kelm::read_file(dir + "/" + name + ".json");
    if (!body) {
      w.write_header(404);
      return;
    }
    w.write_header(200);
    w.write(*body);
  });
  if (!server.listen("127.0.0.1", 0)) return 1;
  server.start();
  (void)kelm::write_file_atomic(dir + "/port", std::to_string(server.port()));
  if (::access((dir + "/ignore-term").c_str(), F_OK) == 0) {
    while (true) ::pause();
  }
  int sig = 0;
  sigwait(&set, &sig);
  server.shutdown(std::chrono::milliseconds(500));
  std::_Exit(0);
}
