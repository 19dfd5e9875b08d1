// The engine's router on a real loopback server, and its pane helpers on a
// private tmux server.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "kelm/orch/adopter.hpp"
#include "kelm/orch/questions.hpp"
#include "kelm/orch/runs.hpp"
#include "kelm/restore/tmux.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/testkit.hpp"
#include "kelm/testkit/tmux.hpp"

namespace fs = std::filesystem;
using namespace kelm;
using namespace kelm::orch;

namespace {

const std::string kAdopterTestRun = "r-0000cafe";

void adopterTestLogLine(Json e) {
  e["v"] = 1;
  e["run"] = kAdopterTestRun;
  fs::create_directories(RunDir(kAdopterTestRun));
  std::ofstream(EventsFile(kAdopterTestRun), std::ios::app) << e.dump() << "\n";
}

struct Fixture {
  testkit::TempHome home;
  std::shared_ptr<Adopter> adopter;
  std::unique_ptr<testkit::Served> served;
  explicit Fixture(AdoptOptions o = {}) {
    adopter = std::make_shared<Adopter>(std::move(o));
    served = std::make_unique<testkit::Served>(std::static_pointer_cast<httpd::Routes>(adopter));
  }
};

}  // namespace

TEST(OrchRouter, HistoryOfOneRun) {
  Fixture f;
  orch::Run r;
  r.id = kAdopterTestRun;
  r.objective = "<fix> the parser";
  ASSERT_TRUE(r.Save());
  fs::create_directories(SentDir(kAdopterTestRun));
  adopterTestLogLine({{"id", "e-1"}, {"ts", 1000}, {"kind", "start"}, {"from", "%1"}, {"to", "%3"}});
  adopterTestLogLine({{"id", "e-2"}, {"ts", 1767323045000}, {"kind", "send"}, {"from", "%1"}, {"to", "%3"},
           {"file", SentDir(kAdopterTestRun) + "/20260102-030405-parser.md"}});
  adopterTestLogLine({{"id", "e-3"}, {"ts", 1767323046000}, {"kind", "done"}, {"from", "main-pc/%3"}, {"title", "done <ok>"}});

  auto res = f.served->call("GET", "/api/orch/history?run=" + kAdopterTestRun + "&limit=2");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-type"), "application/json;charset=utf-8");
  EXPECT_EQ(res.header("cache-control"), "no-store");
  ASSERT_FALSE(res.body.empty());
  EXPECT_EQ(res.body.back(), '\n');
  EXPECT_NE(res.body.find("\\u003cfix\\u003e the parser"), std::string::npos) << res.body;
  EXPECT_EQ(res.body.find('<'), std::string::npos);
  auto j = Json::parse(res.body);
  ASSERT_EQ(j["events"].size(), 2u);
  auto& first = j["events"][0];
  EXPECT_EQ(first["id"], "e-2");
  EXPECT_EQ(first["at"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(first["sent"], "20260102-030405-parser.md");
  EXPECT_FALSE(first.contains("file")) << "paths of this machine stay here";
  auto& second = j["events"][1];
  EXPECT_EQ(second["sender"], (Json{{"pane", "%3"}, {"machine", "main-pc"}}));
  EXPECT_EQ(second["at"], "2026-01-02T03:04:06Z");
  EXPECT_EQ(j["runs"], (Json{{kAdopterTestRun, {{"objective", "<fix> the parser"}}}}));

  // Without a run: every recent run; nothing at all is still a whole answer.
  EXPECT_EQ(f.served->answer("GET", "/api/orch/history?limit=5000").first, 200);
  EXPECT_EQ(f.served->answer("GET", "/api/orch/history?run=r-0000beef"),
            (std::pair<long, std::string>{200, R"({"events":[],"runs":{}})"}));
}

TEST(OrchRouter, HistoryRefusals) {
  Fixture f;
  using A = std::pair<long, std::string>;
  for (const char* l : {"0", "-1", "abc", "1.5", "2x"})
    EXPECT_EQ(f.served->answer("GET", std::string("/api/orch/history?limit=") + l),
              (A{400, R"({"error":"limit: a number from 1"})"}))
        << l;
  EXPECT_EQ(f.served->answer("GET", "/api/orch/history?limit=99999999999999999999999").first, 200);
  EXPECT_EQ(f.served->answer("GET", "/api/orch/history?run=r-XYZ"), (A{404, R"({"error":"no such run"})"}));
  EXPECT_EQ(f.served->answer("POST", "/api/orch/history", "{}"), (A{405, R"({"error":"method not allowed"})"}));
  EXPECT_EQ(f.served->answer("POST", "/api/orch/doc", "{}"), (A{405, R"({"error":"method not allowed"})"}));
  // Not ours: the server's own answer for a path no one serves.
  for (const char* p : {"/api/orch/history/", "/api/orch/History", "/api/orch/nothing", "/api/orch/inbox/"}) {
    auto res = f.served->call("GET", p);
    EXPECT_EQ(res.status, 404) << p;
    EXPECT_EQ(res.body, "404 page not found\n") << p;
  }
}

TEST(OrchRouter, OwnerCheck) {
  AdoptOptions o;
  o.IsOwner = [](const Request& r) { return r.header.get("x-owner") == "yes"; };
  Fixture f(std::move(o));
  auto refused = f.served->call("GET", "/api/orch/history");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, "{\"error\":\"not found\"}\n");
  EXPECT_EQ(f.served->call("GET", "/api/orch/doc?run=" + kAdopterTestRun + "&file=x.md").body, "{\"error\":\"not found\"}\n");
  EXPECT_EQ(f.served->call("GET", "/api/orch/history", "", {{"x-owner", "yes"}}).status, 200);
}

TEST(OrchRouter, KeptCopiesOnlyByTheirOwnName) {
  Fixture f;
  std::string body = "# Plan\r\n\x01\xff raw bytes\n";
  fs::create_directories(SentDir(kAdopterTestRun) + "/folder.md");
  std::ofstream(SentDir(kAdopterTestRun) + "/20260102-030405-parser.md", std::ios::binary) << body;
  std::ofstream(RunDir(kAdopterTestRun) + "/run.json") << "{}";
  fs::create_symlink(RunDir(kAdopterTestRun) + "/run.json", SentDir(kAdopterTestRun) + "/link.md");

  auto ok = f.served->call("GET", "/api/orch/doc?run=" + kAdopterTestRun + "&file=20260102-030405-parser.md");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, body);
  EXPECT_EQ(ok.header("content-type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(ok.header("cache-control"), "no-store");

  for (std::string q : {"file=..%2Frun.json", "file=folder.md", "file=link.md", "file=", "file=.", "file=..",
                        "file=missing.md", "file=%2Fetc%2Fpasswd"}) {
    auto res = f.served->call("GET", "/api/orch/doc?run=" + kAdopterTestRun + "&" + q);
    EXPECT_EQ(res.status, 404) << q;
    EXPECT_EQ(res.body, "{\"error\":\"no such copy\"}\n") << q;
  }
  EXPECT_EQ(f.served->call("GET", "/api/orch/doc?run=r-XYZ&file=x.md").status, 404);
  EXPECT_EQ(f.served->call("GET", "/api/orch/doc?run=r-0000beef&file=x.md").status, 404);
}

TEST(OrchRouter, AdoptAndReleaseHandler) {
  // What the handler read shows in what the operation asks next: tmux here
  // for a pane of this machine, the other machine for a worker reference.
  std::vector<std::string> calls;
  AdoptOptions o;
  o.Tmux = mux::RunnerOf([&](const mux::Ctx&, const std::vector<std::string>& args) -> Result<std::string> {
    calls.push_back("tmux " + args.front());
    return fail("down");
  });
  o.Self = [] { return std::string("here"); };
  o.Remote = [&](const mux::Ctx&, const std::string& slug, const std::string& method, const std::string& path,
                 const std::optional<Json>& body) -> Result<RemoteAnswer> {
    calls.push_back(slug + " " + method + " " + path + " " + (body ? body->dump() : ""));
    return fail("no route");
  };
  Fixture f(std::move(o));
  using A = std::pair<long, std::string>;
  const A tmuxDown{502, R"({"error":"tmux: down","reason":"tmux"})"};
  EXPECT_EQ(f.served->answer("GET", "/api/orch/adopt"), (A{405, R"({"error":"method not allowed"})"}));
  EXPECT_EQ(f.served->answer("GET", "/api/orch/release"), (A{405, R"({"error":"method not allowed"})"}));
  EXPECT_EQ(f.served->answer("POST", "/api/orch/adopt", R"({"parent":"%1","child":"%2"})"), tmuxDown);
  EXPECT_EQ(f.served->answer("POST", "/api/orch/adopt", R"({"parent":"%1","child":"%2","tell":null,"by":"%7"} tail)"),
            tmuxDown);
  EXPECT_EQ(f.served->answer("POST", "/api/orch/adopt", R"({"parent":"%1","child":"%2","tell":false,"noBrief":true,
                                                             "about":"reviews","extra":[1]})"),
            tmuxDown);
  EXPECT_EQ(f.served->answer("POST", "/api/orch/adopt", R"({"parent":"%1","child":"%1"})"),
            (A{400, R"({"error":"an agent cannot be its own worker","reason":"same"})"}));
  EXPECT_EQ(f.served->answer("POST", "/api/orch/adopt", R"({"parent":"%1","child":"main-pc/%2"})"), tmuxDown);
  EXPECT_EQ(f.served->answer("POST", "/api/orch/release", R"({"pane":"%2"})"), tmuxDown);
  EXPECT_EQ(f.served->answer("POST", "/api/orch/release", R"({"pane":"main-pc/%2","tell":false})"),
            (A{502, R"({"error":"could not reach main-pc: no route","reason":"unreachable"})"}));

  std::string big = R"({"parent":"%1","child":"%2","about":")" + std::string(5000, 'a') + "\"}";
  for (std::string bad : {std::string("{"), std::string(R"({"tell":"yes"})"), std::string(R"({"child":2})"), big,
                          std::string("")})
    EXPECT_EQ(f.served->answer("POST", "/api/orch/adopt", bad), (A{400, R"({"error":"bad body"})"})) << bad;

  EXPECT_EQ(calls, (std::vector<std::string>{
                       "tmux list-panes",
                       "tmux list-panes",
                       "tmux list-panes",
                       "tmux list-panes",
                       "tmux list-panes",
                       R"(main-pc POST /api/orch/workers/%252/release {"tell":false})",
                   }));
}

