// The upgrade path as a client meets it: a real agent (its own copy of the
// program, which an upgrade would replace), our own download server, and the
// real upgrade process the agent starts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "kelm/admin/admin.hpp"
#include "kelm/base/files.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/testkit/agent_process.hpp"
#include "kelm/testkit/fake_download.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::Json;

Json get(const std::string& url, long* status = nullptr) {
  kelm::http::Request r;
  r.url = url;
  r.timeout = 30s;
  auto res = kelm::http::send(r);
  EXPECT_TRUE(res) << res.error().message();
  if (status) *status = res ? res->status : 0;
  return res ? kelm::parse_json(res->body).value_or(Json()) : Json();
}

// Polls every 100 ms for up to a minute: the upgrade process is a real
// program start on a machine that may be busy.
bool within(const std::function<bool()>& pred) {
  for (int i = 0; i < 600; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

struct Share {
  kelm::testkit::FakeDownload d;
  std::unique_ptr<kelm::testkit::AgentProcess> a;
  std::string program;

  Share() {
    std::string dir = kelm::testkit::tempDir("kelm-adminrun");
    a = std::make_unique<kelm::testkit::AgentProcess>(KELM_BIN, dir);
    program = a->path + "/kelm";
    fs::copy_file(KELM_BIN, program, fs::copy_options::overwrite_existing);
    ::chmod(program.c_str(), 0755);
    a->bin = program;
    a->extraEnv["KELM_BASE_URL"] = d.base();
    a->extraEnv["KELM_VERSION"] = std::nullopt;
  }
  ~Share() {
    a->proc.kill(SIGKILL);
    a->proc.wait();
    a->cleanUp();
  }
};

TEST(AdminRun, AnUpgradeOfAProgramTheReleaseDoesNotPublishLeavesItAlone) {
  Share s;
  // The release 9.9.9: its install script says its own check passed and
  // installs a program whose digest is not the one published.
  std::string script = "printf '#!/bin/sh\\necho 9.9.9\\n' > \"$KELM_INSTALL_DIR/kelm\"\necho 'sha256 ok'\n";
  s.d.put("latest/version.txt", "9.9.9\n");
  s.d.put("install.sh", script);
  s.d.put("install.sh.sha256", kelm::upgrade::Sha256Hex(script) + "  install.sh\n");
  s.d.put(kelm::upgrade::ProgramDigestPath("9.9.9"), kelm::upgrade::Sha256Hex("the real 9.9.9") + "\n");
  s.d.put("changelog/kelm.json", R"({"releases": [{"version": "9.9.9", "date": "2026-12-15", "changes": ["b"]}]})");
  std::string before = kelm::read_file(s.program).value_or("");
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(kelm::make_dirs(s.a->home));
  ASSERT_TRUE(kelm::write_file_atomic(s.a->home + "/upgrade.log", "the last run's lines\n"));
  s.a->start();

  // The version answer carries the newest release once the first fetch is in.
  Json v;
  ASSERT_TRUE(within([&] {
    v = get(s.a->url("/api/version"));
    return v["upgrade"].value("latest", "") == "9.9.9";
  })) << v.dump();
  std::string running = v.value("version", "");
  EXPECT_EQ(v["upgrade"].value("can", false), true) << v.dump();
  EXPECT_EQ(v["upgrade"].value("available", false), true);
  EXPECT_EQ(v.value("hooksAuto", true), false);

  auto notes = get(s.a->url("/api/whatsnew"));
  EXPECT_EQ(notes, Json::parse(R"({"version": ")" + running +
                               R"(", "releases": [{"version": "9.9.9", "date": "2026-12-15", "changes": ["b"]}]})"));

  kelm::http::Request post;
  post.method = "POST";
  post.url = s.a->url("/api/upgrade");
  post.timeout = 30s;
  auto started = kelm::http::send(post);
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 202) << started->body;
  auto first = kelm::parse_json(started->body).value_or(Json());
  EXPECT_EQ(first.value("from", ""), running);

  Json st;
  ASSERT_TRUE(within([&] {
    st = get(s.a->url("/api/upgrade"));
    return st.value("state", "") == "failed";
  })) << st.dump();
  EXPECT_EQ(st.value("id", ""), first.value("id", ""));
  EXPECT_EQ(st.value("reason", ""),
            "The download did not finish: the downloaded kelm 9.9.9 does not match the digest its release publishes.");
  EXPECT_EQ(st.value("version", ""), running);
  EXPECT_GT(st.value("pid", 0), 0);
  EXPECT_EQ(kelm::read_file(s.program).value_or(""), before);
  for (const auto& e : fs::directory_iterator(s.a->path))
    EXPECT_NE(e.path().filename().string().rfind(".kelm-upgrade", 0), 0u) << e.path();

  // The run's own output, and nothing of the run before it.
  std::string log = kelm::read_file(s.a->home + "/upgrade.log").value_or("");
  EXPECT_NE(log.find("sha256 ok"), std::string::npos) << log;
  EXPECT_EQ(log.find("the last run's lines"), std::string::npos) << log;
  EXPECT_EQ(get(s.a->url("/api/version"))["upgrade"].value("running", false), false);

  // The agent that started it is still the one answering.
  EXPECT_EQ(get(s.a->url("/api/version")).value("version", ""), running);
}

}  // namespace

