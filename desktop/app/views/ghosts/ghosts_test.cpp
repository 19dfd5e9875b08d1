/*
 * Checks the ghost shells page from its state up to its drawn window. Scan and clean-up answers
 * are fed straight into the state functions, then fetched from a small server on loopback, and the
 * resulting state is rendered and searched for ids and texts. A clean-up runs in a fixed order:
 * begin, dry run, confirmation, real run, answer. The busy key, the notice, the stuck rows and the
 * stale mark carry the state between those steps, so many checks are about what each step sets or
 * clears.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "desktop/app/views/ghosts/ghosts_view.hpp"
#include "desktop/app/views/ghosts/render.hpp"
#include "desktop/core/ghosts.hpp"
#include "desktop/core/net.hpp"
#include "desktop/ui/test/testkit.hpp"
#include "kelm/testkit/served.hpp"

namespace varlith::ghosts {
namespace {

namespace kc = varlith::core;

// The default age of 600 seconds is drawn as "10m". The pid list is fixed and does not follow
// `procs`.
kp::Ghost ghost(std::string tty, std::string cwd, std::int64_t age = 600, std::uint32_t procs = 1) {
  kp::Ghost g;
  g.tty = std::move(tty);
  g.cwd = std::move(cwd);
  g.ageSec = age;
  g.procs = procs;
  g.argv = "-bash";
  g.pids = {101, 102};
  g.startedAt = 1797760800000;
  return g;
}

// The shell count is fixed at 3 and independent of the rows, so a page of four rows reads "4 ghost
// shells · 3 processes".
kp::PtysAnswer answer(std::vector<kp::Ghost> rows) {
  kp::PtysAnswer a;
  a.supported = true;
  a.ptys = kp::Ptys{.max = 4096, .used = 12, .level = "ok"};
  a.ghosts = kp::GhostList{.scannedAt = 1797760800000, .ttys = std::move(rows), .shells = 3};
  return a;
}

kc::Error status(std::uint16_t code) { return kc::status_error(code); }

kp::Outcome outcome(std::string tty, std::string state) { return kp::Outcome{std::move(tty), std::move(state), {1}, {}}; }

TEST(GhostsScan, FailuresKeepTheListAndSayWhy) {
  GhostsState s;
  s.machine_name = "box";
  // With a 404 as the very first answer there is no list to keep, only the error and the end of
  // checking.
  apply_scan(s, kc::fail(status(404)));
  EXPECT_FALSE(s.checking);
  EXPECT_FALSE(s.answer);
  EXPECT_EQ(s.error, "This machine's kelm does not list ghost shells. `kelm upgrade` there.");
  // The status decides the text, not the message: an error that merely says "(404)" counts as an
  // unreachable machine. A cause is appended after a colon.
  struct Case {
    kc::Error e;
    std::string text;
  } cases[] = {
      {status(403), "Only the machine's owner can see its ghost shells."},
      {status(500), "Couldn't reach box: HTTP 500"},
      {kc::Error{"nope (404)", {}, {}}, "Couldn't reach box: nope (404)"},
      {kc::error_with_cause("error sending request", kc::Error{"refused", {}, {}}),
       "Couldn't reach box: error sending request: refused"},
  };
  apply_scan(s, answer({ghost("/dev/pts/1", "/src")}));
  // Set by hand to show that the next good scan clears the mark along with any error.
  s.stale = true;
  apply_scan(s, answer({ghost("/dev/pts/1", "/src")}));
  EXPECT_FALSE(s.stale || s.error);
  for (auto& c : cases) {
    // Each failure replaces the error text of the one before, while the answer stays from the good
    // scan above.
    apply_scan(s, kc::fail(c.e));
    EXPECT_EQ(s.error, c.text);
    EXPECT_TRUE(s.answer) << "the last good list stays";
  }
}

TEST(GhostsScan, GroupsAndRowsFold) {
  GhostsState s;
  // The "/" group starts folded and the others open, so a toggle flips each away from its own
  // default.
  EXPECT_TRUE(group_collapsed(s, "/"));
  EXPECT_FALSE(group_collapsed(s, "/src"));
  toggle_group(s, "/");
  toggle_group(s, "/src");
  EXPECT_FALSE(group_collapsed(s, "/"));
  EXPECT_TRUE(group_collapsed(s, "/src"));
  // Rows are tracked by terminal and start closed; a second toggle takes the entry out again.
  toggle_row(s, "/dev/pts/1");
  EXPECT_TRUE(s.open_rows.contains("/dev/pts/1"));
  toggle_row(s, "/dev/pts/1");
  EXPECT_TRUE(s.open_rows.empty());
}

TEST(GhostsClean, DryRunConfirmsOnlyWhatWouldBeCleaned) {
  GhostsState s;
  s.machine_name = "box";
  // Without an answer there are no terminals to name, so the call returns none and must not leave
  // the state busy.
  EXPECT_FALSE(begin_clean(s, clean_target::All{}, "all")) << "nothing before the first scan";
  EXPECT_FALSE(s.busy);
  apply_scan(s, answer({ghost("/dev/pts/1", "/src"), ghost("/dev/pts/2", "/src"), ghost("/dev/pts/3", "")}));
  // A leftover notice, which starting a clean-up has to take away.
  s.notice = CleanNotice{"old", std::nullopt, true};
  auto ttys = begin_clean(s, clean_target::All{}, "all");
  ASSERT_TRUE(ttys);
  EXPECT_EQ(*ttys, (std::vector<std::string>{"/dev/pts/1", "/dev/pts/2", "/dev/pts/3"}));
  EXPECT_EQ(s.busy, "all");
  EXPECT_FALSE(s.notice);
  // The busy key of the first clean-up blocks a second one, even for a single row.
  EXPECT_FALSE(begin_clean(s, clean_target::Row{ghost("/dev/pts/1", "/src")}, "row:/dev/pts/1")) << "one at a time";

  // Mixed outcomes: of three terminals the middle one has changed, which leaves two to confirm.
  kp::CleanAnswer dry{.dryRun = true,
                      .ttys = {outcome("/dev/pts/1", "would-clean"), outcome("/dev/pts/2", "changed"),
                               outcome("/dev/pts/3", "would-clean")}};
  DryRunDone d = apply_dry_run(s, clean_target::All{}, "all", dry);
  EXPECT_TRUE(d.confirm);
  ASSERT_TRUE(s.confirm);
  EXPECT_EQ(s.confirm->title, "Clean up all 2 ghost shells?");
  EXPECT_EQ(s.confirm->ttys, (std::vector<std::string>{"/dev/pts/1", "/dev/pts/3"}));
  // Not busy while the dialog waits for an answer; taking the confirmation sets the key again.
  EXPECT_FALSE(s.busy);
  auto c = take_confirm(s);
  ASSERT_TRUE(c);
  EXPECT_EQ(s.busy, "all");
  // The first call moved the confirmation out, so a second one cannot start the same run twice.
  EXPECT_FALSE(take_confirm(s));

  // Nothing left to clean: a plain notice and a rescan.
  s.busy.reset();
  begin_clean(s, clean_target::All{}, "all");
  d = apply_dry_run(s, clean_target::All{}, "all", kp::CleanAnswer{.ttys = {outcome("/dev/pts/1", "not-a-ghost")}});
  EXPECT_TRUE(d.rescan);
  EXPECT_FALSE(s.confirm);
  EXPECT_EQ(s.notice->text, "Nothing to clean up: these changed since the list was read.");
  EXPECT_FALSE(s.notice->failed);
  begin_clean(s, clean_target::All{}, "all");
  // A failed dry run opens no dialog; it leaves a notice marked as failed with the reason.
  apply_dry_run(s, clean_target::All{}, "all", kc::fail(status(502)));
  EXPECT_EQ(s.notice->text, "Couldn't ask box what it would clean up: HTTP 502");
  EXPECT_TRUE(s.notice->failed);
}

TEST(GhostsClean, AnswersMarkStuckRowsReplaceTheListAndFailuresSayWhatHappened) {
  GhostsState s;
  s.machine_name = "box";
  apply_scan(s, answer({ghost("/dev/pts/1", "/src"), ghost("/dev/pts/2", "/src")}));
  // A stuck row from an earlier clean-up; the next answer replaces the set rather than adding to
  // it.
  s.stuck_rows = {"/dev/pts/9"};
  kp::CleanAnswer done{.freed = 1, .ttys = {outcome("/dev/pts/1", "cleaned"), outcome("/dev/pts/2", "left")}};
  // A process is still running in the second terminal, which makes that row stuck.
  done.ttys[1].left = {7};
  kp::PtysAnswer after = answer({ghost("/dev/pts/2", "/src")});
  // Differs from the 12 of the first scan, so the figure handed back can only come from the
  // clean-up's own scan.
  after.ptys->used = 11;
  done.after = after;
  s.stale = true;
  CleanDone d = apply_clean(s, CleanReply{done, std::nullopt});
  EXPECT_TRUE(d.report);
  EXPECT_FALSE(d.rescan);
  ASSERT_TRUE(d.ptys);
  EXPECT_EQ(d.ptys->used, 11u);
  EXPECT_EQ(s.stuck_rows, std::set<std::string>{"/dev/pts/2"});
  EXPECT_EQ(s.answer->ghosts->ttys.size(), 1u);
  EXPECT_FALSE(s.stale);
  EXPECT_TRUE(s.notice->failed) << "a shell still running keeps the notice";
  // A failed notice does not expire; only the plain one further down does.
  EXPECT_FALSE(expire_notice(s));

  // Everything was cleaned but no scan came along, so a rescan is asked for and the stuck set
  // empties.
  done = kp::CleanAnswer{.freed = 1, .ttys = {outcome("/dev/pts/2", "cleaned")}};
  d = apply_clean(s, CleanReply{done, std::nullopt});
  EXPECT_TRUE(d.rescan) << "no scan came with the answer";
  EXPECT_TRUE(s.stuck_rows.empty());
  EXPECT_EQ(s.notice->text, "Cleaned up 1 · 1 terminal freed");
  EXPECT_TRUE(expire_notice(s));
  EXPECT_FALSE(s.notice);

  // A failed connection means the request never arrived, so nothing was cleaned. After a timeout
  // the machine may have acted already, so the outcome stays open.
  kc::Error sent = kc::error_with_cause("error sending request for url (x)", kc::Error{"refused", {}, {}, kc::HttpKind::Connect});
  kc::Error late = kc::error_with_cause("error sending request for url (x)", kc::Error{"timed out", {}, {}, kc::HttpKind::Timeout});
  struct Case {
    CleanReply reply;
    std::string text;
    bool rescan;
  } cases[] = {
      {{kc::fail(status(500)), std::nullopt}, "box cleaned up nothing: HTTP 500", false},
      {{kc::fail(kc::Error{"not yours (403)", {}, {}}), Refusal{"not yours", 403}}, "box cleaned up nothing: not yours (403)",
       false},
      {{kc::fail(sent), std::nullopt}, "Couldn't reach box. Nothing was cleaned up.", false},
      {{kc::fail(late), std::nullopt},
       "box didn't answer. Some may have been cleaned up; the list refreshes when it does.", true},
      {{kc::fail(kc::Error{"broke (500)", {}, {}}), std::nullopt},
       "box didn't answer. Some may have been cleaned up; the list refreshes when it does.", true},
  };
  // State is reset for each case because a failure changes only part of it: busy is cleared, the
  // stuck rows stay, and the list turns stale exactly when a rescan is wanted.
  for (auto& c : cases) {
    s.stale = false;
    s.busy = "all";
    s.stuck_rows = {"/dev/pts/5"};
    d = apply_clean(s, c.reply);
    EXPECT_EQ(s.notice->text, c.text);
    EXPECT_TRUE(s.notice->failed);
    EXPECT_EQ(d.rescan, c.rescan) << c.text;
    EXPECT_EQ(s.stale, c.rescan) << c.text;
    EXPECT_FALSE(d.report || s.busy);
    EXPECT_EQ(s.stuck_rows, std::set<std::string>{"/dev/pts/5"});
  }
}

TEST(GhostsTexts, AgesStartsAndChecks) {
  // Ages round down to the largest whole unit and never fall below a minute: 119 seconds is "1m",
  // 86399 is "23h". The largest value divided by 86400 gives the last figure.
  for (auto [age, text] : std::initializer_list<std::pair<std::int64_t, const char*>>{
           {-5, "1m"}, {0, "1m"}, {119, "1m"}, {3599, "59m"}, {3600, "1h"}, {86399, "23h"}, {86400, "1d"},
           {std::numeric_limits<std::int64_t>::max(), "106751991167300d"}})
    EXPECT_EQ(ghost_age_text(age), text) << age;
  // Here the difference is in milliseconds. Below 60000, and for a scan time in the future, the
  // text is "just now".
  for (auto [ago, text] : std::initializer_list<std::pair<std::int64_t, const char*>>{
           {-1, "Checked just now"}, {59999, "Checked just now"}, {60000, "Checked 1m ago"},
           {3600000, "Checked 1h ago"}, {86400000, "Checked 1d ago"}})
    EXPECT_EQ(checked_text(1797760800000 + ago, 1797760800000), text) << ago;
  // The true difference does not fit in 64 bits; the expected figure is the largest signed value
  // divided by 86400000, so the subtraction has to saturate.
  EXPECT_EQ(checked_text(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()),
            "Checked 106751991167d ago");
  std::string start = ghost_start_text(1797760800000);
  // The instant is 10:00 UTC and the text is in local time, so a zone's offset can move it to the
  // day before or after.
  EXPECT_TRUE(start.starts_with("Dec 20, ") || start.starts_with("Dec 19, ") || start.starts_with("Dec 21, ")) << start;
  // The length is the same in every zone because the hour keeps two digits.
  EXPECT_EQ(start.size(), std::string("Dec 20, 10:00").size());
  // Times beyond what the calendar can express give an empty text instead of a wrong date.
  EXPECT_EQ(ghost_start_text(std::numeric_limits<std::int64_t>::max()), "");
  EXPECT_EQ(ghost_start_text(std::numeric_limits<std::int64_t>::min()), "");
}

// A machine on loopback: its scan takes only the fresh credentials, and its
// clean-up answers what the test sets.
struct Machine {
  // Held by the handler while it records the request and reads the answer to give.
  std::mutex m;
  // One "path token" entry per request, in order of arrival, so retries can be counted.
  std::vector<std::string> tokens;
  int clean_status = 200;
  std::string clean_body = R"({"dryRun":true,"freed":0,"ttys":[]})";
  // Declared after the fields its handler uses, so it is built after them and destroyed before
  // them.
  kelm::testkit::Served served{[this](kelm::httpd::ResponseWriter& w, kelm::httpd::Request& r) {
    std::lock_guard l(m);
    std::string token = r.header.get("x-varlith-token");
    tokens.push_back(r.path + " " + token);
    w.header().set("content-type", "application/json");
    if (r.path == "/api/ptys") {
      // Only the token "new" is accepted; "old" gets a 401, which is what sets off the retry.
      w.write_header(token == "new" ? 200 : 401);
      if (token == "new") w.write(R"({"supported":true,"ghosts":{"scannedAt":1,"ttys":[],"shells":0}})");
      return;
    }
    w.write_header(clean_status);
    w.write(clean_body);
  }};
  // Gives "old" at first and "new" once fresh credentials are asked for. With `fresh_works` false
  // it gives "old" both times, so the retry fails as well.
  kc::Connector connector(bool fresh_works = true) {
    std::string base = served.url("/");
    return kc::make_connector([base, fresh_works](bool fresh) -> kc::Task<kc::Result<kc::ApiTarget>> {
      co_return kc::ApiTarget{*kc::parse_url(base), kc::TokenAuth{fresh && fresh_works ? "new" : "old"}};
    });
  }
};

TEST(GhostsRequests, ScanAsksOnceMoreWithFreshCredentialsAndRefusalsAreTold) {
  Machine box;
  // Two layers: the outer value is empty if the job was dropped, the inner one holds the scan or
  // its error.
  auto scanned = kc::spawn_job(scan_job(box.connector())).wait();
  ASSERT_TRUE(scanned && *scanned) << (scanned && !*scanned ? scanned->error().chain() : "dropped");
  EXPECT_EQ(box.tokens, (std::vector<std::string>{"/api/ptys old", "/api/ptys new"}));
  box.tokens.clear();
  auto stale = kc::spawn_job(scan_job(box.connector(false))).wait();
  ASSERT_TRUE(stale && !*stale);
  EXPECT_EQ(stale->error().status, 401);
  // The second 401 ends it; asking for fresh credentials again would loop for as long as the
  // machine refuses.
  EXPECT_EQ(box.tokens.size(), 2u) << "one retry, no more";

  // A 403 with a reason is a refusal, so nothing was cleaned. A 500 with a reason, or a 200 that
  // cannot be read, leaves the outcome open, while a 500 with an empty body is told as nothing
  // cleaned.
  struct Case {
    int status;
    std::string body;
    std::optional<std::uint16_t> refused;
    std::string text;
  } cases[] = {
      {403, R"({"error":"not yours"})", 403, "box cleaned up nothing: not yours (403)"},
      {500, R"({"error":"broke"})", std::nullopt,
       "box didn't answer. Some may have been cleaned up; the list refreshes when it does."},
      {500, "", std::nullopt, "box cleaned up nothing: HTTP 500"},
      {200, "not json", std::nullopt,
       "box didn't answer. Some may have been cleaned up; the list refreshes when it does."},
  };
  for (auto& c : cases) {
    box.clean_status = c.status;
    box.clean_body = c.body;
    auto reply = kc::spawn_job(clean_request(box.connector(), {"/dev/pts/1"}, true)).wait();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->refused ? std::optional(reply->refused->status) : std::nullopt, c.refused) << c.body;
    GhostsState s;
    s.machine_name = "box";
    apply_clean(s, std::move(*reply));
    EXPECT_EQ(s.notice->text, c.text) << c.status << c.body;
  }
}

// Visits a parent before its children and ends each text with "|", so a check such as
// "Cancel|Clean up all 2|" also proves order and adjacency.
void walk(const ui::Element& e, std::vector<std::string>& ids, std::string& text) {
  if (!e.id_.empty()) ids.push_back(e.id_);
  if (!e.text.empty()) text += e.text + "|";
  for (auto& c : e.children) walk(c, ids, text);
}
struct Drawn {
  std::vector<std::string> ids;
  std::string text;
  bool has(std::string_view id) const { return std::find(ids.begin(), ids.end(), id) != ids.end(); }
};
Drawn drawn(const ui::Element& e) {
  Drawn d;
  walk(e, d.ids, d.text);
  return d;
}
// Returns the first match in that same order, pointing into `e`, so the tree has to be kept in a
// variable while the result is used.
const ui::Element* find(const ui::Element& e, std::string_view id) {
  if (e.id_ == id) return &e;
  for (auto& c : e.children)
    if (auto* f = find(c, id)) return f;
  return nullptr;
}

// A window for the page's list to be drawn in, and the list's rows.
struct PageList {
  // Must come before the window, which is opened from it as the struct is built.
  ui::test::TestApp t;
  ui::AppWindow& w = t.open([](ui::AppWindow&) { return ui::div(); });
  GhostsRows rows;
};

Palette test_palette() {
  Palette p;
  p.background = rgb_to_hsl(rgb_hex(0x1e1e1e));
  p.panel = rgb_to_hsl(rgb_hex(0x252526));
  p.text = rgb_to_hsl(rgb_hex(0xe0e0e0));
  p.muted_text = rgb_to_hsl(rgb_hex(0xa0a0a0));
  p.faint_text = rgb_to_hsl(rgb_hex(0x707070));
  p.error = rgb_to_hsl(rgb_hex(0xe05050));
  return p;
}

TEST(GhostsPage, BeforeTheFirstAnswerAndWithOne) {
  PageList l;
  Palette p = test_palette();
  GhostsState s;
  s.machine_name = "box";
  s.explain_open = true;
  auto d = drawn(render_ghosts_page(s, l.rows, l.w, p, "mono", 0, {}));
  EXPECT_NE(d.text.find("one of this computer's limited terminals"), std::string::npos) << d.text;
  EXPECT_TRUE(d.text.ends_with("Looking…|"));
  // There is nothing to check again while the first answer is still awaited.
  EXPECT_FALSE(d.has("ghost-again"));
  s.error = "Couldn't reach box: stopped";
  s.explain_open = false;
  d = drawn(render_ghosts_page(s, l.rows, l.w, p, "mono", 0, {}));
  EXPECT_TRUE(d.has("ghost-what"));
  EXPECT_EQ(d.text.find("Looking…"), std::string::npos);

  // A folder name with controls is drawn without them; the no-folder group
  // is last and folded.
  s.error.reset();
  // Two hours old with three processes, drawn as "2h" and "+2" for those beyond the first. The
  // escape and bell characters vanish from the path, but the printable "]0;x" between them stays.
  kp::Ghost odd = ghost("/dev/pts/4", "/src/we\x1b]0;x\x07ird", 7200, 3);
  apply_scan(s, answer({ghost("/dev/pts/1", "/src/app"), ghost("/dev/pts/2", "/src/app"), odd,
                        ghost("/dev/pts/3", "/")}));
  // Three different row states at once: one opened, one that didn't stop, and a folder being
  // cleaned.
  s.open_rows = {"/dev/pts/4"};
  s.stuck_rows = {"/dev/pts/2"};
  s.busy = "folder:/src/app";
  // Drawn 120000 ms after the scan, hence "Checked 2m ago".
  ui::Element page = render_ghosts_page(s, l.rows, l.w, p, "mono", 1797760800000 + 120000, {});
  d = drawn(page);
  EXPECT_NE(d.text.find("4 ghost shells · 3 processes|· PTY 12 of 4096|Clean up all 4|"), std::string::npos) << d.text;
  EXPECT_NE(d.text.find("Checked 2m ago|Check again|"), std::string::npos);
  EXPECT_NE(d.text.find("Didn't stop|/dev/pts/2|10m|Try again|"), std::string::npos) << d.text;
  EXPECT_NE(d.text.find("+2|/dev/pts/4|2h|Clean up|"), std::string::npos) << d.text;
  EXPECT_EQ(d.text.find('\x1b'), std::string::npos);
  EXPECT_NE(d.text.find("/src/we]0;xird|Copy path|"), std::string::npos) << d.text;
  EXPECT_NE(d.text.find("Cleaning up…"), std::string::npos);
  // Searches from the back, since the group without a folder has to be the last one drawn.
  auto last_group = std::find_if(d.ids.rbegin(), d.ids.rend(), [](auto& id) { return id.starts_with("ghost-group-"); });
  EXPECT_EQ(*last_group, "ghost-group-/");
  EXPECT_FALSE(d.has("ghost-row-/dev/pts/3")) << "the no-folder group starts folded";
  EXPECT_EQ(find(page, "ghost-clean-all")->style.opacity, 0.5f) << "every button waits while one runs";
  s.busy.reset();
  EXPECT_FALSE(drawn(render_ghosts_page(s, l.rows, l.w, p, "mono", 0, {})).text.find("Cleaning up…") != std::string::npos);
}

// The rows a frame keeps from the last follow each change of the shells
// and of the folds: a clean-up's list, a scan, a folder folded.
TEST(GhostsPage, KeptRowsFollowEachChangeOfTheShells) {
  PageList l;
  Palette p = test_palette();
  GhostsState s;
  s.machine_name = "box";
  apply_scan(s, answer({ghost("/dev/pts/1", "/src"), ghost("/dev/pts/2", "/src")}));
  // Draws into the same kept list each time, so rows left over from the previous frame would show
  // up here.
  auto rows_drawn = [&](const GhostsState* of = nullptr) {
    std::string out;
    for (const auto& id : drawn(render_ghosts_page(of ? *of : s, l.rows, l.w, p, "mono", 0, {})).ids)
      if (id.starts_with("ghost-row-")) out += id.substr(10) + " ";
    return out;
  };
  EXPECT_EQ(rows_drawn(), "/dev/pts/1 /dev/pts/2 ");
  EXPECT_EQ(rows_drawn(), "/dev/pts/1 /dev/pts/2 ") << "a frame with nothing changed";
  kp::CleanAnswer done{.freed = 1, .ttys = {outcome("/dev/pts/1", "cleaned")}};
  done.after = answer({ghost("/dev/pts/2", "/src")});
  apply_clean(s, CleanReply{done, std::nullopt});
  EXPECT_EQ(rows_drawn(), "/dev/pts/2 ");
  // One row stays and one is new, so the kept rows must follow a scan as well as a clean-up.
  apply_scan(s, answer({ghost("/dev/pts/2", "/src"), ghost("/dev/pts/5", "/src")}));
  EXPECT_EQ(rows_drawn(), "/dev/pts/2 /dev/pts/5 ");
  toggle_group(s, "/src");
  EXPECT_EQ(rows_drawn(), "");
  // Another state drawn into the same list is read anew, whatever its count.
  GhostsState other = s;
  toggle_group(other, "/src");
  // Both states now carry the same revision, so a cache that compared only that number would show
  // the folded rows of the first.
  other.rows_rev = s.rows_rev;
  EXPECT_EQ(rows_drawn(&other), "/dev/pts/2 /dev/pts/5 ");
}

TEST(GhostsPage, DialogOnlyWithAnAnswerAndTheNotice) {
  PageList l;
  Palette p = test_palette();
  GhostsState s;
  s.confirm = CleanConfirm{"Clean up all 2 ghost shells?", "Ends 2 processes", "Clean up all 2", {"a", "b"}, "all"};
  // A confirmation alone is not enough: without an answer the dialog is not drawn.
  EXPECT_FALSE(drawn(render_ghosts_root(s, l.rows, l.w, {1}, {2}, p, "mono", 0, {})).has("ghost-confirm"));
  // Even an empty list counts as an answer.
  apply_scan(s, answer({}));
  s.notice = CleanNotice{"Cleaned up 2", std::string("1 changed since the list was read and was left alone."), false};
  auto d = drawn(render_ghosts_root(s, l.rows, l.w, {1}, {2}, p, "mono", 0, {}));
  for (auto id : {"ghost-confirm", "ghost-scrim", "ghost-cancel", "ghost-run", "ghost-notice"}) EXPECT_TRUE(d.has(id)) << id;
  EXPECT_NE(d.text.find("Cleaned up 2|1 changed since"), std::string::npos) << d.text;
  EXPECT_NE(d.text.find("Cancel|Clean up all 2|"), std::string::npos);
}

TEST(GhostsPage, OfManyShellsOnlyThoseInViewAreBuiltAndTheLastIsAScrollAway) {
  ui::test::TestApp t;
  GhostsState s;
  s.machine_name = "box";
  std::vector<kp::Ghost> rows;
  // Spread over three folders by remainder, 200 shells in each.
  for (int i = 0; i < 600; i++) rows.push_back(ghost("/dev/pts/" + std::to_string(i), "/src/p" + std::to_string(i % 3)));
  apply_scan(s, answer(rows));
  // Grouped by the same function the test takes its order from, so the last folder and shell need
  // not be guessed.
  auto groups = kc::group_ghosts_by_folder(s.answer->ghosts->ttys);
  ASSERT_EQ(groups.size(), 3u);
  const std::string last = "ghost-row-" + groups.back().rows.back().tty, last_head = "ghost-group-" + group_key(groups.back());
  GhostsRows list;
  Palette p = test_palette();
  ui::AppWindow& w = t.open([&](ui::AppWindow& win) { return render_ghosts_root(s, list, win, {1}, {2}, p, "mono", 0, {}); });
  t.run_until_idle();
  // A reference, so the count read after the later refresh is the new one.
  const auto& shown = list.handle().rows();
  EXPECT_EQ(shown.count, 1 + 3 + 600 + 1u) << "every folder and shell is a row of the list";
  // Building must depend on the window's height, not on the 600 shells.
  EXPECT_LT(shown.built, 40u);
  EXPECT_LT(w.nodes().size(), 1000u);
  EXPECT_TRUE(w.find("ghost-clean-all"));
  EXPECT_FALSE(w.find(last));
  // Far more than the list's height, so the scroll stops at its end.
  t.scroll("ghosts", {0, -100000});
  ASSERT_TRUE(w.find(last)) << "scrolled to the end";
  EXPECT_FALSE(w.find("ghost-clean-all"));
  // The last folder folded from there: the view comes back up to its head.
  toggle_group(s, group_key(groups.back()));
  w.refresh();
  t.run_until_idle();
  // Folding hides the folder's 200 shells but keeps its head, which takes 600 down to 400.
  EXPECT_EQ(shown.count, 1 + 3 + 400 + 1u);
  EXPECT_TRUE(w.find(last_head));
  EXPECT_FALSE(w.find(last));
}

TEST(GhostsPage, CopyPathLeavesOutControls) {
  ui::test::TestApp t;
  // Holds an escape, a newline, a delete and the two-byte control U+009B. All four go, while "é",
  // also two bytes, stays; removing single bytes blindly would break it.
  copy_path(ghost("/dev/pts/1", "/src/a\x1b[2Jb\nc\xc2\x9b\x7f\xc3\xa9"), t.app);
  EXPECT_EQ(t.clipboard_text(), "/src/a[2Jbc\xc3\xa9");
}

TEST(GhostsPage, CleanButtonReadsOnItsBackground) {
  Palette p = test_palette();
  ui::Element b = ghost_clean_button("x", "Clean up", true, p);
  // The button's background is the error colour at 14 percent over the panel, so the contrast is
  // measured against that blend.
  Hsla back = composite(Hsla{p.error.h, p.error.s, p.error.l, p.error.a * 0.14f}, p.panel);
  // 4.5 is the WCAG AA minimum for normal text.
  EXPECT_GE(contrast_srgb(q8(hsl_to_rgb(hsla_of(*b.style.text.color))), q8(hsl_to_rgb(back))), 4.5);
  EXPECT_EQ(ghost_clean_button("x", "Clean up", false, p).style.opacity, 0.5f);
}

}  // namespace
}  // namespace varlith::ghosts
