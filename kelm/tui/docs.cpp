/*
 * Shows the vault listing as a foldable tree and opens a file's text in a pager. The first frame
 * without a listing starts one task; its answer comes back through app.later as a function that
 * fills app.vault, and later frames build their rows from that. Row ids tie drawing to keys: "d:"
 * marks a folder to fold, "f:" a file whose path goes into the next request. A failed listing
 * becomes a note that is drawn in place of the tree.
 */
#include "kelm/tui/docs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "kelm/base/format.hpp"
#include "kelm/base/utf8.hpp"
#include "kelm/tui/app.hpp"
#include "kelm/tui/cells.hpp"
#include "kelm/tui/figures.hpp"

namespace kelm::tui {
namespace {

// A listing may say "notes" or "notes/"; without the trailing slashes both lead to the same group.
std::string_view withoutSlash(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

std::string baseOf(std::string_view path) {
  path = withoutSlash(path);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "a/b/c.md" gives "a/b". A path with no slash gives "", the key at which the walk starts.
std::string folderOf(std::string_view path) {
  path = withoutSlash(path);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(path.substr(0, slash));
}

// A step of one byte on a byte from 0x80 up means a broken UTF-8 sequence. NUL is valid UTF-8 but
// counts as binary here. Empty input is text.
bool isText(const std::string& b) {
  for (std::size_t i = 0; i < b.size();) {
    auto c = static_cast<unsigned char>(b[i]);
    std::size_t n = utf8_step(b, i);
    if (c == 0 || (n == 1 && c >= 0x80)) return false;
    i += n;
  }
  return true;
}

using Groups = std::map<std::string, std::vector<const VaultEntry*>>;

// Holds references only, so it must not outlive the vaultRows call that makes it.
struct DocsWalk {
  const Groups& groups;
  const std::map<std::string, bool>& folded;
  std::vector<Row>& out;

  // Appends a folder's rows depth first, so children directly follow their parent. prefix holds
  // the tree lines of the levels above; top leaves out branches, since rows of the first level
  // have none.
  void run(const std::string& folder, const std::string& prefix, const std::string& parent, bool top) {
    auto it = groups.find(folder);
    if (it == groups.end()) return;
    const auto& list = it->second;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const VaultEntry& e = *list[i];
      bool last = i + 1 == list.size();
      std::string branch = top ? "" : std::string(last ? kLastBranch : kBranch);
      std::string base = baseOf(e.path);
      Row r;
      r.parent = parent;
      if (e.folder) {
        std::string self(withoutSlash(e.path));
        auto g = groups.find(self);
        std::size_t count = g == groups.end() ? 0 : g->second.size();
        r.id = "d:" + e.path;
        r.kids = count > 0;
        // Folders start closed: one opens when folded holds false for its id.
        r.open = isOpen(folded, r.id, false);
        r.color = fg(51);
        r.cells = {prefix + branch + std::string(r.open ? kOpenMark : kClosedMark) + base + "/",
                   plural(int64_t(count), "item"), ""};
        // Both values are taken before the move below, which leaves r's strings unspecified.
        bool descend = r.open && r.kids;
        std::string id = r.id;
        out.push_back(std::move(r));
        // Below a last folder the prefix goes on with blanks, below others with a vertical line. A
        // folder of the first level adds nothing.
        if (descend) run(self, prefix + (top ? "" : std::string(last ? kLastContinue : kContinue)), id, false);
      } else {
        // Only the shown name loses ".md"; the id keeps the full path because the file is
        // requested by it.
        if (base.ends_with(".md")) base.resize(base.size() - 3);
        r.id = "f:" + e.path;
        r.color = fg(255);
        r.cells = {prefix + branch + "  " + base, sizeText(e.size), e.mtime > 0 ? ago(e.mtime) : ""};
        out.push_back(std::move(r));
      }
    }
  }
};

}  // namespace

std::vector<Hint> DocsView::hints() const {
  return {{"←/→", "fold"}, {"enter", "source"}, {"ctrl-r", "read again"}};
}

// Runs for a frame, so it must not wait: until the listing is there it shows a placeholder. Rows
// with an empty id are ignored by key().
std::vector<Row> DocsView::rows(App& app) const {
  if (!app.vault.loaded) {
    loadVault(app);
    return {makeRow("", {"reading the vault…", "", ""}, fg(245))};
  }
  if (!app.vault.note.empty()) return {makeRow("", {app.vault.note, "", ""}, fg(214))};
  return vaultRows(app.vault.entries, app.folded);
}

bool DocsView::key(App& app, const std::string& key, const Row* row) const {
  if (!row || row->id.empty()) return false;
  if (treeKey(app, key, *row)) return true;
  if (key != "enter") return false;
  // The row's present state is stored as its new folded value: an open folder stores true and
  // closes, a closed one stores false and opens.
  if (row->id.starts_with("d:"))
    app.folded[row->id] = row->open;
  else if (row->id.starts_with("f:"))
    showSource(app, row->id.substr(2));
  return true;
}

void loadVault(App& app) {
  if (app.vault.loading) return;
  app.vault.loading = true;
  // The task works on its own copy of the client and leaves app.vault alone; the function pushed
  // to app.later does the writing.
  Client client = app.c;
  app.spawn([&app, client](std::stop_token stop) {
    Result<std::vector<VaultEntry>> r = [&]() -> Result<std::vector<VaultEntry>> {
      auto j = client.json("GET", "/api/docs/vault/snapshot");
      if (!j) return fail(j.error());
      return decodeVault(*j);
    }();
    app.later.push(
        [r = std::move(r)](App& a) {
          a.vault.loading = false;
          if (!r) {
            const std::string& text = r.error().message();
            // The stem matches "migrate" as well as "migrated" in the agent's error text.
            a.vault.note = text.find("migrat") != std::string::npos
                               ? "this kelm keeps its documents flat, not as a vault yet: kelm doc migrate"
                               : "the vault does not answer: " + text;
          } else {
            a.vault.entries = visibleEntries(*r);
            a.vault.note.clear();
          }
          // Set after a failure too. Otherwise the next frame would find nothing loaded and ask
          // again, and the note would not be seen.
          a.vault.loaded = true;
        },
        stop);
  });
}

std::vector<VaultEntry> visibleEntries(std::vector<VaultEntry> entries) {
  std::erase_if(entries, [](const VaultEntry& e) {
    if (e.path.empty()) return true;
    // at stands on the first character of a path part. In "notes/.kelm/index.json" it goes from 0
    // to 6, finds the dot and drops the entry. For "archive/" it ends at the path's size, which
    // the check below keeps from being read.
    for (std::size_t at = 0; at <= e.path.size();) {
      if (at < e.path.size() && e.path[at] == '.') return true;
      auto slash = e.path.find('/', at);
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
    return false;
  });
  return entries;
}

std::vector<Row> vaultRows(const std::vector<VaultEntry>& entries, const std::map<std::string, bool>& folded) {
  Groups groups;
  // Names are lowered once per entry, not in each comparison. Both maps hold pointers into
  // entries, which therefore must not change during this call.
  std::map<const VaultEntry*, std::string> lower;
  for (const auto& e : entries) {
    groups[folderOf(e.path)].push_back(&e);
    lower[&e] = lowerText(baseOf(e.path));
  }
  for (auto& [_, list] : groups)
    std::stable_sort(list.begin(), list.end(), [&](const VaultEntry* a, const VaultEntry* b) {
      // Folders come first, then names regardless of case, so "beta.md" precedes "Gamma.md". Equal
      // names keep the listing's order.
      if (a->folder != b->folder) return a->folder;
      return lower[a] < lower[b];
    });
  std::vector<Row> out;
  DocsWalk{groups, folded, out}.run("", "", "", true);
  return out;
}

std::string sizeText(int64_t n) {
  if (n >= 1 << 20) return fmt::format("{:.1f} MB", double(n) / double(1 << 20));
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", double(n) / 1024);
}

std::string escapePath(const std::string& path) {
  std::string out;
  for (std::size_t at = 0;;) {
    auto slash = path.find('/', at);
    out += path_escape(std::string_view(path).substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) return out;
    out += '/';
    at = slash + 1;
  }
}

// Drops newlines at the end but keeps blank lines inside: "a\n\nb\n\n" gives "a", "" and "b". An
// empty file gives one empty line. A tab becomes four blanks wherever it stands.
std::vector<std::string> sourceLines(const std::string& bytes) {
  if (!isText(bytes)) return {fmt::format("(not text: {})", sizeText(int64_t(bytes.size())))};
  std::string_view v = bytes;
  while (v.ends_with('\n')) v.remove_suffix(1);
  std::vector<std::string> lines;
  for (std::size_t at = 0;;) {
    auto nl = v.find('\n', at);
    std::string line(v.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    std::string expanded;
    for (char c : line) expanded += c == '\t' ? std::string("    ") : std::string(1, c);
    lines.push_back(std::move(expanded));
    if (nl == std::string_view::npos) return lines;
    at = nl + 1;
  }
}

void showSource(App& app, const std::string& path) {
  auto pg = std::make_shared<Pager>();
  pg->title = "Source";
  pg->scope = path;
  pg->wrap = true;
  Client client = app.c;
  std::string target = "/api/docs/vault/file/" + escapePath(path);
  // The pager keeps this function, so it captures copies of the client and the target and no
  // reference to the app.
  pg->reload = [client, target](std::stop_token) -> Result<std::vector<std::string>> {
    auto r = client.raw("GET", target);
    if (!r) return fail(r.error());
    return sourceLines(*r);
  };
  // The page goes up before the request starts, so the pager is there while the text loads and
  // stays if that fails.
  app.push(pagerPage(pg));
  app.reloadPager(pg);
}

}  // namespace kelm::tui
