// The jobs that drive this machine's tmux directly, against a real share of
// this build's kelm with its own tmux on a private socket.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "desktop/app/machine/localjobs.hpp"
#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/testkit/home.hpp"
#include "desktop/app/testkit/share.hpp"
#include "desktop/core/api.hpp"

namespace {

using namespace varlith::machine;
namespace kc = varlith::core;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Blocks the test until the job ends. kc::run_blocking wraps the job's own answer in an optional,
// so a job that ends in an error Result still passes the check here, and the caller looks at that
// error itself.
template <class T>
T run_job_now(kc::Task<T> job) {
  auto v = kc::run_blocking(std::move(job));
  EXPECT_TRUE(v.has_value());
  return std::move(*v);
}

// Needs no tmux server: only the argument vectors and the pane id rule are compared. A resize step
// is 4 columns sideways but 2 rows up or down.
TEST(LocalTmuxArgs, ExactVectors) {
  using V = std::vector<std::string>;
  // To tmux the leading "=" asks for an exact session name instead of a prefix match, and the
  // trailing ":" ends the session part, which leaves the session's current window as the target.
  const std::string t = "=bars__d1:";
  EXPECT_EQ(select_pane_args("%3"), (V{"select-pane", "-t", "%3"}));
  EXPECT_EQ(kill_pane_args("%3"), (V{"kill-pane", "-t", "%3"}));
  struct Case {
    Direction d;
    V move, resize;
  } cases[] = {
      {Direction::left, {"select-pane", "-t", t, "-L"}, {"resize-pane", "-t", t, "-L", "4"}},
      {Direction::right, {"select-pane", "-t", t, "-R"}, {"resize-pane", "-t", t, "-R", "4"}},
      {Direction::up, {"select-pane", "-t", t, "-U"}, {"resize-pane", "-t", t, "-U", "2"}},
      {Direction::down, {"select-pane", "-t", t, "-D"}, {"resize-pane", "-t", t, "-D", "2"}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(move_pane_args(t, c.d), c.move);
    EXPECT_EQ(resize_pane_args(t, c.d), c.resize);
  }
  // The whole text has to be a percent sign and at least one digit. "%1a" and "%1 ; kill-server"
  // start like an id and are still refused.
  for (auto [id, ok] : {std::pair{"%0", true}, {"%123", true}, {"%", false}, {"12", false}, {"%1a", false},
                        {"bars", false}, {"%1 ; kill-server", false}, {"=bars:", false}})
    EXPECT_EQ(is_pane_id(id), ok) << id;
}

TEST(LocalTmuxArgs, PaneRowsAndLocales) {
  // The fields are id, left, top, width, height, active and zoomed. Three lines give two rows,
  // because the line with too few fields is passed over, while a bad number costs only its own
  // value.
  auto rows = pane_rows_of("%1 0 0 40 24 1 0\nshort line\n%2 41 0 x 24 0 0\n");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, "%1");
  EXPECT_TRUE((*rows)[0].active);
  EXPECT_EQ((*rows)[0].geometry->width, 40);
  EXPECT_EQ((*rows)[1].geometry->left, 41);
  EXPECT_EQ((*rows)[1].geometry->width, 0);  // a number that does not parse
  // Only the list's own line says the window is zoomed.
  EXPECT_FALSE(pane_rows_of("%1 0 0 80 24 1 1\n"));
  for (auto [v, ok] : {std::pair{"en_US.UTF-8", true}, {"C.utf8", true}, {"de_DE.Utf8", true}, {"C", false},
                       {"POSIX", false}, {"en_US.ISO-8859-1", false}})
    EXPECT_EQ(names_utf8(v), ok) << v;
}

// The locale check's answers in a row, each against the state the ones
// before it left: the mark changes only on a client's own word, and a
// missing client is asked after again at most five times.
TEST(LocaleCheckAnswers, MarkAndRetriesFollowTheClient) {
  // A default answer means no client is attached: nothing failed, yet client_utf8 is empty. A
  // failure leaves it empty too, so the failed flag is what tells the two apart.
  const LocaleAnswer no_client{}, utf8{false, true, ""}, plain{false, false, ""}, failed{true, std::nullopt, "gone"};
  // The last four columns are what is expected after the step. Retries count only the repeats
  // granted: the step with can_retry false leaves the count at 1, and the one after the fifth
  // leaves it at 5.
  struct Step {
    const char* name;
    LocaleAnswer answer;
    bool can_retry;
    bool retry, redraw, no_utf8;
    std::uint32_t retries;
  } steps[] = {
      {"no client yet", no_client, true, true, false, false, 1},
      {"a client without UTF-8", plain, true, false, true, true, 1},
      {"the same again", plain, true, false, false, true, 1},
      {"a failure clears the mark", failed, true, false, true, false, 1},
      {"no client, no loop to wait on", no_client, false, false, false, false, 1},
      {"no client 2", no_client, true, true, false, false, 2},
      {"no client 3", no_client, true, true, false, false, 3},
      {"no client 4", no_client, true, true, false, false, 4},
      {"no client 5", no_client, true, true, false, false, 5},
      {"no client, retries spent", no_client, true, false, false, false, 5},
      {"a client without UTF-8 at last", plain, true, false, true, true, 5},
      {"a UTF-8 client clears the mark", utf8, true, false, true, false, 5},
  };
  // Declared outside the loop so that mark and count carry over. That is why the same plain answer
  // redraws at the second step and not at the third, where the mark is already set.
  LocaleCheck check;
  for (auto& s : steps) {
    // The window marks the check done when it starts one.
    check.done = true;
    LocaleStep step = take_locale_answer(check, s.answer, s.can_retry);
    EXPECT_EQ(step.retry, s.retry) << s.name;
    EXPECT_EQ(step.redraw, s.redraw) << s.name;
    EXPECT_EQ(check.no_utf8, s.no_utf8) << s.name;
    EXPECT_EQ(check.retries, s.retries) << s.name;
    // Only an answer without a client opens the check again.
    EXPECT_EQ(check.done, s.answer.client_utf8 || s.answer.failed) << s.name;
  }
}

// Gives each test a running share with one session, "bars", and a second session grouped with it
// that stands for a window's view. No client is attached to either by the setup, which the locale
// test relies on.
class LocalTmuxShare : public desk_test::DeskShare {
 protected:
  kc::AgentRecord rec;
  std::string socket;
  const std::string view = "=bars__dbars0000001:";
  std::optional<desk_test::ScopedEnv> varlith_home;

