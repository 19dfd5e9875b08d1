// The project flow's texts, the commands run through a stand-in kelm that
// logs what it was given, and the start-up restore flow against a loopback
// stand-in of the agent that logs the requests it answers.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "desktop/app/testkit/home.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/flows/layout_restore.hpp"
#include "desktop/core/flows/project.hpp"
#include "desktop/core/log.hpp"
#include "desktop/core/process.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

using namespace varlith::core;
using namespace varlith::core::flows;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Repeats whole byte strings, so "é" stays intact: 80 of them are 160 bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A run of replaced characters becomes one dash, as "a\x01\x02z" gives "a-z". A label with nothing
// usable falls back to the second argument, and then to "project". The length limit is 80
// characters, not bytes: 90 "é" keep 80. The cut can leave a dash at the end, which goes too: 79
// "a" and "-bcd" are cut after the dash and end as 79 "a".
TEST(ProjectTexts, FileNames) {
  struct Case {
    std::string label, fallback, want;
  } cases[] = {
      {"Fix:a/b?c", "x", "Fix-a-b-c.varlith"},
      {"Fix: the parser", "x", "Fix- the parser.varlith"},
      {"...", "f", "f.varlith"},
      {"***", "", "project.varlith"},
      {"  spaced  ", "x", "spaced.varlith"},
      {"a\x01\x02z", "x", "a-z.varlith"},
      {"Déjà vu|ü", "x", "Déjà vu-ü.varlith"},
      {std::string(79, 'a') + "-bcd", "x", std::string(79, 'a') + ".varlith"},
      {std::string(100, 'a'), "x", std::string(80, 'a') + ".varlith"},
      {repeat("é", 90), "x", repeat("é", 80) + ".varlith"},
  };
  for (const auto& c : cases) EXPECT_EQ(project_file_name(c.label, c.fallback), c.want) << c.label;
}

TEST(ProjectTexts, SizesAndSavedLines) {
  // Below 1 MB the size rounds up to whole KB, so 1 byte is 1 KB and 1048575 bytes are 1024 KB.
  // From 1048576 on it is in MB with the decimal dropped when it is zero: 1572864 / 1048576 = 1.5,
  // but 3145728 gives "3 MB".
  for (auto [n, want] : std::initializer_list<std::pair<std::uint64_t, const char*>>{
           {0, "0 KB"}, {1, "1 KB"}, {1048575, "1024 KB"}, {1048576, "1 MB"}, {1572864, "1.5 MB"}, {3145728, "3 MB"},
           {2621440, "2.5 MB"}})
    EXPECT_EQ(size_text(n), want) << n;

  // The expected paths start with "~" only because the file lies under this HOME.
  desk_test::ScopedEnv user_home("HOME", "/home/u");
  state::project::Saved s;
  s.file = "/home/u/runs/fix.varlith";
  s.run = "r-0000abcd";
  s.members.resize(3);
  // The saved line has its own size format: under 1 KB it counts bytes, where size_text would say
  // "1 KB".
  s.bytes = 512;
  EXPECT_EQ(project_saved_lines(s), std::vector<std::string>{"~/runs/fix.varlith — 512 bytes, 3 agents"});
  // 1600 / 1024 is about 1.56 and is shown as 2 KB.
  s.bytes = 1600;
  s.archived = true;
  s.refs = {{"coord", "", "", true, false, "", "", 0}, {"w1", "", "", true, false, "", "", 0}};
  EXPECT_EQ(project_saved_lines(s),
            (std::vector<std::string>{"~/runs/fix.varlith — 2 KB, 3 agents",
                                      "2 conversations are referred to, not in it: they go on on a machine that has them.",
                                      "The run r-0000abcd is archived. Opening this file brings it back."}));
  // Unlike size_text, the saved line keeps the decimal of a whole number: "3.0 MB".
  s.bytes = 3145728;
  s.archived = false;
  s.conversations = true;
  // As the expected lines show, the first flag tells whether the conversation is on this machine,
  // the second whether it went into the file, and the last number is its size: 2048 gives "2 KB".
  // One of the three has both flags set, hence "With 1 of 3".
  s.refs = {{"coord", "", "", true, true, "", "", 2048}, {"w1", "", "", true, false, "", "", 0},
            {"w2", "", "", false, false, "", "", 0}};
  EXPECT_EQ(project_saved_lines(s),
            (std::vector<std::string>{"~/runs/fix.varlith — 3.0 MB, 3 agents", "With 1 of 3 conversations:",
                                      "coord: included (2 KB)", "w1: not included",
                                      "w2: not on this machine, so not in the file"}));
  s.conversations = false;
  // With a single reference the whole sentence turns singular, not just its noun.
  s.refs.resize(1);
  EXPECT_EQ(project_saved_lines(s)[1], "1 conversation is referred to, not in it: it goes on on a machine that has it.");

  // Only something below HOME is shortened. HOME itself stays as it is, with or without a trailing
  // slash, and "/home/ux" merely shares its first letters. Extra slashes after HOME are swallowed.
  EXPECT_EQ(tilde_path("/home/u"), "/home/u");
  EXPECT_EQ(tilde_path("/home/u/"), "/home/u/");
  EXPECT_EQ(tilde_path("/home/ux/y"), "/home/ux/y");
  EXPECT_EQ(tilde_path("/home/u//a/b"), "~/a/b");
  EXPECT_EQ(join_name_details({}), "");
  // The groups are joined in order, an empty one adds no separator, and the parentheses appear
  // only for a detail that is not empty.
  EXPECT_EQ(join_name_details({{{"vim", ""}, {"make", "running"}}, {}, {{"top", ""}}}), "vim, make (running), top");
}

