#include "kelm/relay/testrelay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>

#include "kelm/relay/wsconn.hpp"

namespace kelm::relay {
namespace {

using namespace internal;
namespace http = beast::http;
using ServerWS = websocket::stream<beast::tcp_stream>;

}  // namespace

Listening listenLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return {-1, 0};
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return {fd, ntohs(a.sin_port)};
}

TestRelay::TestRelay(std::string token, MuxConfig cfg) : token_(std::move(token)), cfg_(cfg) {
  cfg_.oddIDs = true;  // the relay opens the streams
  Listening control = listenLoopback(), visitors = listenLoopback();
  controlFd_ = control.fd, controlPort_ = control.port;
  visitorFd_ = visitors.fd, visitorPort_ = visitors.port;
  control_ = std::thread([this] { acceptControl(); });
  visitors_ = std::thread([this] { acceptVisitors(); });
}

TestRelay::~TestRelay() {
  ::shutdown(controlFd_, SHUT_RDWR);
  ::shutdown(visitorFd_, SHUT_RDWR);
  if (control_.joinable()) control_.join();
  if (visitors_.joinable()) visitors_.join();
  ::close(controlFd_);
  ::close(visitorFd_);
  std::shared_ptr<Session> m;
  {
    std::lock_guard lk(mu_);
    m = std::move(machine_);
  }
  if (m) m->close();
}

std::string TestRelay::address() const { return "http://127.0.0.1:" + std::to_string(controlPort_); }
std::string TestRelay::publicURL() const { return "http://127.0.0.1:" + std::to_string(visitorPort_); }

std::shared_ptr<Session> TestRelay::machine(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    {
      std::lock_guard lk(mu_);
      if (machine_ && !machine_->closed()) return machine_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int TestRelay::connects() {
  std::lock_guard lk(mu_);
  return connects_;
}

void TestRelay::acceptControl() {
  while (true) {
    int fd = ::accept4(controlFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    serveControl(fd);
  }
}

void TestRelay::serveControl(int fd) {
  auto io = std::make_unique<asio::io_context>();
  beast::error_code ec;
  asio::ip::tcp::socket sock(*io);
  sock.assign(asio::ip::tcp::v4(), fd, ec);
  if (ec) return (void)::close(fd);
  auto ws = std::make_unique<ServerWS>(std::move(sock));
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  http::read(ws->next_layer(), buf, req, ec);
  if (ec) return;
  auto refuse = [&](http::status s, const char* body) {
    http::response<http::string_body> res(s, req.version());
    res.body() = body;
    res.prepare_payload();
    http::write(ws->next_layer(), res, ec);
  };
  if (req.target() != "/_relay/connect" || !websocket::is_upgrade(req)) return refuse(http::status::not_found, "");
  if (req[http::field::authorization] != "Bearer " + token_) return refuse(http::status::unauthorized, "no");
  std::string announced = announce_ ? publicURL() : "";
  ws->set_option(websocket::stream_base::decorator([announced](websocket::response_type& r) {
    if (!announced.empty()) r.set("X-Relay-URL", announced);
  }));
  ws->accept(req, ec);
  if (ec) return;
  auto t = std::make_unique<WsTransport<ServerWS>>(std::move(io), std::move(ws), cfg_.writeTimeout);
  auto s = Session::Start(std::move(t), cfg_);
  std::shared_ptr<Session> old;
  {
    std::lock_guard lk(mu_);
    ++connects_;
    old = std::exchange(machine_, s);
  }
  if (old) old->close();
}

void TestRelay::acceptVisitors() {
  while (true) {
    int fd = ::accept4(visitorFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::shared_ptr<Session> s;
    {
      std::lock_guard lk(mu_);
      s = machine_;
    }
    if (!s) {
      ::close(fd);
      continue;
    }
    std::thread([s, fd] {
      auto st = s->open();
      if (!st) return (void)::close(fd);
      pipeStream(*st, fd);
    }).detach();
  }
}

}  // namespace kelm::relay