  void SetUp() override {
    start_share("bars");
    // Set before the agent record is loaded. The optional is a fixture member, so the variable
    // stays set through the test body and TearDown.
    varlith_home.emplace("VARLITH_HOME", home.string());
    auto r = kc::load_agent_record();
    ASSERT_TRUE(r);
    rec = *r;
    // The socket's file name is not known beforehand, so the share's tmux folder is walked for it.
    // The tests' own tmux commands need it from the next step on.
    for (auto& e : fs::recursive_directory_iterator(tmux))
      if (e.is_socket()) socket = e.path().string();
    // With -t, new-session joins the group of "bars": both show the same windows, but the new
    // session has its own options and its own current window.
    ASSERT_TRUE(tmux_cmd({"new-session", "-d", "-t", "=bars", "-s", "bars__dbars0000001"}).ok());
  }
  void TearDown() override { stop_share(); }

  // Names the program and the private socket in front of the arguments, so a command reaches the
  // share's server and not the default one of whoever runs the tests.
  kelm::RunResult tmux_cmd(std::vector<std::string> args) const {
    args.insert(args.begin(), {tmux_bin().string(), "-S", socket});
    return run(std::move(args));
  }
  std::string out(std::vector<std::string> args) const { return tmux_cmd(std::move(args)).out; }
  // One line per pane with id, left edge, width and a 1 for the active pane. This is tmux's own
  // account, used to check what the jobs did.
  std::string panes() const {
    return out({"list-panes", "-t", view, "-F", "#{pane_id} #{pane_left} #{pane_width} #{pane_active}"});
  }
};

TEST_F(LocalTmuxShare, UiModePutsBackStatusAndMouseAndReadsThePanes) {
  // Both options start at the opposite of what UI mode wants, so the values read afterwards can
  // only come from the job.
  ASSERT_TRUE(tmux_cmd({"set-option", "-t", view, "status", "on"}).ok());
  ASSERT_TRUE(tmux_cmd({"set-option", "-t", view, "mouse", "off"}).ok());
  ASSERT_TRUE(tmux_cmd({"split-window", "-h", "-t", view}).ok());
  auto a = run_job_now(local_ui_mode_job(rec, view, "bars__dbars0000001"));
  ASSERT_TRUE(a) << a.error().chain();
  EXPECT_FALSE(a->zoomed);
  EXPECT_EQ(out({"show-options", "-v", "-t", view, "status"}), "off\n");
  EXPECT_EQ(out({"show-options", "-v", "-t", view, "mouse"}), "on\n");
  // The job's rows must match tmux's list in order and value. The bound is asserted before each
  // index, and the final count of 2 shows that the loop did run over both panes.
  std::istringstream listed(panes());
  std::size_t n = 0;
  for (std::string line; std::getline(listed, line); n++) {
    ASSERT_LT(n, a->rows.size());
    auto& r = a->rows[n];
    EXPECT_EQ(line, fmt::format("{} {} {} {}", r.id, r.geometry->left, r.geometry->width, r.active ? 1 : 0));
  }
  EXPECT_EQ(n, 2u);
  // resize-pane -Z toggles the zoom, so the same job must now answer with no rows and the zoomed
  // flag.
  ASSERT_TRUE(tmux_cmd({"resize-pane", "-Z", "-t", view}).ok());
  a = run_job_now(local_ui_mode_job(rec, view, "bars__dbars0000001"));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->zoomed);
  EXPECT_TRUE(a->rows.empty());
}

