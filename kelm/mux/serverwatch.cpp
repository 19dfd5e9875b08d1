#include "kelm/mux/serverwatch.hpp"

#include <signal.h>
#include <cerrno>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"

namespace kelm::mux {

using namespace std::chrono_literals;

void WatchServer(std::shared_ptr<const Tmux> tmux, std::string session, std::function<void(const std::string&)> log) {
  if (!tmux || tmux->ID() != "tmux") return;
  std::thread([tmux, session, log = std::move(log)] {
    std::string channel = "kelm-agent-" + std::to_string(::getpid()) + "-" + random_hex(4);
    while (true) {
      auto started = std::chrono::steady_clock::now();
      RunOptions o;
      o.argv = {tmux->Command()};
      if (!tmux->SocketName().empty()) o.argv.insert(o.argv.end(), {"-L", tmux->SocketName()});
      o.argv.insert(o.argv.end(), {"wait-for", channel});
      // Never left behind by this process.
      o.death_signal = SIGKILL;
      std::string said;
      int status = -1;
      if (auto p = start(o)) {
        char buf[4096];
        for (ssize_t n; (n = ::read(p->output_fd(), buf, sizeof buf)) != 0;) {
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) break;
          if (said.size() < 65536) said.append(buf, std::size_t(n));
        }
        status = p->wait();
      }
      if (status != 0 && said.find("server exited unexpectedly") != std::string::npos) {
        log(fmt::format("  tmux server ended unexpectedly -- making session {} again", session));
        // Right after the loss, a connection to the old server may not know
        // yet that it is gone: tried again a few times before it is given up.
        for (int attempt = 1;; ++attempt) {
          auto made = tmux->CreateSession(Ctx().with_timeout(20s), session);
          if (made) break;
          if (attempt == 5) {
            log("  could not make the session again: " + made.error().message());
            break;
          }
          std::this_thread::sleep_for(1s);
        }
        continue;
      }
      // No server (it was ended on purpose, or is not there yet): looked at
      // again shortly, not in a tight loop.
      if (std::chrono::steady_clock::now() - started < 1s) std::this_thread::sleep_for(2s);
    }
  }).detach();
}

}  // namespace kelm::mux
