#include "kelm/hooks/internal.hpp"

#include <fmt/format.h>

#define TOML_EXCEPTIONS 1
#include <toml++/toml.h>

namespace kelm::hooks::internal {

Rebuilt rebuildGroups(const Value& list, const std::function<bool(Value& handler)>& keep) {
  Rebuilt r;
  r.list = Value::list();
  for (const Value& g : list.items) {
    const Value* hs = g.isObject() ? g.get("hooks") : nullptr;
    if (!hs || !hs->isList()) {
      r.list.items.push_back(g);
      continue;
    }
    Value kept = Value::list();
    for (const Value& h : hs->items) {
      if (!ourVersion(h).ours) {
        kept.items.push_back(h);
        continue;
      }
      Value copy = h;
      if (keep(copy)) {
        kept.items.push_back(std::move(copy));
      } else {
        r.dropped = true;
      }
    }
    if (kept.items.empty() && !hs->items.empty()) continue;
    Value ng = g;
    ng.set("hooks", std::move(kept));
    r.list.items.push_back(std::move(ng));
  }
  return r;
}

void forEachOurs(const Value& hooks, const std::function<bool(const std::string&, const Value&, int)>& fn) {
  for (const auto& m : hooks.members) {
    if (!m.val.isList()) continue;
    for (const Value& g : m.val.items) {
      const Value* hs = g.isObject() ? g.get("hooks") : nullptr;
      if (!hs || !hs->isList()) continue;
      for (const Value& h : hs->items) {
        auto v = ourVersion(h);
        if (v.ours && !fn(m.key, h, v.version)) return;
      }
    }
  }
}

void putBack(Value& hooks, const std::string& event, Rebuilt r) {
  if (r.dropped && r.list.items.empty()) {
    hooks.del(event);
    return;
  }
  hooks.set(event, std::move(r.list));
}

std::string tomlQuote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", int(c));
        else out += char(c);
    }
  }
  return out + "\"";
}

std::optional<std::string> tomlUnquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < q.size(); ++i) {
    char c = q[i];
    if (c != '\\') {
      if (c == '"') return std::nullopt;
      out += c;
      continue;
    }
    if (i + 2 >= q.size()) return std::nullopt;
    char e = q[++i];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        if (i + 4 >= q.size()) return std::nullopt;
        unsigned v = 0;
        for (int k = 1; k <= 4; ++k) {
          char h = q[i + std::size_t(k)];
          int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
          if (d < 0) return std::nullopt;
          v = v * 16 + unsigned(d);
        }
        i += 4;
        if (v < 0x80) {
          out += char(v);
        } else if (v < 0x800) {
          out += char(0xC0 | (v >> 6));
          out += char(0x80 | (v & 0x3F));
        } else {
          out += char(0xE0 | (v >> 12));
          out += char(0x80 | ((v >> 6) & 0x3F));
          out += char(0x80 | (v & 0x3F));
        }
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

namespace {
std::optional<std::string> tomlError(const std::string& text) {
  try {
    (void)toml::parse(text);
    return std::nullopt;
  } catch (const toml::parse_error& e) {
    return std::string(e.description());
  }
}
}  // namespace

std::optional<std::string> tomlBreaks(const std::optional<std::string>& old, const std::string& text) {
  if (old && tomlError(*old)) return std::nullopt;
  return tomlError(text);
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace kelm::hooks::internal
