// One vault, one link graph: a vault shaped like the real ones (nested
// folders, two notes of one name, aliases in front matter, titles given by
// front matter or headings, a file that is no note), read by the desktop's vault library
// and by kelm's documents service, resolves every link both read to the
// same note.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/vault/resolve.hpp"
#include "desktop/vault/store.hpp"
#include "desktop/vault/vault_test_folder.hpp"
#include "kelm/docs/store.hpp"
#include "kelm/docs/vault.hpp"

namespace vault {
namespace {

void dated(const std::filesystem::path& p, std::int64_t seconds) {
  struct timespec ts[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

struct Seen {
  std::string target, heading, alias;
  std::optional<std::string> to;  // the note path it resolves to
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Seen& s) {
  return o << "[[" << s.target << "#" << s.heading << "|" << s.alias << "]] -> " << s.to.value_or("(none)");
}

TEST(OneGraph, TheVaultLibraryAndTheDocumentsServiceResolveAlike) {
  testing::TestFolder f;
  f.write("Home.md",
          "# Home\n[[Plan]] and [[projects/Plan]] and [[svelte]] and [[PM]] and [[Pat Miller#Bio|Pat]]\n"
          "[[Notes 2.0]] ![[diagram.png]] [[nowhere]] [[#Home]] [[SvelteKit]] [[Meeting]]\n"
          "[[Cloud Computing]] [[cloud computing.md|the cloud]] [[Release plan]] [[topics/Cloud Computing]]\n");
  f.write("projects/Plan.md", "# The project plan\n[[Plan]] [[../archive/Plan]] [[Home]] [[people/Pat Miller]]\n");
  f.write("archive/Plan.md", "# Plan\nold\n");
  f.write("inbox/y.md", "[[Plan]] [[projects/plan]] [[PLAN.md]]\n");
  f.write("web/Svelte Framework.md", "---\naliases: [svelte, SvelteKit]\ntags: [web]\n---\n# Svelte Framework\n");
  // A title the same word as another note's alias: the alias wins, as the vault library resolves.
  f.write("misc/Frameworks.md", "# svelte\n[[svelte]]\n");
  f.write("people/Pat Miller.md", "---\naliases:\n  - PM\n---\n# Pat Miller\n## Bio\n");
  f.write("Notes 2.0.md", "# Notes two\n");
  f.write("assets/diagram.png", "not really a picture");
  f.write("a/b/deep.md", "[[../../projects/Plan]] [[../Plan]] [[Meeting]]\n");
  // Two notes whose heading makes them both "Meeting" (no name or alias
  // says so): the nearest, not the newest, of the two.
  dated(f.write("a/meet.md", "# Meeting\n"), 1'600'000'000);
  dated(f.write("z/y/x/notes.md", "# Meeting\n"), 1'700'000'000);
  // Named by nothing but the title in its front matter, and by its heading.
  f.write("topics/cc.md", "---\ntitle: \"Cloud Computing\"\ntags: [cloud]\n---\nNotes on the cloud.\n[[Meeting]]\n");
  f.write("topics/rp.md", "---\nstatus: draft\n---\n\n## Release plan\n");

  // The desktop's vault library.
  auto v = open_vault(f.root);
  ASSERT_TRUE(v) << v.error().chain();
  Resolver lib(*v);
  std::map<std::string, std::vector<Seen>> ours;
  for (const auto& [path, entry] : v->notes)
    for (const NoteLink& l : entry.links) {
      auto to = lib.resolve(l, path);
      // A file that is no note is no document of the service.
      if (to && !v->notes.contains(*to)) to.reset();
      ours[path].push_back({l.target, l.heading, l.alias, to});
    }

  // The documents service on the same folder, the notes adopted as a vault's.
  ASSERT_TRUE(kelm::docs::VaultIndex::fresh().save(f.root.string()));
  auto store = kelm::docs::Store::Open(f.root.string());
  ASSERT_TRUE(store->vaultMode());
  std::map<std::string, std::vector<Seen>> theirs;
  for (const auto& d : store->List()) {
    std::string path = store->vaultFile(d.id);
    auto links = store->LinksOf(d.id);
    ASSERT_TRUE(links) << path;
    for (const auto& l : links->links) {
      std::optional<std::string> to;
      if (l.to) to = store->vaultFile(l.to->id);
      theirs[path].push_back({l.link.target, l.link.heading, l.link.alias, to});
    }
  }

  int compared = 0, aliases = 0;
  for (const auto& [path, links] : ours) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(theirs.contains(path));
    const auto& other = theirs[path];
    ASSERT_EQ(links.size(), other.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
      const Seen& want = links[i];
      EXPECT_EQ(other[i], want) << "link " << i;
      ++compared;
      aliases += want.target == "svelte" || want.target == "PM" || want.target == "SvelteKit";
    }
  }
  EXPECT_EQ(compared, 27);
  EXPECT_EQ(aliases, 4);
  // The cases the fixture is built for, spelled out.
  auto to_of = [&](const std::string& path, const std::string& target) -> std::optional<std::string> {
    for (const auto& s : theirs[path])
      if (s.target == target) return s.to;
    return "(no such link)";
  };
  EXPECT_EQ(to_of("Home.md", "svelte"), "web/Svelte Framework.md");
  EXPECT_EQ(to_of("misc/Frameworks.md", "svelte"), "web/Svelte Framework.md");
  EXPECT_EQ(to_of("Home.md", "PM"), "people/Pat Miller.md");
  EXPECT_EQ(to_of("projects/Plan.md", "Plan"), "projects/Plan.md");
  EXPECT_EQ(to_of("inbox/y.md", "Plan"), "archive/Plan.md");
  EXPECT_EQ(to_of("Home.md", "Meeting"), "a/meet.md") << "by their headings, the nearest of two";
  EXPECT_EQ(to_of("topics/cc.md", "Meeting"), "a/meet.md");
  EXPECT_EQ(to_of("Home.md", "Cloud Computing"), "topics/cc.md") << "by the title in its front matter";
  EXPECT_EQ(to_of("Home.md", "cloud computing.md"), "topics/cc.md");
  EXPECT_EQ(to_of("Home.md", "Release plan"), "topics/rp.md") << "by its heading";
  EXPECT_EQ(to_of("Home.md", "topics/Cloud Computing"), std::nullopt) << "a path names a file, never a title";
}


}  // namespace
}  // namespace vault
