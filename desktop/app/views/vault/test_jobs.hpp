#pragma once
// For the tests and benchmarks of the vault view: a pool whose jobs run
// when the caller says, in the order it says, on the caller's thread.

#include <cstddef>
#include <deque>
#include <functional>

#include "desktop/ui/exec/executor.hpp"

namespace varlith::vault_view {

struct ManualPool final : ui::WorkPool {
  std::deque<std::function<void()>> queued;
  void submit(std::function<void()> work) override { queued.push_back(std::move(work)); }
  void run(std::size_t i) {
    auto work = std::move(queued.at(i));
    queued.erase(queued.begin() + std::ptrdiff_t(i));
    work();
  }
};

}  // namespace varlith::vault_view
