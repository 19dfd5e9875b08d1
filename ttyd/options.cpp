#include "ttyd/options.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "kelm/base/format.hpp"

namespace kelm::ttyd {
namespace {

struct Flag {
  std::string_view short_name;
  std::string_view long_name;
  bool takes_value;
};

constexpr Flag kFlags[] = {
    {"-i", "--interface", true},    {"-p", "--port", true},
    {"-W", "--writable", false},    {"-O", "--check-origin", false},
    {"-P", "--ping-interval", true}, {"-a", "--url-arg", false},
    {"-h", "--help", false},        {"", "--version", false},
};

std::optional<int> parse_int(std::string_view s, int min, int max) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < min || v > max) return std::nullopt;
  return v;
}

}  // namespace

Result<Parsed> parse_options(const std::vector<std::string>& args) {
  Parsed out;
  Options& o = out.options;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') break;

    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (arg.starts_with("--")) {
      if (auto eq = arg.find('='); eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
      }
    }
    const Flag* flag = nullptr;
    for (const Flag& f : kFlags) {
      if (name == f.long_name || (!f.short_name.empty() && name == f.short_name)) flag = &f;
    }
    if (flag == nullptr) return fail(fmt::format("unknown option {}", quote(arg)));
    if (!flag->takes_value && value) return fail(fmt::format("option {} takes no value", flag->long_name));
    if (flag->takes_value && !value) {
      if (i + 1 >= args.size()) return fail(fmt::format("option {} needs a value", name));
      value = args[++i];
    }

    if (flag->long_name == "--interface") {
      o.interface = std::string(*value);
    } else if (flag->long_name == "--port") {
      auto port = parse_int(*value, 0, 65535);
      if (!port) return fail(fmt::format("bad port {}", quote(*value)));
      o.port = *port;
    } else if (flag->long_name == "--ping-interval") {
      auto seconds = parse_int(*value, 0, 24 * 3600);
      if (!seconds) return fail(fmt::format("bad ping interval {}", quote(*value)));
      o.ping_interval = *seconds;
    } else if (flag->long_name == "--writable") {
      o.writable = true;
    } else if (flag->long_name == "--check-origin") {
      o.check_origin = true;
    } else if (flag->long_name == "--url-arg") {
      o.url_args = true;
    } else if (flag->long_name == "--help") {
      out.action = Action::help;
      return out;
    } else if (flag->long_name == "--version") {
      out.action = Action::version;
      return out;
    }
  }
  o.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (o.command.empty()) return fail("no command given to run in the terminals");
  return out;
}

std::string usage() {
  return "usage: ttyd [options] <command> [<argument>...]\n"
         "\n"
         "Serves <command> in a terminal of its own to every WebSocket client of /ws.\n"
         "\n"
         "  -i, --interface <name|address>  listen on that interface only (default: all)\n"
         "  -p, --port <port>               port to listen on, 0 for any free one (default: 7681)\n"
         "  -W, --writable                  let clients type into the terminal\n"
         "  -O, --check-origin              refuse WebSocket requests from another origin\n"
         "  -P, --ping-interval <seconds>   ping each client this often, 0 for never (default: 5)\n"
         "  -a, --url-arg                   append the URL's arg values to the command\n"
         "  -h, --help                      print this help\n"
         "      --version                   print the version\n"
         "\n"
         "VARLITH_TTYD_CREDENTIAL, when set, is the credential that /token and the terminals ask for.\n";
}

Result<std::string> interface_address(const std::string& interface) {
  if (interface.empty()) return std::string("0.0.0.0");
  if (interface == "lo") return std::string("127.0.0.1");
  in6_addr probe{};
  if (inet_pton(AF_INET, interface.c_str(), &probe) == 1 || inet_pton(AF_INET6, interface.c_str(), &probe) == 1) {
    return interface;
  }

  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return fail(Error::sys(errno, "cannot list the network interfaces"));
  std::string v4, v6;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || interface != a->ifa_name) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET && v4.empty()) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) v4 = text;
    } else if (a->ifa_addr->sa_family == AF_INET6 && v6.empty()) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      // A link-local address needs a scope to bind; the interface's other addresses do not.
      if (!IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr) && inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text)) {
        v6 = text;
      }
    }
  }
  freeifaddrs(list);
  if (!v4.empty()) return v4;
  if (!v6.empty()) return v6;
  return fail(fmt::format("no network interface {} with an address", quote(interface)));
}

}  // namespace kelm::ttyd
