#pragma once
// The agent's HTTP server: asynchronous on Asio with coroutines, so an idle
// connection holds no thread; handlers run on a bounded pool of workers.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "kelm/base/error.hpp"
#include "kelm/httpd/http.hpp"

namespace boost::asio {
class io_context;
}

namespace kelm::httpd {

struct ServerOptions {
  std::size_t workers = 8;  // threads that run handlers
  std::size_t io_threads = 1;
  std::chrono::seconds idle_timeout{120};    // between requests on one connection
  std::chrono::seconds request_timeout{30};  // to read one request
  std::size_t header_limit = 64 * 1024;
  // The most a request to this path may send; larger bodies get 413 unread.
  std::function<std::size_t(const Request&)> body_limit = [](const Request&) -> std::size_t { return 1 << 20; };
  // True for a request whose handler takes the body as it arrives, through
  // ResponseWriter::take_body (still within body_limit); the body is read on
  // the loop, never by a waiting worker, and the connection closes after
  // the answer.
  std::function<bool(const Request&)> stream_body;
  // Answers what cannot block without the hop to a worker and back.
  InlineHandler inline_handler;
  // HTTP connections open at once; past it a new one is closed at accept.
  // 0: below the open-file limit, with room left for programs and files.
  std::size_t max_connections = 0;
};

class Server {
 public:
  Server(Handler handler, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds address:port (port 0: any free port), retrying every 50 ms for up to
  // wait; with no wait exactly one bind is tried.
  Result<> listen(const std::string& address, int port, std::chrono::milliseconds wait = {});
  int port() const;
  // Starts accepting on the io threads; returns at once.
  void start();
  // Stops accepting, waits up to the deadline for requests in flight, then
  // closes every connection.
  void shutdown(std::chrono::milliseconds deadline);
  // The loop that runs connections, for code that has sockets of its own.
  boost::asio::io_context& io();
  // Runs f on a worker thread.
  void post_work(std::function<void()> f);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelm::httpd
