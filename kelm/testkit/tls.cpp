/*
 * Gives tests https in front of a plain loopback server, with certificates made by the openssl
 * command. One thread accepts connections and hands each to a detached thread, which ends TLS and
 * copies bytes both ways without looking at the HTTP inside. Those threads use the front's members
 * until they finish, so the destructor has to stop the accepting, wake the open connections and
 * wait for the count in live_ to reach zero, in that order.
 */
#include "kelm/testkit/tls.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/testkit.hpp"

namespace kelm::testkit {
namespace {

void openssl(const std::string& dir, std::vector<std::string> args) {
  RunOptions o;
  o.argv = {"openssl"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.dir = dir;
  o.timeout = std::chrono::seconds(60);
  auto r = run(o);
  if (!r || !r->ok()) throw std::runtime_error("openssl failed: " + (r ? r->err : r.error().message()));
}

}  // namespace

// Three openssl runs that build on each other: the self-signed authority, the server's key and
// signing request, then the certificate signed with the authority's key. If one throws, the
// destructor of ca removes the folder.
TestCA TestCA::Make(const std::vector<std::string>& names) {
  TestCA ca;
  ca.dir = tempDir("kelm-ca");
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> a = {"req", "-x509"};
  a.insert(a.end(), ec.begin(), ec.end());
  a.insert(a.end(), {"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=kelm test authority",
                     "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  openssl(ca.dir, a);
  std::vector<std::string> b = {"req"};
  b.insert(b.end(), ec.begin(), ec.end());
  b.insert(b.end(), {"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"});
  openssl(ca.dir, b);
  // Clients match the host they dialled against these entries, and an address needs the IP: kind.
  // Names {"a.test"} adds ",DNS:a.test" at the end.
  std::string alt = "IP:127.0.0.1,DNS:localhost,DNS:gitlab.localhost";
  for (const auto& n : names) alt += ",DNS:" + n;
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // next openssl run reads it.
  std::ofstream(ca.dir + "/ext.cnf") << "subjectAltName=" << alt << "\n"
                                     << "extendedKeyUsage=serverAuth\n";
  openssl(ca.dir, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                   "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf"});
  ca.caFile = ca.dir + "/ca.pem";
  ca.certFile = ca.dir + "/server.pem";
  ca.keyFile = ca.dir + "/server.key";
  return ca;
}

TestCA::~TestCA() {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TlsFront::TlsFront(const TestCA& ca, int backendPort) : backend_(backendPort) {
  // SSL_write to a client that went away (an agent killed at the end of a
  // test with an answer in flight) must fail the write, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // The certificate and key are read here once; the front does not go back to the files of ca
  // later.
  if (!ctx || SSL_CTX_use_certificate_file(ctx, ca.certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, ca.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("tls front: bad certificate");
  ctx_ = ctx;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port was left at 0, so bind picks a free one and getsockname reads back which.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("tls front: cannot listen");
  port_ = ntohs(addr.sin_port);
  // Started last, as the loop uses ctx_ and listener_ from its first connection on.
  thread_ = std::thread([this] { acceptLoop(); });
}

TlsFront::~TlsFront() {
  // Set before the shutdown, so that the accept it wakes finds the flag and the loop returns.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // After the join no new client can enter clients_, so the pass below reaches every connection
  // still open.
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
  {
    std::lock_guard l(clients_m_);
    for (int c : clients_) ::shutdown(c, SHUT_RDWR);
  }
  // Every connection ends once its socket is shut down; none may run on
  // after the front is gone.
  while (live_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TlsFront::acceptLoop() {
  while (!stopping_) {
    int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (stopping_) return;
      continue;
    }
    // Counted before the thread exists; counted inside it, a connection just accepted could be
    // missed by the destructor's wait.
    ++live_;
    {
      std::lock_guard l(clients_m_);
      clients_.insert(c);
    }
    std::thread([this, c] {
      serve(c);
      {
        // The entry goes before the descriptor is closed. The other way round, the number could be
        // reused and the destructor would shut down a stranger's socket.
        std::lock_guard l(clients_m_);
        clients_.erase(c);
      }
      ::close(c);
      // OpenSSL frees this thread's own state (its random generators) when
      // the thread ends, unless it ends after OpenSSL's cleanup at exit: free
      // it while the front still counts the thread, so a front that is gone
      // leaves none behind.
      OPENSSL_thread_stop();
      // The last touch of the front: once the count is zero the destructor may finish and the
      // members are gone.
      --live_;
    }).detach();
  }
}

// Owns the SSL object and the backend socket, but not client: SSL_set_fd leaves it open on
// SSL_free, and acceptLoop closes it.
void TlsFront::serve(int client) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, client);
  int back = -1;
  if (SSL_accept(ssl) == 1) {
    back = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(backend_));
    if (::connect(back, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      char buf[16384];
      for (;;) {
        pollfd fds[2] = {{client, POLLIN, 0}, {back, POLLIN, 0}};
        // Bytes OpenSSL has already decrypted do not show in poll, so it waits only when none are
        // pending. When poll is skipped, revents stay 0 and the backend's turn comes in a later
        // round.
        if (SSL_pending(ssl) == 0 && ::poll(fds, 2, 200) <= 0) {
          if (stopping_ && live_ > 0) {
          }
          continue;
        }
        // Hang-ups and errors also lead to a read, which reports the end; ignored, they would make
        // poll return at once again and again.
        if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) {
            int e = SSL_get_error(ssl, n);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
            break;
          }
          if (::send(back, buf, std::size_t(n), MSG_NOSIGNAL) != n) break;
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t n = ::recv(back, buf, sizeof buf, 0);
          if (n <= 0) break;
          // Without partial writes enabled, a positive result means the whole buffer went out, so
          // no loop is needed.
          if (SSL_write(ssl, buf, int(n)) <= 0) break;
        }
      }
    }
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  if (back >= 0) ::close(back);
}

}  // namespace kelm::testkit
