#include "kelm/cli/join.hpp"

#include <qrencode.h>

#include <cstdio>
#include <cstdlib>

#include "kelm/base/format.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/cli/helpers.hpp"
#include "kelm/cli/require.hpp"
#include "kelm/cli/route.hpp"

namespace kelm::cli {
namespace {

// The join page of the link service; the join link travels in its fragment,
// which browsers never send to that service.
constexpr std::string_view kLinkService = "https://varlith.link";


std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string joinURL(const state::Agent& a) {
  if (a.url.empty()) return "";
  return a.url + "/?k=" + query_escape(a.token);
}

std::string qrText(const std::string& link) {
  const char* direct = std::getenv("VARLITH_QR_DIRECT");
  if (direct && *direct) return link;
  return std::string(kLinkService) + "/j#" + link;
}

std::string qr(const std::string& text) {
  QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
  if (!code) return "";
  int n = code->width;
  auto dark = [&](int row, int col) {
    if (row < 0 || row >= n || col < 0 || col >= n) return false;
    return (code->data[row * n + col] & 1) != 0;
  };
  std::string out;
  for (int k = 0; 2 * k < n + 4; ++k) {
    out += "\x1b[47m\x1b[30m";
    for (int col = -2; col <= n + 1; ++col) {
      bool up = dark(2 * k - 2, col), down = dark(2 * k - 1, col);
      out += up && down ? "█" : up ? "▀" : down ? "▄" : " ";
    }
    out += "\x1b[0m\n";
  }
  QRcode_free(code);
  return out;
}

std::vector<std::string> qrBlock(const std::string& link) {
  std::string code = qr(qrText(link));
  while (code.ends_with('\n')) code.pop_back();
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    auto nl = code.find('\n', start);
    lines.push_back("  " + code.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::vector<std::string> guide() {
  std::string d(kDim), r(kReset);
  return {
      "  " + d + "kelm" + r + "         this screen again      " + d + "kelm ls" + r + "      sessions, enter attaches",
      "  " + d + "kelm attach" + r + "  this terminal joins    " + d + "kelm url" + r + "     the link and its QR",
      "  " + d + "kelm exit" + r + "    stop sharing",
  };
}

std::string renderJoin(const state::Agent& a, const std::string& note,
                       const std::optional<std::vector<std::string>>& logoLines) {
  std::string d(kDim), r(kReset), b(kBold), y(kYellow), c(kCyan);
  std::vector<std::string> lines{""};
  if (logoLines) {
    // The wordmark's blank bottom rows would open a gap above the session line.
    auto end = logoLines->end();
    while (end != logoLines->begin() && (end - 1)->find_first_not_of(' ') == std::string::npos) --end;
    lines.insert(lines.end(), logoLines->begin(), end);
    lines.push_back("  " + d + "tunnel · session" + r + " " + c + a.session + r);
  } else {
    lines.push_back("  " + b + "varlith" + r + " " + d + "·" + r + " session " + c + a.session + r);
  }
  lines.push_back("");
  std::string link = joinURL(a);
  std::string local = "  " + d + "local" + r + "  http://127.0.0.1:" + std::to_string(a.port);
  std::string token = "  " + d + "token" + r + "  " + a.token;
  if (!link.empty() && !note.empty()) {
    lines.push_back("  " + y + note + r);
    if (!a.link.empty())
      lines.push_back("  " + d + "link" + r + "   " + a.link + " " + d + "(follows the new address once it is up)" + r);
    lines.push_back(local);
    lines.push_back(token);
    lines.push_back("");
  } else if (!link.empty()) {
    lines.push_back(token);
    if (std::string via = viaLine(); !via.empty()) lines.push_back(via);
    if (!a.link.empty()) lines.push_back("  " + d + "link" + r + "   " + a.link + " " + d + "(stays the same)" + r);
    lines.push_back("");
    lines.push_back("  " + d + "scan, or open this once:" + r);
    lines.push_back("  " + c + qrText(link) + r);
    lines.push_back("");
    for (auto& l : qrBlock(link)) lines.push_back(std::move(l));
    lines.push_back("");
  } else {
    lines.push_back("  " + y + "no tunnel" + r + " " + d + "— reachable on this machine only" + r);
    lines.push_back(local);
    lines.push_back("");
  }
  for (auto& g : guide()) lines.push_back(std::move(g));
  lines.push_back("");
  return joinLines(lines);
}

int printURL(const Args&) {
  state::Agent a = requireAgent();
  std::string y(kYellow), d(kDim), r(kReset), c(kCyan);
  std::string note = liveTunnel(a);
  if (!note.empty()) {
    std::fprintf(stderr, "%s%s%s\n", y.c_str(), note.c_str(), r.c_str());
    if (!a.link.empty())
      std::fprintf(stderr, "  link   %s %s(follows the new address once it is up)%s\n", a.link.c_str(), d.c_str(),
                   r.c_str());
    std::fprintf(stderr, "  local  http://127.0.0.1:%d\n", a.port);
    return 1;
  }
  std::string link = joinURL(a);
  if (link.empty()) {
    std::fprintf(stderr, "not sharing publicly -- started with --no-tunnel\n  local  http://127.0.0.1:%d\n", a.port);
    return 1;
  }
  if (isTTY(stdout)) {
    std::printf("\n  %s%s%s\n\n", c.c_str(), qrText(link).c_str(), r.c_str());
    if (!a.link.empty())
      std::printf("  %slink%s   %s %s(stays the same)%s\n\n", d.c_str(), r.c_str(), a.link.c_str(), d.c_str(),
                  r.c_str());
    for (const auto& l : qrBlock(link)) std::printf("%s\n", l.c_str());
    std::printf("\n");
    return 0;
  }
  std::printf("%s\n", link.c_str());
  return 0;
}

}  // namespace kelm::cli
