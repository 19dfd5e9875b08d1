#pragma once
// The whole state of one kelm ui run, and its loop: the only thread that
// changes it. Background tasks hand their results back through `later`.

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "kelm/tui/chan.hpp"
#include "kelm/tui/client.hpp"
#include "kelm/tui/data.hpp"
#include "kelm/tui/screen.hpp"
#include "kelm/tui/view.hpp"

namespace kelm::tui {

// A page of text: a kelm child's output, a pane's recent lines, the help.
struct Pager {
  std::string title, scope;
  std::vector<std::string> lines;
  int top = 0;
  // Stays at the end when the lines change.
  bool follow = false;
  // Long lines are wrapped to the body's width instead of being cut.
  bool wrap = false;
  // Refills the lines (in a task); none for a fixed text.
  std::function<Result<std::vector<std::string>>(std::stop_token)> reload;
};

struct Page {
  ViewPtr v;                  // a table page
  std::shared_ptr<Pager> pg;  // a pager page
  int cursor = 0, top = 0;
  std::string sel, filter;
};

inline Page tablePage(ViewPtr v) {
  Page p;
  p.v = std::move(v);
  return p;
}
inline Page pagerPage(std::shared_ptr<Pager> pg) {
  Page p;
  p.pg = std::move(pg);
  return p;
}

// The notes vault's listing, read by the documents view once and again only
// after ctrl-r.
struct VaultState {
  // The visible entries of the last listing that came back.
  std::vector<VaultEntry> entries;
  // Shown instead of the tree; empty when the tree is shown.
  std::string note;
  bool loading = false;
  // A listing came back (or failed) since the last ctrl-r.
  bool loaded = false;
};

enum Mode { modeNormal = 0, modeCommand = 1, modeFilter = 2, modePrompt = 3, modeConfirm = 4 };

class App {
  // First, so that the client can take its token.
  std::stop_source stop_;

 public:
  using Later = std::function<void(App&)>;

  App(int port, std::string token, std::string shared, std::string exe);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Screen* scr = nullptr;
  Client c;
  std::string shared;
  std::string exe;
  SnapPtr snap;
  std::vector<Page> stack;
  std::map<std::string, bool> folded;
  VaultState vault;
  bool inTmux = false;
  bool popupOK = false;
  int w = 80, h = 24;
  Mode mode = modeNormal;
  std::string input, label;
  std::function<void(const std::string&)> submit;
  std::string flash;
  bool bad = false;
  std::chrono::steady_clock::time_point flashAt;
  std::shared_ptr<Waker> waker;
  Chan<SnapPtr> snaps;
  Chan<int> refresh;
  Chan<Later> later;
  bool quit = false;

  // The loop: a frame after every event and at least every 250 ms.
  void loop();
  // The poll task's body: a cycle every 2 s or on a refresh request.
  void fetchLoop(std::stop_token stop);

  void onKey(const std::string& key);
  void normalKey(const std::string& key);
  void pagerKey(Pager& pg, const std::string& key);
  void editKey(const std::string& key);

  Page& topPage() { return stack.back(); }
  void pop();
  void push(Page p);
  // The stack becomes one new page of the view.
  void switchTo(ViewPtr v);
  void pushHelp();
  void confirm(const std::string& question, std::function<void()> action);
  // Asks for a line, starting empty; submit gets it as typed.
  void prompt(const std::string& question, std::function<void(const std::string&)> submit);
  void cursorTo(const std::string& id);
  std::vector<Row> visibleRows(Page& page);
  void flashMsg(std::string text, bool failure);
  // A cycle now; nothing when one is asked for already.
  void askRefresh();

  // Commands, calls and pagers.
  void runCommand(const std::string& line);
  void call(const std::string& method, const std::string& path, std::optional<Json> body, std::string okText);
  void runQuiet(std::string okText, std::vector<std::string> args);
  void output(std::string scope, std::vector<std::string> args);
  void reloadPager(const std::shared_ptr<Pager>& pg);
  void showPane(const std::string& session, const std::string& paneId);

  // Attaching and handing the terminal to kelm.
  void handOverWith(bool waitKey, const std::string& message, const std::vector<std::string>& args);
  void attach(const std::string& target, const std::vector<std::string>& extra);
  Result<> popup(const std::string& message, const std::vector<std::string>& args);
  void attachWindow(const std::string& machineSlug, const std::string& session, int64_t window);
  void attachPane(const std::string& session, const std::string& paneId);
  // The back key's long form ("Ctrl-b d") for this situation.
  std::string backKey() const;

  // Runs f in a task of its own, stopped and joined when the run ends.
  void spawn(std::function<void(std::stop_token)> f);
  // Ends every task: the poll loop and background work.
  void stopTasks();
  std::stop_token stopToken() const { return stop_.get_token(); }

 private:
  struct Task {
    std::jthread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Task> tasks_;
};

}  // namespace kelm::tui
