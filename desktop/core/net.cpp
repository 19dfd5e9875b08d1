#include "desktop/core/net.hpp"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace varlith::core {

namespace {
// Keeps the threads waiting for work between jobs, for the life of the process.
asio::executor_work_guard<asio::io_context::executor_type>* keep_running = nullptr;
}  // namespace

asio::io_context& net_runtime() {
  // Built once, also when two threads ask first; never torn down, so a job
  // that is still running at exit is not destroyed under its threads.
  static asio::io_context* io = [] {
    auto* ctx = new asio::io_context(2);
    keep_running = new asio::executor_work_guard<asio::io_context::executor_type>(ctx->get_executor());
    for (int i = 0; i < 2; ++i) {
      std::thread t([ctx] {
        ::pthread_setname_np(::pthread_self(), "kelm-net");
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (const std::exception& e) {
            std::fprintf(stderr, "kelm-net: %s\n", e.what());
          }
        }
      });
      t.detach();
    }
    return ctx;
  }();
  return *io;
}

Task<void> sleep_ms(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace varlith::core
