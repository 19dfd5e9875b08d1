#pragma once
// The seam between the core's tasks and Asio, for the .cpp files of
// desktop/core that implement HTTP, WebSocket, TLS, processes and timers;
// never included by a header. A strand of ours is an Asio strand on the
// runtime; an Asio coroutine is awaited from a task by running it on the
// task's strand and resuming the task there with its value.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>

#include "desktop/core/task.hpp"

namespace varlith::core {

namespace asio = boost::asio;
using AsioStrand = asio::strand<asio::io_context::executor_type>;

struct Strand::Impl {
  AsioStrand strand;
};

asio::io_context& net_runtime();
inline const AsioStrand& asio_strand(const Strand& s) { return s.impl().strand; }

namespace internal {

template <class T>
struct AsioWait {
  std::coroutine_handle<> waiter;  // none once the awaiting task let go
  bool finished = false;
  std::exception_ptr error;
  std::optional<T> value;
  asio::cancellation_signal cancel;
};
template <>
struct AsioWait<void> {
  std::coroutine_handle<> waiter;
  bool finished = false;
  std::exception_ptr error;
  asio::cancellation_signal cancel;
};

// The task is resumed through the strand's queue, not from inside the
// coroutine's completion: the state (and the cancellation signal Asio's
// coroutine still refers to while it winds down) outlives the coroutine.
template <class T>
void resume_later(const AsioStrand& ex, std::shared_ptr<AsioWait<T>> st) {
  st->finished = true;
  asio::post(ex, [st] {
    if (auto w = std::exchange(st->waiter, {})) w.resume();
  });
}

template <class T>
class AwaitAsio {
 public:
  explicit AwaitAsio(asio::awaitable<T> aw) : aw_(std::move(aw)) {}
  AwaitAsio(const AwaitAsio&) = delete;
  // Dropped while the coroutine runs: it is cancelled (terminal) and ends on
  // its own; what it finishes with is dropped.
  ~AwaitAsio() {
    if (st_ && st_->waiter) {
      st_->waiter = {};
      if (!st_->finished) st_->cancel.emit(asio::cancellation_type::terminal);
    }
  }

  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    const AsioStrand ex = asio_strand(*h.promise().strand);
    st_ = std::make_shared<AsioWait<T>>();
    st_->waiter = h;
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(ex, std::move(aw_),
                     asio::bind_cancellation_slot(st_->cancel.slot(), [st = st_, ex](std::exception_ptr e) {
                       st->error = e;
                       resume_later(ex, st);
                     }));
    } else {
      asio::co_spawn(ex, std::move(aw_),
                     asio::bind_cancellation_slot(st_->cancel.slot(), [st = st_, ex](std::exception_ptr e, T v) {
                       if (e) st->error = e;
                       else st->value.emplace(std::move(v));
                       resume_later(ex, st);
                     }));
    }
  }
  T await_resume() {
    if (st_->error) std::rethrow_exception(st_->error);
    if constexpr (!std::is_void_v<T>) return std::move(*st_->value);
  }

 private:
  asio::awaitable<T> aw_;
  std::shared_ptr<AsioWait<T>> st_;
};

}  // namespace internal

// co_await from_asio(aw) in a task: the Asio coroutine runs on the task's
// strand. It must own what it uses (arguments by value, shared state), as
// it may outlive a task dropped while it runs.
template <class T>
internal::AwaitAsio<T> from_asio(asio::awaitable<T> aw) {
  return internal::AwaitAsio<T>(std::move(aw));
}

}  // namespace varlith::core
