#pragma once
// TLS for tests: a certificate authority made at test time with openssl (no
// key is ever committed), and a TLS front that hands the bytes of every
// connection to a plain loopback server. Point SSL_CERT_FILE at caFile and
// kelm's HTTP client trusts the front.

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kelm::testkit {

struct TestCA {
  std::string dir;
  std::string caFile;    // the authority's certificate
  std::string certFile;  // a server certificate for 127.0.0.1, localhost and gitlab.localhost (a forge)
  std::string keyFile;
  // Makes the authority and the server certificate in a new temporary
  // folder; the certificate also names the given hosts.
  static TestCA Make(const std::vector<std::string>& names = {});
  ~TestCA();
};

class TlsFront {
 public:
  // Serves https on 127.0.0.1 (a free port) in front of http on backendPort.
  TlsFront(const TestCA& ca, int backendPort);
  ~TlsFront();
  int port() const { return port_; }
  std::string url(const std::string& target) const {
    return "https://127.0.0.1:" + std::to_string(port_) + target;
  }

 private:
  void acceptLoop();
  void serve(int client);
  void* ctx_ = nullptr;  // SSL_CTX
  int listener_ = -1;
  int port_ = 0;
  int backend_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> live_{0};
  // The open client sockets, shut down when the front goes: a client that
  // keeps its connection pooled would otherwise outlive the front's memory.
  std::mutex clients_m_;
  std::set<int> clients_;
  std::thread thread_;
};

}  // namespace kelm::testkit