TEST_F(LocalTmuxShare, MoveResizeSelectAndKillPanes) {
  ASSERT_TRUE(tmux_cmd({"split-window", "-h", "-t", view}).ok());
  // Reads the first listed pane afresh at each call and gives its id, width and active mark. After
  // the sideways split that is the left one.
  auto left_pane = [&] {
    std::istringstream in(panes());
    std::string id, l, w, active;
    in >> id >> l >> w >> active;
    return std::tuple{id, std::stoi(w), active == "1"};
  };
  // split-window makes the new right pane active, so the move to the left that follows has
  // something to change.
  EXPECT_FALSE(std::get<2>(left_pane()));
  ASSERT_TRUE(run_job_now(move_local_pane_job(rec, view, Direction::left)));
  EXPECT_TRUE(std::get<2>(left_pane()));
  const int before = std::get<1>(left_pane());
  auto saved = run_job_now(read_window_layout_job(rec, view));
  ASSERT_TRUE(saved) << saved.error().chain();
  EXPECT_EQ(saved->panes, 2u);
  ASSERT_TRUE(run_job_now(resize_local_pane_job(rec, view, Direction::left)));
  // The left pane is active, and pushing its right border left narrows it by the step of 4: a
  // width of 40 would become 36.
  EXPECT_EQ(std::get<1>(left_pane()), before - 4);
  // The saved sizes put back.
  auto restored = run_job_now(restore_pane_sizes_job(rec, saved->id, saved->layout, view));
  ASSERT_TRUE(restored) << restored.error().chain();
  EXPECT_EQ(restored->layout, saved->layout);
  EXPECT_EQ(std::get<1>(left_pane()), before);
  ASSERT_TRUE(run_job_now(resize_local_pane_job(rec, view, Direction::left)));
  const std::string left_id = std::get<0>(left_pane());
  // Makes the right pane active first, otherwise focusing the left one by its id would prove
  // nothing.
  ASSERT_TRUE(run_job_now(move_local_pane_job(rec, view, Direction::right)));
  ASSERT_TRUE(run_job_now(focus_local_pane_job(rec, left_id)));
  EXPECT_TRUE(std::get<2>(left_pane()));
  // A session name is not a pane id, and the error repeats the refused text. The pane count
  // further down shows that only the kill by id took effect.
  auto refused = run_job_now(kill_local_pane_job(rec, "bars"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "not a pane: bars");
  ASSERT_TRUE(run_job_now(kill_local_pane_job(rec, left_id)));
  const std::string left = panes();
  EXPECT_EQ(std::count(left.begin(), left.end(), '\n'), 1);
  auto state = run_job_now(read_window_layout_job(rec, view));
  ASSERT_TRUE(state) << state.error().chain();
  EXPECT_EQ(state->panes, 1u);
}

// LC_ALL outranks LC_CTYPE and LANG. In the second case LANG already names UTF-8, but LC_ALL=C
// hides it, so the job has to remove LC_ALL for the new values to count.
TEST_F(LocalTmuxShare, LocaleMadeUtf8OnlyWhereTmuxLacksIt) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> set;
    bool changed;
  } cases[] = {
      {{{"LANG", "C.UTF-8"}}, false},
      {{{"LC_ALL", "C"}, {"LANG", "en_US.UTF-8"}}, true},  // LC_ALL decides, and goes
      {{}, true},
  };
  for (auto& c : cases) {
    // Clears what the case before left in tmux's global environment, so each case starts from its
    // own settings alone.
    for (const char* n : {"LC_ALL", "LC_CTYPE", "LANG"}) tmux_cmd({"set-environment", "-gu", n});
    for (auto& [k, v] : c.set) ASSERT_TRUE(tmux_cmd({"set-environment", "-g", k, v}).ok());
    // This locale is a marker that the cases never set themselves, so finding it later means the
    // job wrote it.
    auto a = run_job_now(fix_tmux_locale_job(rec, view, "xx_XX.UTF-8"));
    EXPECT_FALSE(a.failed) << a.error;
    EXPECT_FALSE(a.client_utf8);  // no client attached
    // The added newline lets a search for a whole line match the first one too. Finding no LC_ALL
    // anywhere also rules out the "-LC_ALL" line tmux prints for a variable marked for removal.
    std::string env = "\n" + out({"show-environment", "-g"});
    EXPECT_EQ(env.find("\nLANG=xx_XX.UTF-8\n") != std::string::npos, c.changed) << env;
    EXPECT_EQ(env.find("\nLC_CTYPE=xx_XX.UTF-8\n") != std::string::npos, c.changed) << env;
    EXPECT_EQ(env.find("LC_ALL"), std::string::npos) << env;
    if (!c.changed) {
      EXPECT_NE(env.find("\nLANG=C.UTF-8\n"), std::string::npos) << env;
    }
  }
}

