#include "kelm/hooks/hooks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelm/base/subprocess.hpp"

#include "kelm/base/files.hpp"
#include "kelm/hooks/cache.hpp"
#include "kelm/testkit/testkit.hpp"
#include "kelm/usage/chain.hpp"

#define TOML_EXCEPTIONS 1
#include <toml++/toml.h>

namespace fs = std::filesystem;

namespace kelm::hooks {
namespace {

std::string slurp(const std::string& p) {
  auto r = read_file(p);
  return r ? *r : std::string("<missing>");
}
void spit(const std::string& p, const std::string& s) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << s;
}
std::vector<std::string> backups(const std::string& file) {
  std::vector<std::string> out;
  fs::path f(file);
  if (!fs::exists(f.parent_path())) return out;
  for (const auto& e : fs::directory_iterator(f.parent_path()))
    if (e.path().filename().string().starts_with(f.filename().string() + ".kelm-backup-")) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Every test runs as a private user: HOME and the kelm home are temporary,
// and the fixture fails the test when HOME is not.
class Hooks : public ::testing::Test {
 protected:
  testkit::TempUserHome user;
  Env env;
  void SetUp() override {
    ASSERT_TRUE(testkit::homeIsTemporary());
    env = DefaultEnv();
    ASSERT_EQ(env.Home, user.path);
    env.Kelm = "/usr/local/bin/kelm";
    env.CodexInstalled = true;
    env.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1765843200)); };
  }
  std::string claude() const { return env.ClaudeSettings(); }
};

const std::vector<std::string> kClaude14 = {
    "UserPromptSubmit", "Stop",          "StopFailure",  "PermissionRequest", "Notification",
    "SubagentStart",    "SubagentStop",  "SessionStart", "SessionEnd",        "TeammateIdle",
    "TaskCreated",      "TaskCompleted", "PreToolUse",   "PostToolUse"};

TEST_F(Hooks, ClaudeInstallKeepsTheUsersBytesAndIsIdempotent) {
  spit(claude(), R"({"model": "x", "n": 1.50})");
  auto o = InstallClaude(env);
  ASSERT_TRUE(o.ok()) << o.err->message();
  EXPECT_TRUE(o.res.Changed);
  auto b = backups(claude());
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(o.res.Backup, b[0]);
  EXPECT_TRUE(fs::path(b[0]).filename().string().starts_with("settings.json.kelm-backup-"));
  EXPECT_EQ(slurp(b[0]), R"({"model": "x", "n": 1.50})");
  std::string want = "{\n  \"model\": \"x\",\n  \"n\": 1.50,\n  \"hooks\": {";
  for (std::size_t i = 0; i < kClaude14.size(); ++i)
    want += std::string(i ? "," : "") + "\n    \"" + kClaude14[i] +
            "\": [\n      {\n        \"hooks\": [\n          {\n            \"type\": \"command\",\n            "
            "\"command\": \"/usr/local/bin/kelm hook claude --hv 2\",\n            \"timeout\": 10\n          }\n"
            "        ]\n      }\n    ]";
  want += "\n  }\n}";
  EXPECT_EQ(slurp(claude()), want);
  auto info = ClaudeInfo(env);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->state, "installed");
  EXPECT_EQ(info->version, 2);

  auto again = InstallClaude(env);
  EXPECT_TRUE(again.ok());
  EXPECT_FALSE(again.res.Changed);
  EXPECT_EQ(backups(claude()).size(), 1u);

  auto un = UninstallClaude(env);
  ASSERT_TRUE(un.ok());
  EXPECT_TRUE(un.res.Changed);
  EXPECT_EQ(slurp(claude()), "{\n  \"model\": \"x\",\n  \"n\": 1.50\n}");
  // Two backups within one second: the second takes a suffix, the first stays.
  auto bs = backups(claude());
  ASSERT_EQ(bs.size(), 2u);
  EXPECT_EQ(slurp(bs[0]), R"({"model": "x", "n": 1.50})");
}

