/*
 * Shows and changes how this machine is reached: over Tailscale, a Cloudflare quick tunnel or a
 * relay. The status and change commands ask a running share first through its local API and fall
 * back to the settings in the home directory, which count from the next start. A one-time offer
 * asks the same question at a terminal and saves the answer there. Two further entry points carry
 * the relay and Tailscale connections themselves, blocking until they end. Route mode and relay
 * credentials are saved separately, so choosing the relay takes both.
 */
#include "kelm/cli/route.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <stop_token>
#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/cli/help.hpp"
#include "kelm/cli/helpers.hpp"
#include "kelm/cli/share.hpp"
#include "kelm/home/home.hpp"
#include "kelm/relay/relay.hpp"
#include "kelm/route/tailscale.hpp"

namespace kelm::cli {
namespace {

constexpr std::string_view kRouteHelp =
    "kelm route                       which way this machine is reached, and the others\n"
    "kelm route tailscale             only from devices on this machine's tailnet\n"
    "kelm route cloudflare            a Cloudflare quick tunnel, from anywhere (the default)\n"
    "kelm route relay                 through a relay, Pro includes varlith's (kelm relay set <host> first)\n"
    "kelm route cloud                 varlith cloud's managed tunnel (Premium, not available yet)\n";

// The argument after the first occurrence of word, or none.
std::optional<std::string> after(const Args& args, std::string_view word) {
  // The search stops at the first match even when nothing follows it, so {"route"} gives none and
  // {"relay", "set", "x"} gives "set" for "relay". The result may be a flag; callers that mind
  // check for a leading dash.
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == word) return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
  return std::nullopt;
}


std::string homeDir() { return home::Dir(); }

}  // namespace

// The tailnet is read for "tailscale" alone, so other modes may pass an empty one. The DNS name
// wins over the IP, and with neither the text is plain "Tailscale". Any mode not named here gets
// the Cloudflare wording.
std::string routeWords(const std::string& mode, const route::Tailnet& tailnet) {
  if (mode == "tailscale") {
    std::string name = !tailnet.dnsName.empty() ? tailnet.dnsName : tailnet.ip;
    return name.empty() ? "Tailscale" : "Tailscale, " + name;
  }
  if (mode == "relay") return "your relay";
  return "a Cloudflare quick tunnel";
}

// The route as the saved settings and the tailnet describe it, with the tunnel given as off
// because no share has reported one.
route::RouteStatus localRoute() {
  route::TunnelStatus off;
  off.state = "off";
  return route::Snapshot(homeDir(), off, route::Detect());
}

// The share's own answer is preferred because it knows the live tunnel. A failed call or a reply
// that is not an object falls back to the local view instead of raising an error.
route::RouteStatus routeNow() {
  if (auto a = state::Running()) {
    Json answer;
    if (api(*a, "GET", "/api/route", &answer) && answer.is_object()) return route::RouteStatus::from_json(answer);
  }
  return localRoute();
}

int routeStatus() {
  route::RouteStatus s = routeNow();
  std::printf("  %svia%s      %s\n", D.c_str(), R.c_str(), routeWords(s.mode, s.tailnet).c_str());
  if (!s.note.empty()) std::printf("  %s%s%s\n", Y.c_str(), s.note.c_str(), R.c_str());
  if (!s.tunnel.url.empty()) std::printf("  %saddress%s  %s\n", D.c_str(), R.c_str(), s.tunnel.url.c_str());
  std::printf("\n");
  for (const auto& o : s.options) {
    // The current mode is tested first, so it keeps its own mark even when it is not available
    // right now.
    std::string mark = o.mode == s.mode ? C + "●" + R : o.available ? G + "✓" + R : D + "·" + R;
    const std::string& what = o.server.empty() ? o.note : o.server;
    // Only the bare mode name sits in the padded field; the strings around it would otherwise
    // count towards the width and shift the column.
    std::printf("  %s %-11s %s%s%s\n", mark.c_str(), o.mode.c_str(), D.c_str(), what.c_str(), R.c_str());
  }
  std::printf("\n  %skelm route <tailscale|cloudflare|relay> to change%s\n", D.c_str(), R.c_str());
  return 0;
}

