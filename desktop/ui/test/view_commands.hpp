#pragma once
// The commands every one-view driver answers over its window: moving the
// manual clock, waiting for the view's jobs, activation, pointer and keys,
// the element tree, the drawn texts, a picture, quitting. Each driver adds
// its own commands (state, call…) to the same table.

#include <chrono>
#include <functional>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/ui/test/commands.hpp"
#include "desktop/ui/test/driver.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace ui::test {

struct ViewDriver {
  ViewDriver(TestApp& t, AppWindow& window, std::function<std::size_t()> jobs_in_flight)
      : t(t), window(window), loop(t.exec, std::move(jobs_in_flight)) {}

  TestApp& t;
  AppWindow& window;
  DriverLoop loop;

  // Runs what is ready until nothing is and no job is out (at most 20 s).
  void settle() { loop.settle(); }

  static void say(const nlohmann::ordered_json& j) { DriverLoop::say(j); }

  void add_to(CommandTable& table) {
    table.failed = [](const std::exception& x) { return std::string("bad argument: ") + x.what(); };
    table.add("advance", "MS", 1, 1, [this](const CommandLine& l) {
      loop.advance(std::chrono::milliseconds(std::stoll(l.arg(0))));
      return std::string();
    });
    table.add("settle", "", 0, 0, [this](const CommandLine&) {
      settle();
      return std::string();
    });
    table.add("wait", "MS", 1, 1, [this](const CommandLine& l) {
      loop.wait(std::chrono::milliseconds(std::stoll(l.arg(0))));
      return std::string();
    });
    table.add("activate", "on|off", 1, 1, [this](const CommandLine& l) {
      window.on_focus(l.arg(0) == "on");
      t.run_until_idle();
      return std::string();
    });
    table.add("click", "ID", 1, 1, [this](const CommandLine& l) -> std::string {
      t.run_until_idle();
      if (!t.click(l.arg(0), &window)) return "no element " + l.arg(0);
      settle();
      return {};
    });
    table.add("drag", "FROM_ID TO_ID", 2, 2, [this](const CommandLine& l) -> std::string {
      t.run_until_idle();
      if (!t.drag(l.arg(0), l.arg(1), &window)) return "no element " + l.arg(0) + " or " + l.arg(1);
      settle();
      return {};
    });
    table.add("key", "KEYSTROKE", 1, 1, [this](const CommandLine& l) {
      t.run_until_idle();
      t.key(l.arg(0), &window);
      settle();
      return std::string();
    });
    table.add("type", "TEXT", 0, kAnyCount, [this](const CommandLine& l) {
      t.run_until_idle();
      t.type(l.after_word(0), &window);
      settle();
      return std::string();
    });
    table.add("dump", "", 0, 0, [this](const CommandLine&) {
      t.run_until_idle();
      std::cout << TestApp::dump_tree(window) << "\n" << std::flush;
      return std::string();
    });
    // Every text the last frame drew, in drawing order.
    table.add("texts", "", 0, 0, [this](const CommandLine&) {
      t.run_until_idle();
      say({{"texts", DriverLoop::drawn_texts(window)}});
      return std::string();
    });
    table.add("shot", "FILE.png", 1, 1, [this](const CommandLine& l) -> std::string {
      t.run_until_idle();
      if (auto r = TestApp::shot(window, l.arg(0)); !r) return r.error().message();
      return {};
    });
    table.add("quit", "", 0, 0, [this](const CommandLine&) {
      loop.quit();
      return std::string();
    });
    table.add("help", "", 0, 0, [&table](const CommandLine&) {
      std::cout << help_json(table.help()) << "\n" << std::flush;
      return std::string();
    });
  }

  // Answers each line of standard input with its lines, then
  // {"error":TEXT} when it failed and {"done":WORD}.
  void run(CommandTable& table) { loop.serve(std::cin, table); }
};

}  // namespace ui::test
