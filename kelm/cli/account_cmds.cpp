// login, logout, whoami, machines and rename: the account as the shell sees it.
#include <cstdio>

#include "kelm/account/account.hpp"
#include "kelm/base/format.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/cli/helpers.hpp"
#include "kelm/cli/join.hpp"
#include "kelm/cli/upkeep.hpp"
#include "kelm/tui/cells.hpp"

namespace kelm::cli {
namespace {

std::string control() { return account::ControlBase(); }

void out(const std::string& s) { std::fputs(s.c_str(), stdout); }
void err(const std::string& s) { std::fputs(s.c_str(), stderr); }

std::string notSignedIn() {
  return pf("  %snot signed in%s — %skelm login%s\n", kDim, kReset, kDim, kReset);
}

std::string claimed(std::optional<state::Agent> running) {
  std::string name = account::MachineName();
  if (!running)
    return pf("  %sthis machine joins your account as%s %s %swhen kelm runs%s\n", kDim, kReset, name, kDim, kReset) +
           pf("  %skelm machines%s lists it then\n", kDim, kReset);
  std::string problem = liveTunnel(*running);
  if (problem.empty() && running->url.empty())
    return pf("  %sthis machine joins your account as%s %s %swhen it shares with a tunnel%s\n", kDim, kReset, name,
               kDim, kReset) +
           pf("  %skelm machines%s lists it then\n", kDim, kReset);
  std::string s = pf("  %sthis machine is on your account now, as%s %s\n", kDim, kReset, name);
  if (problem.empty()) {
    std::string link = account::Announce(running->url);
    if (!link.empty() && link != running->link) {
      running->link = link;
      (void)state::Write(*running);
    }
    if (!running->link.empty())
      s += pf("  %slink%s   %s %s(stays the same)%s\n", kDim, kReset, running->link, kDim, kReset);
  }
  return s + pf("  %skelm machines%s lists it\n", kDim, kReset);
}

std::string join(const std::vector<std::string>& words, std::size_t from) {
  std::string s;
  for (std::size_t i = from; i < words.size(); ++i) s += (i > from ? " " : "") + words[i];
  return s;
}

// HERE, forgotten when no listed machine has that slug.
std::string effectiveHere(const std::vector<account::Machine>& list, const std::string& here) {
  for (const auto& m : list)
    if (m.slug == here) return here;
  return "";
}

}  // namespace

int signIn(const Args& args) {
  bool force = false;
  for (const auto& a : args) force = force || a == "--force";
  if (auto a = account::Read(); a && !force) {
    out(pf("  already signed in as %s%s%s\n", kBold, a->Who(), kReset));
    out(pf("  %skelm login --force%s to sign in as someone else\n", kDim, kReset));
    return 0;
  }
  auto got = account::Login([](const account::DeviceStart& d) {
    out(pf("\n  %sopen this and approve the code:%s\n  %s%s%s\n\n  %scode%s  %s%s%s\n\n", kDim, kReset, kCyan,
            d.verification_uri, kReset, kDim, kReset, kBold, d.user_code, kReset));
    std::string code = qr(d.verification_uri_complete.empty() ? d.verification_uri : d.verification_uri_complete);
    while (!code.empty() && code.back() == '\n') code.pop_back();
    std::size_t at = 0;
    while (!code.empty() && at <= code.size()) {
      auto nl = code.find('\n', at);
      out("  " + code.substr(at, nl == std::string::npos ? std::string::npos : nl - at) + "\n");
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    out(pf("%s  waiting…%s\r", kDim, kReset));
    std::fflush(stdout);
  });
  out("\x1b[2K");
  if (!got) {
    err(pf("  %s%s%s\n", kRed, got.error().message(), kReset));
    return 1;
  }
  out(pf("  signed in as %s%s%s\n", kBold, got->Who(), kReset));
  out(claimed(state::Running()));
  return 0;
}

int logoutCommand(const Args&) {
  if (!account::Logout()) {
    out(pf("  %snot signed in%s\n", kDim, kReset));
    return 0;
  }
  out("  signed out\n");
  if (auto a = state::Running(); a && !a->link.empty()) {
    a->link.clear();
    (void)state::Write(*a);
  }
  return 0;
}

int whoami(const Args&) {
  auto a = account::Read();
  if (!a) {
    out(notSignedIn());
    return 1;
  }
  out(pf("  %s%s%s\n", kBold, a->Who(), kReset));
  out(pf("  %smachine%s  %s\n", kDim, kReset, account::MachineName()));
  return 0;
}

bool isHere(const std::string& here, const account::Machine& m) {
  if (!here.empty()) return m.slug == here;
  return m.Host() == account::MachineName();
}

std::string renderMachines(const std::vector<account::Machine>& list, const std::string& hereIn) {
  if (list.empty()) return pf("  %sno machines yet — run %skelm%s on one%s\n", kDim, kReset, kDim, kReset);
  std::string here = effectiveHere(list, hereIn);
  auto label = [](const account::Machine& m) {
    bool extra = m.renamed && m.Host() != m.name;
    std::string plain = extra ? m.name + "  (" + m.Host() + ")" : m.name;
    std::string styled = std::string(kBold) + m.name + std::string(kReset);
    if (extra) styled += "  " + std::string(kDim) + "(" + m.Host() + ")" + std::string(kReset);
    return std::pair{plain, styled};
  };
  std::size_t w = 0;
  for (const auto& m : list) w = std::max(w, tui::cells(label(m).first));
  std::string s, base = control();
  for (const auto& m : list) {
    auto [plain, styled] = label(m);
    std::string mark = isHere(here, m) ? "\x1b[36m*\x1b[0m" : " ";
    s += pf("  %s %s%s  %s/m/%s\n", mark, styled, std::string(w - tui::cells(plain), ' '), base, m.slug);
    s += pf("    %s  %s%s  %s%s\n", std::string(w, ' '), kDim, m.url, ago(m.seen), kReset);
  }
  return s;
}

int listMachines(const Args&) {
  // An empty answer is either an empty account or a failure; the sign-in record tells them apart.
  auto list = account::MachineList();
  if (!list) {
    out(account::Read() ? pf("  %scould not reach %s%s\n", kRed, control(), kReset) : notSignedIn());
    return 1;
  }
  out(renderMachines(*list, hereSlug()));
  return 0;
}

RenameTarget renameTarget(const std::vector<account::Machine>& list, const std::string& hereIn,
                          const std::vector<std::string>& names, bool reset) {
  RenameTarget t;
  if (names.size() >= 2 || (reset && names.size() == 1)) {
    for (const auto& m : list)
      if (m.slug == names[0]) {
        t.target = m;
        if (!reset) t.name = join(names, 1);
        return t;
      }
    if (reset) {
      t.error = pf("no machine %s on your account — kelm machines lists them", names[0]);
      return t;
    }
  }
  if (!reset) {
    t.name = join(names, 0);
    if (trim(t.name).empty()) {
      t.error = "kelm rename <name> — or kelm rename --reset for the hostname";
      return t;
    }
  }
  std::string here = effectiveHere(list, hereIn);
  std::vector<account::Machine> mine;
  for (const auto& m : list)
    if (isHere(here, m)) mine.push_back(m);
  std::string me = account::MachineName();
  if (mine.empty()) {
    t.error = pf("this machine (%s) is not on your account yet — run kelm here, then kelm rename", me);
  } else if (mine.size() > 1) {
    std::string slugs;
    for (const auto& m : mine) slugs += (slugs.empty() ? "" : ", ") + m.slug;
    t.error = pf("more than one machine on your account is called %s — kelm rename <slug> <name>, with one of: %s",
                  me, slugs);
  } else {
    t.target = mine[0];
  }
  return t;
}

int rename(const Args& args) {
  std::vector<std::string> names;
  bool reset = false, after = false;
  for (const auto& a : args) {
    if (a == "--reset") {
      reset = true;
      continue;
    }
    if (after) names.push_back(a);
    if (a == "rename") after = true;
  }
  if (!account::Read()) {
    err(pf("  %snot signed in%s — %skelm login%s first\n", kRed, kReset, kDim, kReset));
    return 1;
  }
  auto list = account::MachineList();
  if (!list) {
    err(pf("  %scould not reach %s%s\n", kRed, control(), kReset));
    return 1;
  }
  auto t = renameTarget(*list, hereSlug(), names, reset);
  if (!t.error.empty()) {
    err(pf("  %s%s%s\n", kRed, t.error, kReset));
    return 1;
  }
  auto r = account::Rename(t.target.slug, t.name);
  if (!r) {
    err(pf("  %scould not rename %s: %s%s\n", kRed, t.target.name, r.error().message(), kReset));
    return 1;
  }
  if (!r->renamed)
    out(pf("  %s%s%s %sgoes by its hostname again%s\n", kBold, r->name, kReset, kDim, kReset));
  else
    out(pf("  %s%s%s %snow shows as%s %s%s%s\n", kBold, t.target.Host(), kReset, kDim, kReset, kBold, r->name, kReset));
  return 0;
}

}  // namespace kelm::cli