// The two similar fields differ: conversation is the outcome word, such as "new" or "skipped", and
// conv is the id of the conversation. Fields not set here keep their defaults.
state::project::OpenedMember member(std::string role, std::string conversation, std::string conv, std::string session) {
  state::project::OpenedMember m;
  m.role = std::move(role);
  m.conversation = std::move(conversation);
  m.conv = std::move(conv);
  m.session = std::move(session);
  return m;
}

TEST(ProjectTexts, OpenedMembers) {
  using M = std::vector<state::project::OpenedMember>;
  // The coordinator wins although the worker comes first in the list.
  EXPECT_EQ(project_focus_session(M{member("worker", "new", "", "w"), member("coordinator", "resumed", "", "c")}), "c");
  // A skipped coordinator was not opened, so the focus goes to the worker that is open.
  EXPECT_EQ(project_focus_session(M{member("coordinator", "skipped", "", "c"), member("worker", "open", "", "w")}), "w");
  // A member without a session cannot take the focus either, which leaves nobody here.
  EXPECT_EQ(project_focus_session(M{member("coordinator", "new", "", ""), member("worker", "skipped", "", "w")}),
            std::nullopt);
  // Counted are members that are "new" and have a conv id, that is, had a conversation to lose.
  // The first has no id and the second was resumed, so there is no note.
  EXPECT_EQ(new_conversations_note(M{member("w", "new", "", "s"), member("w", "resumed", "c", "s")}), std::nullopt);
  EXPECT_EQ(new_conversations_note(M{member("w", "new", "c1", "s")}),
            "1 of them started a new conversation: its own is not on this machine. Opened from a file saved with "
            "conversations (on the machine that has them), they go on with them instead.");
  // Two such members change the number and put the rest of the sentence into the plural.
  EXPECT_TRUE(new_conversations_note(M{member("w", "new", "c1", "s"), member("w", "new", "c2", "s")})
                  ->starts_with("2 of them started new conversations: their own are not on this machine."));

  desk_test::ScopedEnv user_home("HOME", "/home/u");
  std::vector<machines::Machine> machines(2);
  machines[0].slug = "box-a";
  machines[0].name = "Box A";
  machines[1].slug = "same";
  machines[1].name = "same";
  // Joins title, text and kind with bars so each check covers all three. Every member gets the
  // same window, pane and context, so the results show which of them an outcome uses: "resumed"
  // and "new" name s1:2, "open" names the pane %4, and only "new" mentions the context file.
  auto line = [&](std::string conversation, std::string conv, std::string why) {
    auto m = member("w", std::move(conversation), std::move(conv), "s1");
    m.window = "2";
    m.pane = "%4";
    m.why = std::move(why);
    m.context = "/home/u/.varlith/ctx.md";
    auto l = describe_open_outcome(m, machines);
    return l.title + "|" + l.text + "|" + std::string(opened_kind_name(l.kind));
  };
  // The id is cut to its first 8 characters, here 01234567 out of 36.
  EXPECT_EQ(line("resumed", "0123456789abcdef0123456789abcdef0123", ""),
            "RESUMED|went on with its conversation (01234567) in s1:2|resumed");
  EXPECT_EQ(line("resumed", "abcde", ""), "RESUMED|went on with its conversation (abcde) in s1:2|resumed");
  // Exactly 8 characters but 9 bytes: it stays whole, so the cut counts characters and cannot
  // split the "é".
  EXPECT_EQ(line("resumed", "abcdefgé", ""), "RESUMED|went on with its conversation (abcdefgé) in s1:2|resumed");
  EXPECT_EQ(line("new", "", "its conversation is elsewhere"),
            "NEW CONVERSATION|in s1:2: its conversation is elsewhere, so it was given what kelm kept of its part "
            "(~/.varlith/ctx.md)|new");
  EXPECT_EQ(line("open", "", ""), "OPEN ALREADY|open already in %4: left as it is|open_already");
  // The slug inside the reason is replaced by the machine's name with the slug in parentheses.
  EXPECT_EQ(line("skipped", "", "it runs on box-a, a machine that has it"),
            "NOT OPENED|not opened: it runs on Box A (box-a), a machine that has it|not_opened");
  // box-b is not in the machine list, so the reason is shown as it came.
  EXPECT_EQ(line("skipped", "", "it runs on box-b, a machine that has it"),
            "NOT OPENED|not opened: it runs on box-b, a machine that has it|not_opened");
  // Name and slug are equal here, and "same (same)" would say nothing more.
  EXPECT_EQ(line("skipped", "", "it runs on same"), "NOT OPENED|not opened: it runs on same|not_opened");
  EXPECT_EQ(line("skipped", "", ""), "NOT OPENED|not opened: |not_opened");
  // An outcome word outside the known ones is shown as received, under the title "?" and the kind
  // "other".
  EXPECT_EQ(line("pending", "", "waiting"), "?|pending: waiting|other");
}

