#include "kelm/cli/set.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "kelm/base/format.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/cli/helpers.hpp"
#include "kelm/cli/route.hpp"
#include "kelm/home/home.hpp"
#include "kelm/relay/relay.hpp"
#include "kelm/route/route.hpp"
#include "kelm/state/state.hpp"
#include "kelm/upload/upload.hpp"

namespace kelm::cli {
namespace {

constexpr int kMaxKeepDays = 3650;

int failWith(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}
int failRed(const std::string& text) { return failWith("  " + Rd + text + R); }

int setHelp() {
  std::fputs(
      "  kelm set                        every setting and its value\n"
      "  kelm set relay-url <address>    the relay this machine dials out to\n"
      "  kelm set relay-token <token>    the token its operator gave this machine\n"
      "  kelm set uploads-keep <days>    remove uploads older than this many days\n"
      "  kelm set uploads-keep forever   keep uploads until they are removed (the default)\n"
      "  kelm set <key> --reset          back to the default\n"
      "\n"
      "  A value of - is read from standard input, so a token need not be in the\n"
      "  shell's history:  echo \"$TOKEN\" | kelm set relay-token -\n",
      stdout);
  return 1;
}

std::string routeText(const route::RouteStatus& s) { return routeWords(s.mode, s.tailnet); }

}  // namespace

std::string uploadSettings() { return home::Dir() + "/uploads.json"; }

std::string keepWord(int days) {
  if (days <= 0) return "forever";
  if (days == 1) return "1 day";
  return std::to_string(days) + " days";
}

std::string mask(const std::string& token) {
  if (token.empty()) return "";
  if (token.size() > 4) {
    std::string out;
    for (int i = 0; i < 8; ++i) out += "•";
    return out + token.substr(token.size() - 4);
  }
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) out += "•";
  return out;
}

void printSetting(const std::string& key, const std::string& shown) {
  if (!shown.empty()) std::printf("  %s%-13s%s %s\n", D.c_str(), key.c_str(), R.c_str(), shown.c_str());
  else std::printf("  %s%-13s%s %s—%s\n", D.c_str(), key.c_str(), R.c_str(), D.c_str(), R.c_str());
}

int settings() {
  auto raw = relay::ReadRaw(home::Dir());
  if (!raw) return failRed(raw.error().message());
  printSetting("uploads-keep", keepWord(upload::LoadKeep(uploadSettings())));
  printSetting("relay-url", raw->server);
  printSetting("relay-token", mask(raw->token));
  route::RouteStatus s = routeNow();
  std::string text = routeText(s);
  if (s.mode == "relay" && !raw->server.empty()) text += ", " + raw->server;
  if (raw->server.empty() != raw->token.empty() && (s.chosen.empty() || s.chosen == "relay"))
    text += " — the relay needs both halves";
  std::printf("  %svia%s          %s\n", D.c_str(), R.c_str(), text.c_str());
  if (!s.note.empty()) std::printf("  %s%s%s\n", Y.c_str(), s.note.c_str(), R.c_str());
  return 0;
}