TEST_F(Hooks, InvalidFilesAreLeftAlone) {
  struct Case {
    std::string bytes, says;
  } cases[] = {
      {"{\"a\": 1,}\n", "is not valid JSON ("},
      {"{\"a\": \"\xC3\x28\"}\n", "is not valid JSON ("},
      {"\xEF\xBB\xBF{}", "is not valid JSON ("},
      {"{\"hooks\": {}, \"hooks\": {}}\n", "names \"hooks\" twice; it was left alone"},
      {"{\"hooks\": {\"Stop\": [], \"Stop\": []}}\n", "names \"hooks.Stop\" twice; it was left alone"},
      {"{\"hooks\": []}", "\"hooks\" in settings.json is not an object; it was left alone"},
      {"{\"hooks\": {\"Stop\": {}}}", "\"hooks.Stop\" in settings.json is not a list; it was left alone"},
  };
  for (const auto& c : cases) {
    spit(claude(), c.bytes);
    auto o = InstallClaude(env);
    ASSERT_TRUE(o.err) << c.bytes;
    EXPECT_NE(o.err->message().find(c.says), std::string::npos) << o.err->message();
    EXPECT_EQ(o.res.File, claude());
    EXPECT_EQ(slurp(claude()), c.bytes);
    EXPECT_TRUE(backups(claude()).empty());
  }
  spit(claude(), "{\"a\": 1,}\n");
  auto o = InstallClaude(env);
  EXPECT_EQ(o.err->message(), claude() + " is not valid JSON (unexpected delimiter at offset 8); it was left alone");
}

TEST_F(Hooks, UsersOwnGroupsStayAheadOfKelms) {
  std::string mine = R"({"hooks": {"Stop": [{"matcher": "", "hooks": [{"type": "command", "command": "say done"}]}]}})";
  spit(claude(), mine);
  ASSERT_TRUE(InstallClaude(env).ok());
  auto d = parseDoc(slurp(claude()));
  ASSERT_TRUE(d);
  const Value& stop = *d->get("hooks")->get("Stop");
  ASSERT_EQ(stop.items.size(), 2u);
  EXPECT_EQ(stop.items[0].get("hooks")->items[0].get("command")->text, "say done");
  EXPECT_TRUE(ourVersion(stop.items[1].get("hooks")->items[0]).ours);
  ASSERT_TRUE(UninstallClaude(env).ok());
  EXPECT_EQ(slurp(claude()),
            "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"matcher\": \"\",\n        \"hooks\": [\n          {\n"
            "            \"type\": \"command\",\n            \"command\": \"say done\"\n          }\n        ]\n      }\n"
            "    ]\n  }\n}");
}

TEST_F(Hooks, VersionOneSetsAreDatedAndUpdated) {
  Value hooks = Value::object();
  for (int i = 0; i < 12; ++i) {
    Value h = Value::object();
    h.set("type", Value::string("command"));
    h.set("command", Value::string("/usr/bin/kelm hook claude"));
    Value g = Value::object();
    g.set("hooks", Value::list({h}));
    hooks.set(kClaude14[std::size_t(i)], Value::list({g}));
  }
  Value doc = Value::object();
  doc.set("hooks", hooks);
  spit(claude(), writeDoc(doc, "  ", true));
  auto info = ClaudeInfo(env);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->state, "outdated");
  EXPECT_EQ(info->version, 1);
  EXPECT_EQ(info->missing, (std::vector<std::string>{"PreToolUse", "PostToolUse"}));
  ASSERT_TRUE(InstallClaude(env).ok());
  info = ClaudeInfo(env);
  EXPECT_EQ(info->state, "installed");
  EXPECT_EQ(info->version, 2);
}

TEST_F(Hooks, HookVersionAndQuoting) {
  struct Case {
    std::string cmd;
    bool ours;
    int version;
  } cases[] = {{"'/opt/my tools/kelm' hook claude --hv 2", true, 2},
               {"/usr/bin/kelm hook gemini", true, 0},
               {"kelm hook claude --hv 12345", false, 0},
               {"ENV=1 kelm hook claude", false, 0},
               {"/usr/bin/kelm.exe hook qwen --hv 1", true, 1}};
  for (const auto& c : cases) {
    auto v = hookVersion(c.cmd);
    EXPECT_EQ(v.ours, c.ours) << c.cmd;
    EXPECT_EQ(v.version, c.version) << c.cmd;
  }
  EXPECT_EQ(quoteCommand("/opt/my tools/kelm"), "'/opt/my tools/kelm'");
  EXPECT_EQ(quoteCommand("/home/o'k/kelm"), "'/home/o'\\''k/kelm'");
  EXPECT_EQ(quoteCommand("/usr/local/bin/kelm"), "/usr/local/bin/kelm");
  EXPECT_EQ(homeVar("~/q", "/h"), "/h/q");
  EXPECT_EQ(homeVar("q", "/h"), "");
  EXPECT_EQ(homeVar("~other/q", "/h"), "");
}