// ---- a stand-in kelm

class FakeKelm : public ::testing::Test {
 protected:
  // Declared before dir, whose initializer reads its path.
  desk_test::TempDir tmp{"desk-flows"};
  fs::path dir = tmp.path();

  // A kelm in ~/.local/bin that logs its arguments and its TMUX variables,
  // then runs the body for them.
  void install(const std::string& body) {
    fs::create_directories(dir / ".local/bin");
    // The version question is answered before the line that logs, so it leaves no entry in the
    // log. "${TMUX-unset}" prints "unset" only when the variable does not exist; an empty one
    // would print nothing. "$*" joins the arguments with spaces, so "a b" and "c" are logged as "a
    // b c".
    ASSERT_TRUE(write_file_atomic(dir / ".local/bin/kelm",
                                  "#!/bin/sh\n[ \"$1\" = --version ] && { echo 99.0.0; exit 0; }\n"
                                  "echo \"$*|${TMUX-unset}|${TMUX_PANE-unset}\" >> " + (dir / "log").string() + "\n" +
                                      body));
    // write_file_atomic creates files with 0644 at most, which could not be executed.
    fs::permissions(dir / ".local/bin/kelm", fs::perms::owner_all);
  }
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    // A kelm that was not called has left no log file, which reads as an empty list.
    std::istringstream in(read_file(dir / "log").value_or(""));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  Finished desk(std::vector<std::string> args, std::string input = "") const {
    Command c;
    c.program = "/bin/sh";
    // After sh -c the first word becomes $0 and the rest $@, so DESK_CORE and its arguments need
    // no quoting inside the script. With exec the shell is replaced, and the status seen is that
    // of desk-core.
    std::string line = "exec \"$0\" \"$@\"";
    if (!input.empty()) {
      ::setenv("DESK_INPUT", input.c_str(), 1);
      // The text travels in an environment variable, and %s prints it without interpreting its
      // backslashes or percent signs. A pipeline ends with the status of its last command, so the
      // result is still that of desk-core.
      line = "printf %s \"$DESK_INPUT\" | \"$0\" \"$@\"";
    }
    c.args = {"-c", line, DESK_CORE};
    c.args.insert(c.args.end(), args.begin(), args.end());
    // TMUX and TMUX_PANE are set on purpose: the log can show "unset" only if desk-core removes
    // them before it starts kelm.
    c.env = {{"HOME", dir.string()},      {"VARLITH_HOME", (dir / "home").string()}, {"SHELL", "/bin/sh"},
             {"TMUX", "/tmp/t,1,0"},     {"TMUX_PANE", "%9"},                      {"VARLITH_LOG", std::nullopt}};
    auto r = run_blocking(run_command(c, 60s));
    EXPECT_TRUE(r && r->finished);
    // An unfinished run has already been recorded as a failure; the default value lets the
    // caller's remaining checks go on.
    return r && r->finished ? *r->finished : Finished{};
  }
};

// The shell script chooses by its first two arguments, and for history by the fourth: in "orch
// history --run r-a" that is the run, in "orch history --all --limit 1" it is "--limit". Some
// answers pair good output with a failing status: the help text exits with 2 and r-b's events with
// 1, so the tests show that the output is used all the same.
const char* kAnswers =
    "case \"$1 $2\" in\n"
    "'project --help') echo 'usage: kelm project save RUN -o FILE'; exit 2;;\n"
    "'project save'|'project archive') echo '{\"ok\":true,\"file\":\"/x/f.varlith\",\"run\":\"r-0000abcd\",\"bytes\":10}';;\n"
    "'project show') echo '{\"ok\":false,\"missing\":[{\"dir\":\"/gone\",\"members\":[\"w1\"]}]}';;\n"
    "'project open') echo 'kelm: no such file' >&2; exit 1;;\n"
    "'orch history') case \"$4\" in\n"
    "  r-a) echo '{\"events\":[{\"id\":\"e1\",\"ts\":5},{\"id\":\"s\",\"ts\":1}],\"runs\":{\"r-a\":{\"objective\":\"fix\"}}}';;\n"
    "  r-b) echo '{\"events\":[{\"id\":\"s\",\"ts\":1},{\"id\":\"e2\",\"ts\":3}]}'; exit 1;;\n"
    "  --limit) echo '{\"events\":[{\"id\":\"any\",\"ts\":1}]}';;\n"
    "  *) echo 'unknown flag';;\n"
    "  esac;;\n"
    "sleep) echo $$ > " "PIDFILE" "; exec sleep 30;;\n"
    "esac\n";