TEST_F(LocalTmuxShare, PaneLinksResolveAgainstThePanesFolder) {
  const fs::path folder = dir / "work";
  fs::create_directories(folder);
  std::ofstream(folder / "notes.md") << "# Notes\n";
  ASSERT_TRUE(tmux_cmd({"send-keys", "-t", view, "cd '" + folder.string() + "'", "Enter"}).ok());
  // The pane's shell runs the cd in its own time, so the test polls until tmux reports the new
  // folder. A link opened sooner would be resolved against the old one.
  desk_test::eventually(
      [&] { return out({"display-message", "-p", "-t", view, "#{pane_current_path}"}) == folder.string() + "\n"; });
  auto doc = run_job_now(open_pane_link_job(rec, view, "notes.md"));
  ASSERT_TRUE(doc) << doc.error().chain();
  EXPECT_EQ(doc->path, (folder / "notes.md").string());
  EXPECT_EQ(doc->text, "# Notes\n");
  auto pane_id = out({"display-message", "-p", "-t", view, "#{pane_id}"});
  // Drops the newline tmux prints after the id, which would otherwise be part of the target.
  pane_id.pop_back();
  EXPECT_TRUE(run_job_now(open_pane_link_job(rec, pane_id, "notes.md")));
  auto missing = run_job_now(open_pane_link_job(rec, view, "gone.md"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().chain().find("gone.md: no such file"), std::string::npos) << missing.error().chain();
  // An absolute link reads no folder: a target tmux does not know is fine.
  auto absolute = run_job_now(open_pane_link_job(rec, "=nowhere:", (folder / "notes.md").string()));
  EXPECT_TRUE(absolute) << absolute.error().chain();
  auto unknown = run_job_now(open_pane_link_job(rec, "=nowhere:", "notes.md"));
  EXPECT_FALSE(unknown);
}

// The view session appears about 1 s after the job starts. Eleven tries 300 ms apart span about 3
// s, so the first few fail and a later one finds the session.
TEST_F(LocalTmuxShare, AttachOptionsWaitForAViewSessionThatComesLate) {
  auto version = kc::run_blocking(kc::get_version(kc::loopback_target(rec)));
  ASSERT_TRUE(version && *version);
  LocalReady agent{rec, **version};
  std::optional<bool> took;
  // The thread writes took and the test reads it only after join, so the two never touch it at
  // once.
  std::thread job([&] { took = kc::run_blocking(apply_attach_options(agent, "bars", "late", false)).value_or(false); });
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(tmux_cmd({"new-session", "-d", "-t", "=bars", "-s", "bars__late"}).ok());
  job.join();
  EXPECT_EQ(took, true);
  EXPECT_EQ(out({"show-options", "-v", "-t", "=bars__late:", "status"}), "off\n");
  EXPECT_EQ(out({"show-options", "-v", "-t", "=bars__late:", "mouse"}), "on\n");
  ASSERT_TRUE(kc::run_blocking(apply_attach_options(agent, "bars", "late", true)).value_or(false));
  // Classic mode unsets the option instead of setting a value, so the session has none of its own
  // to show.
  EXPECT_EQ(out({"show-options", "-t", "=bars__late:", "status"}), "");
}

}  // namespace