// Returns nothing on success and the error text on failure. A running share decides when it
// answers: its refusal is final and nothing is written here. Only when no share runs, or it gives
// no answer, is the mode checked and saved locally.
std::optional<std::string> routeSet(const std::string& mode) {
  if (auto a = state::Running()) {
    Json body{{"mode", mode}};
    Json answer;
    ApiAnswer r = apiJSON(*a, "PUT", "/api/route", &body, &answer);
    if (r.ok) {
      // Detection is run for Tailscale alone, as routeWords() ignores the tailnet for the other
      // modes.
      route::Tailnet t = mode == "tailscale" ? route::Detect() : route::Tailnet{};
      std::printf("  %s now; the share reconnects in a moment\n", routeWords(mode, t).c_str());
      return std::nullopt;
    }
    // An empty string still counts as a failure here, since the caller tests whether a value is
    // present and not whether it has text.
    if (r.answered) return answer.is_object() ? str(answer, "error") : std::string();
  }
  std::string home = homeDir();
  route::Tailnet tailnet;
  if (mode == "cloud") return "varlith cloud comes with Premium, which is not available yet";
  if (mode == "relay") {
    // Settings that cannot be read and settings that were never saved give the same message; both
    // mean the relay mode could not start from them.
    auto r = relay::Load(home);
    if (!r || !*r) return "no relay set yet: kelm relay set <host> --token <token>";
  }
  if (mode == "tailscale") {
    tailnet = route::Detect();
    if (!tailnet.joined) return "this machine is not on a tailnet";
  }
  if (auto r = route::Save(home, mode); !r) return r.error().message();
  // The tailnet was filled in above if the mode is Tailscale, so the message can name this
  // machine.
  std::printf("  saved; %s from the next start (kelm restart)\n", routeWords(mode, tailnet).c_str());
  return std::nullopt;
}

// With no word after "route" it shows the status. Other words must parse as a mode before
// routeSet() sees them.
int routeCommand(const Args& args) {
  auto sub = after(args, "route");
  if (!sub || *sub == "status") return routeStatus();
  if (*sub == "--help" || *sub == "-h" || *sub == "help") {
    // The view covers a whole string literal, so data() ends in a null byte as fputs needs. A view
    // of part of a string would not do here.
    std::fputs(kRouteHelp.data(), stdout);
    return 0;
  }
  auto mode = route::Parse(*sub);
  if (!mode) {
    std::fprintf(stderr, "  %s\n\n", mode.error().message().c_str());
    std::fputs(kRouteHelp.data(), stdout);
    return 1;
  }
  if (auto err = routeSet(*mode)) {
    std::fprintf(stderr, "  %s\n", err->c_str());
    return 1;
  }
  return 0;
}

std::string routeOfferMarker() { return homeDir() + "/route-offered"; }

// Only the marker's existence counts; the time written in it is never read here.
bool offeredRoute() { return ::access(routeOfferMarker().c_str(), F_OK) == 0; }

void markRouteOffered() {
  // The directory has to exist before the file can be written. A failure is passed over, and the
  // offer may then be made again on a later run.
  if (!make_dirs(homeDir(), 0755)) return;
  (void)write_file_atomic(routeOfferMarker(), localTimeText() + "\n", 0644);
}

