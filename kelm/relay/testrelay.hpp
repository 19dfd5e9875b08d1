#pragma once
// A relay server of our own on loopback, speaking the relay's wire format:
// a WebSocket on "/_relay/connect" that takes a bearer token and answers
// with the machine's public address in X-Relay-URL, then one multiplexed
// stream per visitor of its public port. For tests and benchmarks only.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelm/relay/mux.hpp"

namespace kelm::relay {

class TestRelay {
 public:
  explicit TestRelay(std::string token, MuxConfig cfg = {});
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  // The relay's own address, as `kelm relay set` takes it.
  std::string address() const;
  // What visitors dial; announced to the machine as its public address.
  std::string publicURL() const;
  int visitorPort() const { return visitorPort_; }
  // Leaves the header out of the handshake answer, as a server that is not
  // a relay would.
  void announce(bool on) { announce_ = on; }
  // The connected machine's session once one is connected within the wait.
  std::shared_ptr<Session> machine(std::chrono::milliseconds wait);
  // Connections that passed the token check so far.
  int connects();

 private:
  void acceptControl();
  void acceptVisitors();
  void serveControl(int fd);

  std::string token_;
  MuxConfig cfg_;
  int controlFd_ = -1, visitorFd_ = -1;
  int controlPort_ = 0, visitorPort_ = 0;
  bool announce_ = true;
  std::mutex mu_;
  std::shared_ptr<Session> machine_;
  int connects_ = 0;
  std::thread control_, visitors_;
};

// A listening socket and its port; fd -1 when it could not listen.
struct Listening {
  int fd = -1;
  int port = 0;
};
// Listens on 127.0.0.1 with a port of the system's choosing.
Listening listenLoopback();

}  // namespace kelm::relay
