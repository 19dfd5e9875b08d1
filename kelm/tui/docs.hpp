#pragma once
// The notes vault of this machine's agent as a folder tree, and a file's
// text in a pager. The listing is asked for once and kept in the app.

#include <map>
#include <string>
#include <vector>

#include "kelm/tui/view.hpp"

namespace kelm::tui {

class DocsView : public View {
 public:
  std::vector<std::string> header() const override { return {"NAME", "SIZE", "MODIFIED"}; }
  std::vector<Hint> hints() const override;
  bool key(App& app, const std::string& key, const Row* row) const override;
  std::vector<Row> rows(App& app) const override;
  std::string scope() const override { return "vault"; }
  std::string title() const override { return "Docs"; }
};

// Starts reading the listing in a task, unless one is under way.
void loadVault(App& app);
// The entries without empty paths and without anything hidden (a part of
// the path that begins with ".").
std::vector<VaultEntry> visibleEntries(std::vector<VaultEntry> entries);
std::vector<Row> vaultRows(const std::vector<VaultEntry>& entries, const std::map<std::string, bool>& folded);
// "1023 B", "1.0 KB", "1.5 MB".
std::string sizeText(int64_t n);
// Every part of a vault path escaped as a URL path segment, the slashes kept.
std::string escapePath(const std::string& path);
// A file's lines for the pager, or one line saying it is not text.
std::vector<std::string> sourceLines(const std::string& bytes);
void showSource(App& app, const std::string& path);

}  // namespace kelm::tui
