#include <fmt/format.h>

#include "kelm/awake/awake.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/base/printable.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/cli/tooling.hpp"
#include "kelm/home/home.hpp"
#include "kelm/state/state.hpp"

namespace kelm::cli {

namespace {

constexpr auto kAgentLimit = std::chrono::seconds(10);

void awakeErr(const std::string& s) { std::fputs(s.c_str(), stderr); }

std::string meaning(const std::string& mode) {
  if (mode == "off") return "kelm never keeps this machine awake";
  if (mode == "working") return "awake while an agent is working";
  if (mode == "agents") return "awake while an agent is working or waiting";
  return "";
}

void printAwake(const std::string& mode, bool holding, bool fromAgent) {
  awakeErr(fmt::format("  awake  {}{}{} — {}\n", kBold, printable(mode), kReset, meaning(mode)));
  if (holding) awakeErr(fmt::format("         {}holding it awake now{}\n", kDim, kReset));
  if (!fromAgent && mode != "off") awakeErr(fmt::format("         {}takes effect when kelm starts{}\n", kDim, kReset));
}

// One exchange with the share's /api/awake; none when it did not answer.
std::optional<http::Response> callAwake(const state::Agent& a, const std::string& method, const Json* body) {
  http::Request req;
  req.method = method;
  req.url = fmt::format("http://127.0.0.1:{}/api/awake", a.port);
  req.headers.emplace_back("x-varlith-token", a.token);
  if (body) {
    req.headers.emplace_back("content-type", "application/json");
    req.body = body->dump();
  }
  req.timeout = kAgentLimit;
  auto r = http::send(req);
  if (!r) return std::nullopt;
  return *r;
}

Json decoded(const http::Response& r) {
  Json j = Json::parse(r.body, nullptr, false);
  return j.is_object() ? j : Json::object();
}
std::string awakeText(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool awakeFlag(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

void showAwake() {
  if (auto a = state::Running())
    if (auto r = callAwake(*a, "GET", nullptr)) {
      Json j = decoded(*r);
      if (std::string mode = awakeText(j, "mode"); !mode.empty()) {
        if (auto can = j.find("can"); can != j.end() && *can == false)
          awakeErr(fmt::format("  {}this machine has no way to stay awake{}\n", kDim, kReset));
        printAwake(mode, awakeFlag(j, "holding"), true);
        return;
      }
    }
  printAwake(awake::Load(home::Dir()), false, false);
}

}  // namespace

int awakeCommand(const Args& words) {
  std::string word;
  for (const auto& w : words)
    if (!w.empty() && !w.starts_with("-")) word = w;
  if (word.empty()) {
    showAwake();
    return 0;
  }
  if (!awake::Known(word)) {
    awakeErr(fmt::format("  {}not a mode{} — off, working or agents\n", kRed, kReset));
    return 1;
  }
  if (auto a = state::Running()) {
    Json body{{"mode", word}};
    if (auto r = callAwake(*a, "POST", &body)) {
      Json j = decoded(*r);
      if (r->status != 200) {
        std::string e = awakeText(j, "error");
        awakeErr(fmt::format("  {}{}{}\n", kRed, e.empty() ? "could not set it" : printable(e), kReset));
        return 1;
      }
      printAwake(awakeText(j, "mode"), awakeFlag(j, "holding"), true);
      return 0;
    }
  }
  if (auto s = awake::Save(home::Dir(), word); !s) {
    awakeErr(fmt::format("  {}{}{}\n", kRed, s.error().message(), kReset));
    return 1;
  }
  printAwake(word, false, false);
  return 0;
}

}  // namespace kelm::cli