std::string answers_for(const fs::path& dir) {
  std::string s = kAnswers;
  // 7 is the length of "PIDFILE"; the path put in its place lies in the test's own folder.
  s.replace(s.find("PIDFILE"), 7, (dir / "pid").string());
  return s;
}

TEST_F(FakeKelm, ProjectCommandsPassTheirArgumentsWithoutTmux) {
  install(answers_for(dir));
  auto probe = desk({"probe_project_kelm"});
  EXPECT_EQ(probe.out, "{\"path\":\"" + (dir / ".local/bin/kelm").string() + "\",\"version\":\"99.0.0\"}\n") << probe.err;

  auto save = desk({"project_save", "r-0000abcd", "/x/f.varlith", "--with-conversations"});
  EXPECT_TRUE(save.out.starts_with("{\"ok\":{\"file\":\"/x/f.varlith\",\"run\":\"r-0000abcd\"")) << save.out << save.err;
  // The option does not reach kelm as a flag; it turns "project save" into "project archive", as
  // the log below shows.
  auto archive = desk({"project_save", "r-0000abcd", "/x/f.varlith", "--archive"});
  EXPECT_TRUE(archive.status.success()) << archive.err;
  // The answer says "ok":false, yet this is no failure: the missing folders are printed and the ok
  // field is dropped.
  auto show = desk({"project_show", "/x/f.varlith", "--map", "/there=/here", "--map", "/a=/b"});
  EXPECT_EQ(show.out, "{\"missing\":[{\"dir\":\"/gone\",\"members\":[\"w1\"]}]}\n") << show.err;
  auto open = desk({"project_open", "/x/f.varlith"});
  // The status and the error text of kelm come through unchanged.
  EXPECT_EQ(open.status.code, 1);
  EXPECT_EQ(open.err, "kelm: no such file\n");

  // Each operation asks for the project help before its own command. Of the two help lines at the
  // top, the first belongs to the probe and the second to the save, so what the probe learned is
  // not carried from one desk-core run to the next.
  std::vector<std::string> want{"project --help|unset|unset",
                                "project --help|unset|unset",
                                "project save r-0000abcd -o /x/f.varlith --with-conversations --json|unset|unset",
                                "project --help|unset|unset",
                                "project archive r-0000abcd -o /x/f.varlith --json|unset|unset",
                                "project --help|unset|unset",
                                "project show /x/f.varlith --map /there=/here --map /a=/b --json|unset|unset",
                                "project --help|unset|unset",
                                "project open /x/f.varlith --json|unset|unset"};
  EXPECT_EQ(log(), want);
  EXPECT_EQ(project_save_limit(false), 180u);
  EXPECT_EQ(project_save_limit(true), 1800u);
}

TEST_F(FakeKelm, AProbeWithoutProjectFilesAndARunPastItsLimit) {
  // Apart from "sleep" this kelm prints the same usage line for everything, and that line does not
  // mention project files. With exec the sleep takes over the shell's process, so the pid written
  // before it is the one that has to disappear.
  install("[ \"$1\" = sleep ] && { echo $$ > " + (dir / "pid").string() + "; exec sleep 30; }\necho 'usage: kelm up'\n");
  auto probe = desk({"probe_project_kelm"});
  EXPECT_EQ(probe.status.code, 1);
  EXPECT_EQ(probe.err, "kelm 99.0.0 has no project files: update kelm\n");

  // The first number is the limit in seconds, and the sleep would take 30.
  auto slow = desk({"run_kelm", "1", "sleep"});
  EXPECT_EQ(slow.err, "kelm did not finish in 1 s\n");
  // Without a pid file this gives 0, which the next check stops: signal 0 to pid 0 would go to the
  // test's own process group and succeed, telling nothing about the child.
  auto pid = std::stoi(read_file(dir / "pid").value_or("0"));
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_NE(::kill(pid, 0), 0) << "the child is gone";

  auto ran = desk({"run_kelm", "5", "a b", "c"});
  EXPECT_EQ(ran.out, "{\"stdout\":\"usage: kelm up\\n\",\"stderr\":\"\",\"exited\":true,\"code\":0}\n") << ran.err;
  EXPECT_EQ(log().back(), "a b c|unset|unset");

  // A kelm that is gone reads as the system says it.
  auto missing = run_blocking(run_kelm(KelmProgram{(dir / "nope").string(), "1", false}, std::nullopt, {}, 5));
  ASSERT_TRUE(missing && !*missing);
  EXPECT_EQ(missing->error().text, "could not run kelm: No such file or directory (os error 2)");

  desk_test::ScopedEnv user_home("HOME", dir.string());
  fs::remove(dir / ".local/bin/kelm");
  auto none = desk({"probe_project_kelm"});
  EXPECT_EQ(none.err, "kelm was not found on this machine\n");
}