namespace {

// One call that must be answered within a few seconds: an agent stuck on a
// settings file would keep it waiting.
std::pair<long, Json> quick(const std::string& method, const std::string& url, const std::string& body = "") {
  kelm::http::Request r;
  r.method = method;
  r.url = url;
  r.body = body;
  if (!body.empty()) r.headers.emplace_back("content-type", "application/json");
  r.timeout = 10s;
  auto res = kelm::http::send(r);
  EXPECT_TRUE(res) << method << " " << url << ": " << (res ? "" : res.error().message());
  if (!res) return {0, Json()};
  return {res->status, kelm::parse_json(res->body).value_or(Json(res->body))};
}

TEST(AdminRun, SettingsFilesThatAreNotFilesAreLeftAlone) {
  kelm::testkit::AgentProcess a(KELM_BIN);
  // The agent's user home is its folder; Claude's settings are a FIFO no one writes.
  std::string claude = a.dir + "/.claude", settings = claude + "/settings.json";
  fs::create_directories(claude);
  ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
  a.start();

  std::string outside = kelm::testkit::tempDir("kelm-outside");
  bool zeroLockBefore = fs::exists("/dev/zero.kelm-lock");
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  std::vector<Case> cases = {
      {"a FIFO", [] {}},
      {"a link to /dev/zero",
       [&] {
         fs::remove(settings);
         fs::create_symlink("/dev/zero", settings);
       }},
      {"a link to a folder",
       [&] {
         fs::remove(settings);
         fs::create_symlink(outside, settings);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    auto [code, hooks] = quick("GET", a.url("/api/hooks"));
    EXPECT_EQ(code, 200) << hooks.dump();
    auto [icode, installed] = quick("POST", a.url("/api/hooks/install"), R"({"agents": ["claude"]})");
    ASSERT_EQ(icode, 200) << installed.dump();
    ASSERT_EQ(installed["results"].size(), 1u) << installed.dump();
    EXPECT_EQ(installed["results"][0].value("error", ""), settings + " is not a settings file; it was left alone");
    EXPECT_EQ(installed["results"][0]["changed"], false);
    EXPECT_EQ(quick("GET", a.url("/api/version")).first, 200);
    EXPECT_FALSE(fs::exists(settings + ".kelm-lock"));
  }
  EXPECT_TRUE(fs::is_symlink(settings));
  if (!zeroLockBefore) {
    EXPECT_FALSE(fs::exists("/dev/zero.kelm-lock"));
  }

  // A link to a real settings file elsewhere is written through; its lock
  // stays beside the link, in the agent's own folder.
  fs::remove(settings);
  ASSERT_TRUE(kelm::write_file_atomic(outside + "/settings.json", "{}\n"));
  fs::create_symlink(outside + "/settings.json", settings);
  auto [icode, installed] = quick("POST", a.url("/api/hooks/install"), R"({"agents": ["claude"]})");
  ASSERT_EQ(icode, 200) << installed.dump();
  EXPECT_EQ(installed["results"][0]["changed"], true) << installed.dump();
  EXPECT_NE(kelm::read_file(outside + "/settings.json").value_or("").find("kelm"), std::string::npos);
  EXPECT_FALSE(fs::exists(outside + "/settings.json.kelm-lock"));
  std::error_code ec;
  fs::remove_all(outside, ec);
}

}  // namespace