int setRelayField(const std::string& key, const std::string& value, bool reset) {
  std::string kelmHome = home::Dir();
  auto raw = relay::ReadRaw(kelmHome);
  if (!raw) return failRed(raw.error().message());
  std::string& half = key == "relay-url" ? raw->server : raw->token;
  half = reset ? "" : value;
  bool complete = !raw->server.empty() && !raw->token.empty();
  // The token is a secret: only ever shown masked.
  std::string shown = reset || value.empty() ? "—" : key == "relay-token" ? mask(value) : value;
  if (complete)
    if (auto a = state::Running()) {
      Json body{{"server", raw->server}, {"token", raw->token}};
      Json out;
      if (apiJSON(*a, "PUT", "/api/relay", &body, &out).ok) {
        std::printf("  %s = %s\n", key.c_str(), shown.c_str());
        std::printf("  this machine is reached through %s now; the share reconnects in a moment\n",
                    raw->server.c_str());
        return 0;
      }
    }
  // relay.json is written owner-only by the relay package: it holds the token.
  if (auto r = relay::SaveRaw(kelmHome, raw->server, raw->token); !r) return failRed(r.error().message());
  if (complete)
    if (auto r = route::Save(kelmHome, "relay"); !r) return failRed(r.error().message());
  std::printf("  %s = %s\n", key.c_str(), shown.c_str());
  route::RouteStatus s = localRoute();
  std::string words = routeText(s);
  if (!complete) {
    if (!raw->server.empty() || !raw->token.empty()) {
      if (s.chosen.empty() || s.chosen == "relay")
        std::printf("  %sstill %s until %s is set%s\n", D.c_str(), words.c_str(),
                    raw->token.empty() ? "relay-token" : "relay-url", R.c_str());
      else
        std::printf("  %sstill %s (kelm route)%s\n", D.c_str(), words.c_str(), R.c_str());
    } else {
      std::printf("  %s%s from the next start%s\n", D.c_str(), words.c_str(), R.c_str());
    }
    return 0;
  }
  if (auto c = relay::Check(raw->server, raw->token); c) {
    std::printf("  %sthe relay answered; it is used from the next start (kelm restart)%s\n", D.c_str(), R.c_str());
  } else {
    std::printf("  %ssaved, but the relay did not answer: %s%s\n", D.c_str(), c.error().message().c_str(),
                R.c_str());
    std::printf("  %sit will be used from the next start (kelm restart)%s\n", D.c_str(), R.c_str());
  }
  return 0;
}

int setUploadsKeep(const std::string& value, bool reset) {
  int days = 0;
  if (!reset && value != "forever") {
    std::string_view v = value;
    if (v.ends_with("d")) v.remove_suffix(1);
    if (v.ends_with(" days")) v.remove_suffix(5);
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), days);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || days < 0 || days > kMaxKeepDays)
      return failRed(fmt::format("uploads-keep is a number of days (1 to {}) or forever", kMaxKeepDays));
  }
  if (auto r = upload::SaveKeep(uploadSettings(), days); !r) return failRed(r.error().message());
  if (days > 0)
    std::printf("  %suploads-keep%s %s — older day folders go at the next upload\n", D.c_str(), R.c_str(),
                keepWord(days).c_str());
  else
    std::printf("  %suploads-keep%s forever — uploads stay until they are removed\n", D.c_str(), R.c_str());
  return 0;
}

int setCommand(const Args& args) {
  auto at = std::find(args.begin(), args.end(), "set");
  Args own(at == args.end() ? args.end() : at + 1, args.end());
  bool reset = std::find(args.begin(), args.end(), "--reset") != args.end();
  std::optional<std::string> key, value;
  if (!own.empty() && !own[0].starts_with("-")) key = own[0];
  if (key && own.size() > 1 && !own[1].starts_with("-")) value = own[1];
  if (!key) {
    if (!own.empty()) return setHelp();
    return settings();
  }
  if (!value && own.size() > 1 && own[1] == "-") {
    std::string in;
    char buf[4096];
    bool failed = false;
    while (in.size() < 64 * 1024) {
      ssize_t n = ::read(STDIN_FILENO, buf, std::min(sizeof buf, 64 * 1024 - in.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      in.append(buf, std::size_t(n));
    }
    if (failed) return failRed("could not read the value from standard input");
    value = std::string(trim(in));
    if (value->empty()) return failRed("nothing came in on standard input");
  }
  if (!value && !reset) return setHelp();
  if (*key == "relay-url" || *key == "relay-token") return setRelayField(*key, value.value_or(""), reset);
  if (*key == "uploads-keep") return setUploadsKeep(value.value_or(""), reset);
  std::fprintf(stderr, "  %sno setting called %s%s\n", Rd.c_str(), key->c_str(), R.c_str());
  setHelp();
  return 1;
}

}  // namespace kelm::cli
