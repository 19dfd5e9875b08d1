#pragma once
// The agent's view of HTTP: requests, headers and a response writer that know
// nothing of sockets, so services read like plain functions and only the
// server's own files see Asio and Beast.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/base/error.hpp"

namespace kelm::httpd {

// Header names compare without regard to case; order of insertion is kept.
class Headers {
 public:
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// A parsed query string, values in order.
class Query {
 public:
  Query() = default;
  explicit Query(std::string_view raw);
  // The first value of the parameter, empty when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  // Every pair in order.
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Percent-decodes s; with plus_is_space (query strings) "+" is a space. None
// when an escape is malformed.
std::optional<std::string> unescape(std::string_view s, bool plus_is_space = false);

// A request body read as it arrives, for a route that must not hold it whole
// (see ServerOptions::stream_body).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to n bytes into buf; 0 at the end of the body. Fails when the
  // connection breaks or stalls, or when the body passes the path's limit
  // (the message is then "request body too large").
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

struct Request {
  std::string method;
  std::string target;    // as sent: path and query
  std::string path;      // decoded
  std::string raw_path;  // as sent, still escaped
  std::string raw_query;
  Query query;
  Headers header;
  std::string host;  // the Host header
  std::string body;
  // Set instead of body for a request whose body streams; valid while the
  // handler runs.
  BodyReader* body_reader = nullptr;
  std::string remote_addr;  // "ip:port" of the peer
  bool tls = false;
  // Set by the router after authentication when the caller is the machine's owner.
  bool owner = false;
  // Stopped when the client hangs up while the handler runs, so long work for
  // a request that nobody waits for any more can end.
  std::stop_token gone;
};

class Upgrade;  // a connection handed over whole (see upgrade.hpp)
using UpgradeHandler = std::function<void(std::unique_ptr<Upgrade>)>;

class ResponseWriter;

// An answer given after the handler returned, from any thread (see
// ResponseWriter::later).
class LaterAnswer {
 public:
  virtual ~LaterAnswer() = default;
  // Writes the answer with f, on the calling thread, and sends it. Only the
  // first call counts; after the wait ran out it does nothing.
  virtual void answer(const std::function<void(ResponseWriter&)>& f) = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sends the status; the first call wins, a write without one sends 200.
  virtual void write_header(int status) = 0;
  virtual void write(std::string_view data) = 0;
  // Takes the connection over once the handler returns (WebSocket, streams):
  // nothing written so far is sent. Gives false when this writer cannot.
  virtual bool take_over(UpgradeHandler h) = 0;
  virtual bool wrote_header() const = 0;
  // The answer comes later, through the object returned: the connection
  // waits for it without holding a thread, and when none has come within
  // timeout, on_timeout writes it instead (on the server's loop, so it must
  // not block). The handler writes nothing more itself. None when this writer
  // cannot wait so; the handler then answers at once.
  virtual std::shared_ptr<LaterAnswer> later(std::chrono::milliseconds timeout,
                                             std::function<void(ResponseWriter&)> on_timeout) {
    (void)timeout;
    (void)on_timeout;
    return nullptr;
  }
};

// Runs on a worker thread; may block on programs, disk and other hosts.
using Handler = std::function<void(ResponseWriter&, Request&)>;
// Runs on the server's loop, before the Handler, and must not block: true
// when it answered the request (or took it with later()); false, with nothing
// written, hands the request to the Handler on a worker.
using InlineHandler = std::function<bool(ResponseWriter&, Request&)>;

}  // namespace kelm::httpd