TEST_F(FakeKelm, OrchHistoryAsksOncePerRunAndMergesByTime) {
  install(answers_for(dir));
  // r-a gives e1 at 5 and s at 1; r-b gives s at 1 and e2 at 3. The shared s appears once, and
  // sorting by time gives s, e2, e1. r-b's events count although its command exits with 1, and the
  // objectives hold r-a alone, the only run whose answer had one.
  auto two = desk({"orch_history", "r-a", "r-b", "--limit", "7"});
  EXPECT_TRUE(two.status.success()) << two.err;
  EXPECT_NE(two.out.find("\"objectives\":{\"r-a\":\"fix\"}"), std::string::npos) << two.out;
  std::vector<std::string> order;
  // 6 is the length of the search text "id":" with its quotes. Each pass takes the characters up
  // to the next quote, then moves past the match so that find goes on to the following id.
  for (std::size_t at = 0; (at = two.out.find("\"id\":\"", at)) != std::string::npos; at += 6)
    order.push_back(two.out.substr(at + 6, two.out.find('"', at + 6) - at - 6));
  EXPECT_EQ(order, (std::vector<std::string>{"s", "e2", "e1"}));

  // Without runs there is nothing to list. One event of any run is asked for instead of the 7 in
  // the arguments, and the event that comes back is not printed.
  auto any = desk({"orch_history", "--limit", "7"});
  EXPECT_EQ(any.out, "{\"events\":[],\"objectives\":{}}\n") << any.err;
  // This run gets the answer "unknown flag", which is not JSON. That is reported as a result on
  // the output, and the log shows 200 as the limit when none is given.
  auto unreadable = desk({"orch_history", "r-zz"});
  EXPECT_EQ(unreadable.out, "{\"unreadable\":true}\n") << unreadable.err;
  EXPECT_EQ(log(), (std::vector<std::string>{"orch history --run r-a --limit 7 --json|unset|unset",
                                             "orch history --run r-b --limit 7 --json|unset|unset",
                                             "orch history --all --limit 1 --json|unset|unset",
                                             "orch history --run r-zz --limit 200 --json|unset|unset"}));
}

TEST_F(FakeKelm, TheKelmOfThisBuildHasProjectFiles) {
  fs::create_directories(dir / ".local/bin");
  // The probe has to report the path of this link, not of the binary it points to.
  fs::create_symlink(KELM_BIN, dir / ".local/bin/kelm");
  auto probe = desk({"probe_project_kelm"});
  EXPECT_TRUE(probe.status.success()) << probe.err;
  EXPECT_TRUE(probe.out.starts_with("{\"path\":\"" + (dir / ".local/bin/kelm").string() + "\"")) << probe.out;
}

