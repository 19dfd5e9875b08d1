#pragma once
// The commands every one-view driver answers over its window: moving the
// manual clock, waiting for the view's jobs, activation, pointer and keys,
// the element tree, the drawn texts, a picture, quitting. Each driver adds
// its own commands (state, call…) to the same table.

#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/ui/test/commands.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace ui::test {

struct ViewDriver {
  TestApp& t;
  AppWindow& window;
  // How many of the view's jobs are still out (their results not yet
  // applied or dropped).
  std::function<std::size_t()> jobs_in_flight;
  bool quit = false;

  // Runs what is ready until nothing is and no job is out (at most 20 s).
  void settle() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      std::size_t ran = t.exec.run_until_idle();
      if (ran == 0 && jobs_in_flight() == 0) return;
      if (ran == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  static void say(const nlohmann::ordered_json& j) {
    std::cout << j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n" << std::flush;
  }

  void add_to(CommandTable& table) {
    table.failed = [](const std::exception& x) { return std::string("bad argument: ") + x.what(); };
    table.add("advance", "MS", 1, 1, [this](const CommandLine& l) {
      t.exec.advance(std::chrono::milliseconds(std::stoll(l.arg(0))));
      settle();
      return std::string();
    });
    table.add("settle", "", 0, 0, [this](const CommandLine&) {
      settle();
      return std::string();
    });
    table.add("wait", "MS", 1, 1, [this](const CommandLine& l) {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoll(l.arg(0)));
      while (std::chrono::steady_clock::now() < until)
        if (t.exec.run_until_idle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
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
      nlohmann::ordered_json all = nlohmann::ordered_json::array();
      for (const FrameNode& n : window.nodes())
        if (n.element->kind == ElementKind::text) all.push_back(n.element->text);
      say({{"texts", all}});
      return std::string();
    });
    table.add("shot", "FILE.png", 1, 1, [this](const CommandLine& l) -> std::string {
      t.run_until_idle();
      if (auto r = TestApp::shot(window, l.arg(0)); !r) return r.error().message();
      return {};
    });
    table.add("quit", "", 0, 0, [this](const CommandLine&) {
      quit = true;
      return std::string();
    });
    table.add("help", "", 0, 0, [&table](const CommandLine&) {
      std::cout << help_json(table.help()) << "\n" << std::flush;
      return std::string();
    });
  }

  // Answers each line of standard input with its lines, then
  // {"error":TEXT} when it failed and {"done":WORD}.
  void run(CommandTable& table) {
    for_each_command(std::cin, [&](const CommandLine& line) {
      std::string err = table.run(line);
      if (!err.empty()) say({{"error", err}});
      say({{"done", line.name()}});
      return !quit;
    });
  }
};

}  // namespace ui::test
