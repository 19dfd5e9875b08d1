// The close flows against a host whose previews are given answers and whose
// steps run when the test says: one question per target, a lost preview
// asks, and only the first button closes what was asked about.
#include "desktop/app/features/closing/closing_flow.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "desktop/core/net.hpp"

namespace {

namespace kc = varlith::core;
using namespace varlith::closing;

// The window: the closes' part of it, and of the shared host only the
// questions and the jobs (the flow asks for nothing else).
struct Window final : varlith::workspace::api::FlowHost, ClosingHost {
  ClosingFlow f;
  // What the next previews answer; none loses the job.
  std::deque<std::optional<kc::Result<kc::mux::ClosePreview>>> answers;
  // Keeps each question for the length of the test, while `pending` gives up its entry once
  // answered, so the size of `asked` counts the questions put so far.
  std::vector<Question> asked;
  // The callbacks of questions still open, oldest first; answers are given in the order the
  // questions were asked.
  std::vector<Answer> pending;
  std::vector<std::string> sent;

  ClosingFlow& flow() override { return f; }
  kc::Task<kc::Result<kc::mux::ClosePreview>> preview(const SavedTarget&, const std::string&,
                                                     std::optional<std::string>) override {
    // Reads the front answer without popping it, because run() pops it once the job is done.
    // front() on an empty deque is undefined, so a test has to queue one answer for each preview
    // it expects.
    auto a = answers.front();
    co_return a ? *a : kc::fail("unused");
  }
  void send_close_pane(const PaneTarget& t) override { sent.push_back("pane " + t.client); }
  void kill_view_pane(const std::string& pane) override { sent.push_back("kill " + pane); }
  void send_close_window(const SavedTarget&, const std::string& s, const std::string& w) override {
    sent.push_back("window " + s + " " + w);
  }
  void send_end_session(const SavedTarget&, const std::string& s) override { sent.push_back("session " + s); }

  void ask(ui::PromptLevel level, std::string message, std::string detail, std::vector<std::string> buttons,
           Answer then) override {
    asked.push_back({level, std::move(message), std::move(detail), std::move(buttons)});
    pending.push_back(std::move(then));
  }
  // Runs the job to its end before returning, so a close has asked or sent by the time its call
  // comes back. Whether the job counts as lost is read before the pop, and the pop comes before
  // the step, so a step that started another job would find its own answer in front.
  void run(kc::Task<Step> job, Step dropped) override {
    auto lost = !answers.front();
    auto step = kc::run_blocking(std::move(job));
    answers.pop_front();
    if (lost || !step) dropped(*this);
    else (*step)(*this);
  }
  void answer(std::optional<int> button) {
    // The callback is moved out and its entry erased before the call, so a callback that asks
    // again can grow `pending` without touching the one being run.
    auto then = std::move(pending.front());
    pending.erase(pending.begin());
    then(*this, button);
  }

