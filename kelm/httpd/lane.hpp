#pragma once
// Threads of a service's own for work that waits on something slow: a child
// process (git), another host (a forge, the control plane, another machine's
// agent), the disk under a body that arrives in pieces. However much of it
// piles up, it queues here, holding no thread while it waits, and never takes
// the server's workers from the short answers.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelm/httpd/http.hpp"

namespace kelm::httpd {

// What a handler wrote, kept to be written again elsewhere.
class Recorder final : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void write_header(int status) override {
    if (!status_) status_ = status;
  }
  void write(std::string_view data) override {
    write_header(200);
    body_.append(data);
  }
  bool take_over(UpgradeHandler) override { return false; }
  bool wrote_header() const override { return status_ != 0; }
  void replay(ResponseWriter& to) const;

 private:
  Headers headers_;
  std::string body_;
  int status_ = 0;
};

class Lane;

// A request body taken as it arrives (see ServerOptions::stream_body): the
// server reads it on its loop and hands each piece over in order, one at a
// time, on the lane the sink was taken with; between pieces nothing holds a
// thread, however slowly the body comes.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The next bytes of the body. False: no more are wanted (the answer is
  // known); the rest is not handed over.
  virtual bool data(std::string_view bytes) = 0;
  // The body ended, or broke: the connection broke or stalled, or the body
  // passed the path's limit (the message is then "request body too large").
  // Writes the whole answer.
  virtual void end(ResponseWriter& w, const std::optional<Error>& broken) = 0;
  // Whether the sink would rather take the pieces of a body of known length
  // from a pipe (splice below): the server then moves them from the socket
  // into the pipe in the kernel, never through memory of its own.
  virtual bool splices() const { return false; }
  // The next n bytes of the body wait in pipe (a descriptor). True once all
  // n are taken out of it; false: no more are wanted. The default reads them
  // and hands them to data().
  virtual bool splice(int pipe, std::size_t n);
};

// For a request whose body streams: the body goes to sink as it arrives,
// each call on lane (the server's workers when null), once the handler has
// returned; the sink writes the answer and the handler writes nothing. False
// when w has no body to give so (it was read whole into Request::body).
bool take_body(ResponseWriter& w, std::shared_ptr<BodySink> sink, Lane* lane);

class Lane {
 public:
  // At most threads jobs run at once; threads start as work comes.
  Lane(std::string name, std::size_t threads);
  // Drops the jobs that have not started and waits for those that run.
  // A job may hold the lane's last owner: the lane then ends on its own
  // thread, which finishes that job and leaves without being waited for.
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  void post(std::function<void()> job);

  // Answers the request from this lane: the calling thread returns at once
  // and the connection waits without a thread; work gets a copy of the
  // request and writes the answer. When none has come within wait (queued
  // or running), on_timeout answers instead (on the server's loop: it must
  // not block), and work that has not started by then does not run. A
  // writer that cannot wait so runs work here and now.
  void serve(ResponseWriter& w, const Request& r, std::chrono::milliseconds wait,
             std::function<void(ResponseWriter&, Request&)> work,
             std::function<void(ResponseWriter&)> on_timeout = {});

 private:
  // Shared with the threads, so one that outlives the lane still has it.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    std::size_t idle = 0;
    bool stopping = false;
  };
  static void loop(const std::shared_ptr<State>& st, const std::string& name);
  std::string name_;
  std::size_t max_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::vector<std::thread> threads_;  // under st_->mu
};

}  // namespace kelm::httpd
