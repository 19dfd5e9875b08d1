/*
 * Ties the saved mode to what the agents are doing and offers both over /api/awake. Apply compares
 * the mode with the pane states and passes one yes or no to the Keeper; it runs at creation, after
 * a mode change and on each round of Watch. mu_ guards the mode and its change count, while the
 * Keeper has a lock of its own.
 */
#include "kelm/awake/service.hpp"

namespace kelm::awake {

using httpd::writeJSON;

namespace {

// A longer body is not parsed and is answered like one without a valid mode.
constexpr std::size_t kAwakeBody = 1024;

void serviceError(ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, Json{{"error", std::string(message)}});
}

}  // namespace

// Load is given the member Home, because the parameter has already been moved from.
Control::Control(std::string home, PaneStates states, std::shared_ptr<awake::Keeper> keeper)
    : Home(std::move(home)), States(std::move(states)), Keeper(std::move(keeper)), mode_(awake::Load(Home)) {}

std::shared_ptr<Control> NewControl(std::string home, PaneStates states, std::shared_ptr<Keeper> keeper) {
  auto c = std::make_shared<Control>(std::move(home), std::move(states), std::move(keeper));
  c->Apply();
  return c;
}

std::string Control::Mode() const {
  std::lock_guard lk(mu_);
  return mode_;
}

// Saves first, so a failed write leaves the mode in memory and the hold unchanged. The lock is
// dropped before Apply, which takes it again through Mode.
Result<> Control::SetMode(const std::string& mode) {
  if (auto saved = awake::Save(Home, mode); !saved) return saved;
  {
    std::lock_guard lk(mu_);
    mode_ = mode;
    ++modeChanges_;
  }
  Apply();
  return {};
}

void Control::Apply() {
  if (!Keeper) return;
  std::string mode = Mode();
  bool want = false;
  if (mode != "off" && States) {
    for (const auto& [pane, st] : States()) {
      // A working pane counts in both modes, a waiting one in "agents" alone.
      if (st.State == "working" || (mode == "agents" && st.State == "waiting")) {
        want = true;
        break;
      }
    }
  }
  Keeper->Want(want);
}

void Control::Watch(std::stop_token stop, const std::function<bool(std::stop_token)>& next) {
  while (!stop.stop_requested() && next && next(stop)) {
    // A stop may arrive while next runs; checking again avoids starting a hold just to end it.
    if (stop.stop_requested()) break;
    Apply();
  }
  if (Keeper) Keeper->Want(false);
}

Json Control::Info() const {
  Json j = Json::object();
  j["can"] = Keeper ? Keeper->Possible() : false;
  j["holding"] = Keeper ? Keeper->Holding() : false;
  j["mode"] = Mode();
  j["modes"] = awake::Modes();
  return j;
}

// Like Info, but gives nothing where Info would have to take a trial hold to learn "can".
std::optional<Json> Control::InfoNow() const {
  std::optional<bool> can = Keeper ? Keeper->PossibleKnown() : std::optional<bool>(false);
  if (!can) return std::nullopt;
  Json j = Json::object();
  j["can"] = *can;
  j["holding"] = Keeper ? Keeper->Holding() : false;
  j["mode"] = Mode();
  j["modes"] = awake::Modes();
  return j;
}

std::optional<uint64_t> Control::InfoStampNow() const {
  std::optional<bool> can = Keeper ? Keeper->PossibleKnown() : std::optional<bool>(false);
  if (!can) return std::nullopt;
  bool holding = Keeper ? Keeper->Holding() : false;
  std::lock_guard lk(mu_);
  // Bit 0 is holding, bit 1 is can, and the change count sits above them: three changes, possible
  // and holding give 12 + 2 + 1 = 15.
  return modeChanges_ << 2 | uint64_t(*can) << 1 | uint64_t(holding);
}

void Control::routes(Table& t) {
  auto notAllowed = [](ResponseWriter& w) { serviceError(w, 405, "method not allowed"); };
  t.add(httpd::refusing(httpd::exact("awake", "GET", "/api/awake", KELM_HANDLER(Control::state)), notAllowed));
  t.add(httpd::refusing(httpd::exact("awake", "POST", "/api/awake", KELM_HANDLER(Control::setState)), notAllowed));
}

void Control::state(ResponseWriter& w, Request&) { writeJSON(w, 200, Info(), {{"cache-control", "no-store"}}); }

bool Control::setState(ResponseWriter& w, Request& r) {
  std::string mode;
  if (r.body.size() <= kAwakeBody)
    if (auto j = parse_json(r.body); j && j->is_object())
      if (auto it = j->find("mode"); it != j->end() && it->is_string()) mode = it->get<std::string>();
  // An oversized body, bad JSON and a missing mode all leave the string empty, which is no known
  // mode, so they share this answer.
  if (!awake::Known(mode)) {
    std::string list;
    for (const auto& m : awake::Modes()) list += (list.empty() ? "" : ", ") + m;
    serviceError(w, 400, "mode must be one of " + list);
    return true;
  }
  // "off" skips this check, so it can be chosen on a machine that cannot hold.
  if (Keeper && mode != "off" && !Keeper->Possible()) {
    serviceError(w, 409, "this machine has no way to stay awake");
    return true;
  }
  if (auto set = SetMode(mode); !set) {
    serviceError(w, 500, set.error().message());
    return true;
  }
  writeJSON(w, 200, Info(), {{"cache-control", "no-store"}});
  return true;
}

}  // namespace kelm::awake
