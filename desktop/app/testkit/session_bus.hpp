#pragma once
// For tests: a session bus of the test's own (a dbus-daemon on a socket in a
// folder of its own), for what speaks to the desktop's services on it.
#include <signal.h>

#include <chrono>
#include <string>

#include "desktop/app/testkit/home.hpp"
#include "desktop/ui/platform/xvfb_fixture.hpp"
#include "kelm/base/subprocess.hpp"

namespace desk_test {

class SessionBus {
 public:
  SessionBus() {
    auto p = kelm::start({.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                                   "--address=unix:path=" + (dir_ / "bus").string()},
                          .death_signal = SIGKILL});
    if (!p) return;
    process_ = std::move(*p);
    ui::testing::Lines out(process_.output_fd());
    if (auto l = out.next(ui::testing::Clock::now() + std::chrono::seconds(60))) address_ = *l;
  }
  ~SessionBus() {
    process_.kill(SIGTERM);
    process_.wait();
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  // Its address for DBUS_SESSION_BUS_ADDRESS; empty when it did not start.
  const std::string& address() const { return address_; }

 private:
  TempDir dir_{"desk-bus"};
  kelm::Process process_;
  std::string address_;
};

}  // namespace desk_test
