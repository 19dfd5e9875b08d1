#pragma once
// Live updates for one client, as server-sent events or as WebSocket
// messages, whichever the client asked for. A service calls Serve from its
// handler (on a worker thread), returns, and then sends events from any thread
// while no worker waits: the connection runs on the server's loop. The stream
// owns the wire format, the keep-alives and the bound on what a slow client
// may hold back.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kelm/base/files.hpp"
#include "kelm/httpd/http.hpp"

namespace kelm::stream {

// One event, chosen by the service.
struct Frame {
  std::string event;
  int64_t id = 0;
  Json data;
};

// Every body and frame: compact, one line, with <, > and & as they are.
std::string encode(const Json& j);
// "event: <name>\nid: <id>\ndata: <json>\n\n".
std::string EncodeSSE(const Frame& f);
// {"data": ..., "event": "...", "id": N}.
std::string EncodeWS(const Frame& f);

// The request's upgrade header says "websocket", in any case.
bool IsWebsocket(const httpd::Request& r);

struct Options {
  std::chrono::milliseconds keepalive{15000};      // between pings, both forms
  std::chrono::milliseconds pong_timeout{30000};   // WebSocket: how long a ping waits for its pong
  std::chrono::milliseconds write_timeout{30000};  // one write, both forms
  // Bytes of events that may wait for one client; past this the client is
  // too slow and is dropped. One event always fits into an empty queue.
  std::size_t max_queued = std::size_t(1) << 20;
};

class Stream {
 public:
  struct Impl;
  explicit Stream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // Ends the stream, as end() does.
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Queues one event; it is written in order. False once the client is gone
  // (it left, a write or keep-alive failed, or it fell too far behind), and
  // then nothing is written. Safe from any thread.
  bool send(std::string_view event, int64_t id, const Json& data);
  // As send, with data already compact JSON: one encoding for many clients.
  bool send_encoded(std::string_view event, int64_t id, std::string_view data);
  // The service is done: the events queued so far are written, then the
  // response ends (server-sent events) or the socket closes with 1000.
  void end();
  // f runs once when the stream is over for whatever reason, on the server's
  // loop (so it must not block), or at once on the caller's thread when the
  // stream is over already. A later call replaces an earlier f not yet run.
  void on_close(std::function<void()> f);
  bool gone() const;

 private:
  bool push(std::string text);
  std::shared_ptr<Impl> impl_;
};

// Takes the request's connection over for a stream and gives its handle;
// the connection itself starts once the handler has returned. When the
// writer cannot hand its connection over, answers 500 with
// {"error":"streaming unsupported"} and gives null.
std::shared_ptr<Stream> Serve(httpd::ResponseWriter& w, const httpd::Request& r, Options o = {});

}  // namespace kelm::stream