  // What follows fills in the rest of the shared host. The members that return references have
  // nothing to refer to and throw, which fails a test that reaches them; the others return empty
  // values or do nothing.
  ui::App& app() override { throw std::logic_error("no app"); }
  const varlith::workspace::model::Model& model() const override { throw std::logic_error("no model"); }
  std::chrono::steady_clock::time_point now() const override { return {}; }
  void notify() override {}
  void focus(ui::FocusHandle) override {}
  void focus_window() override {}
  kc::Connector connector_for(const SavedTarget&) const override { return nullptr; }
  std::string this_machine_name() const override { return "this"; }
  void refresh_machines() override {}
  void sidebar_notice(std::string) override {}
  ui::Timer after(std::chrono::milliseconds, Step) override { return {}; }
  Post poster() override { return [](Step) {}; }
  // The cast to ClosingHost* has to come before the pointer turns into void*. ClosingHost is the
  // second base, so its part lies at another address than the start of Window, and the receiver
  // can only cast back to the type it asked for.
  void* part_of(std::type_index t) override {
    return t == std::type_index(typeid(ClosingHost)) ? static_cast<ClosingHost*>(this) : nullptr;
  }
};

kc::mux::ClosePreview running(std::string command) {
  kc::mux::ClosePreview p;
  // One window with one program in it. The last two texts are empty, so a question names the
  // program by its command alone.
  p.windows = {{"@1", "one", {{"%3", std::move(command), "", ""}}}};
  return p;
}

const PaneTarget kPane{kc::state::LocalTarget{}, "kelm-main", "c1"};

TEST(CloseFlow, APaneWithNothingRunningClosesAtOnceAndOneRunningAsksOnce) {
  Window w;
  Host h{w};
  // The first close takes the empty preview and sends at once; the second takes "vim" and has to
  // ask.
  w.answers = {kc::mux::ClosePreview{}, running("vim")};
  w.f.close_pane(h, kPane, "@1");
  EXPECT_TRUE(w.asked.empty());
  EXPECT_EQ(w.sent, (std::vector<std::string>{"pane c1"}));
  w.f.close_pane(h, kPane, "@1");
  ASSERT_EQ(w.asked.size(), 1u);
  EXPECT_EQ(w.asked[0].message, "Close this pane?");
  EXPECT_EQ(w.asked[0].detail, "Still running in this window: vim");
  // Asked about already: a second close is dropped until the answer.
  w.f.close_pane(h, kPane, "@1");
  // Both answers are used up here, so the dropped close has to return before it wants a preview.
  EXPECT_EQ(w.asked.size(), 1u);
  // The second button sends nothing, yet it ends the flow and frees the target, which is why the
  // next close asks anew.
  w.answer(1);  // Cancel
  EXPECT_EQ(w.sent.size(), 1u);
  w.answers = {running("vim")};
  w.f.close_pane(h, kPane, "@1");
  ASSERT_EQ(w.asked.size(), 2u);
  w.answer(0);
  EXPECT_EQ(w.sent, (std::vector<std::string>{"pane c1", "pane c1"}));
}

TEST(CloseFlow, ALostOrFailedPreviewAsksInsteadOfClosing) {
  Window w;
  Host h{w};
  // The first job is lost and ends in its dropped step; the second comes back with an error, whose
  // text ends the detail.
  w.answers = {std::nullopt, kc::fail(kc::Error{"refused", {}, {}})};
  w.f.close_view_pane(h, kc::state::LocalTarget{}, "kelm-main", "%3", std::nullopt);
  ASSERT_EQ(w.asked.size(), 1u);
  EXPECT_EQ(w.asked[0].detail, "What still runs in it is not known: the preview did not come back");
  // The earlier question is still open, but this close has another target, so it is asked about as
  // well.
  w.f.close_pane(h, kPane, std::nullopt);
  ASSERT_EQ(w.asked.size(), 2u);
  EXPECT_EQ(w.asked[1].detail, "What still runs in this window is not known: refused");
  // A question that went without a choice closes nothing and lets the
  // target be asked about again.
  w.answer(std::nullopt);
  w.answer(std::nullopt);
  EXPECT_TRUE(w.sent.empty());
  // An empty preview closes without a question, which shows in one step that the target was freed.
  w.answers = {kc::mux::ClosePreview{}};
  w.f.close_view_pane(h, kc::state::LocalTarget{}, "kelm-main", "%3", std::nullopt);
  EXPECT_EQ(w.sent, (std::vector<std::string>{"kill %3"}));
}

TEST(CloseFlow, WindowsAndSessionsAlwaysAskAndRefuseWhatNamesNoTarget) {
  Window w;
  Host h{w};
  // Neither "@1;kill-server" nor "not/kelm" names a target. No answer is queued, so both closes
  // have to be refused before a preview is read.
  w.f.close_window(h, kc::state::LocalTarget{}, "kelm-main", "@1;kill-server", "one");
  w.f.end_session(h, kc::state::LocalTarget{}, "not/kelm", std::nullopt);
  EXPECT_TRUE(w.asked.empty());
  // Nothing runs in either, and both still ask, unlike a pane.
  w.answers = {kc::mux::ClosePreview{}, kc::mux::ClosePreview{}};
  w.f.close_window(h, kc::state::LocalTarget{}, "kelm-main", "@1", "one");
  w.f.end_session(h, kc::state::RemoteTarget{"box", "Box"}, "kelm-main", std::nullopt);
  ASSERT_EQ(w.asked.size(), 2u);
  EXPECT_EQ(w.asked[0].message, "Close window “one”?");
  EXPECT_EQ(w.asked[1].message, "End session “kelm-main”?");
  EXPECT_EQ(w.asked[1].buttons[0], "End session");
  w.answer(0);
  w.answer(0);
  // The close carries the window's id, not the name “one” the question showed.
  EXPECT_EQ(w.sent, (std::vector<std::string>{"window kelm-main @1", "session kelm-main"}));
}

}  // namespace
