#include "kelm/tui/data.hpp"

#include <list>
#include <mutex>
#include <thread>

#include "kelm/base/format.hpp"
#include "kelm/tui/ci.hpp"

namespace kelm::tui {
namespace {

// A request whose answer is decoded into the field; a failure leaves it empty.
template <typename T, typename D>
std::optional<T> ask(const Client& c, const std::string& path, D decode) {
  auto j = c.json("GET", path);
  if (!j) return std::nullopt;
  auto v = decode(*j);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

SnapPtr fetch(const Client& c, const SnapPtr& prev, bool full) {
  auto s = std::make_shared<Snap>();
  s->at = std::chrono::system_clock::now();
  if (prev) {
    s->machines = prev->machines;
    s->elsewhere = prev->elsewhere;
    s->ci = prev->ci;
  }
  if (auto j = c.json("GET", "/api/sessions"); !j) {
    s->err = j.error();
  } else if (auto v = decodeSessions(*j); !v) {
    s->err = v.error();
  } else {
    s->sessions = std::move(*v);
  }

  std::mutex mu;  // guards the fields that several tasks fill
  {
    // A list: growing a vector of threads trips a false -Warray-bounds of g++ 12 at -O3.
    std::list<std::jthread> tasks;
    tasks.emplace_back([&] {
      if (auto v = ask<Version>(c, "/api/version", decodeVersion)) s->version = std::move(*v);
    });
    tasks.emplace_back([&] {
      if (auto v = ask<Agents>(c, "/api/agents", decodeAgents)) s->agents = std::move(*v);
    });
    tasks.emplace_back([&] {
      if (auto v = ask<Usage>(c, "/api/usage", decodeUsage)) s->usage = std::move(*v);
    });
    tasks.emplace_back([&] {
      if (auto v = ask<Metrics>(c, "/api/metrics", decodeMetrics)) s->metrics = std::move(*v);
    });
    if (full) {
      tasks.emplace_back([&] {
        if (auto v = ask<std::vector<Machine>>(c, "/api/machines", decodeMachines)) {
          std::lock_guard l(mu);
          s->machines = std::move(*v);
        }
      });
      tasks.emplace_back([&] {
        if (auto v = ask<std::vector<ElseMachine>>(c, "/api/machines/agents", decodeElsewhere)) {
          std::lock_guard l(mu);
          s->elsewhere = std::move(*v);
        }
      });
    }
    for (const auto& sess : s->sessions) {
      tasks.emplace_back([&, name = sess.Name] {
        std::string q = "?session=" + query_escape(name);
        auto w = ask<std::vector<Window>>(c, "/api/windows" + q, decodeWindows);
        auto p = ask<std::vector<Pane>>(c, "/api/panes" + q, decodePanes);
        std::lock_guard l(mu);
        s->windows[name] = w ? std::move(*w) : std::vector<Window>{};
        s->panes[name] = p ? std::move(*p) : std::vector<Pane>{};
      });
    }
  }
  if (!full) return s;

  std::map<std::string, CiCheckout> ci;
  {
    // A list: growing a vector of threads trips a false -Warray-bounds of g++ 12 at -O3.
    std::list<std::jthread> tasks;
    for (const auto& [key, pane] : ciPanes(*s)) {
      tasks.emplace_back([&, key = key, pane = pane] {
        auto v = ask<CiCheckout>(c, "/api/actions?limit=10&pane=" + query_escape(pane), decodeCiCheckout);
        if (!v || v->state != "ok") return;
        std::lock_guard l(mu);
        ci[key] = std::move(*v);
      });
    }
  }
  s->ci = std::move(ci);
  return s;
}

}  // namespace kelm::tui