// Compares the printed line exactly, so key order and null fields count as well. An event that
// cannot be decoded prints null, as with a message without an id or one with its id twice. A
// messageId that is a number becomes null while the delivery still counts. A digest in upper case
// does not match although its bytes are the same.
TEST_F(FakeKelm, DeskCorePrintsThePureOperations) {
  struct Case {
    std::vector<std::string> args;
    std::string input, out;
  } cases[] = {
      {{"project_file_name", "Fix:a/b?c", "x"}, "", "\"Fix-a-b-c.varlith\""},
      {{"project_file_name", "...", "f"}, "", "\"f.varlith\""},
      {{"size_text", "1048576"}, "", "\"1 MB\""},
      {{"size_text", "1572864"}, "", "\"1.5 MB\""},
      {{"size_text", "1"}, "", "\"1 KB\""},
      {{"project_saved_lines"}, R"({"file":"/x/f","bytes":1600})", R"(["/x/f — 2 KB, 0 agents"])"},
      {{"project_saved_lines"}, R"({"file":"/x/f","bytes":3145728})", R"(["/x/f — 3.0 MB, 0 agents"])"},
      {{"describe_open_outcome"},
       R"({"member":{"conversation":"skipped","why":"it runs on box-a, a machine that has it"},"machines":[{"slug":"box-a","name":"Box A"}]})",
       R"({"title":"NOT OPENED","text":"not opened: it runs on Box A (box-a), a machine that has it","kind":"not_opened"})"},
      {{"describe_open_outcome"}, R"({"member":{"conversation":"pending","why":"waiting"}})",
       R"({"title":"?","text":"pending: waiting","kind":"other"})"},
      {{"project_focus_session"}, R"([{"role":"worker","conversation":"new","session":"w"},{"role":"coordinator","conversation":"open","session":"c"}])", "\"c\""},
      {{"new_conversations_note"}, R"([{"conversation":"resumed","conv":"x"}])", "null"},
      {{"decode_chat_event", "Snapshot"}, "{}", "null"},
      {{"decode_chat_event", "append"}, R"({"messages":[{"role":"user"}]})", "null"},
      {{"decode_chat_event", "append"}, R"({"messages":[{"id":"a","id":"b"}]})", "null"},
      {{"decode_chat_event", "reset"}, "{}", R"({"kind":"reset","reason":""})"},
      {{"read_send_answer", "200"}, R"({"delivered":true,"messageId":7})", R"({"delivered":{"messageId":null}})"},
      {{"read_send_answer", "200"}, R"({"delivered":"unknown","working":true})", R"({"not_confirmed":{"working":true}})"},
      {{"read_send_answer", "409"}, R"({"error":"refused","reason":"busy-input","typed":"ab"})",
       R"({"refused":{"reason":"busy-input","typed":"ab"}})"},
      {{"run_restore", "409"}, "not json", R"({"conflict":null})"},
      {{"get_restore_state"}, R"({"pending":{"id":"","sessions":["a"]},"restoring":true})", R"({"pending":null,"restoring":true})"},
      {{"messages_before", "25"}, R"([{"id":"a","offset":10},{"id":"b","offset":30},{"id":"c","offset":20}])", ""},
      {{"sha256_matches", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}, "", "true"},
      {{"sha256_matches", "abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"}, "", "false"},
      {{"chat_state"},
       R"({"event":"snapshot","data":{"sessionId":"s","hasMore":true,"before":5,"messages":[{"id":"m5","offset":5}]}})" "\n"
       R"({"older":{"sessionId":"s","hasMore":false,"messages":[{"id":"m1","offset":1}]}})" "\n"
       R"({"event":"append","data":{"messages":[{"id":"m6","offset":6}]}})" "\n"
       R"({"event":"reset","data":{"reason":"no-transcript"}})" "\n",
       R"({"messages":["m5"],"hasMore":true,"before":5,"unavailable":""})" "\n"
       R"({"messages":["m1","m5"],"hasMore":false,"before":null,"unavailable":""})" "\n"
       R"({"messages":["m1","m5","m6"],"hasMore":false,"before":null,"unavailable":""})" "\n"
       R"({"messages":[],"hasMore":false,"before":null,"unavailable":"no-transcript"})"},
  };
  // The chat_state case prints a line for each line it reads: the snapshot holds m5, the older
  // page puts m1 before it and clears the before position, the append adds m6 at the end, and the
  // reset empties the list and keeps its reason.
  for (const auto& c : cases) {
    auto f = desk(c.args, c.input);
    // This case has no expected text because messages are printed with all their fields. Below 25
    // are the offsets 10 and 20, so a and c stay and b, at 30, goes.
    if (c.args[0] == "messages_before") {
      EXPECT_TRUE(f.out.starts_with("[{\"id\":\"a\"")) << f.out;
      EXPECT_NE(f.out.find("\"id\":\"c\""), std::string::npos);
      EXPECT_EQ(f.out.find("\"id\":\"b\""), std::string::npos);
      continue;
    }
    EXPECT_EQ(f.out, c.out + "\n") << c.args[0] << " " << c.input << f.err;
  }
  auto failed = desk({"read_send_answer", "413"}, R"({"error":"too long","max":16000})");
  EXPECT_EQ(failed.err, "too long\n");
  // The status alone decides here: the body "x" is not JSON, and the message does not mention it.
  auto restore = desk({"run_restore", "404"}, "x");
  EXPECT_EQ(restore.err, "restore is for tmux, and this machine's kelm is not on tmux\n");
}

// ---- a stand-in agent

struct FakeAgent {
  std::mutex m;
  std::vector<std::string> seen;  // "METHOD target"
  std::string restore_body, content_type;
  std::map<std::string, std::vector<std::pair<int, std::string>>> answers;  // path → answers in turn (the last repeats)
  // Declared last and so destroyed first: the server is gone before the mutex, the log and the
  // answers that its handler uses.
  std::unique_ptr<kelm::testkit::Served> served;

  FakeAgent() {
    served = std::make_unique<kelm::testkit::Served>([this](kelm::httpd::ResponseWriter& w, kelm::httpd::Request& r) {
      // The answer for a path that has none prepared.
      std::pair<int, std::string> a{404, "{\"error\":\"not here\"}"};
      {
        std::lock_guard l(m);
        seen.push_back(r.method + " " + r.target);
        if (r.method == "POST") {
          restore_body = r.body;
          content_type = r.header.get("content-type");
        }
        // Answers are found by path without the query, while the log keeps the full target.
        // Requests that differ only in their query therefore share one list but can be told apart
        // in seen.
        auto& q = answers[r.path];
        if (!q.empty()) {
          a = q.front();
          // The last answer stays, so a test may ask more often than it has prepared answers.
          if (q.size() > 1) q.erase(q.begin());
        }
      }
      w.header().set("content-type", "application/json");
      w.write_header(a.first);
      w.write(a.second);
    });
  }
  ApiTarget target() const {
    return ApiTarget{*parse_url("http://127.0.0.1:" + std::to_string(served->server->port())), TokenAuth{"t"}};
  }
  std::vector<std::string> requests() {
    std::lock_guard l(m);
    return seen;
  }
};