TEST_F(Hooks, SavesKeepModeWriteThroughLinksAndNeverOverwriteAConcurrentEdit) {
  // Permission bits kept; a symlinked settings file is written through.
  std::string real = user.path + "/dotfiles/claude-settings.json";
  spit(real, "{}\n");
  ::chmod(real.c_str(), 0600);
  fs::create_directories(fs::path(claude()).parent_path());
  fs::create_symlink(real, claude());
  ASSERT_TRUE(InstallClaude(env).ok());
  EXPECT_TRUE(fs::is_symlink(claude()));
  EXPECT_NE(slurp(real).find("hook claude --hv 2"), std::string::npos);
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto b = backups(real);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(fs::status(b[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A file that changed after it was read is not replaced.
  std::string f = user.path + "/other.json";
  spit(f, "old");
  auto w = writeKeepingMode(f, "new", std::optional<std::optional<std::string>>(std::optional<std::string>("older")));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(errChangedMeanwhile));
  EXPECT_EQ(slurp(f), "old");
  for (const auto& e : fs::directory_iterator(user.path))
    EXPECT_EQ(e.path().filename().string().find(".kelm-tmp"), std::string::npos);
}

TEST_F(Hooks, MissingFilesAndBlankFiles) {
  auto un = UninstallClaude(env);
  EXPECT_TRUE(un.ok());
  EXPECT_FALSE(un.res.Changed);
  EXPECT_FALSE(fs::exists(claude()));
  EXPECT_FALSE(fs::exists(fs::path(claude()).parent_path()));
  ASSERT_TRUE(InstallGemini(env).ok());
  EXPECT_EQ(fs::status(env.GeminiSettings()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(slurp(env.GeminiSettings()).back(), '\n');
  EXPECT_TRUE(backups(env.GeminiSettings()).empty());
  spit(env.QwenSettings(), "");
  ASSERT_TRUE(InstallQwen(env).ok());
  EXPECT_NE(slurp(env.QwenSettings()).back(), '\n');
}

TEST_F(Hooks, StatusLineChainsTheUsersOwn) {
  spit(claude(), R"({"statusLine": {"type": "command", "command": " ~/bin/line.sh ", "padding": 0}})");
  auto o = InstallStatusline(env);
  ASSERT_TRUE(o.ok()) << o.err->message();
  EXPECT_EQ(o.res.Note, "kept your status line (~/bin/line.sh); kelm runs it");
  EXPECT_TRUE(StatuslineOn(env));
  auto chains = usage::ReadChains(env.StateDir);
  ASSERT_EQ(chains.count(env.ClaudeHome()), 1u);
  EXPECT_EQ(chains[env.ClaudeHome()].command, "~/bin/line.sh");
  EXPECT_EQ(chains[env.ClaudeHome()].previous,
            "{\n  \"type\": \"command\",\n  \"command\": \" ~/bin/line.sh \",\n  \"padding\": 0\n}");
  EXPECT_EQ(slurp(claude()),
            "{\n  \"statusLine\": {\n    \"type\": \"command\",\n    \"command\": \"/usr/local/bin/kelm statusline\",\n"
            "    \"padding\": 0\n  }\n}");
  EXPECT_FALSE(InstallStatusline(env).res.Changed);
  auto un = UninstallStatusline(env);
  ASSERT_TRUE(un.ok());
  EXPECT_EQ(un.res.Note, "put your status line back");
  EXPECT_EQ(slurp(claude()),
            "{\n  \"statusLine\": {\n    \"type\": \"command\",\n    \"command\": \" ~/bin/line.sh \",\n"
            "    \"padding\": 0\n  }\n}");
  EXPECT_FALSE(fs::exists(env.StateDir + "/statusline.json"));
  auto off = UninstallStatusline(env);
  EXPECT_EQ(off.res.Note, "kelm is not Claude's status line");
}

TEST_F(Hooks, ChainsFileRoundTrips) {
  std::map<std::string, usage::Chain> m{{"/b", {"null", "", 5}}, {"/a", {"{\n  \"n\": 1.50\n}", "x", 7}}};
  ASSERT_TRUE(usage::WriteChains(env.StateDir, m));
  EXPECT_EQ(slurp(env.StateDir + "/statusline.json"),
            "{\n  \"/a\": {\n    \"previous\": {\n      \"n\": 1.50\n    },\n    \"command\": \"x\",\n    \"installedAt\": 7\n"
            "  },\n  \"/b\": {\n    \"previous\": null,\n    \"installedAt\": 5\n  }\n}\n");
  EXPECT_EQ(fs::status(env.StateDir + "/statusline.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto back = usage::ReadChains(env.StateDir);
  EXPECT_EQ(back["/a"].previous, "{\n  \"n\": 1.50\n}");
  EXPECT_EQ(back["/b"].installedAt, 5);
  ASSERT_TRUE(usage::WriteChains(env.StateDir, {}));
  EXPECT_FALSE(fs::exists(env.StateDir + "/statusline.json"));
  EXPECT_TRUE(usage::WriteChains(env.StateDir, {}));
}

TEST_F(Hooks, CodexFreshInstall) {
  auto o = InstallCodex(env);
  ASSERT_TRUE(o.ok()) << o.err->message();
  EXPECT_TRUE(o.res.Changed);
  auto d = parseDoc(slurp(env.CodexHooksFile()));
  ASSERT_TRUE(d);
  const Value& hooks = *d->get("hooks");
  ASSERT_EQ(hooks.members.size(), 10u);
  for (const auto& m : hooks.members) {
    const Value& h = m.val.items[0].get("hooks")->items[0];
    EXPECT_EQ(h.get("command")->text, "/usr/local/bin/kelm hook codex --hv 3");
    EXPECT_EQ(h.get("timeout")->text, m.key == "Interrupt" || m.key == "SessionEnd" ? "3" : "10") << m.key;
  }
  std::string toml = slurp(env.CodexConfig());
  EXPECT_TRUE(toml.starts_with("notify = [\"/usr/local/bin/kelm\", \"hook\", \"codex\"]\n[hooks.state."));
  std::string src = fs::canonical(env.CodexHome()).string() + "/hooks.json";
  std::string key = src + ":pre_tool_use:0:0";
  EXPECT_NE(toml.find("[hooks.state.\"" + key + "\"]\ntrusted_hash = \"" +
                      codexHookHash("PreToolUse", "/usr/local/bin/kelm hook codex --hv 3", 10) + "\""),
            std::string::npos);
  EXPECT_EQ(codexHookHash("Stop", "k", 10).size(), 7u + 64u);
  EXPECT_NO_THROW((void)toml::parse(toml));
  auto prefs = ReadPrefs(env);
  EXPECT_EQ(prefs.codexTrust.size(), 10u);
  auto info = CodexInfo(env);
  EXPECT_EQ(info->state, "installed");
  // The second install puts a blank line after the notify line, then nothing changes.
  EXPECT_TRUE(InstallCodex(env).res.Changed);
  EXPECT_FALSE(InstallCodex(env).res.Changed);
  ASSERT_TRUE(UninstallCodex(env).ok());
  EXPECT_FALSE(fs::exists(env.CodexHooksFile()));
  EXPECT_EQ(slurp(env.CodexConfig()), "");
  EXPECT_TRUE(ReadPrefs(env).codexTrust.empty());
}

TEST_F(Hooks, CodexNotInstalledAndOthersNotify) {
  Env e = env;
  e.CodexInstalled = false;
  auto o = InstallCodex(e);
  EXPECT_EQ(o.res.Note, "Codex is not installed");
  EXPECT_FALSE(fs::exists(e.CodexHome()));
  spit(env.CodexConfig(), "notify = [\"other\"]\nmodel = \"m\"\n");
  auto n = InstallCodex(env);
  EXPECT_TRUE(n.ok());
  EXPECT_EQ(n.res.Note, "Codex already has a notify program; left alone");
  EXPECT_TRUE(slurp(env.CodexConfig()).starts_with("notify = [\"other\"]\nmodel = \"m\"\n\n[hooks.state."));
}

TEST_F(Hooks, KimiAppendsFourteenTablesAndKeepsTheUsers) {
  std::string mine = "model = \"k\"\n\n[[hooks]]\nevent = \"Stop\"\ncommand = \"say hi\"\n";
  spit(env.KimiConfig(), mine);
  auto o = InstallKimi(env);
  ASSERT_TRUE(o.ok());
  EXPECT_TRUE(o.res.Changed);
  std::string text = slurp(env.KimiConfig());
  EXPECT_TRUE(text.starts_with(mine + "\n[[hooks]]\nevent = \"SessionStart\"\ncommand = \"/usr/local/bin/kelm hook kimi --hv 1\"\ntimeout = 10\n\n"));
  auto t = toml::parse(text);
  EXPECT_EQ(t["hooks"].as_array()->size(), 15u);
  EXPECT_EQ(KimiInfo(env)->state, "installed");
  EXPECT_FALSE(InstallKimi(env).res.Changed);
  ASSERT_TRUE(UninstallKimi(env).ok());
  EXPECT_EQ(slurp(env.KimiConfig()), mine);
  spit(env.KimiConfig(), "hooks = []\n");
  EXPECT_EQ(InstallKimi(env).res.Note, "its hooks are not written as [[hooks]] tables; left alone");
}

TEST_F(Hooks, TomlThatWouldBreakIsNotWritten) {
  // hooks is already a table here, so appended [[hooks]] tables would make
  // the file invalid TOML: nothing is written and the note says so.
  std::string mine = "[hooks.x]\na = 1\n";
  spit(env.KimiConfig(), mine);
  auto o = InstallKimi(env);
  EXPECT_TRUE(o.ok());
  EXPECT_FALSE(o.res.Changed);
  EXPECT_NE(o.res.Note.find("would not be valid TOML"), std::string::npos) << o.res.Note;
  EXPECT_EQ(slurp(env.KimiConfig()), mine);
  EXPECT_TRUE(backups(env.KimiConfig()).empty());
}

TEST_F(Hooks, ModulesAreWrittenAndRecognised) {
  auto o = InstallOpencode(env);
  ASSERT_TRUE(o.ok());
  std::string text = slurp(env.OpencodePlugin());
  EXPECT_TRUE(text.starts_with("// kelm-hook.js: written by `kelm hooks install`"));
  EXPECT_NE(text.find("const KELM_COMMAND = \"/usr/local/bin/kelm\";"), std::string::npos);
  EXPECT_EQ(OpencodeInfo(env)->state, "installed");
  Env moved = env;
  moved.Kelm = "/opt/kelm";
  EXPECT_EQ(OpencodeInfo(moved)->state, "installed");
  auto re = InstallOpencode(moved);
  EXPECT_TRUE(re.res.Changed);
  EXPECT_FALSE(re.res.Backup.empty());
  spit(env.PiExtension(), "export default () => {}\n");
  auto f = InstallPi(env);
  EXPECT_EQ(f.res.Note, "a extension kelm did not write is at " + env.PiExtension() + "; left alone");
  EXPECT_EQ(PiInfo(env)->state, "none");
  ASSERT_TRUE(UninstallOpencode(env).ok());
  EXPECT_FALSE(fs::exists(env.OpencodePlugin()));
}

TEST_F(Hooks, AutoUpdateOnlyWithConsentAndOnlyOutdatedSets) {
  EXPECT_FALSE(Consented(env));
  EXPECT_FALSE(AutoOn(env));
  EXPECT_TRUE(AutoUpdate(env).changes.empty());
  EXPECT_FALSE(fs::exists(PrefsPath(env)));
  spit(claude(), R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "/usr/bin/kelm hook claude --hv 1"}]}]}})");
  ASSERT_TRUE(SetAuto(env, false));
  EXPECT_TRUE(AutoUpdate(env).changes.empty());
  ASSERT_TRUE(SetAuto(env, true));
  auto up = AutoUpdate(env);
  ASSERT_FALSE(up.err);
  ASSERT_EQ(up.changes.size(), 1u);
  EXPECT_EQ(up.changes[0].id, "claude");
  EXPECT_EQ(up.changes[0].from, 1);
  EXPECT_EQ(up.changes[0].to, 2);
  auto p = ReadPrefs(env);
  EXPECT_TRUE(p.consent);
  ASSERT_TRUE(p.lastAuto);
  EXPECT_EQ(p.lastAuto->changes.size(), 1u);
  std::string at = p.consentAt;
  ASSERT_TRUE(RecordConsent(env));
  EXPECT_EQ(ReadPrefs(env).consentAt, at);
}

