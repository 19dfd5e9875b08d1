#pragma once
// For tests: a private tmux server whose panes run `cat`, so what is typed
// into them shows on their screens; an Adopter over it whose watch states the
// test sets, and whose Deliver types a line with send-keys the way the chat
// service does, answering as it would.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kelm/orch/adopter.hpp"
#include "kelm/orch/mail.hpp"
#include "kelm/restore/tmux.hpp"
#include "kelm/testkit/testkit.hpp"
#include "kelm/testkit/tmux.hpp"

namespace kelm::orch::testing {

class MailWorld : public testkit::TmuxServer {
 protected:
  void SetUp() override {
    TmuxServer::SetUp();
    home = std::make_unique<testkit::TempHome>();
    newSession("main", {"cat"});
    // Room for whole lines in every pane of a tiled window.
    raw({"set-option", "-w", "-t", "main:0", "window-size", "manual"});
    raw({"resize-window", "-t", "main:0", "-x", "400", "-y", "80"});
    exec = std::make_shared<restore::Exec>(tmux->Command(), std::vector<std::string>{"-L", socket});
  }
  void TearDown() override {
    adopter.reset();
    home.reset();
    TmuxServer::TearDown();
  }

  // A new pane running cat, with its options set.
  std::string pane(const std::map<std::string, std::string>& opts, const std::string& command = "cat") {
    auto id = raw({"split-window", "-d", "-P", "-F", "#{pane_id}", "-t", "main:0", command});
    EXPECT_TRUE(id) << failure;
    std::string p(trim(id.value_or("")));
    raw({"select-layout", "-t", "main:0", "tiled"});
    for (auto& [k, v] : opts) EXPECT_TRUE(raw({"set-option", "-p", "-t", p, k, v})) << failure;
    return p;
  }
  void setState(const std::string& p, const std::string& word, int64_t since) {
    std::lock_guard lk(mu);
    states[p] = {word, since};
  }
  std::string screen(const std::string& p) { return raw({"capture-pane", "-p", "-J", "-t", p}).value_or(""); }
  int typings(const std::string& p) {
    std::lock_guard lk(mu);
    return typed[p];
  }

  AdoptOptions options() {
    AdoptOptions o;
    auto ex = exec;
    o.Tmux = ex;
    o.State = [this](const std::string& p) {
      std::lock_guard lk(mu);
      auto it = states.find(p);
      return it == states.end() ? std::pair<std::string, int64_t>("", 0) : it->second;
    };
    o.Deliver = [this, ex](const mux::Ctx& c, const std::string& p, const std::string& text) {
      {
        std::lock_guard lk(mu);
        ++typed[p];
      }
      auto a = ex->Run(c, {"send-keys", "-t", p, "-l", text});
      auto b = a ? ex->Run(c, {"send-keys", "-t", p, "Enter"}) : a;
      if (!b) return Result<Json>(fail(Error(b.error().message())));
      return Result<Json>(Json{{"ok", true}, {"delivered", confirm}});
    };
    return o;
  }
  void build(AdoptOptions o) { adopter = std::make_shared<Adopter>(std::move(o)); }

  std::unique_ptr<testkit::TempHome> home;
  std::shared_ptr<restore::Exec> exec;
  std::shared_ptr<Adopter> adopter;
  std::mutex mu;
  std::map<std::string, std::pair<std::string, int64_t>> states;
  std::map<std::string, int> typed;
  bool confirm = true;
};

// A text sent to a pane that could not be typed, as kelm worker send records it.
inline Event owedSend(const std::string& run, const std::string& from, const std::string& to, const std::string& text) {
  Event s;
  s.run = run;
  s.kind = "send";
  s.from = from;
  s.to = to;
  s.owed = true;
  s.ok = false;
  s.text = text;
  return s;
}

// The events of a run of one kind.
inline std::vector<Event> eventsOf(const std::string& run, const std::string& kind) {
  std::vector<Event> out;
  for (auto& e : ReadEvents(run))
    if (e.kind == kind) out.push_back(e);
  return out;
}

}  // namespace kelm::orch::testing