// The bool a connector is called with is ignored: every call gives the same target.
Connector fixed(ApiTarget t) {
  return make_connector([t](bool) -> Task<Result<ApiTarget>> { co_return t; });
}

struct Logged {
  std::mutex m;
  std::vector<std::string> lines;
  Logged() {
    // The sink keeps a pointer to this object. The level is dropped, so the lines compare as
    // target, a space and the text.
    set_log_sink([this](Level, std::string_view target, std::string_view line) {
      std::lock_guard l(m);
      lines.push_back(std::string(target) + " " + std::string(line));
    });
  }
  // Removed before the members go, or a later log line would write into a destroyed list.
  ~Logged() { set_log_sink(nullptr); }
};

const char* kSessions = R"([{"name":"main","windows":1},{"name":"b","windows":2}])";

// The first case has no "restore" in its version, so the question is skipped and a log line says
// so. The next three ask and get a 404, a 503 and a body that is not JSON; the flow still
// succeeds, with the sessions and no pending restore. The last has a pending restore, whose
// session "old" joins the running ones while "main", in both lists, appears once.
TEST(LayoutRestore, AsksInOrderAndOnlyTheFirstTwoCanFail) {
  struct Case {
    const char* version;
    std::pair<int, std::string> restore;
    std::vector<std::string> sessions;
    // "-" stands for no pending restore.
    std::string pending;
    bool asked;
  } cases[] = {
      {R"({"version":"1.2.0"})", {200, "{}"}, {"b", "main"}, "-", false},
      {R"({"version":"1.3.0","restore":1})", {404, ""}, {"b", "main"}, "-", true},
      {R"({"version":"1.3.0","restore":1})", {503, "{}"}, {"b", "main"}, "-", true},
      {R"({"version":"1.3.0","restore":1})", {200, "not json"}, {"b", "main"}, "-", true},
      {R"({"version":"1.3.0","restore":1})", {200, R"({"pending":{"id":"p1","sessions":["main","old"]}})"},
       {"b", "main", "old"}, "p1", true},
  };
  for (const auto& c : cases) {
    FakeAgent agent;
    agent.answers["/api/sessions"] = {{200, kSessions}};
    agent.answers["/api/version"] = {{200, c.version}};
    agent.answers["/api/restore"] = {c.restore};
    Logged logged;
    auto r = run_blocking(restore_layout_flow(state::RemoteTarget{"box-a", "Box A"}, fixed(agent.target())));
    ASSERT_TRUE(r && *r) << c.version;
    EXPECT_EQ(std::get<state::RemoteTarget>((*r)->machine).slug, "box-a");
    std::vector<std::string> names((*r)->sessions.begin(), (*r)->sessions.end());
    // Sorted, so the check does not depend on the order in which the flow's collection gives the
    // names.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.sessions) << c.version;
    EXPECT_EQ((*r)->pending ? (*r)->pending->id : "-", c.pending);
    std::vector<std::string> want{"GET /api/sessions", "GET /api/version"};
    if (c.asked) want.push_back("GET /api/restore");
    EXPECT_EQ(agent.requests(), want);
    std::lock_guard l(logged.m);
    // A failed restore question leaves no line here either; only the skipped one is logged.
    EXPECT_EQ(logged.lines, c.asked ? std::vector<std::string>{}
                                    : std::vector<std::string>{
                                          "kelm_core::restore restore: kelm 1.2.0 has no pending restore to ask about"});
  }

  FakeAgent failing;
  failing.answers["/api/sessions"] = {{500, "{}"}};
  auto f = run_blocking(restore_layout_flow(state::LocalTarget{}, fixed(failing.target())));
  ASSERT_TRUE(f && !*f);
  EXPECT_EQ(f->error().text, "HTTP 500");
  // The flow stops at the first refusal: the version is not asked for.
  EXPECT_EQ(failing.requests(), std::vector<std::string>{"GET /api/sessions"});

  // The connector itself fails, so no request is made and its text reaches the caller unchanged.
  auto gone = run_blocking(
      restore_layout_flow(state::LocalTarget{}, make_connector([](bool) -> Task<Result<ApiTarget>> {
                            co_return fail("kelm is not running on this machine");
                          })));
  ASSERT_TRUE(gone && !*gone);
  EXPECT_EQ(gone->error().text, "kelm is not running on this machine");
}

