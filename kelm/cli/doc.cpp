#include "kelm/cli/doc.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "kelm/base/format.hpp"
#include "kelm/cli/flags.hpp"
#include "kelm/cli/orch.hpp"
#include "kelm/docs/dirs.hpp"
#include "kelm/state/state.hpp"

namespace kelm::cli {

namespace {

constexpr std::string_view kStopFirst =
    "kelm is running and keeps the documents where they are: kelm stop, then kelm doc migrate, then start kelm "
    "again (quit the desktop app too: it runs kelm)";

// The words after "doc" that are neither flags nor their values.
Args docWords(const Args& all) {
  Args out;
  auto at = commandWordIndex(all);
  for (std::size_t i = at ? *at + 1 : all.size(); i < all.size(); ++i) {
    const std::string& a = all[i];
    if (a.starts_with("-") && a != "-") {
      if (valueFlag(a) && a.find('=') == std::string::npos) ++i;
      continue;
    }
    out.push_back(a);
  }
  return out;
}

}  // namespace

int docCommand(const Args& all) {
  Args words = docWords(all);
  if (!words.empty() && words[0] == "migrate") {
    bool json = hasJSON(all);
    auto at = commandWordIndex(all);
    Args rest(all.begin() + std::ptrdiff_t(at ? *at + 1 : 0), all.end());
    static const FlagSpec flags = {{"--undo", false}};
    if (std::string bad = checkFlags(rest, flags, nullptr); !bad.empty()) die(json, Json::object(), bad);
    bool undo = std::find(rest.begin(), rest.end(), "--undo") != rest.end();
    return docMigrate(undo, json);
  }
  std::fputs("kelm doc is not available yet\n", stderr);
  return 1;
}

int docMigrate(bool undo, bool json) {
  if (state::Running()) die(json, Json::object(), std::string(kStopFirst));
  std::string flat = docs::FlatDir(), vault = docs::VaultDir();
  docs::MigrateReport report, relayout;
  Result<> done;
  if (undo) {
    done = docs::Undo(flat, vault, report);
  } else {
    int64_t now = unix_millis();
    done = docs::Migrate(flat, vault, now, report);
    if (done) done = docs::Relayout(vault, now, relayout);
  }
  if (!done)
    die(json, Json{{"relayout", docs::ToJSON(relayout)}, {"report", docs::ToJSON(report)}}, done.error().message());
  if (json) {
    printJSON(Json{{"ok", true}, {"relayout", docs::ToJSON(relayout)}, {"report", docs::ToJSON(report)}});
    return 0;
  }
  if (undo) {
    std::printf("  %lld documents back in %s\n", (long long)report.moved, flat.c_str());
    return 0;
  }
  if (report.moved > 0 || relayout.moved > 0) {
    std::fputs(migrateSummary(flat, vault, report, relayout).c_str(), stdout);
  } else {
    std::printf("  nothing to move: the documents are in %s\n", vault.c_str());
  }
  return 0;
}

std::string migrateSummary(const std::string& flat, const std::string& vault, const docs::MigrateReport& report,
                           const docs::MigrateReport& relayout) {
  std::string out;
  if (report.moved > 0) out += fmt::format("  {} documents moved to {} (record: {})\n", report.moved, vault, report.record);
  if (relayout.moved > 0)
    out += fmt::format("  {} documents moved out of the pane folders, briefs into <window>/.briefs (record: {})\n",
                       relayout.moved, relayout.record);
  const auto& counted = relayout.record.empty() ? report : relayout;
  out += fmt::format("  {} folders, {} names with (n)\n", counted.dirs, counted.numbered);
  if (relayout.moved > 0)
    out += fmt::format(
        "  the move out of the pane folders has no undo. kelm doc migrate --undo does\n"
        "  something else: it takes every document out of the vault, back to {}.\n"
        "  The way back is a copy of {} made before this ran.\n",
        flat, vault);
  else
    out += "  undo: kelm doc migrate --undo\n";
  out += fmt::format("  open {} as a vault in Obsidian\n", vault);
  return out;
}

}  // namespace kelm::cli
