/*
 * Turns a close preview into the words a close question shows, and checks window ids. One filter
 * walks the preview's windows and cleans the labels; the list for a whole preview and the list for
 * one pane both draw on it, and the detail sentences build on the former.
 */
#include "desktop/app/features/closing/closing.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "desktop/app/shell/tips.hpp"
#include "desktop/core/flows/project.hpp"

namespace varlith::closing {

namespace kc = varlith::core;

namespace {

// The running items of the entries `keep` takes, windows and entries in order.
template <class F>
std::vector<std::vector<kc::flows::RunningProcess>> running_of(const kc::mux::ClosePreview& p, F keep) {
  std::vector<std::vector<kc::flows::RunningProcess>> out;
  for (const auto& w : p.windows) {
    // A window with nothing kept still gets its empty entry, so the outer list matches the
    // preview's windows one for one.
    auto& one = out.emplace_back();
    for (const auto& r : w.running)
      if (keep(r)) one.push_back({clean_label(r.command), clean_label(r.state)});
  }
  return out;
}

}  // namespace

std::string running_list(const kc::mux::ClosePreview& p) {
  return kc::flows::join_name_details(running_of(p, [](const kc::mux::Running&) { return true; }));
}

std::vector<std::string> programs_in_pane(const kc::mux::ClosePreview& p, std::string_view pane) {
  std::vector<std::string> out;
  // Each item is joined alone, so every program comes back as its own string.
  for (auto& w : running_of(p, [&](const kc::mux::Running& r) { return r.pane == pane; }))
    for (auto& r : w) out.push_back(kc::flows::join_name_details({{r}}));
  return out;
}

std::string close_window_detail(const kc::Result<kc::mux::ClosePreview>& p) {
  // A failed preview gives the same sentence as one with nothing running.
  std::string running = p ? running_list(*p) : "";
  return running.empty() ? "Its panes close with it." : fmt::format("Still running: {}.", running);
}

std::string end_session_detail(const kc::Result<kc::mux::ClosePreview>& p, const std::optional<std::string>& note) {
  std::string detail = "Everything running in it stops.";
  if (p) {
    // The list replaces the general sentence, while the device count is added to whichever stands.
    if (std::string running = running_list(*p); !running.empty()) detail = fmt::format("Still running: {}.", running);
    if (p->clients > 1) detail += fmt::format(" It is open on {} devices.", p->clients);
  }
  return note ? fmt::format("{} {}", *note, detail) : detail;
}

bool is_window_id(std::string_view s) {
  // "@12" passes; "@" alone, "12" and "@1a" do not. At most 15 digits may follow the sign.
  return s.size() > 1 && s.size() <= 16 && s[0] == '@' &&
         std::all_of(s.begin() + 1, s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

}  // namespace varlith::closing