TEST(LayoutRestore, AskingPollsWhileARestoreRuns) {
  FakeAgent agent;
  const std::string running = R"({"pending":{"id":"p1","sessions":["a"]},"restoring":true})";
  // The first call below takes one "running" answer. The second takes the other one, asks again
  // and gets the finished state, which makes 3 requests in all.
  agent.answers["/api/restore"] = {{200, running}, {200, running}, {200, R"({"restoring":false})"}};
  version::Version v;
  v.restore = 1;
  // With no time to wait, a restore that is still running is returned as it is after a single
  // request.
  auto once = run_blocking(ask_pending_restore(agent.target(), v, 0ms));
  ASSERT_TRUE(once && *once);
  EXPECT_TRUE((*once)->restoring);
  EXPECT_EQ((*once)->pending->id, "p1");
  // The 30 seconds are an upper bound: polling ends as soon as an answer says restoring is false.
  auto polled = run_blocking(ask_pending_restore(agent.target(), v, 30s));
  ASSERT_TRUE(polled && *polled);
  EXPECT_FALSE((*polled)->restoring);
  EXPECT_EQ(agent.requests().size(), 3u);

  agent.answers["/api/restore"] = {{500, "{}"}};
  auto bad = run_blocking(ask_pending_restore(agent.target(), v, 0ms));
  ASSERT_TRUE(bad && !*bad);
  // Asked directly, the failure is returned with the request in front of it, while
  // restore_layout_flow goes on without the answer.
  EXPECT_EQ(bad->error().text, "GET /api/restore: HTTP 500");
}

TEST(LayoutRestore, PostingSendsTheActionAndTheId) {
  FakeAgent agent;
  // A 409 is an outcome and not an error: the pending restore is now p2, not the p1 that was sent,
  // and the conflict hands it to the caller.
  agent.answers["/api/restore"] = {{409, R"({"error":"newer","pending":{"id":"p2","sessions":["x"]}})"}};
  auto r = run_blocking(post_restore(agent.target(), "restore", "p1"));
  ASSERT_TRUE(r && *r) << (*r).error().chain();
  EXPECT_EQ(std::get<restore_outcome::Conflict>(**r).pending->id, "p2");
  EXPECT_EQ(agent.restore_body, R"({"action":"restore","id":"p1"})");
  EXPECT_EQ(agent.content_type, "application/json");

  kelm::testkit::Served* none = nullptr;
  (void)none;
  // Nothing is expected to listen on this port, so the connection fails before there is a status.
  // The text then names the action that was sent, here "decline".
  ApiTarget closed{*parse_url("http://127.0.0.1:1"), TokenAuth{"t"}};
  auto down = run_blocking(post_restore(closed, "decline", "p1"));
  ASSERT_TRUE(down && !*down);
  EXPECT_EQ(down->error().text, "kelm did not answer the decline");
}

TEST(LayoutRestore, ChatQueriesInTheirOrder) {
  FakeAgent agent;
  agent.answers["/api/chat"] = {{200, R"({"sessionId":"s","messages":[{"id":"m1"}]})"}};
  // The "%" of the pane is itself escaped, so "%3" travels as "%253". The last argument becomes
  // "before"; the second call leaves out both the subagent and that position, and their parameters
  // are missing from its query instead of being empty.
  auto a = run_blocking(get_chat(agent.target(), ChatRef{"%3", "a1"}, 50, 1200));
  ASSERT_TRUE(a && *a) << (*a).error().chain();
  EXPECT_EQ((*a)->messages.size(), 1u);
  auto b = run_blocking(get_chat(agent.target(), ChatRef{"%3", std::nullopt}, 50, std::nullopt));
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(agent.requests(), (std::vector<std::string>{"GET /api/chat?pane=%253&subagent=a1&tail=50&before=1200",
                                                        "GET /api/chat?pane=%253&tail=50"}));
  agent.answers["/api/chat"] = {{200, R"({"messages":[{"role":"x"}]})"}};
  auto bad = run_blocking(get_chat(agent.target(), ChatRef{"%3", std::nullopt}, 50, std::nullopt));
  ASSERT_TRUE(bad && !*bad);
  // Column 25 is the brace that closes the message: 13 characters lead up to it and the object is
  // 12 long. Only there is it certain that no id follows.
  EXPECT_EQ(bad->error().chain(), "error decoding response body: missing field `id` at line 1 column 25");

  agent.answers["/api/git/diff"] = {{500, ""}};
  // The true asks for the staged changes and appears in the query as "staged=1".
  auto diff = run_blocking(get_git_diff(agent.target(), "%3", true));
  ASSERT_TRUE(diff && !*diff);
  EXPECT_EQ(diff->error().text, "HTTP 500");
  EXPECT_EQ(agent.requests().back(), "GET /api/git/diff?pane=%253&staged=1");
}

}  // namespace
