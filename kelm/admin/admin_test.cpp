// The hooks and upgrade paths on a real loopback server, in a private home
// with a private user's coding-agent settings; the upgrade process stands in
// as a recorded start.
#include "kelm/admin/admin.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>

#include "kelm/base/format.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {
namespace fs = std::filesystem;
using kelm::Json;
using kelm::admin::Admin;
using kelm::admin::AdminOptions;

struct Fixture {
  kelm::testkit::TempUserHome user{"kelm-admin"};
  kelm::upgrade::Machine machine;
  std::vector<std::string> started;
  std::mutex mu;
  std::optional<std::string> startFails;
  std::atomic<bool> alive{true};
  std::atomic<int> changed{0};
  std::function<std::map<std::string, kelm::hooks::SetInfo>()> sets;
  std::shared_ptr<Admin> admin;
  std::unique_ptr<kelm::testkit::Served> served;

  Fixture() {
    machine.Version = "0.5.0";
    machine.Installed = true;
    machine.Exe = "/usr/local/bin/kelm";
    AdminOptions o;
    o.Version = "0.5.0";
    o.Machine = [this] { return machine; };
    o.Start = [this](const std::string& id) -> kelm::Result<> {
      std::lock_guard lk(mu);
      if (startFails) return kelm::fail(*startFails);
      started.push_back(id);
      return {};
    };
    o.Alive = [this](int) { return alive.load(); };
    o.HooksChanged = [this] { ++changed; };
    o.HookSets = [this] { return sets ? sets() : std::map<std::string, kelm::hooks::SetInfo>{}; };
    // The hooks run kelm, not this test program.
    o.HooksEnv = [] {
      auto e = kelm::hooks::DefaultEnv();
      e.Kelm = "/usr/local/bin/kelm";
      return e;
    };
    admin = std::make_shared<Admin>(std::move(o));
    served = std::make_unique<kelm::testkit::Served>(admin);
  }
  std::pair<long, Json> call(const std::string& method, const std::string& path, const std::string& body = "",
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
    last = served->call(method, path, body, std::move(headers));
    return {last.status, kelm::parse_json(last.body).value_or(Json())};
  }
  // A record as another process left it, its updatedAt included.
  void store(const Json& j) {
    ASSERT_TRUE(kelm::make_dirs(std::getenv("VARLITH_HOME")));
    ASSERT_TRUE(kelm::write_file_atomic(kelm::upgrade::Path(), j.dump(2), 0600));
  }
  Json stored() { return kelm::read_json(kelm::upgrade::Path()).value_or(Json()); }
  int startCount() {
    std::lock_guard lk(mu);
    return int(started.size());
  }
  kelm::http::Response last;
};

int64_t nowMs() { return kelm::unix_millis(); }

TEST(AdminUpgrade, StatusAnswersIdleAndFinishesDeadUpgrades) {
  Fixture f;
  auto [code, idle] = f.call("GET", "/api/upgrade");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(f.last.header("cache-control"), "no-store");
  EXPECT_EQ(idle, Json::parse(R"({"state":"idle","current":"0.5.0","channel":"stable"})"));

  struct Case {
    const char* name;
    Json record;
    bool alive;
    std::string state;
  };
  std::vector<Case> cases = {
      {"silent without a process", Json{{"state", "checking"}, {"from", "0.5.0"}, {"updatedAt", nowMs() - 60000}},
       true, "failed"},
      {"recent without a process", Json{{"state", "checking"}, {"from", "0.5.0"}, {"updatedAt", nowMs() - 5000}},
       true, "checking"},
      {"its process gone", Json{{"state", "downloading"}, {"from", "0.4.0"}, {"pid", 4242}, {"updatedAt", nowMs()}},
       false, "failed"},
      {"its process alive and silent",
       Json{{"state", "switching"}, {"from", "0.4.0"}, {"pid", 4242}, {"updatedAt", nowMs() - 600000}}, true,
       "switching"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.store(c.record);
    f.alive = c.alive;
    auto [status, body] = f.call("GET", "/api/upgrade");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body.value("state", ""), c.state);
    EXPECT_EQ(f.stored().value("state", ""), c.state);
    if (c.state != "failed") continue;
    EXPECT_EQ(body.value("reason", ""), "The upgrade stopped before it finished.");
    EXPECT_EQ(body.value("version", ""), "0.5.0");
    // The running version is the one it started from: nothing was replaced.
    EXPECT_EQ(body.value("rolledBack", false), c.record["from"] == "0.5.0");
    EXPECT_GT(body.value("finishedAt", int64_t(0)), 0);
  }
}

