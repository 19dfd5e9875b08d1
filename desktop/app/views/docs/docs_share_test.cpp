// The documents requests against a real share's documents store.
#include <gtest/gtest.h>

#include "desktop/app/testkit/home.hpp"
#include "desktop/app/testkit/share.hpp"
#include "desktop/app/views/docs/answers.hpp"
#include "desktop/app/views/docs/requests.hpp"
#include "desktop/core/net.hpp"

namespace {

namespace kc = varlith::core;
namespace docs = varlith::docs;

// The texts' job as the search runs it: only the connector can fail it.
kc::Task<kc::Result<std::vector<kc::docs::Doc>>> texts_of(kc::ApiTarget t, std::vector<std::string> ids) {
  co_return co_await kc::fetch_doc_texts(std::move(t), std::move(ids));
}

class DocsShare : public desk_test::DeskShare {
 protected:
  void SetUp() override { start_share("bars"); }
  void TearDown() override { stop_share(); }

  template <class R>
  R ask(docs::RequestMaker<R> make) {
    desk_test::ScopedEnv home("VARLITH_HOME", this->home.string());
    return *kc::run_blocking(docs::docs_job<R>(kc::local_connector(), std::move(make)));
  }
  kc::docs::DocList list() {
    auto l = ask<kc::Result<kc::docs::DocList>>([](kc::ApiTarget t) { return kc::list_docs(std::move(t)); });
    EXPECT_TRUE(l) << l.error().chain();
    return l ? *l : kc::docs::DocList{};
  }
};

TEST_F(DocsShare, FoldersDocumentsSavesAndLinksOnTheRealStore) {
  auto empty = list();
  EXPECT_TRUE(empty.docs.empty());
  ASSERT_TRUE(empty.folders);
  EXPECT_NE(std::find(empty.folders->begin(), empty.folders->end(), "critic"), empty.folders->end());

  auto made = ask<kc::Result<void>>([](kc::ApiTarget t) { return kc::create_doc_folder(std::move(t), "plans"); });
  ASSERT_TRUE(made) << made.error().chain();
  auto doc = ask<kc::Result<kc::docs::DocMeta>>(
      [](kc::ApiTarget t) { return kc::create_doc(std::move(t), "Untitled", "# Untitled\n\n", ""); });
  ASSERT_TRUE(doc) << doc.error().chain();
  EXPECT_EQ(doc->source, "app");
  std::string id = doc->id;
  auto moved = ask<kc::Result<kc::docs::DocMeta>>(
      [id](kc::ApiTarget t) { return kc::update_doc_meta(std::move(t), id, std::string("plans"), std::nullopt); });
  ASSERT_TRUE(moved) << moved.error().chain();

  auto refused = ask<kc::Result<void>>([](kc::ApiTarget t) { return kc::delete_doc_folder(std::move(t), "plans"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(docs::delete_folder_note(refused.error()), "Could not delete the folder: the folder is not empty (409)");

  auto renamed =
      ask<kc::Result<void>>([](kc::ApiTarget t) { return kc::move_doc_folder(std::move(t), "plans", "done"); });
  ASSERT_TRUE(renamed) << renamed.error().chain();
  auto after = list();
  ASSERT_EQ(after.docs.size(), 1u);
  EXPECT_EQ(after.docs[0].folder, "done");

  // A save from the version it started at lands; one from an older version
  // meets the newer copy.
  auto v = after.docs[0].version;
  auto saved = ask<kc::SaveAnswer>([id, v](kc::ApiTarget t) { return kc::save_doc(std::move(t), id, "# Untitled\nsee [[Gamma]]\n", v); });
  ASSERT_TRUE(std::holds_alternative<kc::SaveSaved>(saved));
  EXPECT_GT(std::get<kc::SaveSaved>(saved).meta.version, v);
  auto stale = ask<kc::SaveAnswer>([id, v](kc::ApiTarget t) { return kc::save_doc(std::move(t), id, "late", v); });
  ASSERT_TRUE(std::holds_alternative<kc::SaveConflict>(stale));
  EXPECT_EQ(std::get<kc::SaveConflict>(stale).theirs.version, std::get<kc::SaveSaved>(saved).meta.version);

  auto links = ask<kc::Result<kc::docs::DocLinks>>([id](kc::ApiTarget t) { return kc::get_doc_links(std::move(t), id); });
  ASSERT_TRUE(links) << links.error().chain();
  auto missing = ask<kc::Result<std::optional<kc::docs::DocMeta>>>(
      [id](kc::ApiTarget t) { return kc::resolve_doc_remote(std::move(t), "Gamma", id); });
  ASSERT_TRUE(missing) << missing.error().chain();
  EXPECT_FALSE(*missing);

  auto texts = ask<kc::Result<std::vector<kc::docs::Doc>>>(
      [id](kc::ApiTarget t) { return texts_of(std::move(t), {id, "no-such"}); });
  ASSERT_TRUE(texts && texts->size() == 1u);
  EXPECT_EQ((*texts)[0].content, "# Untitled\nsee [[Gamma]]\n");

  auto gone = ask<kc::Result<void>>([id](kc::ApiTarget t) { return kc::delete_doc(std::move(t), id); });
  ASSERT_TRUE(gone) << gone.error().chain();
  EXPECT_TRUE(list().docs.empty());
}

}  // namespace
