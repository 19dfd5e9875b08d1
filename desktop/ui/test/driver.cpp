/*
 * Runs an executor on behalf of command lines and prints JSON records. serve passes each line to
 * run, then to answer, and only then looks at the quit flag, so the quitting line is answered too.
 * settle and wait measure their limits in real time, whatever clock the executor uses, while
 * advance moves the executor's clock and then settles.
 */
#include "desktop/ui/test/driver.hpp"

#include <iostream>
#include <thread>

#include "desktop/ui/core/window.hpp"

namespace ui::test {

DriverLoop::DriverLoop(Executor& exec, std::function<std::size_t()> jobs_in_flight, std::chrono::milliseconds bound)
    : exec_(exec), jobs_in_flight_(std::move(jobs_in_flight)), bound_(bound) {}

void DriverLoop::settle() {
  auto until = std::chrono::steady_clock::now() + bound_;
  while (std::chrono::steady_clock::now() < until) {
    std::size_t ran = exec_.run_until_idle();
    // An idle executor is not enough: a job still out may post its result later from another
    // thread.
    if (ran == 0 && (!jobs_in_flight_ || jobs_in_flight_() == 0)) return;
    // Sleeps only when nothing ran, so a chain of ready work goes on without delay.
    if (ran == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void DriverLoop::advance(std::chrono::milliseconds ms) {
  exec_.advance(ms);
  settle();
}

void DriverLoop::wait(std::chrono::milliseconds ms) {
  auto until = std::chrono::steady_clock::now() + ms;
  while (std::chrono::steady_clock::now() < until)
    if (exec_.run_until_idle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void DriverLoop::say_error_and_done(const CommandLine& line, const std::string& error) {
  if (!error.empty()) say({{"error", error}});
  say({{"done", line.name()}});
}

void DriverLoop::serve(std::istream& in, const std::function<std::string(const CommandLine&)>& run,
                       const Answer& answer) {
  for_each_command(in, [&](const CommandLine& line) {
    std::string err = run(line);
    answer(line, err);
    return !quit_;
  });
}

void DriverLoop::serve(std::istream& in, CommandTable& table, const Answer& answer) {
  serve(in, [&](const CommandLine& line) { return table.run(line); }, answer);
}

void DriverLoop::say(const nlohmann::ordered_json& j) {
  // The replace handler matters because the default one throws on invalid UTF-8.
  std::cout << j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n" << std::flush;
}

nlohmann::ordered_json DriverLoop::drawn_texts(const AppWindow& window) {
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  for (const FrameNode& n : window.nodes())
    if (n.element->kind == ElementKind::text) all.push_back(n.element->text);
  return all;
}

}  // namespace ui::test
