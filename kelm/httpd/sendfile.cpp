// Streaming a file's bytes to a client: the connection is taken over from the
// server and a thread of its own moves the bytes with sendfile, waiting for
// the client with a deadline, so neither the loop nor a worker is held.

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/beast/http/status.hpp>

#include "kelm/httpd/content.hpp"
#include "kelm/httpd/routes.hpp"
#include "kelm/httpd/upgrade.hpp"

namespace kelm::httpd {
namespace {

constexpr int kStallMillis = 30000;  // the most a client may take to accept more bytes

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool waitWritable(int sock) {
  pollfd p{sock, POLLOUT, 0};
  while (true) {
    int n = ::poll(&p, 1, kStallMillis);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
  }
}

bool sendAll(int sock, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(sock, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitWritable(sock)) return false;
      continue;
    }
    if (n <= 0) return false;
    s.remove_prefix(std::size_t(n));
  }
  return true;
}

bool sendRange(int sock, int file, int64_t start, int64_t length) {
  off_t off = off_t(start);
  while (length > 0) {
    ssize_t n = ::sendfile(sock, file, &off, std::size_t(std::min<int64_t>(length, 1 << 20)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitWritable(sock)) return false;
      continue;
    }
    if (n <= 0) return false;  // the file shrank, or the client went away
    length -= n;
  }
  return true;
}

}  // namespace

void ServeFile(ResponseWriter& w, const Request& r, int fd, int64_t size, int64_t mtime,
               const std::string& contentType) {
  auto file = std::make_shared<Fd>();
  file->fd = fd;
  ContentPlan plan = planContent(w, r, size, mtime, contentType);
  if (plan.status == 304) return;
  if (plan.status >= 400) return text(w, plan.status, plan.message);
  std::string head = "HTTP/1.1 " + std::to_string(plan.status) + " " +
                     std::string(boost::beast::http::obsolete_reason(boost::beast::http::status(plan.status))) + "\r\n";
  for (const auto& [k, v] : w.header().all())
    if (k != "content-length" && k != "connection") head += k + ": " + v + "\r\n";
  head += "content-length: " + std::to_string(plan.length) + "\r\nconnection: close\r\n\r\n";
  bool headOnly = r.method == "HEAD";
  bool taken = w.take_over([file, plan = std::move(plan), head = std::move(head), headOnly](std::unique_ptr<Upgrade> up) mutable {
    std::shared_ptr<Upgrade> conn(std::move(up));
    std::thread([file, plan = std::move(plan), head = std::move(head), headOnly, conn] {
      int sock = conn->stream.socket().native_handle();
      bool ok = sendAll(sock, head);
      for (const auto& p : plan.pieces) {
        if (!ok || headOnly) break;
        ok = sendAll(sock, p.text) && sendRange(sock, file->fd, p.start, p.length);
      }
      ::shutdown(sock, SHUT_WR);
      // The socket belongs to the server's loop: it is closed there.
      boost::asio::post(conn->stream.get_executor(), [conn] {});
    }).detach();
  });
  if (!taken) {
    w.header().set("content-type", "text/plain;charset=utf-8");
    w.write_header(500);
    w.write("streaming unsupported");
  }
}

}  // namespace kelm::httpd
