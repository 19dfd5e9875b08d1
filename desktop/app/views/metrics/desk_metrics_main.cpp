// desk-metrics [--label L]: one metrics view of this machine's agent in an
// active 1280×800 window of the headless platform on a manual clock, driven
// by commands on standard input (ui/test/view_commands.hpp, and `state`);
// each is answered by its lines, then {"done":WORD}. The view's request to
// review ghost shells prints {"event":"ReviewGhostShells"}.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "desktop/app/shell/log.hpp"
#include "desktop/app/views/metrics/metrics_page.hpp"
#include "desktop/app/views/metrics/metrics_view.hpp"
#include "desktop/app/workspace/api/services.hpp"
#include "desktop/core/ghosts.hpp"
#include "desktop/core/home.hpp"
#include "desktop/kit/input.hpp"
#include "desktop/ui/test/view_commands.hpp"

using nlohmann::ordered_json;
using namespace varlith;

namespace {

// An absent value becomes null rather than a missing key, so the reader finds the same keys in
// each answer.
ordered_json opt(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

// The view's fields by their names, and what the page shows of them.
ordered_json state_json(const metrics::MetricsView& v) {
  // The samples are given by their count only. Null means that no answer is held, which differs
  // from an answer with 0 samples.
  ordered_json j = {{"machine_label", v.machine_label},
                    {"metrics", v.metrics ? ordered_json{{"samples", v.metrics->samples.size()}} : ordered_json(nullptr)},
                    {"ptys", v.ptys ? ordered_json{{"level", v.ptys->level}, {"used", v.ptys->used}, {"max", v.ptys->max}}
                                    : ordered_json(nullptr)},
                    {"metrics_error", opt(v.metrics_error)}};
  std::optional<std::string> badge;
  ordered_json captions = nullptr;
  // The badge judges the newest sample and needs just one. It stays null when memory_level gives
  // no level.
  if (v.metrics && !v.metrics->samples.empty()) {
    const auto& s = v.metrics->samples.back();
    const auto& m = v.metrics->machine;
    if (auto l = metrics::memory_level(s, m)) badge = std::string(metrics::memory_level_text(*l));
    // Captions wait for a second sample: with exactly one, "captions" is null while "badge" may
    // already be set.
    if (v.metrics->samples.size() >= 2)
      captions = {{"memory", metrics::memory_caption(s, m)}, {"swap", metrics::swap_caption(s, m)},
                  {"cpu", metrics::cpu_caption(s, m)}};
  }
  j["badge"] = opt(badge);
  j["captions"] = captions;
  j["terminals"] = v.ptys ? ordered_json(core::pty_usage_line(*v.ptys).first) : ordered_json(nullptr);
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string label = "This machine";
  // Only no arguments or exactly "--label L" are accepted. A lone "--label" has size 1, so it
  // prints the usage and exits with 2.
  if (args.size() == 2 && args[0] == "--label") label = args[1];
  else if (!args.empty()) {
    std::fprintf(stderr, "usage: desk-metrics [--label L]\n");
    return 2;
  }
  open_log(core::varlith_home() / "desktop");

  ui::test::TestApp t;
  kit::init(t.app);
  // Declared before the window because the window's draw function refers to it, and left empty
  // because creating the view needs the window. A frame drawn in between shows just the empty
  // root.
  std::optional<metrics::MetricsViewEntity> view;
  ui::AppWindow& window = t.open(
      [&](ui::AppWindow& w) {
        ui::Element root = ui::div().size(ui::pct(100), ui::pct(100)).flex_col();
        if (view) root.child(metrics::render_metrics_view(*view, w));
        return root;
      },
      {1280, 800});
  window.on_focus(true);
  // Uses the test app's own executor, so the view's jobs run under the same control as the clock
  // and the driver.
  view = metrics::new_metrics_view(label, core::local_connector(), t.app, t.exec, &window);
  auto review = t.app.subscribe_raw(view->id(), typeid(metrics::ReviewGhostShells), [](const void*, ui::App&) {
    ui::test::ViewDriver::say({{"event", "ReviewGhostShells"}});
  });

  // The driver is told of the view jobs still in flight, so that settling can take them into
  // account. It settles once before the first command is read, letting the view's first work go
  // ahead of it.
  ui::test::ViewDriver driver{t, window, [] { return workspace::api::view_jobs_in_flight(); }};
  driver.settle();
  ui::test::CommandTable table;
  driver.add_to(table);
  // Pending work runs first, so the printed fields include the effects of whatever the earlier
  // commands left queued.
  table.add("state", "", 0, 0, [&](const ui::test::CommandLine&) {
    t.run_until_idle();
    ui::test::ViewDriver::say({{"state", state_json(view->read(t.app))}});
    return std::string();
  });
  driver.run(table);
  return 0;
}
