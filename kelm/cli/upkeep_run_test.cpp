// The commands that look after kelm itself, run as a user runs them: the real
// program (a copy of it where it would replace itself), a real share on real
// tmux, a recording systemctl first on PATH, and our own download server.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "kelm/base/files.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/cli/upkeep.hpp"
#include "kelm/testkit/fake_download.hpp"
#include "kelm/testkit/testkit.hpp"
#include "kelm/upgrade/upgrade.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::Json;

struct Box {
  std::string dir = kelm::testkit::tempDir("kelm-upkeep");
  std::string home = dir + "/home", tmux = dir + "/tmux", bin = dir + "/bin", config = dir + "/config";
  std::string program = KELM_BIN;
  std::map<std::string, std::optional<std::string>> extra;

  Box() {
    fs::create_directories(tmux);
    fs::create_directories(bin);
    // systemctl as the tests see it: every call appended to a file.
    EXPECT_TRUE(kelm::write_file_atomic(bin + "/systemctl",
                                        "#!/bin/sh\necho \"$*\" >> \"" + dir + "/systemctl.log\"\n"
                                        "[ \"$2\" = is-active ] && echo active\nexit 0\n",
                                        0755));
  }
  ~Box() {
    if (auto a = kelm::read_json(home + "/agent.json"); a && a->contains("pid"))
      kelm::testkit::signalIfEnvHas(int((*a)["pid"]), "VARLITH_HOME=" + home);
    kelm::RunOptions o;
    o.argv = {"tmux", "kill-server"};
    o.env = env();
    (void)kelm::run(o);
    kelm::testkit::endTmuxServers(tmux);
    fs::remove_all(dir);
  }
  // A copy of the program of its own, for the commands that replace it.
  void ownCopy() {
    program = bin + "/kelm";
    fs::copy_file(KELM_BIN, program, fs::copy_options::overwrite_existing);
    ::chmod(program.c_str(), 0755);
  }
  std::map<std::string, std::optional<std::string>> env() const {
    std::map<std::string, std::optional<std::string>> e = {
        {"VARLITH_HOME", home}, {"TMUX_TMPDIR", tmux},          {"TMUX", std::nullopt},
        {"TMUX_PANE", std::nullopt}, {"VARLITH_TOKEN", std::nullopt}, {"HOME", dir},
        {"XDG_CONFIG_HOME", config}, {"KELM_VERSION", std::nullopt}, {"VARLITH_ISSUER", std::nullopt},
        {"PATH", bin + ":" + std::string(std::getenv("PATH"))}};
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }
  kelm::RunResult kelm_(std::vector<std::string> args) {
    kelm::RunOptions o;
    o.argv = {program};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env();
    o.input = "";
    o.dir = dir;
    o.timeout = 120s;
    auto r = kelm::run(o);
    EXPECT_TRUE(r);
    return r ? *r : kelm::RunResult{};
  }
  Json record() const { return kelm::read_json(home + "/agent.json").value_or(Json()); }
};