TEST_F(Hooks, ProbeFindsACommandThatDoesNotRun) {
  ASSERT_TRUE(InstallCodex(env).ok());
  std::string hooks = slurp(env.CodexHooksFile());
  std::string from = "/usr/local/bin/kelm hook codex";
  for (auto at = hooks.find(from); at != std::string::npos; at = hooks.find(from, at))
    hooks.replace(at, from.size(), "/nope/kelm hook codex");
  spit(env.CodexHooksFile(), hooks);
  ::setenv("SHELL", "/usr/bin/fish", 1);
  auto [r, ran] = ProbeCodex(env);
  ASSERT_TRUE(ran);
  EXPECT_EQ(r.Shell, (std::vector<std::string>{"/bin/sh", "-c"}));
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Exit, 127);
  EXPECT_NE(r.Saying.find("not found"), std::string::npos) << r.Saying;
  auto ok = runProbe({"/bin/sh", "-c"}, "printf '\\033[32mkelm hook ok\\033[0m\\n'");
  EXPECT_TRUE(ok.OK);
  auto bad = runProbe({"/bin/sh", "-c"}, "echo kelm hook ok; exit 1");
  EXPECT_FALSE(bad.OK);
  EXPECT_EQ(bad.Exit, 1);
  EXPECT_EQ(firstSaying("At line:1 char:1\n| Line |\n   1 | & 'x'\n     | ~~~\n     | The term 'x' is not recognized as a name\n"),
            "The term 'x' is not recognized as a name");
}