// Prints the choices and returns "tailscale", "relay" or "cloudflare" without saving anything. The
// recommended choice is 1 when the tailnet has https and 2 otherwise, and an empty answer takes
// it. Anything unrecognised means Cloudflare: with https, Enter gives "tailscale" but "x" gives
// "cloudflare".
std::string askRoute(LineReader& in, std::FILE* out, const route::Tailnet& t) {
  std::string def = t.https ? "1" : "2";
  // The https form is built on the DNS name and the plain form on the IP, whose port is left open
  // as "…".
  std::string address = t.https ? "https://" + t.dnsName : "http://" + t.ip + ":…";
  std::string note = t.https ? "tailnet devices only · the phone needs the Tailscale app"
                             : "tailnet browsers only · no https here, so not the apps";
  std::string mark = "  " + G + "(recommended)" + R;
  std::string name = !t.dnsName.empty() ? t.dnsName : t.ip;
  std::fprintf(out, "\n  This machine is on a tailnet %s(%s)%s.\n", D.c_str(), name.c_str(), R.c_str());
  std::fprintf(out, "  How should your phone and browsers reach it?\n\n");
  std::fprintf(out, "  %s1%s  Tailscale      %s%s\n", B.c_str(), R.c_str(), address.c_str(),
               def == "1" ? mark.c_str() : "");
  std::fprintf(out, "                    %s%s%s\n", D.c_str(), note.c_str(), R.c_str());
  std::fprintf(out, "  %s2%s  Cloudflare     a new https://….trycloudflare.com each start%s\n", B.c_str(), R.c_str(),
               def == "2" ? mark.c_str() : "");
  std::fprintf(out, "                    %sopens from anywhere · account link and notifications%s\n", D.c_str(),
               R.c_str());
  std::fprintf(out, "  %s3%s  Relay          through varlith's relay, which Pro includes\n", B.c_str(), R.c_str());
  std::fprintf(out, "                    %svarlith issues its address and token · asks for them%s\n", D.c_str(),
               R.c_str());
  std::fprintf(out, "     %svarlith cloud  an address that never changes · Premium, coming soon%s\n", D.c_str(),
               R.c_str());
  std::fprintf(out,
               "\n  %sOn Tailscale the account link and notifications do not work yet.\n  On the relay the account "
               "link works; notifications are not confirmed there yet.%s\n",
               D.c_str(), R.c_str());
  std::fprintf(out, "\n  %sChoose 1–3%s %s[%s]%s ", B.c_str(), R.c_str(), D.c_str(), def.c_str(), R.c_str());
  std::fflush(out);
  auto l = in.line();
  std::fprintf(out, "\n");
  // End of input is not the same as an empty line: it picks Cloudflare even where Tailscale is
  // recommended.
  if (!l) return "cloudflare";
  std::string answer = to_lower(trim(*l));
  if (answer.empty()) answer = def;
  if (answer == "1" || answer == "tailscale") return "tailscale";
  if (answer == "3" || answer == "relay") return "relay";
  return "cloudflare";
}

// Returns true only once the address and token have passed the check and been saved. The route
// mode is left to the caller, which saves it after this succeeds.
bool askRelay(LineReader& in, std::FILE* out) {
  std::fprintf(out, "  relay address: ");
  std::fflush(out);
  std::string server(trim(in.line().value_or("")));
  if (server.empty()) return false;
  std::fprintf(out, "  relay token: ");
  std::fflush(out);
  // Hidden entry is used only on a terminal; piped input is read as an ordinary line.
  auto typed = ::isatty(in.fd()) ? in.secret() : in.line();
  std::fprintf(out, "\n");
  std::string token(trim(typed.value_or("")));
  if (auto r = relay::Check(server, token); !r) {
    std::fprintf(out, "  %s\n", r.error().message().c_str());
    return false;
  }
  if (auto r = relay::Save(homeDir(), server, token); !r) {
    std::fprintf(out, "  %s\n", r.error().message().c_str());
    return false;
  }
  return true;
}

// Asks at most once per home directory, and only when no route has been chosen, both input and
// output are terminals, and the machine is on a tailnet. A machine that is not on one gets no
// marker, so it can still be asked after joining.
void offerRoute() {
  std::string home = homeDir();
  if (offeredRoute() || route::Chosen(home) || !isTTY(stdin) || !isTTY(stdout)) return;
  route::Tailnet t = route::Detect();
  if (!t.joined) return;
  // Written before the question is put, so a prompt that is interrupted also counts as offered.
  markRouteOffered();
  LineReader in(STDIN_FILENO);
  std::string mode = askRoute(in, stdout, t);
  // Leaving here saves no mode, so the machine stays on the default, and the marker keeps the
  // question from coming back.
  if (mode == "relay" && !askRelay(in, stdout)) {
    std::printf("  %sstaying on a Cloudflare quick tunnel — kelm relay set <host> when the relay is up%s\n\n",
                D.c_str(), R.c_str());
    return;
  }
  if (auto r = route::Save(home, mode); !r) {
    std::printf("  %s\n\n", r.error().message().c_str());
    return;
  }
  const char* said = mode == "relay"       ? "The relay it is"
                     : mode == "tailscale" ? "Tailscale it is"
                                           : "A Cloudflare quick tunnel it is";
  std::printf("  %s%s.%s %skelm route changes it.%s\n\n", B.c_str(), said, R.c_str(), D.c_str(), R.c_str());
}

