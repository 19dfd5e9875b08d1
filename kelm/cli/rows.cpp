#include "kelm/cli/rows.hpp"

#include "kelm/base/format.hpp"
#include "kelm/base/printable.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/cli/helpers.hpp"

namespace kelm::cli {
namespace {

std::size_t codePoints(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

struct Rule {
  std::vector<std::string_view> texts;
  std::string_view label;
};

std::string_view firstMatch(const std::string& ua, std::initializer_list<Rule> rules) {
  for (const auto& r : rules)
    for (auto t : r.texts)
      if (ua.find(t) != std::string::npos) return r.label;
  return {};
}

}  // namespace

std::vector<Row> fetchRows(const state::Agent& a) {
  std::vector<Row> rows;
  Json list;
  api(a, "GET", "/api/clients", &list);
  if (list.is_array())
    for (const auto& c : list) {
      if (!c.is_object()) continue;
      Row r;
      r.ID = str(c, "id");
      r.Session = str(c, "session");
      r.Client = str(c, "client");
      if (auto it = c.find("since"); it != c.end() && it->is_number()) r.Since = it->get<int64_t>();
      r.Address = str(c, "address");
      r.Device = str(c, "device");
      r.UserAgent = str(c, "userAgent");
      rows.push_back(std::move(r));
    }
  Json v;
  api(a, "GET", "/api/version", &v);
  std::string mux = v.is_object() ? str(v, "mux") : "";
  if (mux == "none") mux.clear();
  for (auto& r : rows) r.Mux = mux;
  return rows;
}

std::string sinceAt(int64_t ms, int64_t nowMs) {
  int64_t s = (nowMs - ms) / 1000;
  if (s <= 0) s = 0;
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m";
  return std::to_string(s / 3600) + "h";
}

std::string since(int64_t ms) { return sinceAt(ms, unix_millis()); }

std::string summarise(const std::string& ua) {
  if (ua.empty()) return "unknown";
  std::string_view os = firstMatch(ua, {{{"iPhone"}, "iPhone"},
                                        {{"iPad"}, "iPad"},
                                        {{"Android"}, "Android"},
                                        {{"CrOS"}, "ChromeOS"},
                                        {{"Macintosh", "Mac OS X"}, "Mac"},
                                        {{"Windows"}, "Windows"},
                                        {{"Linux"}, "Linux"}});
  std::string_view browser = firstMatch(ua, {{{"HeadlessChrome"}, "Chrome (headless)"},
                                             {{"Edg/", "EdgiOS", "EdgA/"}, "Edge"},
                                             {{"SamsungBrowser"}, "Samsung Internet"},
                                             {{"Firefox/", "FxiOS"}, "Firefox"},
                                             {{"CriOS", "Chrome/"}, "Chrome"},
                                             {{"Safari/"}, "Safari"}});
  if (!os.empty() && !browser.empty()) return std::string(os) + " · " + std::string(browser);
  if (!os.empty()) return std::string(os);
  if (!browser.empty()) return std::string(browser);
  std::string name = ua.substr(0, ua.find('/'));
  name = name.substr(0, name.find(' '));
  return name.substr(0, 24);
}

std::string plural(long long n, const std::string& word) { return count(n, word); }

std::string pad(const std::string& s, std::size_t n) {
  std::size_t w = codePoints(s);
  return s + std::string(w >= n ? 1 : n - w, ' ');
}

std::string deviceLabel(const Row& r) { return printable(r.Device.empty() ? summarise(r.UserAgent) : r.Device); }

std::string renderRows(const std::vector<Row>& rows) {
  std::string dim(kDim), reset(kReset), green(kGreen);
  std::string out = "\n  " + dim + pad("ID", 10) + pad("SESSION", 20) + pad("DEVICE", 26) + pad("MUX", 8) +
                    pad("UP", 6) + "FROM" + reset + "\n";
  for (const auto& r : rows) {
    std::string mux = r.Mux.empty() ? dim + pad("none", 8) + reset : green + pad(printable(r.Mux), 8) + reset;
    out += "  " + pad(printable(r.ID), 10) + pad(printable(r.Session), 20) + pad(deviceLabel(r), 26) + mux +
           pad(since(r.Since), 6) + dim + (r.Address.empty() ? "—" : printable(r.Address)) + reset + "\n";
  }
  return out;
}

}  // namespace kelm::cli