TEST(OrchEngine, SmallHelpers) {
  std::string out =
      "%1\tmain\tr-00000001\tcoordinator\t\t\t\t0\t\tshell\n"
      "%2\tmain\tr-00000001\tworker\t%1\tparser\t1\t2\t\twin\twith\ttabs\n"
      "%2\tview\t\t\t\t\t\t9\t\tagain\n"
      "%3\tmain\t\t\t\t\t\t0\t\t\n"
      "%5\tmain\t\t\t\t\t\t0\t\n"
      "%\tmain\t\t\t\t\t\t0\t\tx\n"
      "%1a\tmain\t\t\t\t\t\t0\t\tx\n"
      "%1234567890\tmain\t\t\t\t\t\t0\t\tx\n"
      "%4\tmain\t\t\t\t\t\tnope\t\tx\n";
  auto t = parsePanes(out);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t["%2"].Session, "main") << "the first listing wins";
  EXPECT_EQ(t["%2"].Parent, "%1");
  EXPECT_EQ(t["%2"].Name, "parser");
  EXPECT_EQ(t["%2"].Adopted, "1");
  EXPECT_EQ(t["%2"].Window, 2);
  EXPECT_EQ(t["%2"].WindowName, "win\twith\ttabs");
  EXPECT_EQ(t["%3"].WindowName, "");
  EXPECT_EQ(t["%4"].Window, 0);

  std::regex key("^k-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(NewKey(), key));
  EXPECT_NE(NewKey(), NewKey());

  Request r;
  r.body = R"({"a":1} and more)";
  EXPECT_EQ(*decodeSmall(r), (Json{{"a", 1}}));
  r.body = "{\"a\":\"" + std::string(4100, 'x') + "\"}";
  EXPECT_FALSE(decodeSmall(r)) << "cut short by the limit";
  r.body = R"({"a":1})" + std::string(5000, ' ');
  EXPECT_TRUE(decodeSmall(r)) << "what follows the value is not read";
}

