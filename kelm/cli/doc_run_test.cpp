// kelm doc as a user and a coding agent run it: the real program, the outbox
// it leaves while no agent answers, the real agent's documents service, and a
// stand-in on loopback for the answers the real agent never gives (404 from an
// older agent, refusals, a slow answer).
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/cli/colours_test.hpp"
#include "kelm/testkit/agent_process.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/share.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

using namespace kelm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

using kelm::clitest::D, kelm::clitest::R;
const std::string kNotFile = " is not a file\n";

// Runs the real program to its end with the text on standard input. If it cannot be started the
// test is marked failed and gets an empty result, so the remaining checks still run.
RunResult docKelm(const Env& env, std::vector<std::string> args, const std::string& input = "",
                const std::string& dir = "") {
  RunOptions o;
  o.argv = {KELM_BIN};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = env;
  o.dir = dir;
  o.input = input;
  o.timeout = 60s;
  auto r = run(o);
  // gtest evaluates the streamed message only on failure, so error() is not asked of a good
  // result.
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : RunResult{};
}

// st starts zeroed, so a missing path gives mode 0 and fails a comparison with 0600 or 0700. lstat
// looks at the entry itself, not at a link's target.
int mode(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return int(st.st_mode & 0777);
}

// The outbox's entries: content file name to sidecar text.
std::map<std::string, std::string> outbox(const std::string& home) {
  // A hidden content file left over from writing is not filtered out, so the tests that expect
  // exactly one entry would notice it as well.
  std::map<std::string, std::string> out;
  std::string dir = home + "/outbox";
  // directory_iterator throws on a missing directory, and before the first send there is none.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name.ends_with(".json")) continue;
    out[name] = read_file(dir + "/" + name + ".json").value_or("");
  }
  return out;
}