TEST(AdminUpgrade, StartWritesTheRecordAndStartsOnce) {
  Fixture f;
  auto [code, body] = f.call("POST", "/api/upgrade");
  ASSERT_EQ(code, 202) << f.last.body;
  ASSERT_EQ(f.startCount(), 1);
  std::string id = body.value("id", "");
  EXPECT_EQ(id, f.started[0]);
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(body.value("state", ""), "checking");
  EXPECT_EQ(body.value("from", ""), "0.5.0");
  EXPECT_EQ(body.value("current", ""), "0.5.0");
  EXPECT_FALSE(body.contains("starts"));
  EXPECT_EQ(f.stored()["starts"].size(), 1u);

  // The upgrade process is still on it: nothing new starts.
  auto [again, same] = f.call("POST", "/api/upgrade");
  EXPECT_EQ(again, 202);
  EXPECT_EQ(same.value("already", false), true);
  EXPECT_EQ(same.value("id", ""), id);
  EXPECT_EQ(f.startCount(), 1);
  EXPECT_TRUE(f.admin->VersionInfo().Running);
}

TEST(AdminUpgrade, StartsAreLimited) {
  Fixture f;
  int64_t now = nowMs();
  struct Case {
    const char* name;
    std::vector<int64_t> ago;  // milliseconds before now
    long status;
    int retryAfter;
  };
  std::vector<Case> cases = {
      {"20.5 s after the last", {20500}, 429, 10},
      {"31 s after the last", {31000}, 202, 0},
      {"the seventh within the hour", {50 * 60000, 40 * 60000, 30 * 60000, 20 * 60000, 10 * 60000, 60000}, 429, 601},
      {"six, the oldest over an hour ago",
       {61 * 60000, 40 * 60000, 30 * 60000, 20 * 60000, 10 * 60000, 60000},
       202,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json starts = Json::array();
    for (auto a : c.ago) starts.push_back(now - a);
    f.store(Json{{"state", "done"}, {"starts", starts}});
    auto [code, body] = f.call("POST", "/api/upgrade");
    EXPECT_EQ(code, c.status) << f.last.body;
    if (c.status == 429) {
      EXPECT_EQ(body.value("error", ""), "too many upgrades; try again later");
      // Whole seconds left plus one; a test that runs slowly has a little less left.
      EXPECT_LE(body.value("retryAfter", 0), c.retryAfter);
      EXPECT_GE(body.value("retryAfter", 0), c.retryAfter - 2);
      EXPECT_EQ(f.last.header("retry-after"), std::to_string(body.value("retryAfter", 0)));
      EXPECT_EQ(f.last.header("cache-control"), "");
    } else {
      // Only the starts of the last hour are kept, with this one after them.
      std::size_t within = 0;
      for (auto a : c.ago) within += a < 3600000;
      EXPECT_EQ(f.stored()["starts"].size(), within + 1);
    }
  }
}

TEST(AdminUpgrade, RefusalsOfTheStart) {
  Fixture f;
  f.machine.Installed = false;
  auto [code, body] = f.call("POST", "/api/upgrade");
  EXPECT_EQ(code, 409);
  EXPECT_EQ(body, Json::parse(R"({"error":"dev","why":"dev",
    "detail":"This is a development build of kelm, not an installed one."})"));
  f.machine.Installed = true;
  f.machine.Exe = "/Applications/Varlith.app/Contents/MacOS/kelm";
  EXPECT_EQ(f.call("POST", "/api/upgrade").second.value("why", ""), "app-bundle");
  EXPECT_EQ(f.startCount(), 0);

  // The upgrade process cannot start: the record says so and nothing runs.
  f.machine.Exe = "/usr/local/bin/kelm";
  f.startFails = "fork/exec /usr/local/bin/kelm: no such file or directory";
  auto [failed, record] = f.call("POST", "/api/upgrade");
  EXPECT_EQ(failed, 500);
  EXPECT_EQ(record.value("state", ""), "failed");
  EXPECT_EQ(record.value("reason", ""),
            "Could not start the upgrade: fork/exec /usr/local/bin/kelm: no such file or directory");
  EXPECT_EQ(record.value("rolledBack", false), true);
  EXPECT_EQ(record.value("version", ""), "0.5.0");
  EXPECT_EQ(f.stored().value("state", ""), "failed");
}

TEST(AdminUpgrade, OriginsAndMethods) {
  Fixture f;
  std::vector<std::pair<std::string, std::string>> other = {{"origin", "https://evil.example"}};
  for (const char* path : {"/api/upgrade", "/api/hooks/install", "/api/hooks/auto"}) {
    SCOPED_TRACE(path);
    auto [code, body] = f.call("POST", path, "{}", other);
    EXPECT_EQ(code, 403);
    EXPECT_EQ(body, Json::parse(R"({"error":"cross-origin request refused"})"));
  }
  EXPECT_EQ(f.startCount(), 0);
  // A program sends the token; a GET is never held to the origin.
  auto withToken = other;
  withToken.emplace_back("x-varlith-token", "t");
  EXPECT_EQ(f.call("POST", "/api/upgrade", "", withToken).first, 202);
  EXPECT_EQ(f.call("GET", "/api/upgrade", "", other).first, 200);
  EXPECT_EQ(f.call("GET", "/api/hooks", "", other).first, 200);

  for (const char* path : {"/api/upgrade", "/api/hooks", "/api/hooks/install", "/api/hooks/auto"})
    for (const char* method : {"PUT", "DELETE"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      auto r = f.served->call(method, path);
      EXPECT_EQ(r.status, 405);
      EXPECT_EQ(r.body, "method not allowed");
      EXPECT_EQ(r.header("allow"), "GET, POST");
      EXPECT_EQ(r.header("content-type"), "text/plain;charset=utf-8");
    }
  EXPECT_EQ(f.served->call("GET", "/api/hooks/install").status, 405);
  EXPECT_EQ(f.served->call("GET", "/api/hooksx").status, 404);
  EXPECT_EQ(f.served->call("GET", "/api/upgrade/x").status, 404);
}

TEST(AdminHooks, InstallReportsAndSwitches) {
  Fixture f;
  auto [code, first] = f.call("GET", "/api/hooks");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(first["hookSets"]["claude"]["state"], "none");
  EXPECT_EQ(first.value("auto", false), true);
  EXPECT_EQ(first.value("autoOn", true), false);
  EXPECT_FALSE(first.contains("results"));

  auto [unknown, refusal] = f.call("POST", "/api/hooks/install", R"({"agents": ["aider"]})");
  EXPECT_EQ(unknown, 400);
  EXPECT_EQ(refusal, Json::parse(R"({"error":"no agent kelm can hook by that name"})"));
  EXPECT_EQ(f.changed, 0);

  // A named agent is installed whether it is found here or not; names are
  // taken in any case.
  auto [named, one] = f.call("POST", "/api/hooks/install", R"({"agents": ["Claude"]})");
  ASSERT_EQ(named, 200) << f.last.body;
  ASSERT_EQ(one["results"].size(), 1u);
  EXPECT_EQ(one["results"][0]["id"], "claude");
  EXPECT_EQ(one["results"][0]["name"], "Claude Code");
  EXPECT_EQ(one["results"][0]["changed"], true);
  EXPECT_EQ(one["results"][0].value("file", ""), f.user.path + "/.claude/settings.json");
  EXPECT_FALSE(one["results"][0].contains("error"));
  EXPECT_EQ(one.value("restartNeeded", false), true);
  EXPECT_EQ(one["hookSets"]["claude"]["state"], "installed");
  EXPECT_EQ(one.value("autoOn", false), true);
  EXPECT_EQ(f.changed, 1);

  // No names: every agent found here, and those partly hooked already.
  fs::create_directories(f.user.path + "/.gemini");
  auto [all, many] = f.call("POST", "/api/hooks/install");
  ASSERT_EQ(all, 200) << f.last.body;
  std::vector<std::string> ids;
  for (const auto& r : many["results"]) ids.push_back(r["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "gemini"}));
  EXPECT_EQ(many["results"][0]["changed"], false);
  EXPECT_EQ(many["results"][1]["changed"], true);
  EXPECT_EQ(many.value("restartNeeded", false), true);

  for (const char* bad : {"", "{}", R"({"auto": "no"})", "not json"}) {
    SCOPED_TRACE(bad);
    auto [status, body] = f.call("POST", "/api/hooks/auto", bad);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body.value("error", ""), "send {\"auto\": true} or {\"auto\": false}");
  }
  auto [off, switched] = f.call("POST", "/api/hooks/auto", R"({"auto": false})");
  EXPECT_EQ(off, 200);
  EXPECT_EQ(switched.value("auto", true), false);
  EXPECT_EQ(switched.value("autoOn", true), false);
  EXPECT_EQ(f.admin->Info().value("hooksAuto", true), false);
}

TEST(AdminVersion, UpgradeInfoAndHooksAuto) {
  Fixture f;
  auto latest = std::make_shared<kelm::upgrade::Latest>();
  latest->Version = "0.5.0";
  latest->Fetch = [](std::chrono::milliseconds, const std::string&, const std::string&) -> kelm::Result<std::string> {
    return std::string("v0.6.0");
  };
  AdminOptions o;
  o.Version = "0.5.0";
  o.Machine = [&f] { return f.machine; };
  o.Latest = latest;
  o.HookSets = [&f] { return f.sets ? f.sets() : std::map<std::string, kelm::hooks::SetInfo>{}; };
  Admin a(o);
  ASSERT_TRUE(kelm::testkit::eventually([&] { return a.VersionInfo().Latest == "v0.6.0"; }));

  struct Case {
    std::string pin;
    std::string json;
  };
  std::vector<Case> cases = {
      {"", R"({"can":true,"latest":"v0.6.0","available":true,"channel":"stable"})"},
      {"0.5.0", R"({"can":false,"why":"pinned","detail":"kelm is pinned to 0.5.0 on this machine (KELM_VERSION).",
                    "latest":"v0.5.0","available":false,"pinned":"0.5.0","channel":"stable"})"},
      {"v0.7.0", R"({"can":true,"latest":"v0.7.0","available":true,"pinned":"v0.7.0","channel":"stable"})"},
      {"0.4.0", R"({"can":true,"latest":"v0.4.0","available":false,"pinned":"0.4.0","channel":"stable"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin);
    f.machine.Pin = c.pin;
    EXPECT_EQ(a.VersionInfo().to_json().dump(), Json::parse(c.json).dump());
  }

  f.machine.Pin.clear();
  EXPECT_EQ(a.Info().value("hooksAuto", true), false);
  f.sets = [] { return std::map<std::string, kelm::hooks::SetInfo>{{"claude", {"installed", 3, 3, {}}}}; };
  EXPECT_EQ(a.Info().value("hooksAuto", false), true);
  ASSERT_TRUE(kelm::hooks::SetAuto(kelm::hooks::DefaultEnv(), false));
  EXPECT_EQ(a.Info().value("hooksAuto", true), false);
  EXPECT_EQ(a.Info()["upgrade"].value("latest", ""), "v0.6.0");
}

TEST(AdminUpgrade, TheUpgradeProcessLeadsASessionOfItsOwn) {
  kelm::testkit::TempUserHome user("kelm-admin");
  std::string home = std::getenv("VARLITH_HOME");
  ASSERT_TRUE(kelm::make_dirs(home));
  ASSERT_TRUE(kelm::write_file_atomic(home + "/upgrade.log", "the last run's lines\n", 0644));
  std::string program = user.path + "/kelm";
  ASSERT_TRUE(kelm::write_file_atomic(program,
                                      "#!/bin/sh\nread -r stat < /proc/$$/stat\necho \"$stat\"\necho \"args $*\"\n"
                                      "echo \"dir $(pwd)\"\necho end\n",
                                      0755));
  ASSERT_TRUE(kelm::admin::StartUpgradeOf(program, "00aa11bb22cc33dd"));
  std::string log;
  ASSERT_TRUE(kelm::testkit::eventually([&] {
    log = kelm::read_file(home + "/upgrade.log").value_or("");
    return log.find("end\n") != std::string::npos;
  })) << log;
  EXPECT_EQ(log.find("the last run's lines"), std::string::npos);
  EXPECT_NE(log.find("args __upgrade --id 00aa11bb22cc33dd\n"), std::string::npos) << log;
  EXPECT_NE(log.find("dir " + user.path + "\n"), std::string::npos) << log;
  // /proc/<pid>/stat: pid (comm) state ppid pgrp session ...
  std::istringstream stat(log.substr(0, log.find('\n')));
  std::string pid, comm, state, ppid, pgrp, session;
  stat >> pid >> comm >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(session, pid) << log;

  EXPECT_FALSE(kelm::admin::StartUpgradeOf(user.path + "/missing", "00aa11bb22cc33dd"));
}

}  // namespace