// Settings files as people keep them, each installed over and then removed:
// the install output is compared with its golden file, and the removal gives
// back the original bytes whenever the original was in the writer's layout.
TEST_F(Hooks, FixtureCorpus) {
  fs::path dir = fs::path(KELM_HOOKS_TESTDATA);
  int seen = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".json") continue;
    ++seen;
    std::string in = slurp(e.path());
    fs::remove_all(fs::path(claude()).parent_path());
    spit(claude(), in);
    auto o = InstallClaude(env);
    ASSERT_TRUE(o.ok()) << e.path() << ": " << o.err->message();
    std::string golden = slurp(e.path().string() + ".golden");
    if (std::getenv("KELM_UPDATE_GOLDEN")) {
      spit(e.path().string() + ".golden", slurp(claude()));
    } else {
      EXPECT_EQ(slurp(claude()), golden) << e.path();
    }
    EXPECT_EQ(slurp(o.res.Backup), in);
    ASSERT_TRUE(UninstallClaude(env).ok());
    auto d = parseDoc(slurp(claude()));
    ASSERT_TRUE(d);
    auto orig = parseDoc(in);
    ASSERT_TRUE(orig);
    // The removal leaves the user's model exactly as it was.
    std::string a, b;
    writeValue(a, *d, "  ", 0);
    writeValue(b, *orig, "  ", 0);
    EXPECT_EQ(a, b) << e.path();
  }
  EXPECT_GE(seen, 8);
}

}  // namespace
}  // namespace kelm::hooks

