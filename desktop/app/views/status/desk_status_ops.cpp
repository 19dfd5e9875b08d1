/*
 * Turns one argument list into one call of a text or memory function and prints the answer. The
 * first argument names the function and the rest are its operands, as plain text or JSON. Answers
 * leave through print with exit code 0, bad operands through refuse with exit code 1, and an empty
 * optional means the name matched nothing here.
 */
#include "desktop/app/views/status/desk_status_ops.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "desktop/app/views/status/memory.hpp"
#include "desktop/app/views/status/texts.hpp"
#include "desktop/core/json/record.hpp"
#include "desktop/core/records/machines.hpp"

namespace varlith::status {

namespace {

using ordered_json = nlohmann::ordered_json;

int print(const ordered_json& j) {
  std::printf("%s\n", j.dump().c_str());
  return 0;
}

int refuse(const std::string& why) {
  std::fprintf(stderr, "desk-app: %s\n", why.c_str());
  return 1;
}

ordered_json status_json(const MemoryStatus& s) {
  // Indexed by the integer value of the level, so the order of these names must follow the order
  // of MemoryLevel.
  static constexpr const char* levels[] = {"Ok", "Warn", "Critical"};
  // Starts as an array, so that a status with no points prints [] and not null.
  ordered_json points = ordered_json::array();
  for (auto& p : s.swap_points) points.push_back({{"x", p.x}, {"swap", p.swap ? ordered_json(*p.swap) : ordered_json(nullptr)}});
  return {{"mem_percent", s.mem_percent ? ordered_json(*s.mem_percent) : ordered_json(nullptr)},
          {"swap_percent", s.swap_percent ? ordered_json(*s.swap_percent) : ordered_json(nullptr)},
          {"swap_points", points},
          {"no_swap", s.no_swap},
          {"level", s.level ? ordered_json(levels[int(*s.level)]) : ordered_json(nullptr)}};
}

}  // namespace

std::optional<int> call_status_function(const std::vector<std::string>& a) {
  // An argument left out reads as empty text, which the number and JSON parsing below then turn
  // down like any other bad operand.
  auto arg = [&](std::size_t i) { return i < a.size() ? a[i] : std::string(); };
  const std::string& f = arg(0);
  // Parses argument i into out; on failure out keeps its default value and the caller picks the
  // message.
  auto record = [&]<class T>(std::size_t i, T& out) {
    auto r = varlith::core::json::parse<T>(arg(i));
    if (!r) return false;
    out = std::move(*r);
    return true;
  };
  try {
    if (f == "usage_level") {
      std::vector<double> levels;
      // With exceptions off, malformed text gives a discarded value, which is not an array and so
      // meets the same refusal as a wrong type.
      auto j = ordered_json::parse(arg(2), nullptr, false);
      if (!j.is_array()) return refuse("the levels are not a JSON list of numbers");
      for (auto& x : j) {
        if (!x.is_number()) return refuse("the levels are not a JSON list of numbers");
        levels.push_back(x.get<double>());
      }
      return print({{"result", usage_level(std::stod(arg(1)), levels)}});
    }
    if (f == "reset_text") return print({{"result", reset_text(std::stoll(arg(1)), std::stoll(arg(2)))}});
    if (f == "usage_agent_title") return print({{"result", usage_agent_title(arg(1))}});
    if (f == "guard_agent_title") return print({{"result", guard_agent_title(arg(1))}});
    if (f == "usage_window_label") {
      cu::UsageWindow w;
      if (!record(1, w)) return refuse("not a usage window");
      return print({{"result", usage_window_label(w)}});
    }
    if (f == "guard_agent_label" || f == "guard_agent_line") {
      cu::GuardAgent g;
      if (!record(1, g)) return refuse("not a guard agent");
      return print({{"result", f == "guard_agent_label" ? guard_agent_label(g) : guard_agent_line(g)}});
    }
    if (f == "memory_status_from_samples" || f == "memory_chips_text") {
      varlith::core::metrics::Metrics m;
      if (!record(1, m)) return refuse("not a metrics answer");
      MemoryStatus s = memory_status_from_samples(m);
      if (f == "memory_chips_text") return print({{"result", memory_chips_text(s)}});
      return print({{"result", status_json(s)}});
    }
    if (f == "memory_status_from_metrics") {
      varlith::core::machines::MachineMetrics m;
      if (!record(1, m)) return refuse("not a machine's metrics");
      return print({{"result", status_json(memory_status_from_metrics(m, arg(2)))}});
    }
  } catch (const std::exception&) {
    // std::stod and std::stoll throw on text with no leading number and on values out of range;
    // both end here as exit code 1.
    return refuse("a number that is not one");
  }
  return std::nullopt;
}

}  // namespace varlith::status