// Empty for every mode but relay and Tailscale.
std::string viaLine() {
  std::string mode = route::Effective(homeDir()).mode;
  if (mode == "relay") return "  " + D + "via" + R + "    your relay";
  if (mode == "tailscale")
    return "  " + D + "via" + R + "    Tailscale " + D + "— only devices on this tailnet can open it" + R;
  return "";
}

void printRelay(const std::string& mode, const std::string& server) {
  if (mode == "relay") std::printf("  %svia%s      your relay, %s\n", D.c_str(), R.c_str(), server.c_str());
  else std::printf("  %svia%s      a Cloudflare quick tunnel (the default)\n", D.c_str(), R.c_str());
}

// Uses the share's answer when there is one, otherwise the saved relay settings. A tunnel without
// an address yet shows its state in that place.
int relayStatus() {
  if (auto a = state::Running()) {
    Json answer;
    if (api(*a, "GET", "/api/relay", &answer) && answer.is_object()) {
      printRelay(str(answer, "mode"), str(answer, "server"));
      route::TunnelStatus t;
      if (auto it = answer.find("tunnel"); it != answer.end()) t = route::TunnelStatus::from_json(*it);
      if (!t.url.empty()) std::printf("  %saddress%s  %s\n", D.c_str(), R.c_str(), t.url.c_str());
      else if (!t.state.empty()) std::printf("  %saddress%s  %s\n", D.c_str(), R.c_str(), t.state.c_str());
      return 0;
    }
  }
  auto c = relay::Load(homeDir());
  // Two separate tests are needed: an error means the settings could not be read, while an empty
  // value further down means no relay is set.
  if (!c) {
    std::fprintf(stderr, "  %s\n", c.error().message().c_str());
    return 1;
  }
  if (*c) printRelay("relay", (*c)->server);
  else printRelay("cloudflare", "");
  return 0;
}

// Follows the same order as routeSet(): a running share that answers has the last word, and only
// silence leads to saving locally. Returns an exit code and prints its own messages.
int relaySet(const std::string& server, const std::string& token) {
  if (server.empty()) {
    std::fputs(commandHelp("relay").c_str(), stdout);
    return 1;
  }
  if (auto a = state::Running()) {
    Json body{{"server", server}, {"token", token}};
    Json answer;
    ApiAnswer r = apiJSON(*a, "PUT", "/api/relay", &body, &answer);
    if (r.ok) {
      std::printf("  this machine is reached through %s now; the share reconnects in a moment\n", server.c_str());
      return 0;
    }
    if (r.answered) {
      std::fprintf(stderr, "  %s\n", (answer.is_object() ? str(answer, "error") : std::string()).c_str());
      return 1;
    }
  }
  // No share has judged the pair on this path, so it must pass the check before anything is
  // written.
  if (auto r = relay::Check(server, token); !r) {
    std::fprintf(stderr, "  %s\n", r.error().message().c_str());
    return 1;
  }
  std::string home = homeDir();
  // The credentials go first and the mode is switched only after they are stored, so a failed save
  // cannot leave the route pointing at a relay with no settings.
  if (auto r = relay::Save(home, server, token); !r) {
    std::fprintf(stderr, "  %s\n", r.error().message().c_str());
    return 1;
  }
  (void)route::Save(home, "relay");
  std::printf("  saved; this machine is reached through %s from its next start (kelm restart)\n", server.c_str());
  return 0;
}

// Any unsuccessful call, refused or unanswered, goes on to clear the local settings, which take
// effect at the next start.
int relayReset() {
  if (auto a = state::Running()) {
    if (apiJSON(*a, "DELETE", "/api/relay", nullptr, nullptr).ok) {
      std::printf("  back to a Cloudflare quick tunnel; the share reconnects in a moment\n");
      return 0;
    }
  }
  std::string home = homeDir();
  if (auto r = relay::Reset(home); !r) {
    std::fprintf(stderr, "  %s\n", r.error().message().c_str());
    return 1;
  }
  // Only a saved "relay" mode is replaced, so a saved choice of Tailscale survives the reset.
  if (auto c = route::Load(home); c && *c && (*c)->mode == "relay") (void)route::Save(home, "cloudflare");
  std::printf("  back to a Cloudflare quick tunnel from the next start\n");
  return 0;
}