namespace kelm::hooks {
namespace {

// The modules under node, against a fake agent and a fake kelm that records
// its arguments and its standard input, one line per call.
TEST_F(Hooks, ModulesRunUnderNodeAndHandPayloadsOnStandardInput) {
  auto node = look_path("node");
  ASSERT_TRUE(node) << "node is a test dependency (scripts/setup installs nodejs)";
  std::string log = user.path + "/calls.log";
  std::string fake = user.path + "/bin/kelm";
  spit(fake, "#!/bin/sh\n{ printf '%s\\t' \"$*\"; cat; echo; } >> '" + log + "'\n");
  ::chmod(fake.c_str(), 0755);
  env.Kelm = fake;
  struct Case {
    std::string kind;
    std::vector<std::string> events;
  } cases[] = {
      {"opencode", {"SessionStart", "UserPromptSubmit", "PreToolUse", "Interrupt", "SessionEnd"}},
      {"pi", {"SessionStart", "UserPromptSubmit", "PreToolUse", "PermissionRequest", "Stop", "SessionEnd"}},
  };
  for (const auto& c : cases) {
    fs::remove(log);
    ASSERT_TRUE((c.kind == "opencode" ? InstallOpencode(env) : InstallPi(env)).ok());
    std::string mjs = user.path + "/" + c.kind + ".mjs";
    fs::copy_file(c.kind == "opencode" ? env.OpencodePlugin() : env.PiExtension(), mjs,
                  fs::copy_options::overwrite_existing);
    RunOptions o;
    o.argv = {*node, std::string(KELM_HOOKS_SOURCE) + "/modules_test.mjs", c.kind, mjs, log};
    o.timeout = std::chrono::seconds(60);
    auto r = run(o);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->exit_code, 0) << r->out << r->err;
    std::vector<std::string> lines;
    std::istringstream in(slurp(log));
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) lines.push_back(l);
    ASSERT_EQ(lines.size(), c.events.size()) << slurp(log);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto tab = lines[i].find('\t');
      ASSERT_NE(tab, std::string::npos);
      // Only "hook <agent>" on the command line: the payload is not in the
      // process table.
      EXPECT_EQ(lines[i].substr(0, tab), "hook " + c.kind);
      auto p = parse_json(lines[i].substr(tab + 1));
      ASSERT_TRUE(p) << lines[i];
      EXPECT_EQ((*p)["hook_event_name"], c.events[i]) << c.kind << " " << i;
      EXPECT_EQ((*p)["cwd"], c.kind == "opencode" ? "/work/proj" : "/work/pi");
      if (c.kind == "opencode" && c.events[i] == "PreToolUse") {
        EXPECT_EQ((*p)["tool_name"], "bash");
        EXPECT_EQ((*p)["tool_input"]["description"].get<std::string>().size(), 4000u);
      }
      if (c.kind == "pi" && c.events[i] == "PermissionRequest") {
        EXPECT_EQ((*p)["tool_name"], "Allow?");
      }
    }
  }
}


