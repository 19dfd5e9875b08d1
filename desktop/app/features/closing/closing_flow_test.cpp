// The close flows against a host whose previews are given answers and whose
// steps run when the test says: one question per target, a lost preview
// asks, and only the first button closes what was asked about.
#include "desktop/app/features/closing/closing_flow.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "desktop/core/net.hpp"

namespace {

namespace kc = varlith::core;
using namespace varlith::closing;

struct Host final : ClosingHost {
  ClosingFlow f;
  // What the next previews answer; none loses the job.
  std::deque<std::optional<kc::Result<kc::mux::ClosePreview>>> answers;
  std::vector<Question> asked;
  std::vector<Answer> pending;
  std::vector<std::string> sent;

  ClosingFlow& flow() override { return f; }
  void ask(Question q, Answer then) override {
    asked.push_back(std::move(q));
    pending.push_back(std::move(then));
  }
  kc::Task<kc::Result<kc::mux::ClosePreview>> preview(const SavedTarget&, const std::string&,
                                                     std::optional<std::string>) override {
    auto a = answers.front();
    co_return a ? *a : kc::fail("unused");
  }
  void send_close_pane(const PaneTarget& t) override { sent.push_back("pane " + t.client); }
  void kill_view_pane(const std::string& pane) override { sent.push_back("kill " + pane); }
  void send_close_window(const SavedTarget&, const std::string& s, const std::string& w) override {
    sent.push_back("window " + s + " " + w);
  }
  void send_end_session(const SavedTarget&, const std::string& s) override { sent.push_back("session " + s); }
  void run(kc::Task<Step> job, Step dropped) override {
    auto lost = !answers.front();
    auto step = kc::run_blocking(std::move(job));
    answers.pop_front();
    if (lost || !step) dropped(*this);
    else (*step)(*this);
  }
  void answer(std::optional<int> button) {
    auto then = std::move(pending.front());
    pending.erase(pending.begin());
    then(*this, button);
  }
};

kc::mux::ClosePreview running(std::string command) {
  kc::mux::ClosePreview p;
  p.windows = {{"@1", "one", {{"%3", std::move(command), "", ""}}}};
  return p;
}

const PaneTarget kPane{kc::state::LocalTarget{}, "kelm-main", "c1"};

TEST(CloseFlow, APaneWithNothingRunningClosesAtOnceAndOneRunningAsksOnce) {
  Host h;
  h.answers = {kc::mux::ClosePreview{}, running("vim")};
  h.f.close_pane(h, kPane, "@1");
  EXPECT_TRUE(h.asked.empty());
  EXPECT_EQ(h.sent, (std::vector<std::string>{"pane c1"}));
  h.f.close_pane(h, kPane, "@1");
  ASSERT_EQ(h.asked.size(), 1u);
  EXPECT_EQ(h.asked[0].message, "Close this pane?");
  EXPECT_EQ(h.asked[0].detail, "Still running in this window: vim");
  // Asked about already: a second close is dropped until the answer.
  h.f.close_pane(h, kPane, "@1");
  EXPECT_EQ(h.asked.size(), 1u);
  h.answer(1);  // Cancel
  EXPECT_EQ(h.sent.size(), 1u);
  h.answers = {running("vim")};
  h.f.close_pane(h, kPane, "@1");
  ASSERT_EQ(h.asked.size(), 2u);
  h.answer(0);
  EXPECT_EQ(h.sent, (std::vector<std::string>{"pane c1", "pane c1"}));
}

TEST(CloseFlow, ALostOrFailedPreviewAsksInsteadOfClosing) {
  Host h;
  h.answers = {std::nullopt, kc::fail(kc::Error{"refused", {}, {}})};
  h.f.close_view_pane(h, kc::state::LocalTarget{}, "kelm-main", "%3", std::nullopt);
  ASSERT_EQ(h.asked.size(), 1u);
  EXPECT_EQ(h.asked[0].detail, "What still runs in it is not known: the preview did not come back");
  h.f.close_pane(h, kPane, std::nullopt);
  ASSERT_EQ(h.asked.size(), 2u);
  EXPECT_EQ(h.asked[1].detail, "What still runs in this window is not known: refused");
  // A question that went without a choice closes nothing and lets the
  // target be asked about again.
  h.answer(std::nullopt);
  h.answer(std::nullopt);
  EXPECT_TRUE(h.sent.empty());
  h.answers = {kc::mux::ClosePreview{}};
  h.f.close_view_pane(h, kc::state::LocalTarget{}, "kelm-main", "%3", std::nullopt);
  EXPECT_EQ(h.sent, (std::vector<std::string>{"kill %3"}));
}

TEST(CloseFlow, WindowsAndSessionsAlwaysAskAndRefuseWhatNamesNoTarget) {
  Host h;
  h.f.close_window(h, kc::state::LocalTarget{}, "kelm-main", "@1;kill-server", "one");
  h.f.end_session(h, kc::state::LocalTarget{}, "not/kelm", std::nullopt);
  EXPECT_TRUE(h.asked.empty());
  h.answers = {kc::mux::ClosePreview{}, kc::mux::ClosePreview{}};
  h.f.close_window(h, kc::state::LocalTarget{}, "kelm-main", "@1", "one");
  h.f.end_session(h, kc::state::RemoteTarget{"box", "Box"}, "kelm-main", std::nullopt);
  ASSERT_EQ(h.asked.size(), 2u);
  EXPECT_EQ(h.asked[0].message, "Close window “one”?");
  EXPECT_EQ(h.asked[1].message, "End session “kelm-main”?");
  EXPECT_EQ(h.asked[1].buttons[0], "End session");
  h.answer(0);
  h.answer(0);
  EXPECT_EQ(h.sent, (std::vector<std::string>{"window kelm-main @1", "session kelm-main"}));
}

}  // namespace