TEST(Upkeep, SignedOutAndNothingKept) {
  Box b;
  auto who = b.kelm_({"whoami"});
  EXPECT_EQ(who.exit_code, 1);
  EXPECT_EQ(who.out, "  \x1b[2mnot signed in\x1b[0m — \x1b[2mkelm login\x1b[0m\n");
  auto back = b.kelm_({"rollback"});
  EXPECT_EQ(back.exit_code, 1);
  EXPECT_EQ(back.err, "  no earlier version kept in " + b.home + "/bin — nothing to roll back to\n");
  auto out = b.kelm_({"logout"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out, "  \x1b[2mnot signed in\x1b[0m\n");
}

TEST(Upkeep, ServiceInstallWritesTheUnitAndCallsSystemctl) {
  Box b;
  b.ownCopy();
  auto r = b.kelm_({"service", "install", "--session", "work", "--no-tunnel", "--port", "9"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string unit = kelm::read_file(b.config + "/systemd/user/varlith-kelm.service").value_or("");
  EXPECT_NE(unit.find("\nExecStart=" + b.program + " __keepalive --session work --no-tunnel\n"), std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nRestart=always\nRestartSec=30\n"), std::string::npos);
  EXPECT_NE(unit.find("\nEnvironment=VARLITH_HOME=" + b.home + "\n"), std::string::npos);
  EXPECT_EQ(unit.substr(unit.size() - 24), "WantedBy=default.target\n");
  EXPECT_EQ(kelm::read_file(b.dir + "/systemctl.log").value_or(""),
            "--user daemon-reload\n--user enable --now varlith-kelm.service\n");
  EXPECT_NE(r.out.find("  installed " + b.config + "/systemd/user/varlith-kelm.service (systemd --user)\n"),
            std::string::npos);
  auto st = b.kelm_({"service"});
  EXPECT_EQ(st.out, "  service: installed and running\n  share: not running\n");
  auto bad = b.kelm_({"service", "restart"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "usage: kelm service install [--session name] [--no-tunnel] | uninstall | status\n");
  auto un = b.kelm_({"service", "uninstall"});
  EXPECT_EQ(un.out, "  uninstalled — the share keeps running until `kelm exit`\n");
  EXPECT_FALSE(fs::exists(b.config + "/systemd/user/varlith-kelm.service"));
}

TEST(Upkeep, ServiceRefusesADevelopmentBuild) {
  kelm::testkit::TempHome home;
  ::unsetenv("VARLITH_SELF");
  testing::internal::CaptureStderr();
  EXPECT_EQ(kelm::cli::serviceCommand({"service", "install"}), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "this is a development build; install kelm before making it a service\n");
}

TEST(Upkeep, UnitValuesCannotAddLines) {
  using kelm::cli::shellQuote;
  EXPECT_EQ(shellQuote("/a b/kelm"), "\"/a b/kelm\"");
  EXPECT_EQ(shellQuote("/x$y"), "\"/x$$y\"");
  EXPECT_EQ(shellQuote(""), "\"\"");
  EXPECT_EQ(shellQuote("50%"), "50%%");
  EXPECT_EQ(shellQuote("a\"b\\"), "\"a\\\"b\\\\\"");
  auto bad = kelm::cli::renderUnit("/bin/kelm", {"--session", "x\nExecStartPre=/bin/evil"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("cannot go into a unit file"), std::string::npos);
  EXPECT_EQ(kelm::cli::startArgsFrom({"service", "install", "--port", "1", "--session", "w", "--mux", "tmux",
                                      "--no-telemetry", "--session", "z"}),
            (kelm::cli::Args{"--session", "w", "--mux", "tmux", "--no-telemetry"}));
}

TEST(Upkeep, KeepaliveDecisions) {
  using kelm::cli::decideKeepalive;
  int64_t now = 100'000'000, min = 60'000;
  EXPECT_EQ(decideKeepalive(true, false, false, {}, now, true), 0);
  EXPECT_EQ(decideKeepalive(false, true, false, {}, now, true), 0);
  EXPECT_EQ(decideKeepalive(false, false, true, {}, now, true), 0);
  EXPECT_EQ(decideKeepalive(false, false, false, {now - min, now - 2 * min}, now, true), 1);
  EXPECT_EQ(decideKeepalive(false, false, false, {now - min, now - 2 * min, now - 3 * min}, now, true), 2);
  EXPECT_EQ(decideKeepalive(false, false, false, {now - min, now - 2 * min, now - 3 * min}, now, false), 1);
  EXPECT_EQ(decideKeepalive(false, false, false, {now - 11 * min, now - 2 * min, now - 3 * min}, now, true), 1);
}

// The release 9.9.9 on the fake download server, with its install script.
void publish(kelm::testkit::FakeDownload& d, const std::string& script, const std::string& program) {
  d.put("latest/version.txt", "9.9.9\n");
  d.put("install.sh", script);
  d.put("install.sh.sha256", kelm::upgrade::Sha256Hex(script) + "  install.sh\n");
  d.put(kelm::upgrade::ProgramDigestPath("9.9.9"), kelm::upgrade::Sha256Hex(program) + "\n");
}

TEST(Upkeep, UpgradeRefusesAnUnknownChannel) {
  Box b;
  auto r = b.kelm_({"upgrade", "--channel", "beta"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "  --channel takes rc or stable, not \"beta\"\n");
}

TEST(Upkeep, FailedInstallsLeaveTheProgramAlone) {
  Box b;
  b.ownCopy();
  std::string before = kelm::read_file(b.program).value_or("");
  kelm::testkit::FakeDownload d;
  b.extra["KELM_BASE_URL"] = d.base();

  publish(d, "echo fetching kelm $KELM_VERSION\necho 'the mirror answered 503' >&2\nexit 3\n", "");
  auto r = b.kelm_({"upgrade"});
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("fetching kelm 9.9.9"), std::string::npos);
  EXPECT_EQ(kelm::read_file(b.program).value_or(""), before);

  // The unattended run of the agent's upgrade path reports the same failure.
  ASSERT_TRUE(kelm::make_dirs(b.home));
  ASSERT_TRUE(kelm::write_file_atomic(b.home + "/upgrade.json", R"({"id": "00aa11bb22cc33dd", "state": "checking"})"));
  auto none = b.kelm_({"__upgrade", "--id", "other"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "no upgrade with that id was asked for\n");
  auto job = b.kelm_({"__upgrade", "--id", "00aa11bb22cc33dd"});
  EXPECT_EQ(job.exit_code, 0);
  auto st = kelm::read_json(b.home + "/upgrade.json").value_or(Json());
  EXPECT_EQ(st.value("state", ""), "failed") << st.dump();
  EXPECT_EQ(st.value("reason", ""), "The download did not finish: the mirror answered 503.");
  EXPECT_EQ(st.value("version", ""), "0.1.0");
  EXPECT_EQ(st.value("to", ""), "9.9.9");
  EXPECT_GT(st.value("pid", 0), 0);
  EXPECT_EQ(st["log"][0], "fetching kelm 9.9.9");
  EXPECT_EQ(kelm::read_file(b.program).value_or(""), before);

  // A script that says its check passed but installs a program the release
  // does not publish is refused before the program runs.
  publish(d, "printf '#!/bin/sh\\necho 9.9.9\\n' > \"$KELM_INSTALL_DIR/kelm\"\necho 'sha256 ok'\n", "another program");
  ASSERT_TRUE(kelm::write_file_atomic(b.home + "/upgrade.json", R"({"id": "11aa11bb22cc33dd", "state": "checking"})"));
  job = b.kelm_({"__upgrade", "--id", "11aa11bb22cc33dd"});
  st = kelm::read_json(b.home + "/upgrade.json").value_or(Json());
  EXPECT_EQ(st.value("state", ""), "failed");
  EXPECT_EQ(st.value("reason", ""),
            "The download did not finish: the downloaded kelm 9.9.9 does not match the digest its release publishes.");
  EXPECT_EQ(kelm::read_file(b.program).value_or(""), before);
  for (const auto& e : fs::directory_iterator(b.bin)) EXPECT_EQ(e.path().filename().string().rfind(".kelm-", 0), std::string::npos);

  // A download base that is not https is never used.
  b.extra["KELM_BASE_URL"] = "http://downloads.example.com";
  auto plain = b.kelm_({"upgrade"});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_NE(plain.err.find("is not an https address"), std::string::npos);
}

TEST(Upkeep, RestartKeepsPortAndToken) {
  Box b;
  auto first = b.kelm_({"--no-tunnel", "--session", "work"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  Json before = b.record();
  auto r = b.kelm_({"restart"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  Json after = b.record();
  EXPECT_EQ(after["port"], before["port"]);
  EXPECT_EQ(after["token"], before["token"]);
  EXPECT_NE(after["pid"], before["pid"]);
  EXPECT_EQ(after.value("session", ""), "work");
  EXPECT_NE(r.out.find("  restarted the share on 0.1.0 \x1b[2m("), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("restarting the share instead"), std::string::npos) << r.out;
  EXPECT_EQ(b.kelm_({"exit", "-f"}).exit_code, 0);
  auto again = b.kelm_({"restart", "--no-tunnel", "--session", "work"});
  EXPECT_NE(again.out.find("not sharing — starting it"), std::string::npos);
  EXPECT_EQ(b.kelm_({"exit", "-f"}).exit_code, 0);
}

}  // namespace
