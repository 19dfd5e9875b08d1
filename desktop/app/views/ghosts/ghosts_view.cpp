/*
 * Scans one machine for ghost shells and cleans them up in two steps, with plain functions on
 * GhostsState deciding and coroutines doing the requests. A clean-up goes from ask_clean through
 * begin_clean and a dry run to apply_dry_run, which opens the dialog; run_confirmed_clean then
 * sends the real request and apply_done_clean takes in the reply. `busy` admits one such request
 * at a time and `checking` does the same for scans, so every way a job can end has to clear its
 * flag. Whatever changes `answer` or `collapsed` also raises `rows_rev`, or the page keeps drawing
 * its old rows.
 */
#include "desktop/app/views/ghosts/ghosts_view.hpp"

#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "desktop/app/shell/changes.hpp"
#include "desktop/core/api.hpp"
#include "desktop/core/records/calls.hpp"

namespace varlith::ghosts {

namespace kc = varlith::core;

std::string group_key(const kc::GhostGroup& g) { return g.no_folder ? "/" : g.path; }

// The map holds just the folders somebody has toggled. Without an entry "/" counts as folded and a
// real folder as open, so the first toggle of "/" stores false and the first toggle of "/src"
// stores true.
bool group_collapsed(const GhostsState& s, const std::string& key) {
  auto it = s.collapsed.find(key);
  return it == s.collapsed.end() ? key == "/" : it->second;
}

// A failed scan keeps the last answer and leaves `stale` as it was, so the page can show the error
// above the older list. Only a good answer clears both.
void apply_scan(GhostsState& s, kc::Result<kp::PtysAnswer> result) {
  s.checking = false;
  if (result) {
    s.answer = std::move(*result);
    ++s.rows_rev;
    s.error.reset();
    s.stale = false;
    return;
  }
  const kc::Error& e = result.error();
  if (e.status == 403) s.error = "Only the machine's owner can see its ghost shells.";
  else if (e.status == 404) s.error = "This machine's kelm does not list ghost shells. `kelm upgrade` there.";
  else s.error = fmt::format("Couldn't reach {}: {}", s.machine_name, e.chain());
}

void toggle_group(GhostsState& s, const std::string& key) {
  s.collapsed[key] = !group_collapsed(s, key);
  ++s.rows_rev;
}

// rows_rev stays put here: an open row draws its details inside its own list row, so the set of
// rows does not change.
void toggle_row(GhostsState& s, const std::string& tty) {
  if (!s.open_rows.erase(tty)) s.open_rows.insert(tty);
}

// A row or folder target carries its own copy of the shells and asks for those, even if a scan has
// replaced the list since. The All target reads the current answer instead and gives nothing when
// there is no list.
std::vector<std::string> clean_ttys(const GhostsState& s, const CleanTarget& t) {
  if (auto* r = std::get_if<clean_target::Row>(&t)) return {r->ghost.tty};
  if (auto* f = std::get_if<clean_target::Folder>(&t)) return kc::ghost_ttys(f->group.rows);
  if (!s.answer || !s.answer->ghosts) return {};
  return kc::ghost_ttys(s.answer->ghosts->ttys);
}

std::optional<std::vector<std::string>> begin_clean(GhostsState& s, const CleanTarget& t, const std::string& key) {
  // `busy` is set only once both checks have passed, since a caller that gets nullopt sends no
  // request that would clear it later.
  if (s.busy) return std::nullopt;
  auto ttys = clean_ttys(s, t);
  if (ttys.empty()) return std::nullopt;
  s.busy = key;
  s.notice.reset();
  return ttys;
}

namespace {

kc::CleanScope scope_of(const CleanTarget& t) {
  if (auto* r = std::get_if<clean_target::Row>(&t)) return kc::clean_scope::One{r->ghost};
  if (auto* f = std::get_if<clean_target::Folder>(&t))
    return kc::clean_scope::Folder{f->group.path, f->group.no_folder};
  return kc::clean_scope::All{};
}

}  // namespace

// The dialog's ttys come from the confirmation built on the dry run's result, not from the list
// first asked for, so the second request names what the person was shown. With nothing to clean
// the list on the page is out of date, hence the rescan.
DryRunDone apply_dry_run(GhostsState& s, const CleanTarget& t, const std::string& key,
                         kc::Result<kp::CleanAnswer> result) {
  s.busy.reset();
  if (!result) {
    s.notice = CleanNotice{fmt::format("Couldn't ask {} what it would clean up: {}", s.machine_name,
                                       result.error().chain()),
                           std::nullopt, true};
    return {};
  }
  auto c = kc::ghost_clean_confirmation(scope_of(t), result->ttys, s.machine_name);
  if (!c) {
    s.notice = CleanNotice{std::string(kc::kNothingToClean), std::nullopt, false};
    return {.rescan = true};
  }
  s.confirm = CleanConfirm{std::move(c->title), std::move(c->body), std::move(c->button), std::move(c->ttys), key};
  return {.confirm = true};
}

std::optional<CleanConfirm> take_confirm(GhostsState& s) {
  // Taking the request out closes the dialog and makes a second press find nothing, so one
  // confirmation starts one clean-up.
  auto c = std::exchange(s.confirm, std::nullopt);
  if (c) s.busy = c->target;
  return c;
}

CleanDone apply_clean(GhostsState& s, CleanReply reply) {
  s.busy.reset();
  CleanDone done;
  if (reply.answer) {
    const kp::CleanAnswer& a = *reply.answer;
    auto summary = kc::ghost_clean_summary(a);
    auto left = kc::left_running_ttys(a);
    // Shells left running turn the notice into a failed one, which expire_notice leaves in place.
    s.notice = CleanNotice{std::move(summary.summary), std::move(summary.details), !left.empty()};
    // The set is replaced whole, so a row marked by an earlier clean-up loses its mark unless this
    // answer names it again.
    s.stuck_rows = std::set<std::string>(left.begin(), left.end());
    if (a.after) {
      s.answer = *a.after;
      ++s.rows_rev;
      s.stale = false;
    } else {
      done.rescan = true;
    }
    done.report = true;
    if (s.answer) done.ptys = s.answer->ptys;
    return done;
  }
  // The order of the cases matters: a refusal, an error status and a machine never reached each
  // mean nothing was cleaned. What remains is a request that may have run without its answer
  // arriving, so the list is marked stale and scanned again.
  const kc::Error& e = reply.answer.error();
  std::string text;
  if (reply.refused)
    text = fmt::format("{} cleaned up nothing: {} ({})", s.machine_name, reply.refused->text, reply.refused->status);
  else if (e.status)
    text = fmt::format("{} cleaned up nothing: {}", s.machine_name, e.chain());
  else if (kc::never_reached(e))
    text = fmt::format("Couldn't reach {}. Nothing was cleaned up.", s.machine_name);
  else {
    text = fmt::format("{} didn't answer. Some may have been cleaned up; the list refreshes when it does.",
                       s.machine_name);
    s.stale = true;
    done.rescan = true;
  }
  s.notice = CleanNotice{std::move(text), std::nullopt, true};
  return done;
}

bool expire_notice(GhostsState& s) {
  if (!s.notice || s.notice->failed) return false;
  s.notice.reset();
  return true;
}

std::string ghost_age_text(std::int64_t age) {
  if (age < 0) age = 0;
  // Whole units, rounded down: 59 seconds gives "1m" through the minimum, 3599 gives "59m", 3600
  // gives "1h" and 172800 gives "2d".
  if (age < 3600) return fmt::format("{}m", std::max<std::int64_t>(1, age / 60));
  if (age < 86400) return fmt::format("{}h", age / 3600);
  return fmt::format("{}d", age / 86400);
}

std::string ghost_start_text(std::int64_t started_ms) {
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Division rounds toward zero, so times before 1970 need one second less to round down: -1500 ms
  // gives -1 with remainder -500, and so -2.
  std::time_t secs = static_cast<std::time_t>(started_ms / 1000 - (started_ms % 1000 < 0 ? 1 : 0));
  std::tm local{};
  // Years of four digits are the calendar's range; a start outside it is no time at all.
  if (!localtime_r(&secs, &local) || local.tm_mon < 0 || local.tm_mon > 11 || local.tm_year < 1 - 1900 ||
      local.tm_year > 9999 - 1900)
    return {};
  return fmt::format("{} {}, {:02}:{:02}", months[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min);
}

std::string checked_text(std::int64_t now_ms, std::int64_t scanned_at) {
  std::int64_t d;
  // A difference too large for 64 bits counts as the longest age rather than overflowing, which
  // would be undefined. A scan time ahead of the local clock gives a negative difference and reads
  // "just now".
  if (__builtin_sub_overflow(now_ms, scanned_at, &d)) d = std::numeric_limits<std::int64_t>::max();
  if (d < 60000) return "Checked just now";
  if (d < 3600000) return fmt::format("Checked {}m ago", d / 60000);
  if (d >= 86400000) return fmt::format("Checked {}d ago", d / 86400000);
  return fmt::format("Checked {}h ago", d / 3600000);
}

// Only a 401 leads to a second try, and only one: the answer to the second request is returned
// whatever it is.
kc::Task<kc::Result<kp::PtysAnswer>> scan_job(kc::Connector c) {
  auto t = co_await kc::connect_target(c, false);
  if (!t) co_return kc::fail(t.error());
  auto r = co_await kc::get_ptys(*t);
  if (r || r.error().status != 401) co_return r;
  // The machine forgot the target's credentials: once more with new ones.
  auto fresh = co_await kc::connect_target(c, true);
  if (!fresh) co_return kc::fail(fresh.error());
  co_return co_await kc::get_ptys(*fresh);
}

// `run` separates the dry run from the real clean-up; everything else about the two requests is
// the same. Each failure comes back inside the reply, so apply_clean can tell them apart.
kc::Task<CleanReply> clean_request(kc::Connector c, std::vector<std::string> ttys, bool run) {
  auto t = co_await kc::connect_target(c, false);
  if (!t) co_return CleanReply{kc::fail(t.error()), std::nullopt};
  kc::HttpRequest rq = kc::build_api_request("POST", *t, "/api/ptys/clean");
  rq.timeout = std::chrono::seconds(60);
  rq.headers.emplace_back("content-type", "application/json");
  rq.body = kc::clean_ptys_body(ttys, run);
  auto r = co_await kc::http_send(std::move(rq));
  if (!r) co_return CleanReply{kc::fail(r.error()), std::nullopt};
  if (auto e = kc::check_api_status(*r)) {
    CleanReply out{kc::fail(*e), std::nullopt};
    // Only a 4xx whose error carries no status of its own, and whose body holds a non-empty
    // message, becomes a refusal. Otherwise the plain error stands and apply_clean words it.
    if (r->status >= 400 && r->status <= 499 && !e->status)
      if (auto body = kc::answers::parse_error_body(r->body); body && !body->error.empty())
        out.refused = Refusal{body->error, r->status};
    co_return out;
  }
  if (r->body_error) co_return CleanReply{kc::fail(*r->body_error), std::nullopt};
  auto a = kc::answers::parse_clean_answer(r->body);
  if (!a) co_return CleanReply{kc::fail(kc::error_with_cause("error decoding response body",
                                                             kc::Error{a.error().text(), {}, {}})),
                               std::nullopt};
  co_return CleanReply{std::move(*a), std::nullopt};
}

namespace {

void focus(GhostsView& v, ui::FocusHandle h) {
  if (v.window) v.window->focus(h);
}

}  // namespace

namespace {

void launch_scan(GhostsView& v, Gx& cx) {
  if (!v.services) return;
  v.s.checking = true;
  cx.notify();
  api::run_job_or_dropped(
      *v.services, cx.app(), cx.weak_entity(), scan_job(v.connector),
      [](GhostsView& self, kc::Result<kp::PtysAnswer> r, Gx& c) {
        apply_scan(self.s, std::move(r));
        c.notify();
      },
      [](GhostsView& self, Gx& c) {
        // A job that ends without a result is passed on as a failure, because apply_scan is what
        // clears `checking`; left set, it would make start_scan ignore every later ask.
        apply_scan(self.s, kc::fail("stopped"));
        c.notify();
      });
}

void check_again(GhostsView& v, Gx& cx) { start_scan(v, cx); }

void apply_done_clean(GhostsView& v, CleanReply reply, Gx& cx) {
  CleanDone done = apply_clean(v.s, std::move(reply));
  // This goes through start_scan, so a scan already under way is not doubled.
  if (done.rescan) check_again(v, cx);
  if (done.report) {
    if (v.services) v.services->ghosts_cleaned(v.machine, done.ptys);
    if (v.window && v.window->schedule) {
      auto weak = cx.weak_entity();
      ui::App* app = &cx.app();
      // The timer holds the view weakly, so a pending notice does not keep a closed view alive.
      // expire_notice looks at the notice present when the timer fires and leaves a failed one
      // standing.
      v.notice_timer = v.window->schedule(std::chrono::seconds(5), [weak, app] {
        weak.update(*app, [](GhostsView& self, Gx& c) {
          if (expire_notice(self.s)) c.notify();
        });
      });
    }
  }
  cx.notify();
}

}  // namespace

// One scan at a time: a second ask while one runs does nothing.
void start_scan(GhostsView& v, Gx& cx) {
  if (v.s.checking) return;
  launch_scan(v, cx);
}

void ask_clean(GhostsView& v, CleanTarget t, std::string key, Gx& cx) {
  // This comes before begin_clean, which sets `busy`: without services no job would run to clear
  // it again.
  if (!v.services) return;
  auto ttys = begin_clean(v.s, t, key);
  if (!ttys) return;
  cx.notify();
  // The target and key are copied into the callback because the answer arrives after this function
  // has returned. The same callback serves the stopped case, so `busy` is cleared there too.
  auto apply = [t, key](GhostsView& self, CleanReply r, Gx& c) {
    DryRunDone done = apply_dry_run(self.s, t, key, std::move(r.answer));
    if (done.rescan) check_again(self, c);
    if (done.confirm) focus(self, self.dialog_focus);
    c.notify();
  };
  api::run_job_or_dropped(*v.services, cx.app(), cx.weak_entity(), clean_request(v.connector, std::move(*ttys), false),
                          apply, [apply](GhostsView& self, Gx& c) {
                            apply(self, CleanReply{kc::fail("stopped"), std::nullopt}, c);
                          });
}

// Nothing is sent and `busy` needs no reset, as apply_dry_run cleared it before opening the
// dialog. Focus goes back to the page from the dialog that is about to vanish.
void close_confirm(GhostsView& v, Gx& cx) {
  v.s.confirm.reset();
  focus(v, v.focus_handle);
  cx.notify();
}

bool on_confirm_key(GhostsView& v, const ui::KeyEvent& key, Gx& cx) {
  if (key.key != "escape" && key.key != "enter" && key.key != "space") return false;
  close_confirm(v, cx);
  return true;
}

void run_confirmed_clean(GhostsView& v, Gx& cx) {
  // Checked before take_confirm, which would otherwise drop the request and leave `busy` set with
  // no job to clear it.
  if (!v.services) return;
  auto c = take_confirm(v.s);
  if (!c) return;
  focus(v, v.focus_handle);
  cx.notify();
  api::run_job_or_dropped(
      *v.services, cx.app(), cx.weak_entity(), clean_request(v.connector, std::move(c->ttys), true),
      [](GhostsView& self, CleanReply r, Gx& x) { apply_done_clean(self, std::move(r), x); },
      [](GhostsView& self, Gx& x) { apply_done_clean(self, CleanReply{kc::fail("stopped"), std::nullopt}, x); });
}

void copy_path(const kp::Ghost& g, ui::App& app) {
  // A folder name holding controls must not reach a terminal through a
  // paste: C0, DEL and C1 are left out, not replaced.
  std::string path;
  std::string_view cwd = g.cwd;
  for (std::size_t i = 0; i < cwd.size(); i++) {
    auto b = static_cast<unsigned char>(cwd[i]);
    if (b < 0x20 || b == 0x7f) continue;
    if (b == 0xc2 && i + 1 < cwd.size() && static_cast<unsigned char>(cwd[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(cwd[i + 1]) <= 0x9f) {
      i++;
      continue;
    }
    path += cwd[i];
  }
  app.platform().write_clipboard(ui::Selection::clipboard, {ui::ClipboardItem{std::move(path), {}}});
}

GhostsEntity new_ghosts_view(ui::App& app, api::Services* services, ui::AppWindow* window, const SavedTarget& machine,
                             std::string machine_name, bool explain_open) {
  GhostsEntity e = app.create<GhostsView>();
  e.update(app, [&](GhostsView& v, Gx& cx) {
    v.s.machine_name = std::move(machine_name);
    v.s.explain_open = explain_open;
    v.focus_handle = app.focus_handle();
    v.dialog_focus = app.focus_handle();
    v.machine = machine;
    v.services = services;
    v.window = window;
    if (services) v.connector = services->connector_for(machine);
    v.s.checking = true;
    // launch_scan is called directly because `checking` is already true in a new state, and
    // start_scan would return at once.
    launch_scan(v, cx);
  });
  return e;
}

}  // namespace varlith::ghosts