// A user with a kelm home and no agent.
struct DocUser {
  // The order of these members matters: home is built from dir, and env from both, in the order
  // they are declared.
  std::string dir = testkit::tempDir("kelm-doc");
  std::string home = dir + "/home";
  Env env = [this] {
    Env e = testkit::privateUserEnv(dir);
    e["VARLITH_HOME"] = home;
    // Both pane variables are cleared, or a test run started inside tmux would put its own pane
    // into the sidecar, where "paneId":"" is expected.
    e["TMUX_PANE"] = std::nullopt;
    e["PSMUX_SESSION"] = std::nullopt;
    return e;
  }();
  ~DocUser() { fs::remove_all(dir); }
  std::string file(const std::string& name, const std::string& text) {
    std::string p = dir + "/" + name;
    // The stream is a temporary, so it is closed and flushed when the statement ends, before the
    // path is handed to the program.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
};

TEST(DocRun, WithoutAnAgentTheDocumentWaitsInTheOutbox) {
  DocUser u;
  auto r = docKelm(u.env, {"doc"}, "# Plan\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "  📄 Plan -- kelm is not running (or too old for kelm doc); it waits in " + u.home + "/outbox\n");
  auto box = outbox(u.home);
  ASSERT_EQ(box.size(), 1u);
  const auto& [name, side] = *box.begin();
  // Eight digits for the day, six for the time and eight hex digits for the random part. ".md" is
  // the fallback, since standard input has no file name.
  EXPECT_TRUE(RE2::FullMatch(name, R"(\d{8}-\d{6}-[0-9a-f]{8}\.md)")) << name;
  // Compared as text, so the order of the keys and the compact form are part of the check.
  EXPECT_EQ(side, R"({"folder":"","paneId":"","title":"Plan"})");
  EXPECT_EQ(mode(u.home + "/outbox"), 0700);
  EXPECT_EQ(mode(u.home + "/outbox/" + name), 0600);
  EXPECT_EQ(mode(u.home + "/outbox/" + name + ".json"), 0600);
  EXPECT_EQ(*read_file(u.home + "/outbox/" + name), "# Plan\n");
  // Emptied after each send so that the next one can again expect exactly one entry.
  fs::remove_all(u.home + "/outbox");

  // The extension, the folder, the title and the pane of each entry.
  struct Case {
    // One send each. An empty file means that the text goes in on standard input; env is laid over
    // the user's environment; ext and side are what the entry must end in and what its sidecar
    // must hold.
    std::vector<std::string> args;
    std::string file, text;
    Env env;
    std::string ext, side;
  } cases[] = {
      {{"doc"}, "Notes.MARKDOWN", "x", {}, ".markdown", R"({"folder":"","paneId":"","title":"Notes"})"},
      {{"doc", "--title", "Own title"}, "notes.html", "<p>x</p>", {}, ".md",
       R"({"folder":"","paneId":"","title":"Own title"})"},
      {{"doc", "add", "--folder", " a // b "}, "plan.txt", "# Plan", {}, ".txt",
       R"({"folder":"a/b","paneId":"","title":"Plan"})"},
      {{"doc"}, "", "text", {{"PSMUX_SESSION", "work"}, {"TMUX_PANE", "%3"}}, ".md",
       R"({"folder":"","paneId":"work:%3","title":"text"})"},
  };
  // The cases also settle where a title comes from: --title first, then the heading, so "# Plan"
  // in plan.txt gives "Plan". A bare "x" in Notes.MARKDOWN falls back to "Notes", and unnamed
  // input takes its own text.
  for (const auto& c : cases) {
    Env env = u.env;
    for (const auto& [k, v] : c.env) env[k] = v;
    auto args = c.args;
    std::string input = c.text;
    if (!c.file.empty()) {
      args.push_back(u.file(c.file, c.text));
      // The text must reach the program through the file alone, so nothing is left for standard
      // input.
      input.clear();
    }
    auto s = docKelm(env, args, input);
    EXPECT_EQ(s.exit_code, 0) << c.file << s.err;
    auto b = outbox(u.home);
    ASSERT_EQ(b.size(), 1u) << c.file;
    EXPECT_TRUE(b.begin()->first.ends_with(c.ext)) << b.begin()->first;
    EXPECT_EQ(b.begin()->second, c.side) << c.file;
    fs::remove_all(u.home + "/outbox");
  }

  // A file called ls in the working folder is sent, not listed.
  u.file("ls", "hello");
  // Run inside u.dir, because the name is looked up relative to the working folder.
  auto ls = docKelm(u.env, {"doc", "ls"}, "", u.dir);
  EXPECT_EQ(ls.exit_code, 0) << ls.err;
  EXPECT_TRUE(ls.out.starts_with("  📄 ls -- kelm is not running")) << ls.out;
  fs::remove_all(u.home + "/outbox");

  // Exactly 1 MiB from standard input is sent.
  auto full = docKelm(u.env, {"doc"}, std::string(1 << 20, 'a'));
  // The limit is inclusive; one byte more is refused in the next test.
  EXPECT_EQ(full.exit_code, 0) << full.err;
  EXPECT_EQ(outbox(u.home).size(), 1u);
}

// Each way a send is refused, with its exact message, then the commands that need an agent while
// there is none.
TEST(DocRun, WhatIsNotSent) {
  DocUser u;
  std::string big = u.file("big.md", std::string((1 << 20) + 1, 'a'));
  // The length is given because a plain literal would end at the NUL and leave just "a".
  std::string nul = u.file("nul.md", std::string("a\0b", 3));
  std::string empty = u.file("empty.md", " \n");
  fs::create_directories(u.dir + "/folder");
  ::mkfifo((u.dir + "/fifo").c_str(), 0600);
  struct Case {
    // /dev/zero never ends and nobody writes to the FIFO, so a program that read either one would
    // run into the 60 s limit instead of printing its refusal. The file one byte too large is
    // stopped by its size, the same text on standard input by the check of the content.
    std::vector<std::string> args;
    std::string input, err;
  } cases[] = {
      {{"doc", "/dev/zero"}, "", "  /dev/zero" + kNotFile},
      {{"doc", u.dir + "/fifo"}, "", "  " + u.dir + "/fifo" + kNotFile},
      {{"doc", u.dir + "/folder"}, "", "  " + u.dir + "/folder" + kNotFile},
      {{"doc", "add", u.dir + "/nosuch.md"}, "", "  stat " + u.dir + "/nosuch.md: no such file or directory\n"},
      {{"doc", big}, "", "  " + big + " is larger than 1 MB\n"},
      {{"doc", nul}, "", "  not sent: not UTF-8 text\n"},
      {{"doc", empty}, "", "  not sent: empty\n"},
      {{"doc"}, "", "  not sent: empty\n"},
      {{"doc", "-"}, std::string((1 << 20) + 1, 'a'), "  not sent: larger than 1 MB\n"},
      {{"doc", "--folder", "../up"}, "x", "  \"../up\" is not a folder name\n"},
  };
  for (const auto& c : cases) {
    auto r = docKelm(u.env, c.args, c.input);
    EXPECT_EQ(r.exit_code, 1) << c.args.back();
    // Refusals belong on standard error; a script that reads standard output must get nothing.
    EXPECT_EQ(r.out, "") << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
  // A refused document must not be queued either, even though no agent runs here.
  EXPECT_TRUE(outbox(u.home).empty());
  // cat fails on its word count, the other two because kelm is not running; just the status is
  // checked.
  for (const char* sub : {"cat", "mv", "mkdir"}) {
    auto r = docKelm(u.env, {"doc", sub, "a", "b"});
    EXPECT_EQ(r.exit_code, 1) << sub;
  }
  EXPECT_EQ(docKelm(u.env, {"doc", "ls"}).err, "  kelm is not running\n");
  // With --json the refusal is one line on standard output, where the caller parses it.
  EXPECT_EQ(docKelm(u.env, {"doc", "ls", "--json"}).out, R"({"error":"kelm is not running","ok":false})" "\n");
  // The complaint is about --by and not about the missing agent, which pins the order of the two
  // checks.
  EXPECT_EQ(docKelm(u.env, {"doc", "ls", "--by", "size"}).err, "  --by is one of where, run, date\n");
  auto here = docKelm(u.env, {"doc", "here"});
  EXPECT_EQ(here.exit_code, 1);
  EXPECT_EQ(here.err, "  not in a pane of kelm's tmux (no TMUX_PANE): documents sent from here have no place\n");
  EXPECT_EQ(docKelm(u.env, {"doc", "here", "--json"}).out,
            R"({"error":"not in a pane of kelm's tmux (no TMUX_PANE): documents sent from here have no place","ok":false})"
            "\n");
}

// A share with its record in agent.json, and the kelm program beside it.
struct DocShare : ::testing::Test {
  testkit::Share share{KELM_BIN};
  std::string dir = testkit::tempDir("kelm-docfiles");
  ~DocShare() override { fs::remove_all(dir); }
  // extra is laid over the share's environment, for instance to act as a pane. The program runs in
  // dir, so the names file() returns can be passed as they are.
  RunResult doc(std::vector<std::string> args, const std::string& input = "", const Env& extra = {}) {
    Env env = share.env();
    for (const auto& [k, v] : extra) env[k] = v;
    args.insert(args.begin(), "doc");
    return docKelm(env, args, input, dir);
  }
  // Talks to the agent without the program under test, so what the store holds is checked
  // independently of what kelm doc prints.
  Json api(const std::string& method, const std::string& target, const std::string& body = "") {
    http::Request r;
    r.method = method;
    r.url = share.agent.url(target);
    r.body = body;
    r.headers = {{"x-varlith-token", testkit::Share::kToken}};
    if (!body.empty()) r.headers.emplace_back("content-type", "application/json");
    r.timeout = 30s;
    auto res = http::send(r);
    EXPECT_TRUE(res);
    return res ? Json::parse(res->body, nullptr, false) : Json();
  }
  std::string file(const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
    return name;
  }
  // Keeps the percent sign and one digit and so drops the line end; this holds while the pane's
  // number is below 10. The "=" makes tmux match the session name exactly.
  std::string pane() { return share.tmux({"list-panes", "-t", "=work:", "-F", "#{pane_id}"}).out.substr(0, 2); }
};

// One story in order: later steps use the ids, folders and titles left by earlier ones, so a step
// put in between can shift the counts below.
TEST_F(DocShare, SendListReadMoveAndRemove) {
  file("notes.md", "# Notes\nbody");
  auto sent = doc({"--folder", "a", "notes.md"});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(sent.out, "  📄 Notes in a/ -- in the app, under the machine's Documents\n");
  // The same unchanged file again: the agent answers with the document it has, and the count of
  // four below shows that no second one was stored.
  auto again = doc({"--folder", "a", "notes.md"});
  EXPECT_EQ(again.out, "  📄 Notes in a/ -- kept already (notes.md has not changed since)\n");
  // "a/b" lies below "a", while "ab" merely shares its first letter. Together they show whether a
  // listing of "a" compares whole path parts.
  EXPECT_EQ(doc({"add", "--folder", "a/b"}, "# Deep\n").exit_code, 0);
  EXPECT_EQ(doc({"--folder", "ab"}, "# Beside\n").exit_code, 0);
  EXPECT_EQ(doc({"--title", "Top"}, "x").exit_code, 0);

  Json listed = api("GET", "/api/docs");
  ASSERT_EQ(listed["docs"].size(), 4u) << listed.dump();
  std::map<std::string, Json> byTitle;
  for (const auto& d : listed["docs"]) byTitle[d["title"]] = d;
  std::string notes = byTitle["Notes"]["id"], deep = byTitle["Deep"]["id"], top = byTitle["Top"]["id"];
  EXPECT_EQ(byTitle["Notes"]["source"], "cli");
  // The origin is the resolved absolute path although the file was named relative to the working
  // folder.
  EXPECT_EQ(byTitle["Notes"]["origin"], dir + "/notes.md");

  // ls a: a and a/b, never ab.
  auto inA = doc({"ls", "a"});
  ASSERT_EQ(inA.exit_code, 0) << inA.err;
  // These documents came from no pane, so session and agent are empty and the last dim and reset
  // codes stand side by side.
  EXPECT_TRUE(RE2::FullMatch(inA.out, "(  \\d\\d-\\d\\d \\d\\d:\\d\\d  \x1b\\[2ma(/b)?/\x1b\\[0m(Notes|Deep) +\x1b\\[2m\x1b\\[0m\n){2}"))
      << inA.out;
  EXPECT_EQ(inA.out.find("Beside"), std::string::npos);
  // "/" is the top, so all four documents are listed, one line each.
  std::string everything = doc({"ls", "/"}).out;
  EXPECT_EQ(std::count(everything.begin(), everything.end(), '\n'), 4) << everything;
  Json j = Json::parse(doc({"ls", "a", "--json"}).out);
  EXPECT_EQ(j["docs"].size(), 2u);
  EXPECT_EQ(j["folders"], Json::parse(R"(["a","a/b"])"));
  EXPECT_EQ(doc({"ls", "nothing-here", "--json"}).out, "{\n  \"docs\": [],\n  \"folders\": []\n}\n");
  EXPECT_EQ(doc({"ls", "nothing-here"}).out, "  " + D + "no documents" + R + "\n");
  // Subfolders come before the folder's own documents, and each level adds two spaces.
  EXPECT_EQ(doc({"ls", "--tree", "a"}).out,
            "  a/\n    b/\n      Deep " + D + deep + R + "\n    Notes " + D + notes + R + "\n");
  auto tree = doc({"ls", "--tree"}).out;
  EXPECT_NE(tree.find("  Top " + D + top + R + "\n"), std::string::npos) << tree;
  Json byDate = Json::parse(doc({"ls", "--by", "date", "--json"}).out);
  EXPECT_EQ(byDate["by"], "date");
  EXPECT_EQ(byDate["view"]["count"], 4);
  auto where = doc({"ls", "--by", "where", "a"});
  EXPECT_EQ(where.exit_code, 0) << where.err;
  EXPECT_NE(where.out.find("Notes " + D), std::string::npos) << where.out;
  EXPECT_EQ(doc({"ls", ".."}).err, "  \"..\" is not a folder name\n");

  // cat by id and by folder/title; a pipe gets no added line end.
  EXPECT_EQ(doc({"cat", notes}).out, "# Notes\nbody");
  EXPECT_EQ(doc({"cat", "a/Notes"}).out, "# Notes\nbody");
  EXPECT_EQ(doc({"cat", "nosuch"}).err, "  no document \"nosuch\" (kelm doc ls)\n");

  // mv to the top, and with a new title.
  EXPECT_EQ(doc({"mv", notes, "/"}).out, "  📄 Notes -> (top)\n");
  // "Deep" is found by its title, moved out of a/b and renamed in the same request.
  EXPECT_EQ(doc({"mv", "Deep", "c", "--title", "Deeper"}).out, "  📄 Deeper -> c\n");
  EXPECT_EQ(doc({"mv", "nosuch", "c"}).err, "  no document \"nosuch\" (kelm doc ls)\n");
  EXPECT_EQ(doc({"mv", notes, "x/../y"}).err, "  \"x/../y\" is not a folder name\n");
  EXPECT_EQ(doc({"mv", notes}).err, "  kelm doc mv <doc> <folder>   (\"/\" is the top)\n");

  // rm resolves every reference first: one unknown removes nothing.
  auto refused = doc({"rm", notes, "nosuch", "--json"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, R"({"doc":"nosuch","error":"no document \"nosuch\" (kelm doc ls): nothing removed","ok":false})"
                         "\n");
  // Still four: the good reference stood first, so deleting while resolving would have left three.
  EXPECT_EQ(api("GET", "/api/docs")["docs"].size(), 4u);
  // "c/Deeper" exists only because of the move above. The line printed for it carries the old id,
  // so moving and renaming keep a document's id.
  auto removed = doc({"rm", notes, "c/Deeper"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out, "  removed Notes " + D + notes + R + "\n  removed c/Deeper " + D + deep + R + "\n");
  auto removedJSON = doc({"rm", top, "--json"});
  EXPECT_EQ(Json::parse(removedJSON.out),
            Json::parse(R"({"ok":true,"removed":[{"id":")" + top + R"(","title":"Top","folder":""}]})"));
  // Four less the three removed leaves "Beside", the one document that mvdir then reports.
  EXPECT_EQ(api("GET", "/api/docs")["docs"].size(), 1u);
  EXPECT_EQ(doc({"rm"}).err, "  kelm doc rm <doc>...   (its id, title or folder/title)\n");

  // Folders.
  EXPECT_EQ(doc({"mkdir", "plans"}).out, "  plans/\n");
  EXPECT_EQ(doc({"mvdir", "ab", "kept/ab"}).out, "  -> kept/ab/ (1 documents)\n");
  EXPECT_EQ(doc({"rmdir", "plans"}).out, "  removed\n");
  auto notEmpty = doc({"rmdir", "kept/ab"});
  EXPECT_EQ(notEmpty.exit_code, 1);
  // The wording is the agent's own, so only the indentation is checked.
  EXPECT_TRUE(notEmpty.err.starts_with("  ")) << notEmpty.err;
  EXPECT_EQ(doc({"mkdir"}).err, "  kelm doc mkdir <folder> | mvdir <from> <to> | rmdir <folder>\n");

  auto migrate = doc({"migrate"});
  EXPECT_EQ(migrate.exit_code, 1);
  EXPECT_TRUE(migrate.err.starts_with("  kelm is running and keeps the documents where they are")) << migrate.err;
}

// Documents sent from a pane belong to its window. The test brings the shell to rest, sends from
// the pane and from outside it, and compares the reported place with what tmux itself says.
TEST_F(DocShare, ThePanesPlace) {
  std::string id = pane();
  ASSERT_TRUE(id.starts_with("%")) << id;
  // A document is filed under its window's name when it comes, and tmux names
  // the window after each program that starts the shell until the shell runs:
  // wait for the shell to answer and the name to follow it.
  share.tmux({"send-keys", "-t", id, "echo kelm-ready", "Enter"});
  ASSERT_TRUE(testkit::eventually([&] {
    // The whole line has to match, so the typed command "echo kelm-ready" does not count, only its
    // output. The added leading line end lets the first screen line match too.
    return ("\n" + share.tmux({"capture-pane", "-p", "-t", id}).out).find("\nkelm-ready\n") != std::string::npos;
  }));
  ASSERT_TRUE(testkit::eventually([&] {
    std::string v = share.tmux({"display-message", "-p", "-t", id, "#{window_name}|#{pane_current_command}"}).out;
    while (!v.empty() && v.back() == '\n') v.pop_back();
    auto bar = v.find('|');
    // The two halves are equal once the window is named after the program now running in it.
    return bar != std::string::npos && v.substr(0, bar) == v.substr(bar + 1);
  }));
  share.tmux({"set-option", "-p", "-t", id, "@kelm-key", "key-1"});
  // The program runs outside tmux; naming the pane in the environment is enough to make it act for
  // that pane.
  Env inPane{{"TMUX_PANE", id}};
  auto sent = doc({}, "# From the pane\n", inPane);
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_TRUE(sent.out.starts_with("  📄 From the pane from work")) << sent.out;
  // A brief of this window counts here, though the store files it below.
  Json brief{{"content", "# Brief\n"}, {"paneId", id}, {"source", "brief"}, {"folder", "briefs"}};
  // Posted to the agent directly, because kelm doc marks its documents with the source "cli".
  EXPECT_EQ(api("POST", "/api/docs", brief.dump())["source"], "brief");
  // Sent without a pane, so it must be missing from the count and from ls --here.
  EXPECT_EQ(doc({}, "# Elsewhere\n").exit_code, 0);

  auto here = doc({"here", "--json"}, "", inPane);
  ASSERT_EQ(here.exit_code, 0) << here.err;
  Json p = Json::parse(here.out);
  // Expected values come from tmux at run time, since window names and indexes depend on its
  // configuration and on the shell.
  auto ask = [&](const char* format) {
    std::string v = share.tmux({"display-message", "-p", "-t", id, format}).out;
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  };
  std::string window = ask("#{window_name}"), windowIndex = ask("#{window_index}"), paneIndex = ask("#{pane_index}");
  EXPECT_EQ(p["session"], "work");
  EXPECT_EQ(p["window"], std::stoi(windowIndex));
  EXPECT_EQ(p["pane"], std::stoi(paneIndex));
  EXPECT_EQ(p["windowName"], window);
  EXPECT_EQ(p["paneId"], id);
  EXPECT_EQ(p["kelmKey"], "key-1");
  EXPECT_EQ(p["vault"], share.agent.home + "/vault/machine");
  EXPECT_EQ(p["vaultFolder"], "work/" + window);
  EXPECT_EQ(p["migrated"], false);
  // The document from the pane and the brief; "Elsewhere" is left out.
  EXPECT_EQ(p["count"], 2);
  // A reader of the raw JSON finds the session first, so the keys keep the order they were put in.
  EXPECT_EQ(p.begin().key(), "session");

  auto text = doc({"here"}, "", inPane);
  EXPECT_EQ(text.out, "  session  work\n  window   " + windowIndex + " " + window + "\n  pane     " + paneIndex + " " + id +
                          " · (no agent)\n  kelm-key key-1\n  folder   " + share.agent.home + "/vault/machine/work/" +
                          window + "  (after kelm doc migrate; until then ~/.varlith/docs)\n  docs     2 (kelm doc ls --here)\n");
  Json mine = Json::parse(doc({"ls", "--here", "--json"}, "", inPane).out);
  ASSERT_EQ(mine["docs"].size(), 2u) << mine.dump();
  // The folders come from the listed documents alone: the brief is in "briefs", the other document
  // at the top, which is not listed as a folder.
  EXPECT_EQ(mine["folders"], Json::parse(R"(["briefs"])"));

  auto lost = doc({"here", "--json"}, "", {{"TMUX_PANE", "%999"}});
  EXPECT_EQ(lost.out, R"({"error":"pane %999 is not in this tmux server","ok":false})" "\n");

  // With the agent gone from the record, the location comes first.
  std::string record = *read_file(share.agent.home + "/agent.json");
  fs::remove(share.agent.home + "/agent.json");
  auto alone = doc({"here"}, "", inPane);
  EXPECT_EQ(alone.exit_code, 1);
  EXPECT_EQ(alone.err, "  session work · window " + windowIndex + " " + window + " · pane " + paneIndex + " " + id +
                           "\n  kelm is not running: the pane's agent, and so its folder, are not known\n");
  Json failed = Json::parse(doc({"here", "--json"}, "", inPane).out);
  // The failed answer still carries the fields filled before the step that went wrong.
  EXPECT_EQ(failed["kelmKey"], "key-1");
  EXPECT_EQ(failed["paneId"], id);
  EXPECT_EQ(failed["ok"], false);
  ASSERT_TRUE(write_file_atomic(share.agent.home + "/agent.json", record, 0600));
}

// Runs in a real tmux window because the help depends on standard input being a terminal. Standard
// output and error can still go to a file.
TEST_F(DocShare, OnATerminalWithNothingToSendTheHelp) {
  std::string out = dir + "/out.txt";
  share.tmux({"new-window", "-d", "-t", "=work:", std::string(KELM_BIN) + " doc > " + out + " 2>&1; echo rc=$? >> " + out});
  // The status line is appended after the program has ended, so once "rc=" is there the output
  // before it is complete.
  ASSERT_TRUE(testkit::eventually([&] { return read_file(out).value_or("").find("rc=") != std::string::npos; }));
  std::string got = *read_file(out);
  EXPECT_TRUE(got.starts_with("kelm doc — hand a document to your phone or tablet\n")) << got;
  EXPECT_TRUE(got.ends_with("rc=1\n")) << got;
}

// The other half of the outbox: an entry written before the agent starts is taken in, with the
// title and folder from its sidecar.
TEST(DocRunOutbox, AnAgentTakesTheOutboxIn) {
  testkit::AgentProcess agent{KELM_BIN};
  Env env = agent.env();
  auto r = docKelm(env, {"doc", "--folder", "later"}, "# Plan\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(outbox(agent.home).size(), 1u);
  agent.start();
  Json docs;
  ASSERT_TRUE(testkit::eventually([&] {
    // The agent may not be answering yet. Parsing without exceptions and the is_object check turn
    // that into another try instead of a failed test.
    docs = Json::parse(testkit::call("GET", agent.url("/api/docs")).body, nullptr, false);
    return docs.is_object() && docs["docs"].size() == 1;
  })) << agent.out;
  EXPECT_EQ(docs["docs"][0]["title"], "Plan");
  EXPECT_EQ(docs["docs"][0]["folder"], "later");
  // Not "cli": the store notes that the document came by way of the outbox.
  EXPECT_EQ(docs["docs"][0]["source"], "outbox");
  // The agent lists a document once it is stored, and removes its outbox
  // entry after that.
  EXPECT_TRUE(testkit::eventually([&] { return outbox(agent.home).empty(); }));
}

// The answers of an older or unwell agent, from a stand-in on loopback that
// the record in agent.json points at (the record's process is a real agent).
struct StandIn : ::testing::Test {
  struct Answer {
    int status;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  // Guards the two containers below, which the server's handler and the test body both touch.
  std::mutex mu;
  std::map<std::string, Answer> answers;  // "METHOD path" -> answer
  std::vector<std::string> asked;
  testkit::AgentProcess agent{KELM_BIN};
  // Declared after the mutex and the maps its handler uses, so it is destroyed before them.
  std::unique_ptr<testkit::Served> served;
  std::string dir = testkit::tempDir("kelm-docstand");

  void SetUp() override {
    agent.start();
    served = std::make_unique<testkit::Served>([this](httpd::ResponseWriter& w, httpd::Request& r) {
      // A path without a prepared answer gives a 404 with an error text, which kelm doc treats as
      // a refusal and not as the sign of an older agent.
      Answer a{404, R"({"error":"no such path"})"};
      {
        std::lock_guard lk(mu);
        // The key has the path without the query, so "DELETE /api/docs/folders" matches although
        // the folder is sent as ?path=a.
        std::string key = r.method + " " + r.path;
        asked.push_back(key);
        if (r.path == "/api/version") a = {200, "{}"};
        else if (auto it = answers.find(key); it != answers.end()) a = it->second;
      }
      // The wait lies outside the lock, so a slow answer does not hold up other requests or the
      // test's own answer().
      if (a.delay.count()) std::this_thread::sleep_for(a.delay);
      w.header().set("content-type", "application/json");
      w.write_header(a.status);
      w.write(a.body);
    });
    Json rec{{"pid", agent.proc.pid()}, {"port", served->server->port()}, {"token", "t"}, {"session", "s1"}};
    ASSERT_TRUE(write_json(agent.home + "/agent.json", rec, 0600));
  }
  ~StandIn() override { fs::remove_all(dir); }
  void answer(const std::string& key, Answer a) {
    std::lock_guard lk(mu);
    answers[key] = std::move(a);
  }
  RunResult doc(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), "doc");
    return docKelm(agent.env(), args, input, dir);
  }
};

TEST_F(StandIn, RefusalsAndOlderAgents) {
  // This has the form of a document id, so mv uses it directly and does not ask the agent to
  // resolve it first.
  const std::string id = "0123456789abcdef01234567";
  // The bodies decide as much as the statuses: a folder request answered by a 404 with no text
  // reads as an older agent, while one with a text is quoted. A body that is not JSON, or has no
  // error in it, falls back to the status.
  struct Case {
    std::string key;
    int status;
    std::string body;
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {"POST /api/docs", 400, R"({"error":"not a folder name"})", {}, 1, "", "  not sent: not a folder name\n"},
      {"POST /api/docs", 500, "oops", {}, 1, "", "  not sent: 500 Internal Server Error\n"},
      {"POST /api/docs", 200, "{}", {}, 1, "", "  not sent: 200 OK\n"},
      {"POST /api/docs", 201, "not json", {}, 1, "", "  not sent: 201 Created\n"},
      {"GET /api/docs", 404, "", {"ls"}, 1, "", "  this kelm does not keep documents yet; kelm upgrade\n"},
      {"PATCH /api/docs/" + id, 405, R"({"error":"method not allowed"})", {"mv", id, "a"}, 1, "",
       "  this kelm has no folders yet; kelm upgrade\n"},
      {"PATCH /api/docs/" + id, 404, "", {"mv", id, "a"}, 1, "", "  this kelm has no folders yet; kelm upgrade\n"},
      {"PATCH /api/docs/" + id, 409, R"({"error":"a document of that name is there"})", {"mv", id, "a"}, 1, "",
       "  not moved: a document of that name is there\n"},
      {"POST /api/docs/folders", 404, "", {"mkdir", "a"}, 1, "", "  this kelm has no folders yet; kelm upgrade\n"},
      {"POST /api/docs/folders", 400, R"({"error":"not a folder name"})", {"mkdir", "a"}, 1, "",
       "  not a folder name\n"},
      {"DELETE /api/docs/folders", 500, "", {"rmdir", "a"}, 1, "", "  500 <nil>\n"},
  };
  for (const auto& c : cases) {
    answer(c.key, {c.status, c.body});
    // Empty arguments stand for a send from standard input; the other cases need no text.
    auto r = doc(c.args, c.args.empty() ? "# Plan\n" : "");
    EXPECT_EQ(r.exit_code, c.code) << c.key;
    EXPECT_EQ(r.out, c.out) << c.key;
    EXPECT_EQ(r.err, c.err) << c.key;
  }
  // An agent that answered with a refusal must not have the document queued for it as well.
  EXPECT_TRUE(outbox(agent.home).empty());

  // An agent too old to keep documents: the outbox, and success.
  answer("POST /api/docs", {404, "404 page not found\n"});
  auto old = doc({}, "# Plan\n");
  EXPECT_EQ(old.exit_code, 0) << old.err;
  EXPECT_TRUE(old.out.starts_with("  📄 Plan -- kelm is not running (or too old for kelm doc)")) << old.out;
  EXPECT_EQ(outbox(agent.home).size(), 1u);
}

TEST_F(StandIn, ARemovalRefusedHalfWayKeepsWhatWasRemoved) {
  const std::string a = "0123456789abcdef0123456a", b = "0123456789abcdef0123456b";
  // Both lookups have to succeed before any removal, so the refusal for the second document comes
  // only after the first is gone.
  answer("GET /api/docs/" + a, {200, R"({"id":")" + a + R"(","title":"A","folder":"x"})"});
  answer("GET /api/docs/" + b, {200, R"({"id":")" + b + R"(","title":"B"})"});
  answer("DELETE /api/docs/" + a, {200, R"({"ok":true})"});
  answer("DELETE /api/docs/" + b, {403, R"({"error":"read-only"})"});
  auto r = doc({"rm", a, b, "--json"});
  EXPECT_EQ(r.exit_code, 1);
  // Compared as parsed JSON, so the order of the keys does not matter here. Only the first
  // document is in "removed".
  EXPECT_EQ(Json::parse(r.out), Json::parse(R"({"doc":")" + b + R"(","error":"B not removed: read-only","ok":false,)"
                                            R"("removed":[{"id":")" + a + R"(","title":"A","folder":"x"}]})"));
}

TEST_F(StandIn, ASendWaitsLongerThanTheShortCalls) {
  // Past the 5 s of the short calls, well inside the send's own 15 s.
  answer("POST /api/docs", {201, R"({"id":"0123456789abcdef01234567","title":"Slow","session":"s","agent":"claude"})",
                            6s});
  auto r = doc({}, "# Slow\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "  📄 Slow from s · claude -- in the app, under the machine's Documents\n");
  // A slow success must not leave a copy in the outbox, which would be taken in as a second
  // document.
  EXPECT_TRUE(outbox(agent.home).empty());
}

}  // namespace