// The states live in memory: a second later a look at the files (not a read)
// tells whether they changed; a change, the installer's forget, or 30 s read
// them again; the I/O thread's form never touches a file itself.
TEST_F(Hooks, CacheReadsTheSettingsAgainOnlyWhenTheyChange) {
  std::atomic<int64_t> ms{0};
  auto clock = [&] { return HookCache::Time(std::chrono::milliseconds(ms.load())); };
  HookCache cache([this] { return env; }, clock);
  EXPECT_EQ(cache.States()["claude"], "none");
  EXPECT_EQ(cache.reads(), 1);
  ms = 500;
  (void)cache.States();
  EXPECT_EQ(cache.looks(), 0);
  ms = 1600;
  (void)cache.States();
  EXPECT_EQ(cache.looks(), 1);
  EXPECT_EQ(cache.reads(), 1);

  ASSERT_TRUE(InstallClaude(env).ok());
  EXPECT_EQ(cache.StatesNow()["claude"], "none");  // not looked at again within the second
  ms = 2700;
  EXPECT_EQ(cache.States()["claude"], "installed");
  EXPECT_EQ(cache.reads(), 2);
  EXPECT_EQ(cache.SetsJSONNow()["claude"]["state"], "installed");

  // The I/O thread's form asks its checker to look; the answer follows.
  ASSERT_TRUE(UninstallClaude(env).ok());
  ms = 4000;
  EXPECT_TRUE(testkit::eventually([&] { return cache.StatesNow()["claude"] == "none"; }));
  EXPECT_EQ(cache.reads(), 3);

  ASSERT_TRUE(InstallClaude(env).ok());
  cache.forget();
  EXPECT_EQ(cache.StatesNow()["claude"], "installed");
  ms = 40000;
  (void)cache.Installed();
  EXPECT_EQ(cache.reads(), 5);
}

}  // namespace
}  // namespace kelm::hooks
