/*
 * Shares one pane listing among callers that want different fields. panes cuts a format into
 * pieces, registers its fields in a common table, and takes rows from the kept listing, from one
 * under way, or from a new one asking for every field known so far; it then puts them back into
 * the caller's format. run raises a change count that outdates earlier listings. mu_ guards the
 * shared state but is not held while the runner works, so calls can overlap.
 */
#include "kelm/mux/listing.hpp"

#include <charconv>

#include "kelm/mux/control.hpp"

namespace kelm::mux {

namespace internal {

// Neighbouring text is joined into one piece: "a##b#{x}" gives the text "a#b" and the field x. A
// lone "#", "#{}" or a modifier such as "#{n:x}" gives none.
std::optional<std::vector<FormatPiece>> formatPieces(std::string_view format) {
  std::vector<FormatPiece> out;
  auto text = [&](std::string_view t) {
    if (out.empty() || out.back().field) out.push_back({false, {}});
    out.back().text += t;
  };
  for (std::size_t i = 0; i < format.size();) {
    char c = format[i];
    if (c != '#') {
      text(format.substr(i, 1));
      ++i;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '#') {
      text("#");
      i += 2;
      continue;
    }
    if (i + 1 >= format.size() || format[i + 1] != '{') return std::nullopt;
    auto close = format.find('}', i + 2);
    if (close == std::string_view::npos || close == i + 2) return std::nullopt;
    std::string_view name = format.substr(i + 2, close - i - 2);
    for (char n : name) {
      bool plain = (n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z') || (n >= '0' && n <= '9') || n == '_' ||
                   n == '-' || n == '@';
      if (!plain) return std::nullopt;
    }
    out.push_back({true, std::string(name)});
    i = close + 1;
  }
  return out;
}

// The printed length, not a separator, ends each value, so values may hold colons or line feeds:
// with two fields, "2:%14:ab:c" and a line feed give "%1" and "ab:c". One bad length spoils the
// whole listing.
std::optional<std::vector<std::vector<std::string>>> lengthRows(std::string_view out, std::size_t fields) {
  std::vector<std::vector<std::string>> rows;
  std::size_t at = 0;
  while (at < out.size()) {
    std::vector<std::string> row;
    row.reserve(fields);
    for (std::size_t f = 0; f < fields; ++f) {
      auto colon = out.find(':', at);
      if (colon == std::string_view::npos || colon == at) return std::nullopt;
      std::size_t len = 0;
      auto [p, ec] = std::from_chars(out.data() + at, out.data() + colon, len);
      if (ec != std::errc() || p != out.data() + colon || len > out.size() - colon - 1) return std::nullopt;
      row.emplace_back(out.substr(colon + 1, len));
      at = colon + 1 + len;
    }
    if (at >= out.size() || out[at] != '\n') return std::nullopt;
    ++at;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace internal

namespace {

// A command that controlLine gives no line for counts as a changing one; at worst a listing is
// taken again.
bool reads(const std::vector<std::string>& args) {
  auto line = internal::controlLine(args);
  return line && line->reads;
}

}  // namespace

// One run of list-panes, shared by the caller that started it and those waiting on it. rows and
// error are written under mu_ before done is set and not changed after, so they can then be read
// without the lock.
struct PaneListing::Flight {
  std::uint64_t changes = 0;  // the change count it was asked at
  std::size_t fields = 0;     // the first this many fields of the table
  std::chrono::steady_clock::time_point at;
  bool done = false;
  std::optional<std::vector<std::vector<std::string>>> rows;  // none: it failed
  Error error;
};

PaneListing::PaneListing(Runner run) : run_(std::move(run)) {}

std::uint64_t PaneListing::taken() const {
  std::lock_guard lk(mu_);
  return taken_;
}

// Fields are only ever added, so an index stays right for older listings too. Needs mu_ held.
std::vector<std::size_t> PaneListing::fieldsOf(const std::vector<internal::FormatPiece>& pieces) {
  std::vector<std::size_t> idx;
  for (const auto& p : pieces) {
    if (!p.field) continue;
    auto [it, made] = index_.try_emplace(p.text, fields_.size());
    if (made) fields_.push_back(p.text);
    idx.push_back(it->second);
  }
  return idx;
}

Result<std::string> PaneListing::run(const Ctx& ctx, const std::vector<std::string>& args) {
  if (reads(args)) return run_(ctx, args);
  {
    std::lock_guard lk(mu_);
    ++changes_;
  }
  auto r = run_(ctx, args);
  std::lock_guard lk(mu_);
  // Counted again after the command, even a failed one: a listing begun while it ran may show the
  // state before it.
  ++changes_;
  return r;
}

Result<std::string> PaneListing::panes(const Ctx& ctx, const std::string& format, std::chrono::milliseconds fresh) {
  auto pieces = internal::formatPieces(format);
  std::shared_ptr<Flight> flight;
  bool mine = false;
  std::vector<std::string> ask;
  if (!pieces) {
    {
      std::lock_guard lk(mu_);
      ++taken_;
    }
    return run_(ctx, {"list-panes", "-a", "-F", format});
  }
  std::vector<std::size_t> idx;
  {
    std::unique_lock lk(mu_);
    idx = fieldsOf(*pieces);
    std::size_t need = 0;
    for (auto i : idx) need = std::max(need, i + 1);
    auto now = Clock::now();
    auto serves = [&](const std::shared_ptr<Flight>& f) {
      // A flight that covers fields 0 to 2 can serve a format needing field 1, but not one needing
      // field 3, registered after it began.
      return f && f->changes == changes_ && f->fields >= need && now - f->at <= fresh;
    };
    if (serves(kept_)) {
      flight = kept_;
    } else if (serves(flying_)) {
      flight = flying_;
      auto limit = ctx.bound(std::chrono::seconds(30));
      // A caller gives up at its own limit; the flight goes on for the others.
      if (!cv_.wait_for(lk, limit, [&] { return flight->done; })) return fail("context deadline exceeded");
    } else {
      flight = std::make_shared<Flight>();
      flight->changes = changes_;
      flight->fields = fields_.size();
      flight->at = now;
      flying_ = flight;
      mine = true;
      ++taken_;
      std::string union_format;
      for (std::size_t i = 0; i < flight->fields; ++i)
        union_format += "#{n:" + fields_[i] + "}:#{" + fields_[i] + "}";
      ask = {"list-panes", "-a", "-F", union_format};
    }
  }
  if (mine) {
    auto out = run_(ctx, ask);
    std::lock_guard lk(mu_);
    if (out) {
      flight->rows = internal::lengthRows(*out, flight->fields);
      if (!flight->rows) flight->error = Error("the pane listing could not be read");
    } else {
      flight->error = out.error();
    }
    flight->done = true;
    // Two flights can overlap, for example when a change comes between them. An older one that
    // ends late must not replace newer rows, nor clear flying_ when it holds the other.
    if (flight->rows && (!kept_ || kept_->at <= flight->at)) kept_ = flight;
    if (flying_ == flight) flying_.reset();
    cv_.notify_all();
  }
  if (!flight->rows) return fail(flight->error);
  std::string out;
  for (const auto& row : *flight->rows) {
    std::size_t f = 0;
    for (const auto& p : *pieces) out += p.field ? row[idx[f++]] : p.text;
    out += '\n';
  }
  return out;
}

std::vector<std::vector<std::string>> SplitRows(std::string_view listing, std::size_t fields) {
  std::vector<std::vector<std::string>> rows;
  std::size_t at = 0;
  while (at < listing.size()) {
    std::size_t nl = listing.find('\n', at);
    std::string_view line = listing.substr(at, (nl == std::string_view::npos ? listing.size() : nl) - at);
    at = nl == std::string_view::npos ? listing.size() : nl + 1;
    std::vector<std::string> f;
    std::size_t pos = 0;
    while (f.size() + 1 < fields) {
      std::size_t tab = line.find('\t', pos);
      if (tab == std::string_view::npos) break;
      f.emplace_back(line.substr(pos, tab - pos));
      pos = tab + 1;
    }
    // The last field is still to be added, hence the one less.
    if (f.size() + 1 != fields) continue;
    f.emplace_back(line.substr(pos));
    rows.push_back(std::move(f));
  }
  return rows;
}

}  // namespace kelm::mux
