// Worker references and the refusals of calls to other machines.

#include <gtest/gtest.h>

#include "kelm/orch/adopter.hpp"
#include "kelm/base/format.hpp"
#include "kelm/orch/remotecall.hpp"

using namespace kelm;
using namespace kelm::orch;

TEST(RemoteCall, WorkerReferences) {
  EXPECT_TRUE(ValidWorkerRef("main-pc/%12"));
  for (const char* bad : {"Main/%1", "a/12", "a/%1234567890", "%1", "a/%1/x"}) EXPECT_FALSE(ValidWorkerRef(bad)) << bad;
  EXPECT_FALSE(ValidWorkerRef(std::string(65, 'a') + "/%1"));
  EXPECT_TRUE(ValidWorkerRef(std::string(64, 'a') + "/%1"));
  auto c = remoteChild("main-pc/%12");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first, "main-pc");
  EXPECT_EQ(c->second, "%12");
  EXPECT_EQ(path_escape("%7"), "%257");
  EXPECT_EQ(path_escape("a/b c"), "a%2Fb%20c");
}

TEST(RemoteCall, AskedByParent) {
  Pane p;
  p.Parent = "main-pc/%3";
  httpd::Request local, fromMain, fromLaptop;
  fromMain.header.set("X-Kelm-From", "main-pc");
  fromLaptop.header.set("X-Kelm-From", "laptop");
  EXPECT_TRUE(askedByParent(local, p));
  EXPECT_TRUE(askedByParent(fromMain, p));
  EXPECT_FALSE(askedByParent(fromLaptop, p));
}

TEST(RemoteCall, Refusals) {
  int sent = 0;
  RemoteAnswer answer;
  bool failCall = false;
  AdoptOptions o;
  o.Remote = [&](const mux::Ctx&, const std::string&, const std::string&, const std::string&,
                 const std::optional<Json>&) -> Result<RemoteAnswer> {
    ++sent;
    if (failCall) return fail("connection refused");
    return answer;
  };
  {
    Adopter unsigned_(o);  // no Self: not on an account
    auto r = unsigned_.remoteCall({}, "pc", "GET", "/api/orch/workers/%257", std::nullopt, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(httpd::statusOf(r.error().refusal->kind()), 501);
    EXPECT_EQ(r.error().refusal->reason(), "no-account");
    EXPECT_EQ(r.error().text(), "this machine is not on an account, so it cannot reach other machines (kelm login)");
    EXPECT_EQ(sent, 0);
  }
  o.Self = [] { return std::string("main-pc"); };
  o.MachineName = [](const std::string& slug) { return slug == "pc" ? std::string("pc") : std::string("Laptop"); };
  Adopter a(o);
  EXPECT_EQ(a.machineLabel("pc"), "pc");
  EXPECT_EQ(a.machineLabel("lt"), "Laptop (lt)");

  struct Case {
    int status;
    std::string body;
    int want;
    std::string reason, msg;
  } cases[] = {
      {404, R"({"error":"no pane %7"})", 404, "remote", "pc: no pane %7"},
      {404, "", 501, "too-old", "pc's kelm does not take workers from other machines yet: kelm upgrade there"},
      {404, R"({"error":"%7 is not a worker for another machine"})", 501, "too-old",
       "pc's kelm does not take workers from other machines yet: kelm upgrade there"},
      {403, R"({"error":"no","reason":"not-accepting"})", 403, "not-accepting",
       "pc does not take workers from other machines. On it: kelm orch accept-remote on"},
      {409, R"({"error":"the pane is taken","reason":"taken"})", 409, "taken", "pc: the pane is taken"},
      {500, "oops", 500, "remote", "pc: HTTP 500"},
      {405, R"({"error":"method not allowed"})", 405, "remote", "pc: method not allowed"},
      // A status of the other machine's that no kind tells of is its failure,
      // never this agent's own 401 or 504.
      {401, "unauthorized", 502, "remote", "pc: HTTP 401"},
      {504, "", 502, "remote", "pc: HTTP 504"},
  };
  for (auto& c : cases) {
    answer = {c.status, c.body};
    auto r = a.remoteCall({}, "pc", "GET", "/x", std::nullopt, nullptr);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(httpd::statusOf(r.error().refusal->kind()), c.want) << c.body;
    EXPECT_EQ(r.error().refusal->reason(), c.reason) << c.body;
    EXPECT_EQ(r.error().text(), c.msg) << c.body;
  }
  answer = {200, R"({"id":"%7","state":"done","team":{"run":"r-00000001","members":2}})"};
  Json got;
  ASSERT_TRUE(a.remoteCall({}, "pc", "GET", "/x", std::nullopt, &got));
  auto rw = RemoteWorkerFromJSON(got);
  ASSERT_TRUE(rw);
  EXPECT_EQ(rw->State, "done");
  ASSERT_TRUE(rw->Team);
  EXPECT_EQ(rw->Team->Members, 2);
  EXPECT_EQ(ToJSON(*rw)["team"]["run"], "r-00000001");
  EXPECT_FALSE(ToJSON(*rw).contains("resetsAt"));
  EXPECT_FALSE(RemoteWorkerFromJSON(Json{{"since", "soon"}}));

  failCall = true;
  auto r = a.remoteCall({}, "pc", "GET", "/x", std::nullopt, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(httpd::statusOf(r.error().refusal->kind()), 502);
  EXPECT_EQ(r.error().text(), "could not reach pc: connection refused");
}