int relayCommand(const Args& args) {
  auto sub = after(args, "relay");
  // A flag straight after "relay" is not a subcommand, so `kelm relay --x` shows the status.
  if (sub && sub->starts_with("-")) sub.reset();
  if (!sub || *sub == "status") return relayStatus();
  if (*sub == "reset") return relayReset();
  if (*sub != "set") {
    std::fputs(commandHelp("relay").c_str(), stdout);
    return 1;
  }
  std::string server;
  // A flag in the server's place leaves it empty, and relaySet() then prints the help and returns
  // 1.
  if (auto s = after(args, "set"); s && !s->starts_with("-")) server = *s;
  std::string token;
  // The token comes from the flag, then the environment, then a hidden prompt. An empty
  // environment variable counts as unset. Without a terminal to ask at, the token stays empty and
  // is passed on as it is.
  if (auto t = flagValue(args, "--token")) {
    if (*t == "-") {
      // From standard input, so the token never sits in the shell's history.
      LineReader in(STDIN_FILENO);
      token = std::string(trim(in.line().value_or("")));
    } else {
      token = *t;
      std::fprintf(stderr,
                   "  %sa token on the command line stays in the shell's history; KELM_RELAY_TOKEN or --token - "
                   "(read from standard input) keep it out%s\n",
                   Y.c_str(), R.c_str());
    }
  } else if (const char* env = std::getenv("KELM_RELAY_TOKEN"); env && *env) {
    token = env;
  } else if (isTTY(stdin)) {
    std::printf("  relay token: ");
    std::fflush(stdout);
    LineReader in(STDIN_FILENO);
    auto typed = in.secret();
    std::printf("\n");
    token = std::string(trim(typed.value_or("")));
  }
  return relaySet(server, token);
}

// Blocks for as long as the relay connection lasts. Every path returns 1, because even a
// connection that closed without an error means the relay is no longer being served. Its own
// messages go to stderr, as stdout is handed to relay::Run().
int relayChild(const Args& args) {
  auto target = flagValue(args, "--to");
  auto c = relay::Load(homeDir());
  if (!c) {
    std::fprintf(stderr, "relay: %s\n", c.error().message().c_str());
    return 1;
  }
  if (!*c) {
    std::fprintf(stderr, "relay: no relay set (kelm relay set)\n");
    return 1;
  }
  if (!target) {
    std::fprintf(stderr, "relay: --to <host:port>\n");
    return 1;
  }
  auto r = relay::Run((*c)->server, (*c)->token, *target, stdout);
  std::fprintf(stderr, "relay: %s\n", r ? "the relay connection closed" : r.error().message().c_str());
  return 1;
}

// Serves until a signal or a failure. An interrupt or terminate signal returns 0 without a
// message; serving that ends by itself returns 1 with one.
int tailscaleChild(const Args& args) {
  auto target = flagValue(args, "--to");
  if (!target) {
    std::fprintf(stderr, "tailscale: --to <host:port>\n");
    return 1;
  }
  // An interrupt or terminate signal ends serving, quietly.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // Blocking has to come before any thread starts, because new threads inherit the mask. With the
  // signals unblocked, their default action could end the process before sigwait() sees them.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  std::stop_source stop;
  // The copied stop source shares its state with the one outside, so the request reaches the token
  // given to RunTailscale(). The thread is detached because sigwait() may never return: joining it
  // after serving ended by itself would hang.
  std::thread([sigs, stop]() mutable {
    int sig = 0;
    sigwait(&sigs, &sig);
    stop.request_stop();
  }).detach();
  auto r = route::RunTailscale(stop.get_token(), *target, stdout);
  if (stop.stop_requested()) return 0;
  std::fprintf(stderr, "tailscale: %s\n", r ? "serving ended" : r.error().message().c_str());
  return 1;
}

}  // namespace kelm::cli