class OrchPanes : public testkit::TmuxServer {};

TEST_F(OrchPanes, OptionsOnRealPanes) {
  newSession("s1");
  std::string pane = value("s1", "#{pane_id}");
  ASSERT_FALSE(pane.empty());
  auto exec = std::make_shared<restore::Exec>(tmux->Command(), std::vector<std::string>{"-L", socket});
  std::vector<std::vector<std::string>> ran;
  AdoptOptions o;
  o.Tmux = mux::RunnerOf([&](const mux::Ctx& c, const std::vector<std::string>& args) {
    ran.push_back(args);
    return exec->Run(c, args);
  });
  Adopter a(std::move(o));
  mux::Ctx ctx;
  ASSERT_TRUE(a.set(ctx, pane, {"@kelm-run", kAdopterTestRun, "@kelm-role", "worker", "@kelm-name"}));
  EXPECT_EQ(ran.size(), 2u) << "a name without a value is ignored";
  EXPECT_EQ(ran[0], (std::vector<std::string>{"set-option", "-p", "-t", pane, "@kelm-run", kAdopterTestRun}));
  EXPECT_EQ(a.tmuxOpt(ctx, pane, "@kelm-run"), kAdopterTestRun);
  EXPECT_EQ(a.tmuxOpt(ctx, pane, "@kelm-parent"), "");

  auto t = a.panes(ctx);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE(t->count(pane));
  EXPECT_EQ((*t)[pane].Run, kAdopterTestRun);
  EXPECT_EQ((*t)[pane].Role, "worker");
  EXPECT_EQ((*t)[pane].Session, "s1");

  ran.clear();
  auto failed = a.set(ctx, "%999", {"@kelm-a", "1", "@kelm-b", "2"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("set @kelm-a on %999: ")) << failed.error().message();
  EXPECT_EQ(ran.size(), 1u) << "the second option is not tried";
}
