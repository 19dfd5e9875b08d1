#pragma once
// The loop every headless driver runs: the executor run until the work it
// waits for is done (with one bound), the manual clock moved on, real time
// let pass, and standard input's command lines answered one by one until
// the input ends or a command quits. Each driver keeps its own commands and
// its own way of answering; this is what they all repeated.

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/ui/exec/executor.hpp"
#include "desktop/ui/test/commands.hpp"

namespace ui {
class AppWindow;
}

namespace ui::test {

class DriverLoop {
 public:
  // jobs_in_flight: how many jobs the driver's views still have out (their
  // results not yet applied or dropped); none counts nothing.
  explicit DriverLoop(Executor& exec, std::function<std::size_t()> jobs_in_flight = {},
                      std::chrono::milliseconds bound = std::chrono::seconds(20));

  Executor& exec() { return exec_; }
  // Runs what is ready until nothing is and no job is out, within the bound.
  void settle();
  // The manual clock moved on, then settled.
  void advance(std::chrono::milliseconds ms);
  // Real time passing with what becomes ready run as it comes.
  void wait(std::chrono::milliseconds ms);

  void quit() { quit_ = true; }
  bool quitting() const { return quit_; }

  // What a line's outcome says: its error text, empty when it went well.
  using Answer = std::function<void(const CommandLine&, const std::string& error)>;
  // {"error":TEXT} when the line failed, then {"done":WORD}.
  static void say_error_and_done(const CommandLine& line, const std::string& error);
  // Runs each line of `in` through `run` and answers it, until the input
  // ends or a line quits.
  void serve(std::istream& in, const std::function<std::string(const CommandLine&)>& run,
             const Answer& answer = say_error_and_done);
  // The same, each line run by the table.
  void serve(std::istream& in, CommandTable& table, const Answer& answer = say_error_and_done);

  // One JSON record on a line of standard output, flushed; text that is not
  // UTF-8 is replaced.
  static void say(const nlohmann::ordered_json& j);
  // Every text the window's last frame drew, in drawing order.
  static nlohmann::ordered_json drawn_texts(const AppWindow& window);

 private:
  Executor& exec_;
  std::function<std::size_t()> jobs_in_flight_;
  std::chrono::milliseconds bound_;
  bool quit_ = false;
};

}  // namespace ui::test
