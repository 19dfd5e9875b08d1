// kelm gate: an agent asks the person to decide, through the watch engine of
// the running agent; the answer comes back as the asking agent's next message.

#include <charconv>
#include <cstdio>

#include "kelm/base/format.hpp"
#include "kelm/cli/help.hpp"
#include "kelm/cli/orch.hpp"

namespace kelm::cli {
namespace {

// Turns the words after "gate" into HTTP calls to the running agent and prints the replies as text
// or JSON. gateCommand picks the subcommand; its handler checks the words, finds the agent with
// here(), sends one request with apiDo and returns 0 once the reply has been printed. A transport
// error or a status other than 200 ends in die, and the handlers rely on die not returning.
// Replies are read through small helpers that put an empty string or "<nil>" in place of missing
// fields, so a sparse reply still prints.
std::string orchGateStr(const Json& j, const char* k) {
  if (!j.is_object()) return "";
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// %v of a value: its plain text, "<nil>" when missing.
std::string orchGatePlain(const Json& j, const char* k) {
  // The contains test has to come before j[k]: on a const Json, operator[] needs the key to exist.
  if (!j.is_object() || !j.contains(k) || j[k].is_null()) return "<nil>";
  const Json& v = j[k];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Printed beside the HTTP status in failure messages. "<nil>" there means the request got through
// and the status alone is the reason.
std::string transport(const ApiDone& r) { return r.error ? r.error->message() : "<nil>"; }

// Gives a gate a fixed shape, so list and show can read its fields without further checks: missing
// strings become "", options becomes [] and the times become 0. Fields not named here are dropped
// from the output.
Json gateRow(const Json& g) {
  Json row = Json::object();
  row["id"] = orchGateStr(g, "id");
  row["pane"] = orchGateStr(g, "pane");
  row["title"] = orchGateStr(g, "title");
  row["question"] = orchGateStr(g, "question");
  row["options"] = g.is_object() && g.contains("options") && g["options"].is_array() ? g["options"] : Json::array();
  row["status"] = orchGateStr(g, "status");
  row["answer"] = orchGateStr(g, "answer");
  row["told"] = orchGateStr(g, "told");
  // value() throws on anything but an object, hence the test first.
  row["createdAt"] = g.is_object() ? g.value("createdAt", int64_t(0)) : 0;
  row["answeredAt"] = g.is_object() ? g.value("answeredAt", int64_t(0)) : 0;
  return row;
}

// The question has to be the first word after "ask". The flags are then looked up in the full
// argument list, so their order after the question does not matter.
int gateAsk(const Args& all, const Args& rest, bool json) {
  if (rest.empty() || rest[0].starts_with("--"))
    die(json, Json::object(), "kelm gate ask \"<question>\" --option \"<A>\" --option \"<B>\"");
  Here h = here(json);
  // Stays null when no --option is given, so the agent receives null rather than an empty list.
  Json options = nullptr;
  // Stopping one short of the end means a trailing --option with no value is ignored instead of
  // reading past the list.
  for (std::size_t i = 0; i + 1 < all.size(); ++i)
    if (all[i] == "--option") {
      if (options.is_null()) options = Json::array();
      options.push_back(all[i + 1]);
    }
  Json body{{"pane", h.pane},
            {"title", flagValue(all, "--title").value_or("")},
            {"question", rest[0]},
            {"options", options},
            {"allowText", hasFlag(all, "--text")}};
  // Starting from null makes the failure text read "<nil>" if the call leaves no reply here.
  Json out = nullptr;
  auto r = apiDo(h.agent, "POST", "/api/gates", &body, &out);
  if (r.error || r.status != 200) {
    // A 404 on this fixed path is taken to mean that the agent does not know gates, so the message
    // asks for an upgrade instead of quoting the reply.
    std::string why = r.status == 404 ? "this kelm has no decision gates yet: kelm upgrade" : orchGatePlain(out, "error");
    die(json, Json{{"result", out}}, "not asked (" + std::to_string(r.status) + " " + transport(r) + "): " + why);
  }
  if (json) {
    printJSON(sortedKeys(out));
  } else {
    std::printf("  gate %s is open: the person is asked on the phone and in the app.\n", orchGatePlain(out, "id").c_str());
    std::printf("  Stop your turn now. The answer comes as your next message.\n");
  }
  return 0;
}

int gateList(const Args& all, bool json) {
  Here h = here(json);
  Json out;
  auto r = apiDo(h.agent, "GET", "/api/gates", nullptr, &out);
  if (r.error || r.status != 200)
    die(json, Json::object(), "could not read the gates (" + std::to_string(r.status) + " " + transport(r) + ")");
  // The request is the same with or without --all; the choice between open gates and the whole
  // list is made here, on the reply.
  bool every = hasFlag(all, "--all");
  Json rows = Json::array();
  // A reply without a "gates" array counts as having no gates, not as an error.
  if (out.is_object() && out.contains("gates") && out["gates"].is_array())
    for (const auto& g : out["gates"])
      if (every || orchGateStr(g, "status") == "open") rows.push_back(gateRow(g));
  if (json) {
    // No rows are printed as null, not as [], so a reader of the JSON has to accept both.
    printJSON(Json{{"gates", rows.empty() ? Json(nullptr) : rows}});
    return 0;
  }
  if (rows.empty()) {
    std::printf("  no open gates\n");
    return 0;
  }
  std::string text;
  for (const auto& g : rows) {
    std::string line = "  " + orchGateStr(g, "id") + " " + padded(orchGateStr(g, "pane"), 5) + " " + padded(orchGateStr(g, "status"), 9) + " " +
                       orchGateStr(g, "question");
    if (!orchGateStr(g, "answer").empty()) line += " → " + orchGateStr(g, "answer");
    text += line + "\n";
  }
  std::fputs(text.c_str(), stdout);
  return 0;
}

int gateShow(const Args& rest, bool json) {
  if (rest.empty()) die(json, Json::object(), "kelm gate show <id>");
  Here h = here(json);
  Json out;
  // Escaping keeps a typed id within one path segment, even with a slash or a space in it.
  auto r = apiDo(h.agent, "GET", "/api/gates/" + path_escape(rest[0]), nullptr, &out);
  if (r.error || r.status != 200)
    die(json, Json::object(), "no gate " + rest[0] + " (" + std::to_string(r.status) + " " + transport(r) + ")");
  // The reply is read as the gate itself, without a wrapper object around it.
  Json g = gateRow(out);
  if (json) {
    printJSON(g);
    return 0;
  }
  std::string text = "  " + orchGateStr(g, "id") + " in " + orchGateStr(g, "pane") + ": " + orchGateStr(g, "status") + "\n  " +
                     orchGateStr(g, "question") + "\n";
  // Options are numbered from 1, the same numbers gateAnswer takes. With options red and blue this
  // prints "1. red" and "2. blue".
  int n = 0;
  for (const auto& o : g["options"]) text += "    " + std::to_string(++n) + ". " + (o.is_string() ? o.get<std::string>() : o.dump()) + "\n";
  if (!orchGateStr(g, "answer").empty()) text += "  answer: " + orchGateStr(g, "answer") + " (told: " + orchGateStr(g, "told") + ")\n";
  std::fputs(text.c_str(), stdout);
  return 0;
}

// The word after the id is either an option number or the start of a free answer. Further words
// are joined with single spaces, so an unquoted answer works too.
int gateAnswer(const Args& rest, bool json) {
  if (rest.size() < 2) die(json, Json::object(), "kelm gate answer <id> <n|\"text\">");
  Here h = here(json);
  Json body = Json::object();
  auto words = [&](std::size_t from) {
    std::string s;
    for (std::size_t i = from; i < rest.size(); ++i) s += (i > from ? " " : "") + rest[i];
    return s;
  };
  long long n = 0;
  const std::string& second = rest[1];
  auto [p, ec] = std::from_chars(second.data(), second.data() + second.size(), n);
  // The number counts just when the whole word was consumed and fits: "2" is an option, while
  // "2nd" or a number too large for long long is sent as text.
  if (ec == std::errc() && p == second.data() + second.size()) {
    // People count from 1 and the agent from 0: "answer g1 2" sends option 1, and "answer g1 2 but
    // later" adds the text "but later".
    body["option"] = n - 1;
    if (rest.size() > 2) body["text"] = words(2);
  } else {
    body["text"] = words(1);
  }
  Json out = nullptr;
  // The answer goes to the prompts route, not to /api/gates like the other subcommands; the gate's
  // id serves as the prompt's id.
  auto r = apiDo(h.agent, "POST", "/api/prompts/" + path_escape(rest[0]) + "/answer", &body, &out);
  if (r.error || r.status != 200)
    die(json, Json{{"result", out}},
        "not answered (" + std::to_string(r.status) + " " + transport(r) + "): " + orchGatePlain(out, "error"));
  if (json) printJSON(sortedKeys(out));
  else std::printf("  answered: %s (told: %s)\n", orchGatePlain(out, "answer").c_str(), orchGatePlain(out, "told").c_str());
  return 0;
}

// Sends an empty object as the body, and prints the status from the reply rather than assuming
// that the gate is now cancelled.
int gateCancel(const Args& rest, bool json) {
  if (rest.empty()) die(json, Json::object(), "kelm gate cancel <id>");
  Here h = here(json);
  Json body = Json::object(), out = nullptr;
  auto r = apiDo(h.agent, "POST", "/api/gates/" + path_escape(rest[0]) + "/cancel", &body, &out);
  if (r.error || r.status != 200)
    die(json, Json{{"result", out}},
        "not cancelled (" + std::to_string(r.status) + " " + transport(r) + "): " + orchGatePlain(out, "error"));
  if (json) printJSON(sortedKeys(out));
  else std::printf("  %s %s\n", rest[0].c_str(), orchGatePlain(out, "status").c_str());
  return 0;
}

}  // namespace

int gateCommand(const Args& all) {
  bool json = hasJSON(all);
  std::optional<std::size_t> sub;
  // The full argument list may have words before "gate", so the subcommand is the word right after
  // its first occurrence.
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == "gate") {
      if (i + 1 < all.size()) sub = i + 1;
      break;
    }
  auto help = [](int code) {
    std::fputs(commandHelp("gate").c_str(), stdout);
    return code;
  };
  // A bare "kelm gate" is a request for help and returns 0; an unknown subcommand prints the same
  // help but returns 1.
  if (!sub) return help(0);
  const std::string& word = all[*sub];
  Args rest;
  // --json is taken out so that positions hold: "show --json g1" still has g1 as rest[0].
  for (std::size_t i = *sub + 1; i < all.size(); ++i)
    if (all[i] != "--json") rest.push_back(all[i]);
  if (word == "ask") return gateAsk(all, rest, json);
  if (word == "list") return gateList(all, json);
  if (word == "show") return gateShow(rest, json);
  if (word == "answer") return gateAnswer(rest, json);
  if (word == "cancel") return gateCancel(rest, json);
  return help(1);
}

}  // namespace kelm::cli
