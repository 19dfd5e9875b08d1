// kelm-chat: transcripts for scripts. Decodes a whole transcript, reads its
// tail, or finds the transcript of a source, and prints JSON.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/chat/locate.hpp"
#include "kelm/chat/transcript.hpp"
#include "kelm/httpd/routes.hpp"

namespace {

using namespace kelm::chat;
using kelm::Json;

// Printed to stderr for a person; main also puts a short JSON error on stdout, so a script still
// reads JSON after a wrong call.
constexpr const char* kUsage =
    "usage: kelm-chat decode <agent> <file>\n"
    "       kelm-chat tail <agent> <file> [<n> [<before>]]\n"
    "       kelm-chat locate <agent> [--session <id>] [--path <p>] [--cwd <dir>] [--since <unix ms>]\n";

void print(const Json& j) { std::fputs((kelm::httpd::markupSafeJSON(j) + "\n").c_str(), stdout); }

// Errors go to stdout like results, as {"error": ...}. The commands return its 1 straight to main,
// where it becomes the exit status.
int failWith(const std::string& message) {
  print(Json{{"error", message}});
  return 1;
}

// Takes decimal digits only: no sign, no spaces. Eighteen digits always fit an int64_t, so the sum
// below cannot overflow. On failure out may hold a part, such as 12 after "12x"; callers give up
// then and never use it.
bool integer(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

Json messages(const std::vector<Message>& ms) {
  // Starts as an array, so no messages print as [] and not as null.
  Json out = Json::array();
  for (const auto& m : ms) out.push_back(toJson(m));
  return out;
}

int decode(const std::string& agent, const std::string& file) {
  // One decoder takes all the lines in file order, because a record can depend on earlier ones, as
  // a tool result does on its call.
  auto dec = newDecoder(agent);
  if (!dec) return failWith("unsupported agent");
  auto follower = NewFollower(file, 0);
  if (!follower) return failWith(follower.error().message());
  // The whole file is read before anything is printed, so a read error gives an error alone and no
  // half document.
  std::vector<Line> lines;
  if (auto r = follower->Read(lines); !r) return failWith(r.error().message());
  Json ms = Json::array(), turns = Json::array();
  for (const auto& l : lines) {
    auto got = dec->decode(l.Data, l.Off);
    // A line may give a message, a turn report, both or neither. The turns array thus holds
    // reports, and one turn can be in it twice, as working and then as completed.
    if (got.message) ms.push_back(toJson(*got.message));
    if (got.turn) turns.push_back(toJson(*got.turn));
  }
  print(Json{{"messages", std::move(ms)}, {"turns", std::move(turns)}});
  return 0;
}

int tail(const std::string& agent, const std::string& file, const std::vector<std::string>& rest) {
  // Without arguments this is the last 40 messages. To page back, a script passes the "first" of
  // one page as the "before" of the next.
  int64_t n = 40, before = 0;
  if (rest.size() > 2) return failWith("too many arguments");
  if (!rest.empty() && !integer(rest[0], n)) return failWith("bad tail");
  if (rest.size() > 1 && !integer(rest[1], before)) return failWith("bad before");
  auto t = readTail(file, agent, -1, before, n);
  if (!t) return failWith(t.error().message());
  print(Json{{"messages", messages(t->messages)},
             {"more", t->more},
             {"first", t->first},
             {"turn", t->turn ? toJson(*t->turn) : Json(nullptr)},
             {"end", t->end}});
  return 0;
}

int locate(const std::string& agent, const std::vector<std::string>& args) {
  Source s;
  s.Agent = agent;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Flags come in pairs, and this is tested before the name is, so an unknown flag in last place
    // is reported as lacking a value.
    if (i + 1 >= args.size()) return failWith("flag needs a value: " + flag);
    const std::string& v = args[++i];
    if (flag == "--session") s.SessionID = v;
    else if (flag == "--path") s.Path = v;
    else if (flag == "--cwd") s.Cwd = v;
    else if (flag == "--since") {
      int64_t ms = 0;
      if (!integer(v, ms)) return failWith("bad since: " + v);
      s.Since = Clock::time_point(std::chrono::milliseconds(ms));
    } else {
      return failWith("unknown flag: " + flag);
    }
  }
  // The path is plain text, not JSON. A source without a transcript gives an empty line and still
  // exit status 0.
  std::fputs((Locate(s) + "\n").c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Surplus arguments end in the usage text for decode, while tail and locate get theirs passed on
  // and reject them with their own message.
  if (args.size() >= 3 && args[0] == "decode" && args.size() == 3) return decode(args[1], args[2]);
  if (args.size() >= 3 && args[0] == "tail") return tail(args[1], args[2], {args.begin() + 3, args.end()});
  if (args.size() >= 2 && args[0] == "locate") return locate(args[1], {args.begin() + 2, args.end()});
  std::fputs(kUsage, stderr);
  return failWith("usage: kelm-chat decode|tail|locate <agent> ...");
}
